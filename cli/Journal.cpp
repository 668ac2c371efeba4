#include "cli/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "cli/ByteEscape.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"

namespace velmora {

namespace {

constexpr std::string_view kHeader = "velmora-cli journal 1";

std::string SystemError(int err) {
    return std::strerror(err);
}

// "a/b/c" -> {"a/b/", "c"}.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool ValidComponent(std::string_view name) {
    return !name.empty() && name != "." && name != "..";
}

// Checks a path relative to the renamed directory: names joined by single slashes.
bool ValidPath(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (!ValidComponent(path.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<JournalRecord> ParseRename(std::string_view line) {
    std::string_view fields[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t tab = line.find('\t', start);
        if ((tab == std::string_view::npos) != (i == 3)) return std::nullopt;
        fields[i] = line.substr(start, tab - start);
        start = tab + 1;
    }
    if (fields[0] != "rename") return std::nullopt;
    JournalRecord record;
    auto [end, ec] =
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), record.Inode);
    if (ec != std::errc() || end != fields[1].data() + fields[1].size()) return std::nullopt;
    std::optional<std::string> oldPath = UnescapeBytes(fields[2]);
    std::optional<std::string> newPath = UnescapeBytes(fields[3]);
    if (!oldPath || !newPath || !ValidPath(*oldPath) || !ValidPath(*newPath) ||
        *oldPath == *newPath || SplitPath(*oldPath).first != SplitPath(*newPath).first)
        return std::nullopt;
    record.OldPath = std::move(*oldPath);
    record.NewPath = std::move(*newPath);
    return record;
}

}  // namespace

JournalWriter::JournalWriter(std::string fileName) : FFileName(std::move(fileName)) {
    FFd.Reset(
        ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!FFd) throw Exception("Cannot open the journal " + FFileName + ": " + SystemError(errno));
    struct stat st {};
    if (::fstat(FFd.Get(), &st) != 0)
        throw Exception("Cannot open the journal " + FFileName + ": " + SystemError(errno));
    if (!S_ISREG(st.st_mode) || st.st_size != 0)
        throw Exception("The journal " + FFileName + " is not a new, empty file");
    Append(std::string(kHeader) + "\n");
}

void JournalWriter::Rename(std::string_view oldPath, std::string_view newPath, uint64_t inode) {
    Append("rename\t" + std::to_string(inode) + "\t" +
           EscapeBytes(oldPath, EscapeSet::ControlsAndNonUtf8) + "\t" +
           EscapeBytes(newPath, EscapeSet::ControlsAndNonUtf8) + "\n");
}

void JournalWriter::Failed() {
    Append("failed\n");
}

void JournalWriter::Append(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(FFd.Get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw Exception("Cannot write the journal " + FFileName + ": " +
                            SystemError(n < 0 ? errno : ENOSPC));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fdatasync(FFd.Get()) != 0)
        throw Exception("Cannot write the journal " + FFileName + ": " + SystemError(errno));
}

std::vector<JournalRecord> ReadJournal(const std::string& fileName) {
    UniqueFd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Exception("Cannot open the journal " + fileName + ": " + SystemError(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw Exception("Cannot read the journal " + fileName + ": " + SystemError(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<JournalRecord> records;
    std::size_t start = 0;
    int lineNumber = 0;
    bool lastFailed = true;  // nothing before the first record to cancel
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // an unfinished last line announced no rename
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++lineNumber;
        auto malformed = [&] {
            return Exception(fileName + " is not a velmora-cli journal (line " +
                             std::to_string(lineNumber) + ")");
        };
        if (lineNumber == 1) {
            if (line != kHeader) throw malformed();
        } else if (line == "failed") {
            if (lastFailed) throw malformed();
            records.pop_back();
            lastFailed = true;
        } else if (std::optional<JournalRecord> record = ParseRename(line)) {
            records.push_back(std::move(*record));
            lastFailed = false;
        } else {
            throw malformed();
        }
    }
    if (lineNumber == 0) throw Exception(fileName + " is not a velmora-cli journal (line 1)");
    return records;
}

UndoResult UndoRename(const std::string& dir, const JournalRecord& record) {
    CurrentDirectoryGuard restore;
    DirId id;
    if (!EnterDirectory(dir, id)) return UndoResult::Missing;
    auto [parent, newName] = SplitPath(record.NewPath);
    std::string_view oldName = SplitPath(record.OldPath).second;
    // Down to the entry's directory one name at a time, following no link.
    while (!parent.empty()) {
        std::size_t slash = parent.find('/');
        if (!EnterDirectory(std::string(parent.substr(0, slash)), id)) return UndoResult::Missing;
        parent.remove_prefix(slash + 1);
    }
    std::string from(newName), to(oldName);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        if (::lstat(to.c_str(), &st) == 0 && st.st_ino == record.Inode) return UndoResult::InPlace;
        return UndoResult::Missing;
    }
    if (st.st_ino != record.Inode) return UndoResult::Changed;
    switch (RenameNoReplace(from, to)) {
        case 0:
            return UndoResult::Restored;
        case EEXIST:
        case ENOTEMPTY:
            return UndoResult::Taken;
        case ENOENT:
            return UndoResult::Missing;
        default:
            return UndoResult::NotPermitted;
    }
}

}  // namespace velmora
