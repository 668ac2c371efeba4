#pragma once
// Undoing a run from its journal (Undoer; the events and counts it reports: UndoEvents.h): the
// renames put back last first, and the tags written after each of them put back before it,
// through the tag components the run wrote them with. Nothing is ever replaced and no link is
// followed; what changed since the run is left alone and told.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Journal.h"
#include "core/UndoEvents.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace velmora {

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

    // What undoing one record gave, with the system's reason for a failure.
    struct Outcome {
        UndoResult Result;
        std::string Reason = {};
    };

private:
    struct Level {
        uint64_t Dir;
        DirId Id;
    };
    // Renames one entry back. Where inode numbers do not last and the journal recorded the
    // entry's print, the entry is found by its name and print instead of its inode.
    Outcome Undo(const JournalRecord& record, UndoObserver& observer);
    // Puts back the tag `tag` recorded, when its file holds the tag written then and, where inode
    // numbers last, is `inode` (or the one before the write). The file is looked for under the
    // name it bore then, else under the old name an undo of a shorter copy of the journal gave it
    // back. `inode` becomes the inode the file bears afterwards (a tag that must shrink rewrites
    // the file beside), or 0 when no such file is there. InPlace: the file holds the old tag
    // already. A file that cannot be opened for writing is NotPermitted, one another program
    // writes InUse, a write that fails Failed.
    Outcome UndoTag(const JournalTag& tag, uint64_t& inode, UndoObserver& observer);
    // Whether the entry `name` of the current directory is the one `record` renamed.
    bool IsEntry(const std::string& name, const JournalRecord& record, bool byPrint) const;
    // Renames `from` back to `to`, never replacing anything.
    static Outcome RenameBack(const std::string& from, const std::string& to);
    // The entry of `record` under a temporary name of a rename between spellings that was cut
    // short, renamed back; Missing when there is none.
    Outcome FromTemporary(const JournalRecord& record, bool byPrint);
    // The rename that gave the entry `name` of directory `dir` its name before the tag write
    // `before` (the number of renames made before it), or null.
    const JournalRecord* RenamedInto(uint64_t dir, const std::string& name, std::size_t before);
    // Whether inode numbers last on the file system of the current directory.
    bool InodesLastHere();
    // Removes the temporary files interrupted writes left in the current directory, directory
    // `dir` of the journal, once per directory, telling `observer`: the undo of each record
    // looks first in the directory it enters.
    void SweepTemporaries(uint64_t dir, UndoObserver& observer);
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
    std::map<dev_t, bool> FInodesLast;  // per file system met
    std::set<uint64_t> FSwept;          // the directories cleared of temporary files
    UndoCounts FCounts;
};

}  // namespace velmora
