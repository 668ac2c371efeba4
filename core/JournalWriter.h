#pragma once
// Writing a run's journal (the format: Journal.h): each record is on disk before the change it
// announces is made.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/RunEvents.h"
#include "platform/EntryPrint.h"
#include "platform/UndoRecipe.h"
#include "platform/UniqueFd.h"

namespace velmora {

// What a journal records of its run before the first record, and how it is kept.
struct JournalRun {
    std::string Folder;            // the renamed directory, absolute; empty: not recorded
    std::optional<int64_t> Began;  // seconds since 1970, UTC; nothing: not recorded
    // Every record is in the file (the system's cache) before its change is made, so a run
    // that is stopped, fails or is killed leaves a complete journal. 0: each record is also on
    // the disk before its change is made. Otherwise a rename's record reaches the disk within
    // this many milliseconds (a power cut may lose the records of the renames of that last
    // moment), and a tag write's record still before the write.
    int64_t SyncIntervalMs = 0;
};

class JournalWriter {
public:
    // Creates the file or opens an empty one and writes the run's lines; raises Exception when
    // it cannot, or when the file already holds something.
    explicit JournalWriter(std::string fileName, const JournalRun& run = {});
    // Flushes what waits to the disk; errors are left to the records that follow a run.
    ~JournalWriter();

    // The journal file's identity: a run that reaches it leaves it alone.
    FileId Identity() const { return FIdentity; }

    // Records a rename about to be made (paths relative to the renamed directory, both in the
    // same directory) and waits until the record is on disk; `print`, where inode numbers do not
    // last, tells the entry from others.
    void Rename(std::string_view oldPath, std::string_view newPath, uint64_t inode,
                const std::optional<TEntryPrint>& print = {});
    // Records that the rename recorded last did not happen.
    void Failed();
    // Records an ID3v1 block about to be written over, and an ID3v2 tag about to be replaced;
    // `path` is the file's, relative to the renamed directory.
    // `newBlock`, the block written, lets an undo tell it from a later edit; journals written
    // before it was recorded lack it.
    void Id3v1(std::string_view path, uint64_t inode, uint64_t fileSize, std::string_view oldBlock,
               std::string_view newBlock = {});
    void Id3v2(std::string_view path, uint64_t oldInode, uint64_t newInode,
               const TUndoRecipe& undo);
    // Records the tags of another format about to be rewritten: the region `undo` describes.
    void Region(std::string_view path, uint64_t oldInode, uint64_t newInode,
                const TUndoRecipe& undo);
    // Records a cue sheet or playlist about to be rewritten: the region `undo` describes.
    void Playlist(std::string_view path, uint64_t oldInode, uint64_t newInode,
                  const TUndoRecipe& undo);

private:
    // Writes `text`, then flushes it to the disk unless `mayWait` and the interval allows.
    void Append(const std::string& text, bool mayWait = false);
    // The number of the directory `parent` ("a/b/", by the names during the run), adding the
    // lines that declare those not declared on the way to the last record to `text`.
    uint64_t DeclareDirs(std::string_view parent, std::string& text);
    // A region's record, `kind` its first field.
    void RegionRecord(std::string_view kind, std::string_view path, uint64_t oldInode,
                      uint64_t newInode, const TUndoRecipe& undo);

    std::string FFileName;
    UniqueFd FFd;
    FileId FIdentity;
    // The directories from the renamed one down to the last record's: name and number.
    std::vector<std::pair<std::string, uint64_t>> FChain;
    // Every directory declared: by the number of the one above and its name.
    std::map<std::pair<uint64_t, std::string>, uint64_t> FDeclared;
    uint64_t FNextDir = 1;
    int64_t FSyncInterval = 0;  // nanoseconds
    int64_t FLastSync = 0;      // when the file was last flushed (steady clock, nanoseconds)
    bool FUnsynced = false;
};

}  // namespace velmora
