#include "core/RenamingRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/TranslationTable.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

// Directories this close to the top keep their descriptor while the walk is below them, so the
// way back costs nothing; deeper ones are reached again through "..", checked, so that a chain
// thousands of levels deep needs no descriptor per level.
constexpr std::size_t kHeldLevels = 32;

RenameResult ResultOf(Errno err) {
    switch (err) {
        case 0:
            return RenameResult::Renamed;
        case EEXIST:
        case ENOTEMPTY:
            return RenameResult::Taken;
        case ENAMETOOLONG:
        case EINVAL:
        case EILSEQ:
            return RenameResult::Invalid;
        default:
            return RenameResult::NotPermitted;
    }
}

// A name with every letter in lower case, for comparing spellings as a case-insensitive file
// system does.
std::u16string Folded(const NameCodec& names, std::string_view name) {
    std::u16string wide = names.Decode(name);
    for (char16_t& c : wide)
        if (!IsSurrogate(c)) c = static_cast<char16_t>(utf8proc_tolower(c));
    return wide;
}

// The name with the case of every letter turned over, in the character set it was read in, or
// nothing when it has no letter.
std::optional<std::string> CaseTurned(const NameCodec& names, std::string_view name) {
    std::u16string wide = names.Decode(name);
    bool changed = false;
    for (char16_t& c : wide) {
        if (IsSurrogate(c)) continue;
        char16_t upper = static_cast<char16_t>(utf8proc_toupper(c));
        char16_t turned = upper != c ? upper : static_cast<char16_t>(utf8proc_tolower(c));
        changed |= turned != c;
        c = turned;
    }
    if (!changed) return std::nullopt;
    return ValidUtf8(name) || names.Charset().empty() ? NameCodec::Encode(wide)
                                                      : names.EncodeLegacy(wide);
}

