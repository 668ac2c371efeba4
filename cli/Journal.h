#pragma once
// The journal of a renaming run: one record per rename, written and flushed to disk before the
// rename is made, so that a run that is cut short still leaves a true account. Undo replays it
// backwards and never replaces an entry.
//
// The file is text: a first line "velmora-cli journal 1", then per rename the line
// "rename<TAB>inode<TAB>old path<TAB>new path" (paths relative to the renamed directory, escaped
// with EscapeSet::ControlsAndNonUtf8), followed by a line "failed" when that rename did not
// happen.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace velmora {

class JournalWriter {
public:
    // Creates the file or opens an empty one; raises Exception when it cannot, or when the file
    // already holds something.
    explicit JournalWriter(std::string fileName);

    // Records a rename about to be made and waits until the record is on disk.
    void Rename(std::string_view oldPath, std::string_view newPath, uint64_t inode);
    // Records that the rename recorded last did not happen.
    void Failed();

private:
    void Append(const std::string& text);

    std::string FFileName;
    UniqueFd FFd;
};

struct JournalRecord {
    std::string OldPath;
    std::string NewPath;
    uint64_t Inode = 0;
};

// The renames a journal records as made, in the order they were made. A last line without its
// line end (a write cut short) is left out. Raises Exception when the file cannot be read or is
// no journal.
std::vector<JournalRecord> ReadJournal(const std::string& fileName);

enum class UndoResult {
    Restored,      // renamed back
    InPlace,       // the entry bears its old name already (the rename never happened)
    Missing,       // nothing bears the new name any more
    Changed,       // another entry bears the new name now
    Taken,         // something else bears the old name now
    NotPermitted,  // the file system refused
};

// Renames the entry recorded by `record` back, inside the directory `dir`; never replaces an
// entry and never follows a link. The process's current directory is kept.
UndoResult UndoRename(const std::string& dir, const JournalRecord& record);

}  // namespace velmora
