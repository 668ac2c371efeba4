#include "cli/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "cli/ByteEscape.h"
#include "id3v2/FileRewrite.h"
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

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

template <typename T>
bool Number(std::string_view text, T& value, int base = 10) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string ToHex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0xF];
    }
    return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (!Number(hex.substr(i, 2), value, 16)) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// Literal bytes as pieces: runs of zero bytes (padding) by their length, the rest in hex.
void AppendLiteral(std::string& out, const std::vector<uint8_t>& bytes) {
    constexpr std::size_t kLeastRun = 8;
    std::size_t i = 0;
    std::string hex;
    auto flush = [&] {
        if (hex.empty()) return;
        out += (out.empty() ? "x" : " x") + hex;
        hex.clear();
    };
    while (i < bytes.size()) {
        std::size_t run = 0;
        while (i + run < bytes.size() && bytes[i + run] == 0) ++run;
        if (run >= kLeastRun || (run > 0 && i + run == bytes.size() && hex.empty())) {
            flush();
            out += (out.empty() ? "z" : " z") + std::to_string(run);
            i += run;
            continue;
        }
        for (std::size_t k = 0; k < std::max<std::size_t>(run, 1); ++k, ++i) {
            hex += kHexDigits[bytes[i] >> 4];
            hex += kHexDigits[bytes[i] & 0xF];
        }
    }
    flush();
}

std::string EncodePieces(const TUndoRecipe& undo) {
    std::string out;
    for (const TUndoPiece& piece : undo.Pieces) {
        if (piece.Copy) {
            out += (out.empty() ? "c" : " c") + std::to_string(piece.Offset) + "+" +
                   std::to_string(piece.Length);
        } else {
            AppendLiteral(out, piece.Bytes);
        }
    }
    return out;
}

