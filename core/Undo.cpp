#include "core/Undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/RunEvents.h"
#include "id3v1/mp3Tag.h"
#include "platform/EntryPrint.h"
#include "platform/Exceptions.h"
#include "platform/FileLease.h"
#include "platform/FileRewrite.h"
#include "platform/Streams.h"
#include "platform/UndoRecipe.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

using Block = std::array<uint8_t, Tmp3Tag::BlockSize>;

// The file's last ID3v1 block; the file is `size` bytes long, at least a block.
Block LastBlock(const TFileStream& file, uint64_t size) {
    Block block{};
    ReadAt(file.Handle(), size - Tmp3Tag::BlockSize, block);
    return block;
}

bool LastBlockIs(const TFileStream& file, uint64_t size, std::string_view block) {
    if (size < Tmp3Tag::BlockSize) return false;
    const Block now = LastBlock(file, size);
    return std::string_view(reinterpret_cast<const char*>(now.data()), now.size()) == block;
}

using Outcome = Undoer::Outcome;

// What an error raised while a tag is put back means for it: a file that cannot be opened for
// writing is not permitted, one shorter than recorded changed; a failed write is that failure,
// with the system's reason.
Outcome TagFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EFOpenError&) {
        return {UndoResult::NotPermitted};
    } catch (const EReadError&) {
        return {UndoResult::Changed};
    } catch (const EFileChangedError&) {
        return {UndoResult::Changed};
    } catch (const Exception& e) {
        return {UndoResult::Failed, e.Message()};
    }
}

// The old block written back where the ID3v1 component saves a tag, the file opened as it
// opens a file to save and held against other programs for the check and the write: the block
// recorded goes back byte for byte (a save of the component's texts would fill them in its own
// way).
Outcome UndoId3v1(const std::string& name, const JournalTag& record) {
    TFileStream file = Tmp3Tag::OpenForSave(name);
    const TFileLease lease(file.Handle());
    if (lease.InUse()) return {UndoResult::InUse};
    const uint64_t size = static_cast<uint64_t>(file.SizeAtOpen());
    if (size != record.FileSize || size < Tmp3Tag::BlockSize) return {UndoResult::Changed};
    if (LastBlockIs(file, size, record.OldBlock)) return {UndoResult::InPlace};
    // Only the block the run wrote is taken back: a later edit of it, of the same size, stays.
    if (!record.NewBlock.empty() && !LastBlockIs(file, size, record.NewBlock))
        return {UndoResult::Changed};
    // Only a block that is still an ID3v1 tag is taken for the one written.
    Tmp3Tag now;
    now.LoadFromBuffer(LastBlock(file, size));
    if (!now.TagPresent()) return {UndoResult::Changed};
    file.SetPosition(static_cast<int64_t>(size - Tmp3Tag::BlockSize));
    file.WriteBuffer(record.OldBlock.data(), Tmp3Tag::BlockSize);
    return {UndoResult::Restored};
}

// The region an ID3v2 tag or another format's tags took back to its old bytes, the file written
// in place where the sizes match, else beside (platform/FileRewrite.h).
Outcome UndoRegion(const std::string& name, const JournalTag& record, uint64_t& inode) {
    TRewriteFile file = OpenForRewrite(name);
    const TUndoRecipe& undo = record.Undo;
    const uint64_t size = static_cast<uint64_t>(file.Status.st_size);
    if (size < undo.Start) return {UndoResult::Changed};
    std::vector<uint8_t> now(std::min(size - undo.Start, undo.NewSize));
    ReadAt(file.Fd, undo.Start, now);
    std::optional<std::vector<uint8_t>> old = ApplyUndo(undo, now);
    if (!old) {
        if (size - undo.Start >= undo.OldSize) {
            now.resize(undo.OldSize);
            ReadAt(file.Fd, undo.Start, now);
            if (Crc32(now) == undo.OldCrc) return {UndoResult::InPlace};
        }
        return {UndoResult::Changed};
    }
    const TRewriteResult result = ReplaceFileRegion(file, undo.Start, now, *old, {});
    switch (result.Outcome) {
        case TRewriteOutcome::WrittenInPlace:
        case TRewriteOutcome::WrittenBeside:
            inode = result.Inode;
            return {UndoResult::Restored};
        case TRewriteOutcome::InUse:
            return {UndoResult::InUse};
        case TRewriteOutcome::HardLinked:
            return {UndoResult::NotPermitted};
        default:
            return {UndoResult::Changed};
    }
}

