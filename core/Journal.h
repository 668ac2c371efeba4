#pragma once
// The journal of a renaming run: one record per rename, written and flushed to disk before the
// rename is made, so that a run that is cut short still leaves a true account; undo replays it
// backwards and never replaces an entry. The records as read back; JournalWriter.h writes them,
// JournalReader.h reads them, Undo.h undoes them.
//
// The file is text: a first line "velmora-cli journal 4", then lines of fields separated by
// tabs, names escaped with EscapeBytes. First, where known, the run:
//   folder<TAB>path                    the renamed directory, an absolute path
//   began<TAB>seconds                  when the run began, seconds since 1970-01-01 UTC
// then the records:
//   dir<TAB>N<TAB>P<TAB>name           directory N (1, 2, ... in order) is the entry `name` of
//                                      directory P (0: the renamed directory itself), by the
//                                      name it bears when the line is written
//   rename<TAB>inode<TAB>P<TAB>old<TAB>new   an entry of directory P is about to be renamed
//        [<TAB>kind<TAB>size<TAB>CRC]   on a file system whose inode numbers do not last, what
//                                  tells the entry from others (TEntryPrint): "f", "l", "d" or
//                                  "o", and for a file or link its size and CRC-32
//   failed                             the rename recorded last did not happen
// A tag about to be written has its own line, naming its file by directory and name as it is
// when the tag is written, with what puts the old tag back byte for byte:
//   id3v1<TAB>inode<TAB>file size<TAB>P<TAB>name<TAB>the old 128 bytes in hex
//   id3v2<TAB>inode before<TAB>inode after<TAB>P<TAB>name<TAB>new size<TAB>new CRC<TAB>old size
//        <TAB>old CRC<TAB>pieces   the pieces (TUndoRecipe) separated by spaces: "c" offset "+"
//                                  length (bytes of the new tag), "z" length (zero bytes),
//                                  "x" hex (bytes)
//   region<TAB>inode before<TAB>inode after<TAB>P<TAB>name<TAB>start<TAB>new size<TAB>new CRC
//        <TAB>old size<TAB>old CRC<TAB>pieces   the tags of another format (FLAC, Ogg, MP4, ...)
//                                  or an MP3 file's APEv2 tag: the region of the file from
//                                  `start` that the write changed, the pieces against the
//                                  region's new bytes
//   playlist<TAB>...                 the same fields for a cue sheet or playlist whose
//                                  references or texts were rewritten after the walk
// A record names its directory by number, so its size does not grow with its depth. Journals
// of version 3 (renames without prints), of version 2 (the records alone) and of version 1
// ("rename<TAB>inode<TAB>old path<TAB>new path", paths relative to the renamed directory) are
// read as well.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/EntryPrint.h"
#include "platform/UndoRecipe.h"

namespace velmora {

inline constexpr std::string_view kJournalHeader1 = "velmora-cli journal 1";
inline constexpr std::string_view kJournalHeader2 = "velmora-cli journal 2";
inline constexpr std::string_view kJournalHeader3 = "velmora-cli journal 3";
inline constexpr std::string_view kJournalHeader4 = "velmora-cli journal 4";

// A directory that records refer to.
struct JournalDir {
    uint64_t Parent = 0;   // number of the directory it is in
    std::string Name;      // its name during the run, when its entries were renamed
    bool Renamed = false;  // the run renamed it (from OldName, its inode Inode)
    std::string OldName;
    uint64_t Inode = 0;
    bool Printed = false;  // its rename recorded a print: inode numbers do not last there
};

struct JournalRecord {
    uint64_t Dir = 0;  // number of the directory the entry is in
    std::string OldName;
    std::string NewName;
    uint64_t Inode = 0;
    // What tells the entry from others where inode numbers do not last; nothing elsewhere.
    std::optional<TEntryPrint> Print = {};
};

enum class JournalKind { Id3v1, Id3v2, Region, Playlist };

struct JournalTag {
    JournalKind Kind = JournalKind::Id3v1;
    uint64_t Dir = 0;       // number of the directory the file is in
    std::string Name;       // the file's name when the tag was written
    uint64_t Inode = 0;     // the file's before the write
    uint64_t NewInode = 0;  // the file's after the write
    uint64_t FileSize = 0;  // ID3v1: the file's size
    std::string OldBlock;   // ID3v1: the old 128 bytes
    std::string NewBlock;   // ID3v1: the 128 bytes written; empty in older journals
    TUndoRecipe Undo;       // ID3v2, Region and Playlist
    std::size_t After = 0;  // the number of renames made before the write
};

struct Journal {
    std::string Folder;                  // the renamed directory; empty when not recorded
    std::optional<int64_t> Began;        // when the run began (seconds since 1970, UTC)
    std::vector<JournalDir> Dirs;        // by number; [0] is the renamed directory
    std::vector<JournalRecord> Renames;  // those made, in the order they were made
    std::vector<JournalTag> Tags;        // the tag writes, in the order they were made

    // The path of `name` in directory `dir` relative to the renamed directory, by the names
    // during the run.
    std::string PathOf(uint64_t dir, std::string_view name) const;
};

// A path relative to the renamed directory as its directory part and its name:
// "a/b/c" -> {"a/b/", "c"}, "c" -> {"", "c"}.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path);

}  // namespace velmora
