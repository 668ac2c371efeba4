#include "core/Undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "id3v1/mp3Tag.h"
#include "platform/Exceptions.h"
#include "platform/FileRewrite.h"
#include "platform/Streams.h"
#include "platform/UndoRecipe.h"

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

// The old block written back where the ID3v1 component saves a tag, the file opened as it
// opens a file to save: the block recorded goes back byte for byte (a save of the component's
// texts would fill them in its own way).
UndoResult UndoId3v1(const std::string& name, const JournalTag& record) {
    std::optional<TFileStream> file;
    try {
        file.emplace(Tmp3Tag::OpenForSave(name));
    } catch (const EFOpenError&) {
        return UndoResult::NotPermitted;
    }
    const uint64_t size = static_cast<uint64_t>(file->SizeAtOpen());
    if (size != record.FileSize || size < Tmp3Tag::BlockSize) return UndoResult::Changed;
    if (LastBlockIs(*file, size, record.OldBlock)) return UndoResult::InPlace;
    // Only the block the run wrote is taken back: a later edit of it, of the same size, stays.
    if (!record.NewBlock.empty() && !LastBlockIs(*file, size, record.NewBlock))
        return UndoResult::Changed;
    // Only a block that is still an ID3v1 tag is taken for the one written.
    Tmp3Tag now;
    now.LoadFromBuffer(LastBlock(*file, size));
    if (!now.TagPresent()) return UndoResult::Changed;
    try {
        file->SetPosition(static_cast<int64_t>(size - Tmp3Tag::BlockSize));
        file->WriteBuffer(record.OldBlock.data(), Tmp3Tag::BlockSize);
    } catch (const EWriteError&) {
        return UndoResult::NotPermitted;
    }
    return UndoResult::Restored;
}

// The region an ID3v2 tag or another format's tags took back to its old bytes, the file written
// in place where the sizes match, else beside (platform/FileRewrite.h).
UndoResult UndoRegion(const std::string& name, const JournalTag& record, uint64_t& inode) {
    TRewriteFile file = OpenForRewrite(name);
    const TUndoRecipe& undo = record.Undo;
    const uint64_t size = static_cast<uint64_t>(file.Status.st_size);
    if (size < undo.Start) return UndoResult::Changed;
    std::vector<uint8_t> now(std::min(size - undo.Start, undo.NewSize));
    ReadAt(file.Fd, undo.Start, now);
    std::optional<std::vector<uint8_t>> old = ApplyUndo(undo, now);
    if (!old) {
        if (size - undo.Start >= undo.OldSize) {
            now.resize(undo.OldSize);
            ReadAt(file.Fd, undo.Start, now);
            if (Crc32(now) == undo.OldCrc) return UndoResult::InPlace;
        }
        return UndoResult::Changed;
    }
    try {
        TRewriteResult result = ReplaceFileRegion(file, undo.Start, now, *old, {});
        switch (result.Outcome) {
            case TRewriteOutcome::WrittenInPlace:
            case TRewriteOutcome::WrittenBeside:
                inode = result.Inode;
                return UndoResult::Restored;
            case TRewriteOutcome::HardLinked:
            case TRewriteOutcome::InUse:  // another program writes it: not now
                return UndoResult::NotPermitted;
            default:
                return UndoResult::Changed;
        }
    } catch (const EFOpenError&) {
        return UndoResult::NotPermitted;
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
            const UndoResult result = UndoTag(tag, inode);
            if (inode != 0) inodeNow[tag.Inode] = inode;
            (tag.Kind == JournalKind::Playlist ? FCounts.Playlists : FCounts.Tags).Count(result);
            const std::string path = FJournal.PathOf(tag.Dir, tag.Name);
            observer.OnUndo({kSubjects[static_cast<std::size_t>(tag.Kind)], result, path, {}});
        }
    };
    for (std::size_t r = FJournal.Renames.size(); r-- > 0;) {
        undoTagsAfter(static_cast<std::ptrdiff_t>(r));
        const JournalRecord& made = FJournal.Renames[r];
        JournalRecord record = made;
        record.Inode = current(record.Inode);
        const UndoResult result = Undo(record);
        FCounts.Renames.Count(result);
        const std::string path = FJournal.PathOf(made.Dir, made.NewName);
        const std::string oldPath = FJournal.PathOf(made.Dir, made.OldName);
        observer.OnUndo({UndoSubject::Rename, result, path, oldPath});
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

namespace {

// Whether the regular file `name` holds the tag as it was before `tag`'s write, and `inode` its
// inode; reads only.
bool HoldsOldTag(const std::string& name, const JournalTag& tag, uint64_t& inode) {
    try {
        TFileStream file(name, TFileStream::Mode::Read);
        inode = file.StatusAtOpen().st_ino;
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

UndoResult Undoer::UndoTag(const JournalTag& tag, uint64_t& inode) {
    const uint64_t expected = std::exchange(inode, 0);
    if (!Enter(tag.Dir)) return UndoResult::Missing;
    struct stat st {};
    if (::lstat(tag.Name.c_str(), &st) != 0) {
        // Undone before, rename and all: the file is back under its old name, with its old tag.
        // Only reported; nothing is written under the old name. The file's inode goes back to
        // the caller, so that the rename is found undone too.
        if (FRenamedInto.empty())
            for (std::size_t r = 0; r < FJournal.Renames.size(); ++r)
                FRenamedInto[{FJournal.Renames[r].Dir, FJournal.Renames[r].NewName}] = r;
        auto it = FRenamedInto.find({tag.Dir, tag.Name});
        uint64_t found = 0;
        if (it != FRenamedInto.end() && it->second < tag.After &&
            HoldsOldTag(FJournal.Renames[it->second].OldName, tag, found)) {
            inode = found;
            return UndoResult::InPlace;
        }
        return UndoResult::Missing;
    }
    // The inode before the write: a write beside that never reached its rename.
    if (!S_ISREG(st.st_mode) || (st.st_ino != expected && st.st_ino != tag.Inode))
        return UndoResult::Changed;
    inode = st.st_ino;
    try {
        return tag.Kind == JournalKind::Id3v1 ? UndoId3v1(tag.Name, tag)
                                              : UndoRegion(tag.Name, tag, inode);
    } catch (const EStreamError&) {
        return UndoResult::Changed;  // shorter than the tag recorded
    } catch (const EInOutError&) {
        return UndoResult::NotPermitted;
    }
}

}  // namespace velmora
