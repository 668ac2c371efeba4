#pragma once
// The journal of a renaming run: one record per rename, written and flushed to disk before the
// rename is made, so that a run that is cut short still leaves a true account. Undo replays it
// backwards and never replaces an entry.
//
// The file is text: a first line "velmora-cli journal 1", then per rename the line
// "rename<TAB>inode<TAB>old path<TAB>new path" (paths relative to the renamed directory, escaped
// with EscapeSet::ControlsAndNonUtf8), followed by a line "failed" when that rename did not
// happen. A tag about to be written has its own line, with what puts the old tag back byte for
// byte (the path is where the file is when the tag is written):
//   "id3v1<TAB>inode<TAB>file size<TAB>path<TAB>the old 128 bytes in hex"
//   "id3v2<TAB>inode before<TAB>inode after<TAB>path<TAB>new size<TAB>new CRC<TAB>old size<TAB>
//    old CRC<TAB>pieces", the pieces (TUndoRecipe) separated by spaces: "c" offset "+" length
//    (bytes of the new tag), "z" length (zero bytes), "x" hex (bytes).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "id3v2/TagWriter.h"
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
    // Records an ID3v1 block about to be written over, and an ID3v2 tag about to be replaced.
    void Id3v1(std::string_view path, uint64_t inode, uint64_t fileSize, std::string_view oldBlock);
    void Id3v2(std::string_view path, uint64_t oldInode, uint64_t newInode,
               const TUndoRecipe& undo);

private:
    void Append(const std::string& text);

    std::string FFileName;
    UniqueFd FFd;
};

enum class JournalKind { Rename, Id3v1, Id3v2 };

struct JournalRecord {
    JournalKind Kind = JournalKind::Rename;
    std::string OldPath;
    std::string NewPath;  // for a tag: where the file is
    uint64_t Inode = 0;   // for a tag: the file's before the write
    // Tags only.
    uint64_t NewInode = 0;  // the file's after the write
    uint64_t FileSize = 0;  // ID3v1: the file's size
    std::string OldBlock;   // ID3v1: the old 128 bytes
    TUndoRecipe Undo;       // ID3v2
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

// Puts back the tag recorded by `record` in the file it names inside `dir`, when that file is
// `inode` (or the one before the write) and holds the tag written then. `inode` becomes the
// inode the file bears afterwards (a tag that must shrink rewrites the file beside), or 0 when
// no such file is there. InPlace: the file holds the old tag already. A file that cannot be
// opened for writing is NotPermitted.
UndoResult UndoTag(const std::string& dir, const JournalRecord& record, uint64_t& inode);

}  // namespace velmora
