#pragma once
// The journal of a renaming run: one record per rename, written and flushed to disk before the
// rename is made, so that a run that is cut short still leaves a true account. Undo replays it
// backwards and never replaces an entry.
//
// The file is text: a first line "velmora-cli journal 2", then lines of fields separated by
// tabs, names escaped with EscapeSet::ControlsAndNonUtf8:
//   dir<TAB>N<TAB>P<TAB>name           directory N (1, 2, ... in order) is the entry `name` of
//                                      directory P (0: the renamed directory itself), by the
//                                      name it bears when the line is written
//   rename<TAB>inode<TAB>P<TAB>old<TAB>new   an entry of directory P is about to be renamed
//   failed                             the rename recorded last did not happen
// A tag about to be written has its own line, naming its file by directory and name as it is
// when the tag is written, with what puts the old tag back byte for byte:
//   id3v1<TAB>inode<TAB>file size<TAB>P<TAB>name<TAB>the old 128 bytes in hex
//   id3v2<TAB>inode before<TAB>inode after<TAB>P<TAB>name<TAB>new size<TAB>new CRC<TAB>old size
//        <TAB>old CRC<TAB>pieces   the pieces (TUndoRecipe) separated by spaces: "c" offset "+"
//                                  length (bytes of the new tag), "z" length (zero bytes),
//                                  "x" hex (bytes)
// A record names its directory by number, so its size does not grow with its depth. Journals
// of version 1 ("rename<TAB>inode<TAB>old path<TAB>new path", paths relative to the renamed
// directory) are read as well.

#include <cstdint>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include "id3v2/TagWriter.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace velmora {

class JournalWriter {
public:
    // Creates the file or opens an empty one; raises Exception when it cannot, or when the file
    // already holds something.
    explicit JournalWriter(std::string fileName);

    // Records a rename about to be made (paths relative to the renamed directory, both in the
    // same directory) and waits until the record is on disk.
    void Rename(std::string_view oldPath, std::string_view newPath, uint64_t inode);
    // Records that the rename recorded last did not happen.
    void Failed();
    // Records an ID3v1 block about to be written over, and an ID3v2 tag about to be replaced;
    // `path` is the file's, relative to the renamed directory.
    void Id3v1(std::string_view path, uint64_t inode, uint64_t fileSize, std::string_view oldBlock);
    void Id3v2(std::string_view path, uint64_t oldInode, uint64_t newInode,
               const TUndoRecipe& undo);

private:
    void Append(const std::string& text);
    // The number of the directory `parent` ("a/b/", by the names during the run), adding the
    // lines that declare those not declared on the way to the last record to `text`.
    uint64_t DeclareDirs(std::string_view parent, std::string& text);

    std::string FFileName;
    UniqueFd FFd;
    // The directories from the renamed one down to the last record's: name and number.
    std::vector<std::pair<std::string, uint64_t>> FChain;
    uint64_t FNextDir = 1;
};

// A directory that records refer to.
struct JournalDir {
    uint64_t Parent = 0;   // number of the directory it is in
    std::string Name;      // its name during the run, when its entries were renamed
    bool Renamed = false;  // the run renamed it (from OldName, its inode Inode)
    std::string OldName;
    uint64_t Inode = 0;
};

struct JournalRecord {
    uint64_t Dir = 0;  // number of the directory the entry is in
    std::string OldName;
    std::string NewName;
    uint64_t Inode = 0;
};

enum class JournalKind { Id3v1, Id3v2 };

struct JournalTag {
    JournalKind Kind = JournalKind::Id3v1;
    uint64_t Dir = 0;  // number of the directory the file is in
    std::string Name;  // the file's name when the tag was written
    uint64_t Inode = 0;     // the file's before the write
    uint64_t NewInode = 0;  // the file's after the write
    uint64_t FileSize = 0;  // ID3v1: the file's size
    std::string OldBlock;   // ID3v1: the old 128 bytes
    TUndoRecipe Undo;       // ID3v2
    std::size_t After = 0;  // the number of renames made before the write
};

struct Journal {
    std::vector<JournalDir> Dirs;        // by number; [0] is the renamed directory
    std::vector<JournalRecord> Renames;  // those made, in the order they were made
    std::vector<JournalTag> Tags;        // the tag writes, in the order they were made

    // The path of `name` in directory `dir` relative to the renamed directory, by the names
    // during the run.
    std::string PathOf(uint64_t dir, std::string_view name) const;
};

// The renames a journal records as made. A last line without its line end (a write cut short)
// is left out. Raises Exception when the file cannot be read or is no journal, naming the first
// line that is none (a name that no entry can bear, holding "/" or a zero byte or equal to "."
// or "..", makes its line none).
Journal ReadJournal(const std::string& fileName);

enum class UndoResult {
    Restored,      // renamed back
    InPlace,       // the entry bears its old name already (undone before, or never renamed)
    Missing,       // nothing bears the new name any more
    Changed,       // another entry bears the new name now
    Taken,         // something else bears the old name now
    NotPermitted,  // the file system refused
};

// Renames entries of a journal back inside the directory `dir`, one record at a time, in any
// order; never replaces an entry and never follows a link. Finds each directory by the name it
// bore during the run or, for one the run renamed, by its old name and inode: so undoing again,
// or after an undo that was cut short or ran on a shorter copy of the journal, finds what is
// left to do. Moves the process's current directory while it lives and restores it after.
class Undoer {
public:
    // Raises Exception when `dir` cannot be entered.
    Undoer(const std::string& dir, const Journal& journal);
    UndoResult Undo(const JournalRecord& record);
    // Puts back the tag `tag` recorded, when its file is `inode` (or the one before the write)
    // and holds the tag written then. `inode` becomes the inode the file bears afterwards (a
    // tag that must shrink rewrites the file beside), or 0 when no such file is there. InPlace:
    // the file holds the old tag already. A file that cannot be opened for writing is
    // NotPermitted.
    UndoResult UndoTag(const JournalTag& tag, uint64_t& inode);

private:
    struct Level {
        uint64_t Dir;
        DirId Id;
    };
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
};

}  // namespace velmora