// Whether this user may rename the entry `name` of the current directory: write and search
// rights on the directory by the effective identity (as the system will judge the rename), and
// in a sticky directory, owning the entry or the directory. 0, or the error the system would
// give.
Errno RenameRefusal(const std::string& name) {
    if (::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
    struct stat dir {
    }, entry{};
    if (::geteuid() == 0 || ::stat(".", &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return 0;
    const bool owns = dir.st_uid == ::geteuid() ||
                      (::lstat(name.c_str(), &entry) == 0 && entry.st_uid == ::geteuid());
    return owns ? 0 : EPERM;
}

}  // namespace

// One directory being walked: its whole listing, taken before any entry is touched.
struct RenamingRun::Frame {
    std::vector<DirEntry> Entries;
    std::size_t Next = 0;
    DirPlace Place;
    const std::vector<std::string>* MountPoints = nullptr;  // names of entries mounted on
    UniqueFd Fd;  // open unless the directory lies deep and the walk is below it
    // Relative to the chosen directory, "" or ending in "/", by the names the directories above
    // bear at this point of the run (in a dry run: would bear).
    std::string Path;
    bool Walks = true;  // its directories are walked into (not so for Options::Only)

    // Dry run only: the names the directory would hold at this point of the run, those the run
    // would have moved away, and, where the file system folds letter case, the folded spellings.
    std::unordered_set<std::string> Present;
    std::unordered_set<std::string> Vacated;
    bool FoldingKnown = false;
    bool Folds = false;
    std::unordered_map<std::u16string, int> FoldedPresent;
    std::unordered_set<std::u16string> FoldedListed;
};

RenamingRun::RenamingRun(TranslationTable* table, LogSink& log, Options options)
    : FTable(table),
      FLog(log),
      FOptions(std::move(options)),
      FNames(FOptions.NamesFrom.empty() ? NameCodec::Locale()
                                        : NameCodec::From(FOptions.NamesFrom)) {}

std::optional<std::string> RenamingRun::NewNameBytes(const std::string& name,
                                                     std::u16string_view OldText,
                                                     std::u16string_view NewName) const {
    // A name read through --names-from is asked for in UTF-8 even where the table keeps its text.
    if (NewName == OldText && !(FNames.Given() && !ValidUtf8(name))) return name;
    std::optional<std::string> bytes = NameCodec::Encode(NewName);
    if (!bytes || !ValidName(*bytes)) return std::nullopt;
    return bytes;
}

RunEntry RenamingRun::EntryOf(const DirEntry& Entry, const std::string& Path) const {
    return {Path, std::string_view(Path).substr(Path.size() - Entry.Name.size()),
            FileId{FCurrent->Place.Id.Dev, Entry.Ino}, Entry.Type};
}

void RenamingRun::Notify(NoticeKind Kind, std::string_view Path, FileId Id, std::string_view Reason,
                         std::string_view Other) {
    const Notice notice{Kind, FDir, Path, Id, Reason, Other};
    for (RunObserver* observer : FOptions.Observers) observer->OnNotice(notice);
}

const char* RenamingRun::OwnFile(const DirEntry& Entry) const {
    FileId id{FCurrent->Place.Id.Dev, Entry.Ino};
    FileId table;
    if (FTable && FTable->FileIdentity(table.Dev, table.Ino) && id == table)
        return "the translation table of this run";
    if (FOptions.Journal && id == *FOptions.Journal) return "the journal of this run";
    return nullptr;
}

RenamingRun::Outcome RenamingRun::PredictRename(const DirEntry& Entry, const std::string& to) {
    Frame& f = *FCurrent;
    if (!f.FoldingKnown) {
        // Ask the file system once per directory whether another spelling of a listed name
        // finds it.
        f.FoldingKnown = true;
        // (Before the first prediction, the names present are those listed, all on disk.)
        for (const std::string& name : f.Present) {
            std::optional<std::string> turned = CaseTurned(FNames, name);
            if (!turned || f.Present.contains(*turned)) continue;
            f.Folds = NameExists(*turned);
            break;
        }
        if (f.Folds) {
            for (const std::string& name : f.Present) {
                std::u16string folded = Folded(FNames, name);
                ++f.FoldedPresent[folded];
                f.FoldedListed.insert(std::move(folded));
            }
        }
    }
    bool taken = f.Present.contains(to);
    if (!taken && f.Folds) {
        std::u16string folded = Folded(FNames, to);
        auto it = f.FoldedPresent.find(folded);
        int holders = it == f.FoldedPresent.end() ? 0 : it->second;
        if (Folded(FNames, Entry.Name) == folded)
            --holders;  // its own spelling: reached through a temporary name
        // Beyond what the listing held, the file system may know an entry made since.
        taken = holders > 0 || (!f.FoldedListed.contains(folded) && NameExists(to));
    } else if (!taken) {
        taken = !f.Vacated.contains(to) && NameExists(to);
    }
    // A claim of the name that a stopped run left there, the rename removes (RenameNoReplace).
    if (taken && RemoveLeftPlaceholder(to, false) == 0) taken = false;
    if (taken) return {RenameResult::Taken, EEXIST};
    f.Present.erase(Entry.Name);
    f.Present.insert(to);
    f.Vacated.insert(Entry.Name);
    f.Vacated.erase(to);
    if (f.Folds) {
        --f.FoldedPresent[Folded(FNames, Entry.Name)];
        ++f.FoldedPresent[Folded(FNames, to)];
    }
    // The names let it go; the system would still refuse where this user may not change the
    // directory.
    const Errno refusal = RenameRefusal(Entry.Name);
    return {ResultOf(refusal), refusal};
}

RenamingRun::Outcome RenamingRun::RenameEntry(const DirEntry& Entry,
                                              const std::optional<std::string>& NewName,
                                              std::string& bears) {
    bears = Entry.Name;
    if (!NewName) return {RenameResult::Invalid, EINVAL};
    const std::string* to = &*NewName;
    if (*to == Entry.Name) return {RenameResult::Unchanged};
    if (FOptions.DryRun) return PredictRename(Entry, *to);
    if (!FOptions.Observers.empty()) {
        const std::string path = FCurrent->Path + Entry.Name;
        const RunEntry entry = EntryOf(Entry, path);
        for (RunObserver* observer : FOptions.Observers) observer->BeforeRename(entry, *to);
    }
    Errno err = RenameNoReplace(Entry.Name, *to);
    if (err == EEXIST && Folded(FNames, Entry.Name) == Folded(FNames, *to)) {
        // A case-insensitive file system takes the new spelling for the entry's own name; through
        // a temporary name the rename either reaches it or the entry comes back.
        err = RenameThroughTemporary(Entry.Name, *to, bears);
        if (bears != Entry.Name && bears != *to)
            Notify(NoticeKind::LeftAsTemporary, FCurrent->Path + Entry.Name,
                   FileId{FCurrent->Place.Id.Dev, Entry.Ino}, {}, FCurrent->Path + bears);
        return {ResultOf(err), err};
    }
    if (err == 0) bears = *to;
    return {ResultOf(err), err};
}

void RenamingRun::recurseDirectories(const std::string& Dir) {
    CurrentDirectoryGuard restore;
    FDir = Dir;
    FStopped = false;
    struct TableRun {
        TranslationTable* table;
        ~TableRun() {
            if (table) table->EndRun();
        }
    } tableRun{FTable};
    if (FTable)
        FTable->BeginRun([this](const std::string& reason) {
            Notify(NoticeKind::TableUnreadable, FTable->IniFile().FileName(), {}, reason);
        });
    FReferences.reset();
    if (FOptions.References.Update)
        FReferences = std::make_unique<ReferencePass>(
            FOptions.References, FOptions.DryRun, FOptions.CrossMounts,
            FOptions.Tags ? FTable : nullptr, FNames, FLog, FOptions.Observers);

    std::vector<Frame> stack;
    DirPlace top;
    UniqueFd topFd;  // the chosen directory, for the reference pass
    auto report = [&](const Frame& f, const DirEntry& entry, std::u16string_view newName,
                      const std::optional<std::string>& newBytes, Outcome outcome) {
        if (FOptions.Observers.empty()) return;
        const std::string path = f.Path + entry.Name;
        const EntryReport event{path,
                                newName,
                                newBytes ? std::string_view(*newBytes) : std::string_view(),
                                entry.Type,
                                outcome.Result,
                                FileId{f.Place.Id.Dev, entry.Ino},
                                outcome.Error};
        for (RunObserver* observer : FOptions.Observers) observer->OnEntry(event);
    };

    // Opens `name` in the directory `at`, makes it current and lists it. A directory that cannot
    // be entered is passed over, and so is one on another mount (unless the run crosses mounts).
    auto enter = [&](int at, const std::string& name, std::string path, FileId id) {
        DirPlace place;
        UniqueFd fd = OpenDirectory(at, name, place);
        if (!fd) {
            Notify(NoticeKind::NotEntered, path, id, std::strerror(errno));
            return;
        }
        if (stack.empty()) {
            top = place;
            // One read of the system's mount table for the whole run: no call per entry.
            FMountPoints = MountPointsBelow(fd.Get());
            // The pass after the walk starts from here, wherever the walk leaves off.
            if (FReferences) topFd.Reset(::dup(fd.Get()));
        } else if (!FOptions.CrossMounts && !place.SameMount(top)) {
            Notify(NoticeKind::OtherMount, path, id);
            return;
        }
        if (!MakeCurrent(fd.Get())) {
            Notify(NoticeKind::NotEntered, path, id, std::strerror(errno));
            return;
        }
        if (stack.size() > kHeldLevels) stack.back().Fd.Reset();
        for (RunObserver* observer : FOptions.Observers) observer->OnDirectory(path);
        Frame& f = stack.emplace_back();
        f.Place = place;
        if (!FMountPoints.Empty()) f.MountPoints = FMountPoints.In(place.Id);
        f.Fd = std::move(fd);
        f.Path = std::move(path);
        if (stack.size() == 1 && !FOptions.Only.empty()) {
            for (const std::string& name : FOptions.Only)
                f.Entries.push_back(EntryNamed(f.Fd.Get(), name));
            f.Walks = false;
        } else {
            // A directory that cannot be listed contributes no entries.
            ListDirectory(f.Fd.Get(), f.Entries);
        }
        if (FOptions.DryRun)
            for (const DirEntry& e : f.Entries) f.Present.insert(e.Name);
        if (FNames.Charset().empty()) {
            const std::size_t notUtf8 = static_cast<std::size_t>(
                std::count_if(f.Entries.begin(), f.Entries.end(),
                              [](const DirEntry& e) { return !ValidUtf8(e.Name); }));
            if (notUtf8 > 0) {
                const Notice notice{NoticeKind::NotUtf8Names, FDir, f.Path, id, {}, {}, notUtf8};
                for (RunObserver* observer : FOptions.Observers) observer->OnNotice(notice);
            }
        }
    };

    enter(AT_FDCWD, Dir, "", {});
    while (!stack.empty()) {
        Frame& f = stack.back();
        FCurrent = &f;
        if (f.Next == f.Entries.size()) {
            Frame done = std::move(f);
            stack.pop_back();
            FCurrent = nullptr;
            if (stack.empty()) break;
            Frame& parent = stack.back();
            if (!parent.Fd) {
                // ".." must lead back to the folder the walk came from; if the folder just walked
                // was moved away meanwhile, going on would walk a tree outside the chosen one.
                parent.Fd = OpenParentIf(done.Fd.Get(), parent.Place.Id);
                if (!parent.Fd)
                    throw Exception("The folder " + DisplayPath(Dir, done.Path) +
                                    " was moved during the run");
            }
            if (!MakeCurrent(parent.Fd.Get()))
                throw Exception("Cannot return to the folder " + DisplayPath(Dir, parent.Path));
            continue;
        }
        if (FOptions.Stop && FOptions.Stop()) {
            FStopped = true;
            break;
        }
        DirEntry entry = std::move(f.Entries[f.Next++]);
        const FileId id{f.Place.Id.Dev, entry.Ino};
        if (const char* own = OwnFile(entry)) {
            Notify(NoticeKind::OwnFile, f.Path + entry.Name, id, own);
            report(f, entry, FNames.Decode(entry.Name), entry.Name, {RenameResult::Unchanged});
            continue;
        }
        if (entry.Type == EntryType::Regular && IsTemporaryName(entry.Name)) {
            // A file beside another that a write stopped for good left behind goes; one that a
            // write in progress holds stays as it is.
            const Errno err = RemoveLeftTemporary(entry.Name, !FOptions.DryRun);
            if (err == 0 || err == ETXTBSY) {
                Notify(NoticeKind::LeftTemporary, f.Path + entry.Name, id,
                       err == 0 ? std::string_view() : kInUse);
                continue;
            }
            if (err != EEXIST) {
                Notify(NoticeKind::LeftTemporary, f.Path + entry.Name, id, std::strerror(err));
                continue;
            }
        }
        const std::u16string oldText = FNames.Decode(entry.Name);
        const std::u16string newName = FTable ? FTable->TranslateName(oldText) : oldText;
        const std::optional<std::string> newBytes = NewNameBytes(entry.Name, oldText, newName);
        if (entry.Type == EntryType::Unknown) {
            Notify(NoticeKind::NotExamined, f.Path + entry.Name, id, std::strerror(entry.Error));
            report(f, entry, newName, newBytes, {RenameResult::NotPermitted, entry.Error});
            continue;
        }
        if (f.MountPoints && std::find(f.MountPoints->begin(), f.MountPoints->end(), entry.Name) !=
                                 f.MountPoints->end()) {
            // Renaming it would fail (busy) or move what belongs elsewhere, and its content
            // belongs to another tree: only a run that crosses mounts walks into a directory.
            const bool rename = newBytes != entry.Name;
            const bool enters =
                entry.Type == EntryType::Directory && FOptions.CrossMounts && f.Walks;
            std::string notDone = rename ? "renaming" : "";
            const char* other = entry.Type == EntryType::Directory
                                    ? (enters || !f.Walks ? "" : "entering")
                                : FOptions.Tags ? "opening"
                                                : "";
            if (*other) (notDone += notDone.empty() ? "" : " or ") += other;
            if (!notDone.empty()) Notify(NoticeKind::MountPoint, f.Path + entry.Name, id, notDone);
            report(f, entry, newName, newBytes,
                   {rename ? RenameResult::NotPermitted : RenameResult::Unchanged});
            if (enters) enter(f.Fd.Get(), entry.Name, f.Path + entry.Name + "/", id);
            continue;
        }
        FLog.AppendLine("Renaming to: " + Utf16ToAnsiDisplay(newName));
        std::string bears;
        const Outcome outcome = RenameEntry(entry, newBytes, bears);
        report(f, entry, newName, newBytes, outcome);
        // The name the entry bears after its turn; a dry run names it, and what lies below it,
        // as the run will, while it reaches it by the name it bears today.
        const std::string& named =
            FOptions.DryRun && outcome.Result == RenameResult::Renamed ? *newBytes : bears;
        if (FReferences)
            FReferences->Entry(
                f.Path, entry.Name,
                outcome.Result == RenameResult::Renamed ? std::string_view(named) : "", entry.Type);
        if (entry.Type == EntryType::Directory) {
            if (f.Walks) enter(f.Fd.Get(), bears, f.Path + named + "/", id);
        } else if (entry.Type == EntryType::Regular && FOptions.Tags) {
            const std::string path = f.Path + named;
            const RunEntry file{path, bears, id, entry.Type, f.Place.Mount};
            TagReport tags;
            try {
                tags = FOptions.Tags(file);
            } catch (const ETagsInterrupted& e) {
                // What was written before the error still counts.
                for (RunObserver* observer : FOptions.Observers) observer->OnTags(file, e.Report());
                e.RethrowCause();
            }
            for (RunObserver* observer : FOptions.Observers) observer->OnTags(file, tags);
            if (tags.MountPoint) Notify(NoticeKind::MountPoint, path, id, "opening");
            for (const TagLeftAlone& alone : tags.LeftAlone())
                Notify(NoticeKind::TagsLeftAlone, path, id, alone.Reason, alone.Kind);
        }
    }
    if (FReferences) {
        FCurrent = nullptr;
        // A run of named entries alone looks at no others, even after a stop.
        if (topFd) FReferences->Run(Dir, std::move(topFd), top, FStopped && FOptions.Only.empty());
        FReferences.reset();
    }
}

}  // namespace velmora