std::optional<std::vector<TUndoPiece>> DecodePieces(std::string_view text) {
    std::vector<TUndoPiece> pieces;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        std::string_view token = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (token.empty()) return std::nullopt;
        const std::string_view value = token.substr(1);
        TUndoPiece piece;
        if (token[0] == 'c') {
            std::size_t plus = value.find('+');
            if (plus == std::string_view::npos || !Number(value.substr(0, plus), piece.Offset) ||
                !Number(value.substr(plus + 1), piece.Length))
                return std::nullopt;
            piece.Copy = true;
        } else if (token[0] == 'z') {
            if (!Number(value, piece.Length) || piece.Length > (uint64_t{1} << 28))
                return std::nullopt;
            piece.Bytes.assign(piece.Length, 0);
        } else if (token[0] == 'x') {
            std::optional<std::string> bytes = FromHex(value);
            if (!bytes) return std::nullopt;
            piece.Bytes.assign(bytes->begin(), bytes->end());
            piece.Length = piece.Bytes.size();
        } else {
            return std::nullopt;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::optional<JournalRecord> ParseTag(std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    JournalRecord record;
    std::optional<std::string> path;
    if (f[0] == "id3v1" && f.size() == 5) {
        record.Kind = JournalKind::Id3v1;
        std::optional<std::string> block = FromHex(f[4]);
        path = UnescapeBytes(f[3]);
        if (!Number(f[1], record.Inode) || !Number(f[2], record.FileSize) || !block ||
            block->size() != 128)
            return std::nullopt;
        record.OldBlock = std::move(*block);
        record.NewInode = record.Inode;  // written in place
    } else if (f[0] == "id3v2" && f.size() == 9) {
        record.Kind = JournalKind::Id3v2;
        path = UnescapeBytes(f[3]);
        TUndoRecipe& undo = record.Undo;
        std::optional<std::vector<TUndoPiece>> pieces = DecodePieces(f[8]);
        if (!Number(f[1], record.Inode) || !Number(f[2], record.NewInode) ||
            !Number(f[4], undo.NewSize) || !Number(f[5], undo.NewCrc) ||
            !Number(f[6], undo.OldSize) || !Number(f[7], undo.OldCrc) || !pieces)
            return std::nullopt;
        undo.Pieces = std::move(*pieces);
    } else {
        return std::nullopt;
    }
    if (!path || !ValidPath(*path)) return std::nullopt;
    record.NewPath = std::move(*path);
    return record;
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

void JournalWriter::Id3v1(std::string_view path, uint64_t inode, uint64_t fileSize,
                          std::string_view oldBlock) {
    Append("id3v1\t" + std::to_string(inode) + "\t" + std::to_string(fileSize) + "\t" +
           EscapeBytes(path, EscapeSet::ControlsAndNonUtf8) + "\t" + ToHex(oldBlock) + "\n");
}

void JournalWriter::Id3v2(std::string_view path, uint64_t oldInode, uint64_t newInode,
                          const TUndoRecipe& undo) {
    Append("id3v2\t" + std::to_string(oldInode) + "\t" + std::to_string(newInode) + "\t" +
           EscapeBytes(path, EscapeSet::ControlsAndNonUtf8) + "\t" + std::to_string(undo.NewSize) +
           "\t" + std::to_string(undo.NewCrc) + "\t" + std::to_string(undo.OldSize) + "\t" +
           std::to_string(undo.OldCrc) + "\t" + EncodePieces(undo) + "\n");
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
        } else if (std::optional<JournalRecord> tag = ParseTag(line)) {
            records.push_back(std::move(*tag));
            lastFailed = true;  // "failed" speaks of renames only
        } else {
            throw malformed();
        }
    }
    if (lineNumber == 0) throw Exception(fileName + " is not a velmora-cli journal (line 1)");
    return records;
}

namespace {

// Makes the directory of `path` (relative to `dir`) current, one name at a time, following no
// link; false when it is not there.
bool EnterDirectoryOf(const std::string& dir, std::string_view path) {
    DirId id;
    if (!EnterDirectory(dir, id)) return false;
    std::string_view parent = SplitPath(path).first;
    while (!parent.empty()) {
        std::size_t slash = parent.find('/');
        if (!EnterDirectory(std::string(parent.substr(0, slash)), id)) return false;
        parent.remove_prefix(slash + 1);
    }
    return true;
}

UndoResult UndoId3v1(const std::string& name, const JournalRecord& record) {
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return UndoResult::NotPermitted;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != record.FileSize || record.FileSize < 128)
        return UndoResult::Changed;
    std::vector<uint8_t> block(128);
    ReadAt(fd.Get(), record.FileSize - 128, block);
    if (std::string_view(reinterpret_cast<const char*>(block.data()), 128) == record.OldBlock)
        return UndoResult::InPlace;
    // Only a block that is still an ID3v1 tag is taken for the one written.
    if (std::memcmp(block.data(), "TAG", 3) != 0) return UndoResult::Changed;
    if (::pwrite(fd.Get(), record.OldBlock.data(), 128,
                 static_cast<off_t>(record.FileSize - 128)) != 128)
        return UndoResult::NotPermitted;
    return UndoResult::Restored;
}

UndoResult UndoId3v2(const std::string& name, const JournalRecord& record, uint64_t& inode) {
    TRewriteFile file = OpenForRewrite(name);
    const TUndoRecipe& undo = record.Undo;
    const uint64_t size = static_cast<uint64_t>(file.Status.st_size);
    std::vector<uint8_t> now(std::min(size, undo.NewSize));
    ReadAt(file.Fd.Get(), 0, now);
    std::optional<std::vector<uint8_t>> old = ApplyUndo(undo, now);
    if (!old) {
        if (size >= undo.OldSize) {
            now.resize(undo.OldSize);
            ReadAt(file.Fd.Get(), 0, now);
            if (Crc32(now) == undo.OldCrc) return UndoResult::InPlace;
        }
        return UndoResult::Changed;
    }
    try {
        TRewriteResult result = ReplaceFileStart(file, now, *old, {});
        switch (result.Outcome) {
            case TRewriteOutcome::WrittenInPlace:
            case TRewriteOutcome::WrittenBeside:
                inode = result.Inode;
                return UndoResult::Restored;
            case TRewriteOutcome::HardLinked:
                return UndoResult::NotPermitted;
            default:
                return UndoResult::Changed;
        }
    } catch (const EFOpenError&) {
        return UndoResult::NotPermitted;
    }
}

}  // namespace

UndoResult UndoTag(const std::string& dir, const JournalRecord& record, uint64_t& inode) {
    CurrentDirectoryGuard restore;
    if (!EnterDirectoryOf(dir, record.NewPath)) return UndoResult::Missing;
    const std::string name(SplitPath(record.NewPath).second);
    const uint64_t expected = std::exchange(inode, 0);
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return UndoResult::Missing;
    // The inode before the write: a write beside that never reached its rename.
    if (!S_ISREG(st.st_mode) || (st.st_ino != expected && st.st_ino != record.Inode))
        return UndoResult::Changed;
    inode = st.st_ino;
    try {
        return record.Kind == JournalKind::Id3v1 ? UndoId3v1(name, record)
                                                 : UndoId3v2(name, record, inode);
    } catch (const EStreamError&) {
        return UndoResult::Changed;  // shorter than the tag recorded
    } catch (const EInOutError&) {
        return UndoResult::NotPermitted;
    }
}

UndoResult UndoRename(const std::string& dir, const JournalRecord& record) {
    CurrentDirectoryGuard restore;
    if (!EnterDirectoryOf(dir, record.NewPath)) return UndoResult::Missing;
    std::string_view newName = SplitPath(record.NewPath).second;
    std::string_view oldName = SplitPath(record.OldPath).second;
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
