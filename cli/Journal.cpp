#include "cli/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "cli/ByteEscape.h"
#include "platform/Exceptions.h"

namespace velmora {

namespace {

constexpr std::string_view kHeader1 = "velmora-cli journal 1";
constexpr std::string_view kHeader2 = "velmora-cli journal 2";

std::string SystemError(int err) {
    return std::strerror(err);
}

std::string Escaped(std::string_view bytes) {
    return EscapeBytes(bytes, EscapeSet::ControlsAndNonUtf8);
}

// "a/b/c" -> {"a/b/", "c"}.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A name that an entry can bear.
bool ValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

std::optional<uint64_t> Number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> Name(std::string_view field) {
    std::optional<std::string> name = UnescapeBytes(field);
    if (!name || !ValidName(*name)) return std::nullopt;
    return name;
}

// Builds a Journal from its lines; each Add returns false for a line that is none.
class JournalBuilder {
public:
    explicit JournalBuilder(Journal& journal) : FJournal(journal) { FJournal.Dirs.emplace_back(); }

    bool AddDir(uint64_t number, uint64_t parent, std::string name) {
        if (number != FJournal.Dirs.size() || parent >= number) return false;
        JournalDir dir;
        dir.Parent = parent;
        // The run renamed it when a rename in its parent gave it this name.
        if (auto it = FRenamedInto.find({parent, name}); it != FRenamedInto.end()) {
            const JournalRecord& r = FJournal.Renames[it->second];
            dir.Renamed = true;
            dir.OldName = r.OldName;
            dir.Inode = r.Inode;
        }
        dir.Name = std::move(name);
        FJournal.Dirs.push_back(std::move(dir));
        return true;
    }

    bool AddRename(JournalRecord record) {
        if (record.Dir >= FJournal.Dirs.size() || record.OldName == record.NewName) return false;
        FRenamedInto[{record.Dir, record.NewName}] = FJournal.Renames.size();
        FJournal.Renames.push_back(std::move(record));
        FLastFailed = false;
        return true;
    }

    bool Failed() {
        if (FLastFailed) return false;  // nothing before it to cancel
        const JournalRecord& r = FJournal.Renames.back();
        auto it = FRenamedInto.find({r.Dir, r.NewName});
        if (it != FRenamedInto.end() && it->second == FJournal.Renames.size() - 1)
            FRenamedInto.erase(it);
        FJournal.Renames.pop_back();
        FLastFailed = true;
        return true;
    }

    // Version 1: the directory of a relative path by the names during the run, declared as
    // version 2 would have declared it.
    std::optional<uint64_t> DirOfPath(std::string_view parent) {
        if (parent.empty()) return 0;
        if (auto it = FPathDirs.find(std::string(parent)); it != FPathDirs.end()) return it->second;
        parent.remove_suffix(1);
        auto [above, name] = SplitPath(parent);
        std::optional<uint64_t> up = DirOfPath(above);
        if (!up || !ValidName(name)) return std::nullopt;
        uint64_t number = FJournal.Dirs.size();
        AddDir(number, *up, std::string(name));
        FPathDirs.emplace(std::string(parent) + "/", number);
        return number;
    }

private:
    Journal& FJournal;
    std::map<std::pair<uint64_t, std::string>, std::size_t> FRenamedInto;
    std::unordered_map<std::string, uint64_t> FPathDirs;
    bool FLastFailed = true;
};

bool ParseLine2(std::string_view line, JournalBuilder& builder) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 1 && f[0] == "failed") return builder.Failed();
    if (f.size() == 4 && f[0] == "dir") {
        std::optional<uint64_t> number = Number(f[1]), parent = Number(f[2]);
        std::optional<std::string> name = Name(f[3]);
        return number && parent && name && builder.AddDir(*number, *parent, std::move(*name));
    }
    if (f.size() == 5 && f[0] == "rename") {
        std::optional<uint64_t> inode = Number(f[1]), dir = Number(f[2]);
        std::optional<std::string> oldName = Name(f[3]), newName = Name(f[4]);
        if (!inode || !dir || !oldName || !newName) return false;
        return builder.AddRename({*dir, std::move(*oldName), std::move(*newName), *inode});
    }
    return false;
}

bool ParseLine1(std::string_view line, JournalBuilder& builder) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 1 && f[0] == "failed") return builder.Failed();
    if (f.size() != 4 || f[0] != "rename") return false;
    std::optional<uint64_t> inode = Number(f[1]);
    std::optional<std::string> oldPath = UnescapeBytes(f[2]), newPath = UnescapeBytes(f[3]);
    if (!inode || !oldPath || !newPath) return false;
    auto [oldParent, oldName] = SplitPath(*oldPath);
    auto [newParent, newName] = SplitPath(*newPath);
    if (oldParent != newParent || !ValidName(oldName) || !ValidName(newName)) return false;
    std::optional<uint64_t> dir = builder.DirOfPath(newParent);
    return dir && builder.AddRename({*dir, std::string(oldName), std::string(newName), *inode});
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
    Append(std::string(kHeader2) + "\n");
}