// Whether the regular file `name` holds the tag as it was before `tag`'s write; reads only.
bool HoldsOldTag(const std::string& name, const JournalTag& tag) {
    try {
        TFileStream file(name, TFileStream::Mode::Read);
        const uint64_t size = static_cast<uint64_t>(file.SizeAtOpen());
        if (tag.Kind == JournalKind::Id3v1)
            return size == tag.FileSize && LastBlockIs(file, size, tag.OldBlock);
        if (size < tag.Undo.Start || size - tag.Undo.Start < tag.Undo.OldSize) return false;
        std::vector<uint8_t> region(tag.Undo.OldSize);
        ReadAt(file.Handle(), tag.Undo.Start, region);
        return Crc32(region) == tag.Undo.OldCrc;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

Undoer::Undoer(const std::string& dir, const Journal& journal)
    : FJournal(journal), FLevelOf(journal.Dirs.size(), -1) {
    FTop.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    DirId id;
    if (!FTop || !EnterDirectory(dir, id))
        throw Exception("Cannot open directory " + dir + ": " + std::strerror(errno));
    FLevels.push_back({0, id});
    FLevelOf[0] = 0;
    FCounts.RenamesRecorded = journal.Renames.size();
    for (const JournalTag& tag : journal.Tags)
        ++(tag.Kind == JournalKind::Playlist ? FCounts.PlaylistsRecorded : FCounts.TagsRecorded);
}

void Undoer::UndoAll(UndoObserver& observer) {
    // By JournalKind.
    static constexpr UndoSubject kSubjects[] = {UndoSubject::Id3v1Tag, UndoSubject::Id3v2Tag,
                                                UndoSubject::FormatTags, UndoSubject::Playlist};
    // A tag written beside gave its file a new inode, and so may putting the tag back: the
    // records before it name the file by the inode it had then.
    std::map<uint64_t, uint64_t> inodeNow;
    auto current = [&](uint64_t inode) {
        auto it = inodeNow.find(inode);
        return it == inodeNow.end() ? inode : it->second;
    };
    // Last first: the tags written after the rename at `r` go back before it does.
    std::size_t nextTag = FJournal.Tags.size();
    auto undoTagsAfter = [&](std::ptrdiff_t r) {  // -1: all that are left
        for (; nextTag > 0 && static_cast<std::ptrdiff_t>(FJournal.Tags[nextTag - 1].After) > r;
             --nextTag) {
            const JournalTag& tag = FJournal.Tags[nextTag - 1];
            uint64_t inode = current(tag.NewInode);
            const Outcome outcome = UndoTag(tag, inode, observer);
            if (inode != 0) inodeNow[tag.Inode] = inode;
            (tag.Kind == JournalKind::Playlist ? FCounts.Playlists : FCounts.Tags)
                .Count(outcome.Result);
            const std::string path = FJournal.PathOf(tag.Dir, tag.Name);
            observer.OnUndo({kSubjects[static_cast<std::size_t>(tag.Kind)],
                             outcome.Result,
                             path,
                             {},
                             outcome.Reason});
        }
    };
    for (std::size_t r = FJournal.Renames.size(); r-- > 0;) {
        undoTagsAfter(static_cast<std::ptrdiff_t>(r));
        const JournalRecord& made = FJournal.Renames[r];
        JournalRecord record = made;
        record.Inode = current(record.Inode);
        const Outcome outcome = Undo(record, observer);
        FCounts.Renames.Count(outcome.Result);
        const std::string path = FJournal.PathOf(made.Dir, made.NewName);
        const std::string oldPath = FJournal.PathOf(made.Dir, made.OldName);
        observer.OnUndo({UndoSubject::Rename, outcome.Result, path, oldPath, outcome.Reason});
    }
    undoTagsAfter(-1);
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
    // Where the run recorded a print, inode numbers do not last: a directory the run renamed is
    // known by its name alone.
    const bool byInode = d.Renamed && !(d.Printed && !InodesLastHere());
    // By its name during the run; one the run renamed may be back under its old name.
    for (const std::string* name : {&d.Name, &d.OldName}) {
        if (name->empty()) continue;
        struct stat st {};
        if (::lstat(name->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (byInode && st.st_ino != d.Inode) continue;
        DirId id;
        if (!EnterDirectory(*name, id)) return false;
        if (byInode && id.Ino != d.Inode) {  // swapped between the look and the step
            if (!LeaveDirectory(FLevels.back().Id)) BackToTop();
            return false;
        }
        FLevelOf[dir] = static_cast<int64_t>(FLevels.size());
        FLevels.push_back({dir, id});
        return true;
    }
    return false;
}

bool Undoer::InodesLastHere() {
    const dev_t dev = FLevels.back().Id.Dev;
    auto known = FInodesLast.find(dev);
    if (known == FInodesLast.end()) {
        UniqueFd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        known = FInodesLast.emplace(dev, !here || InodesLast(here.Get())).first;
    }
    return known->second;
}

bool Undoer::IsEntry(const std::string& name, const JournalRecord& record, bool byPrint) const {
    if (byPrint) {
        const std::optional<TEntryPrint> print = PrintOf(name);
        return print && *print == *record.Print;
    }
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && st.st_ino == record.Inode;
}

Undoer::Outcome Undoer::RenameBack(const std::string& from, const std::string& to) {
    switch (const Errno err = RenameNoReplace(from, to)) {
        case 0:
            return {UndoResult::Restored};
        case EEXIST:
        case ENOTEMPTY:
            return {UndoResult::Taken};
        case ENOENT:
            return {UndoResult::Missing};
        case EPERM:
        case EACCES:
        case EROFS:
            return {UndoResult::NotPermitted};
        default:
            return {UndoResult::Failed, std::strerror(err)};
    }
}

Undoer::Outcome Undoer::Undo(const JournalRecord& record, UndoObserver& observer) {
    if (!Enter(record.Dir)) return {UndoResult::Missing};
    SweepTemporaries(record.Dir, observer);
    // Where inode numbers do not last (and the run recorded prints), by name and print.
    const bool byPrint = record.Print && !InodesLastHere();
    std::optional<bool> atNew;  // whether the new name bears the entry, once looked at
    auto newIs = [&] {
        if (!atNew) atNew = IsEntry(record.NewName, record, byPrint);
        return *atNew;
    };
    const bool atOld = IsEntry(record.OldName, record, byPrint);
    // Where only prints tell, a directory is known by its kind alone: an empty one under the new
    // name beside the one under the old name is the claim of a rename stopped half way.
    if (atOld && byPrint && record.Print->Kind == 'd' && newIs() &&
        ::rmdir(record.NewName.c_str()) == 0)
        atNew = false;
    // Under its old name already (and, where only prints tell, not under the new one as well).
    if (atOld && !(byPrint && newIs())) {
        // The claim of the new name that the no-replace fallback makes goes, should a run or an
        // undo have been stopped between that claim and the rename: a file that says it is one,
        // or for a directory an empty directory (which only an empty one can be removed as).
        struct stat st {};
        if (::lstat(record.NewName.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                struct stat old {};
                if (::lstat(record.OldName.c_str(), &old) == 0 && S_ISDIR(old.st_mode))
                    ::rmdir(record.NewName.c_str());
            } else {
                RemoveLeftPlaceholder(record.NewName);
            }
        }
        return {UndoResult::InPlace};
    }
    if (!NameExists(record.NewName)) return FromTemporary(record, byPrint);
    if (!newIs()) return {UndoResult::Changed};
    return RenameBack(record.NewName, record.OldName);
}

Undoer::Outcome Undoer::FromTemporary(const JournalRecord& record, bool byPrint) {
    // A rename between two spellings (RenameThroughTemporary) stopped half way leaves the entry
    // under a temporary name of its own form.
    UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<DirEntry> entries;
    if (!here || !ListDirectory(here.Get(), entries)) return {UndoResult::Missing};
    for (const DirEntry& e : entries)
        if (IsSpellingTemporaryName(e.Name) && IsEntry(e.Name, record, byPrint))
            return RenameBack(e.Name, record.OldName);
    return {UndoResult::Missing};
}

const JournalRecord* Undoer::RenamedInto(uint64_t dir, const std::string& name,
                                         std::size_t before) {
    if (FRenamedInto.empty())
        for (std::size_t r = 0; r < FJournal.Renames.size(); ++r)
            FRenamedInto[{FJournal.Renames[r].Dir, FJournal.Renames[r].NewName}] = r;
    auto it = FRenamedInto.find({dir, name});
    if (it == FRenamedInto.end() || it->second >= before) return nullptr;
    return &FJournal.Renames[it->second];
}

void Undoer::SweepTemporaries(uint64_t dir, UndoObserver& observer) {
    if (!FSwept.insert(dir).second) return;
    UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<DirEntry> entries;
    if (!here || !ListDirectory(here.Get(), entries)) return;
    for (const DirEntry& e : entries) {
        if (e.Type != EntryType::Regular || !IsTemporaryName(e.Name)) continue;
        const Errno err = RemoveLeftTemporary(e.Name);
        if (err == EEXIST) continue;  // not one left behind
        const std::string path = FJournal.PathOf(dir, e.Name);
        observer.OnLeftTemporary(path, err == 0         ? std::string_view()
                                       : err == ETXTBSY ? kInUse
                                                        : std::string_view(std::strerror(err)));
    }
}

Undoer::Outcome Undoer::UndoTag(const JournalTag& tag, uint64_t& inode, UndoObserver& observer) {
    const uint64_t expected = std::exchange(inode, 0);
    if (!Enter(tag.Dir)) return {UndoResult::Missing};
    SweepTemporaries(tag.Dir, observer);
    std::string name = tag.Name;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
        // Renamed back already, by an undo cut short or of a shorter copy of the journal: the
        // file is under its old name, where its tag goes back too.
        const JournalRecord* renamed = RenamedInto(tag.Dir, tag.Name, tag.After);
        if (!renamed || ::lstat(renamed->OldName.c_str(), &st) != 0) return {UndoResult::Missing};
        name = renamed->OldName;
    }
    if (!S_ISREG(st.st_mode)) return {UndoResult::Changed};
    inode = st.st_ino;
    // Where inode numbers last, only the file written, or the one before the write (a write
    // beside that never reached its exchange), is written again. Another file there may hold
    // the old tag already, put back beside by an undo before: that is only told (and its inode
    // goes back to the caller, so that its rename is found undone too). Where inode numbers do
    // not last the bytes alone tell: every restore puts bytes back only over exactly those the
    // run wrote.
    if (InodesLastHere() && st.st_ino != expected && st.st_ino != tag.Inode) {
        if (HoldsOldTag(name, tag)) return {UndoResult::InPlace};
        inode = 0;
        return {UndoResult::Changed};
    }
    try {
        return tag.Kind == JournalKind::Id3v1 ? UndoId3v1(name, tag) : UndoRegion(name, tag, inode);
    } catch (const Exception&) {
        return TagFailure(std::current_exception());
    }
}

}  // namespace velmora
