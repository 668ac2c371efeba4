#pragma once
// Undoing a run from its journal (Undoer), with the events and counts it reports: the renames put
// back last first, and the tags written after each of them put back before it, through the tag
// components the run wrote them with. Nothing is ever replaced and no link is followed; what
// changed since the run is left alone and told.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Journal.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace velmora {

enum class UndoResult {
    Restored,      // renamed back, or the old tag written back
    InPlace,       // the old name or tag is there already (undone before, or never changed)
    Missing,       // nothing bears the new name any more
    Changed,       // another entry bears the new name now, or the file changed since
    Taken,         // something else bears the old name now
    NotPermitted,  // the file system refused
};
inline constexpr std::size_t kUndoResults = 6;

// What one record of the journal is about.
enum class UndoSubject { Rename, Id3v1Tag, Id3v2Tag, FormatTags };

// One record of the journal, undone or not.
struct UndoEvent {
    UndoSubject Subject;
    UndoResult Result;
    // Relative to the renamed directory, by the names during the run: a rename's entry under its
    // new name, a tag's file under the name it bore when the tag was written.
    std::string_view Path;
    std::string_view OldPath;  // a rename's entry under its old name; empty for a tag
};

class UndoObserver {
public:
    virtual ~UndoObserver() = default;
    virtual void OnUndo(const UndoEvent& Event) = 0;
};

// The records of one subject, counted by result.
struct UndoTally {
    std::array<std::size_t, kUndoResults> By{};

    void Count(UndoResult result) { ++By[static_cast<std::size_t>(result)]; }
    std::size_t operator[](UndoResult result) const { return By[static_cast<std::size_t>(result)]; }
    // Restored now or found restored before.
    std::size_t Restored() const { return By[0] + By[1]; }
    // Left alone: missing, changed, taken or not permitted.
    std::size_t Skipped() const { return By[2] + By[3] + By[4] + By[5]; }
};

struct UndoCounts {
    std::size_t RenamesRecorded = 0;
    std::size_t TagsRecorded = 0;
    UndoTally Renames;
    UndoTally Tags;
};

// Undoes the records of a journal inside the directory `dir`. Finds each directory by the name
// it bore during the run or, for one the run renamed, by its old name and inode: so undoing
// again, or after an undo that was cut short or ran on a shorter copy of the journal, finds what
// is left to do. Moves the process's current directory while it lives and restores it after.
class Undoer {
public:
    // Raises Exception when `dir` cannot be entered.
    Undoer(const std::string& dir, const Journal& journal);

    // Undoes every record, last first, telling `observer` of each; the tags written after a
    // rename go back before it. An error it raises leaves Counts() at what was done.
    void UndoAll(UndoObserver& observer);
    const UndoCounts& Counts() const { return FCounts; }

private:
    struct Level {
        uint64_t Dir;
        DirId Id;
    };
    // Renames one entry back.
    UndoResult Undo(const JournalRecord& record);
    // Puts back the tag `tag` recorded, when its file is `inode` (or the one before the write)
    // and holds the tag written then. `inode` becomes the inode the file bears afterwards (a tag
    // that must shrink rewrites the file beside), or 0 when no such file is there. InPlace: the
    // file holds the old tag already. A file that cannot be opened for writing is NotPermitted.
    UndoResult UndoTag(const JournalTag& tag, uint64_t& inode);
    bool Enter(uint64_t dir);
    bool Down(uint64_t dir);
    bool BackToTop();

    const Journal& FJournal;
    CurrentDirectoryGuard FRestore;
    UniqueFd FTop;                  // the renamed directory
    std::vector<Level> FLevels;     // the current directory and those above it
    std::vector<int64_t> FLevelOf;  // per directory: its place in FLevels, or -1
    // Per directory and new name: the rename that gave an entry that name (made on first need).
    std::map<std::pair<uint64_t, std::string>, std::size_t> FRenamedInto;
    UndoCounts FCounts;
};

}  // namespace velmora