void JournalWriter::Rename(std::string_view oldPath, std::string_view newPath, uint64_t inode) {
    auto [parent, newName] = SplitPath(newPath);
    std::string_view oldName = SplitPath(oldPath).second;
    std::string text;
    // The walk goes depth first, so the directories of one record and the next share most of
    // their way down: only those not declared on the way to the last record get a line.
    std::size_t level = 0;
    for (std::string_view rest = parent; !rest.empty(); ++level) {
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (level < FChain.size() && FChain[level].first == name) continue;
        FChain.resize(level);
        const uint64_t above = level == 0 ? 0 : FChain[level - 1].second;
        const uint64_t number = FNextDir++;
        text += "dir\t" + std::to_string(number) + "\t" + std::to_string(above) + "\t" +
                Escaped(name) + "\n";
        FChain.emplace_back(std::string(name), number);
    }
    FChain.resize(level);
    const uint64_t dir = FChain.empty() ? 0 : FChain.back().second;
    text += "rename\t" + std::to_string(inode) + "\t" + std::to_string(dir) + "\t" +
            Escaped(oldName) + "\t" + Escaped(newName) + "\n";
    Append(text);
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

std::string Journal::PathOf(uint64_t dir, std::string_view name) const {
    std::vector<const std::string*> names;
    std::size_t length = name.size();
    for (uint64_t d = dir; d != 0; d = Dirs[d].Parent) {
        names.push_back(&Dirs[d].Name);
        length += Dirs[d].Name.size() + 1;
    }
    std::string path;
    path.reserve(length);
    for (auto it = names.rbegin(); it != names.rend(); ++it) (path += **it) += '/';
    path += name;
    return path;
}

Journal ReadJournal(const std::string& fileName) {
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
    Journal journal;
    JournalBuilder builder(journal);
    bool (*parse)(std::string_view, JournalBuilder&) = nullptr;
    std::size_t start = 0;
    int lineNumber = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // an unfinished last line announced no rename
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++lineNumber;
        bool ok;
        if (lineNumber == 1) {
            parse = line == kHeader2 ? ParseLine2 : line == kHeader1 ? ParseLine1 : nullptr;
            ok = parse != nullptr;
        } else {
            ok = parse(line, builder);
        }
        if (!ok)
            throw Exception(fileName + " is not a velmora-cli journal (line " +
                            std::to_string(lineNumber) + ")");
    }
    if (lineNumber == 0) throw Exception(fileName + " is not a velmora-cli journal (line 1)");
    return journal;
}

// ---------------------------------------------------------------------------------------------

Undoer::Undoer(const std::string& dir, const Journal& journal)
    : FJournal(journal), FLevelOf(journal.Dirs.size(), -1) {
    FTop.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    DirId id;
    if (!FTop || !EnterDirectory(dir, id))
        throw Exception("Cannot open directory " + dir + ": " + SystemError(errno));
    FLevels.push_back({0, id});
    FLevelOf[0] = 0;
}

bool Undoer::BackToTop() {
    for (std::size_t i = 1; i < FLevels.size(); ++i) FLevelOf[FLevels[i].Dir] = -1;
    FLevels.resize(1);
    return ::fchdir(FTop.Get()) == 0;
}

bool Undoer::Enter(uint64_t dir) {
    // Up to the nearest directory above that is on the way, then down from there: records
    // that follow each other lie close together, so most moves are a level or two.
    std::vector<uint64_t> down;
    uint64_t common = dir;
    while (FLevelOf[common] < 0) {
        down.push_back(common);
        common = FJournal.Dirs[common].Parent;
    }
    while (FLevels.back().Dir != common) {
        FLevelOf[FLevels.back().Dir] = -1;
        FLevels.pop_back();
        // ".." is not where the way down came from: something moved; go down again.
        if (!LeaveDirectory(FLevels.back().Id)) return BackToTop() && Enter(dir);
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it)
        if (!Down(*it)) return false;
    return true;
}

bool Undoer::Down(uint64_t dir) {
    const JournalDir& d = FJournal.Dirs[dir];
    // By its name during the run; one the run renamed may be back under its old name.
    for (const std::string* name : {&d.Name, &d.OldName}) {
        if (name->empty()) continue;
        struct stat st {};
        if (::lstat(name->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (d.Renamed && st.st_ino != d.Inode) continue;
        DirId id;
        if (!EnterDirectory(*name, id)) return false;
        if (d.Renamed && id.Ino != d.Inode) {  // swapped between the look and the step
            if (!LeaveDirectory(FLevels.back().Id)) BackToTop();
            return false;
        }
        FLevelOf[dir] = static_cast<int64_t>(FLevels.size());
        FLevels.push_back({dir, id});
        return true;
    }
    return false;
}

UndoResult Undoer::Undo(const JournalRecord& record) {
    if (!Enter(record.Dir)) return UndoResult::Missing;
    struct stat st {};
    if (::lstat(record.OldName.c_str(), &st) == 0 && st.st_ino == record.Inode)
        return UndoResult::InPlace;
    if (::lstat(record.NewName.c_str(), &st) != 0) return UndoResult::Missing;
    if (st.st_ino != record.Inode) return UndoResult::Changed;
    switch (RenameNoReplace(record.NewName, record.OldName)) {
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
