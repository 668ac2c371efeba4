#pragma once
// What a renaming run tells the program that drives it: typed events, each naming its entry by
// the path relative to the chosen folder and by its identity. The run knows no screen and no
// shell; the window and the command line format the events.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

namespace velmora {

struct TagReport;
struct PlaylistReport;
struct TUndoRecipe;

// Identity of a file: device and inode.
struct FileId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool operator==(const FileId&) const = default;
};

enum class RenameResult {
    Renamed,
    Unchanged,     // the new name is the old one
    Taken,         // another entry bears the new name
    Invalid,       // the new name holds "/", is "." or "..", cannot be encoded, or is too long
    NotPermitted,  // the file system refused (rights, read-only, busy), or the entry could not
                   // be examined
};

// One entry of the walk.
struct RunEntry {
    // Relative to the chosen folder, by the names the directories above it bear at that point
    // of the run (in a dry run: would bear, so that a dry run tells the paths the run will).
    std::string_view Path;
    std::string_view Name;  // its name on disk in its directory, which is the walk's current one
    FileId Id;              // as the listing gave it
    EntryType Type;
    uint64_t Mount = 0;  // the mount its directory lies on; 0 where the system cannot tell
};

// What happened to one entry, for callers that count or report.
struct EntryReport {
    std::string_view Path;  // where the entry is before its rename, as RunEntry::Path names it
    std::u16string_view NewName;  // the transliterated name
    std::string_view NewBytes;    // its bytes on disk (the old ones where it is unchanged); empty
                                  // where no entry can bear it
    EntryType Type;
    RenameResult Result;  // in a dry run: what the run would give, rights included
    FileId Id;
    Errno Error = 0;  // NotPermitted: the system's error number (in a dry run, the one foreseen)
};

// Why an entry keeps its old name, for a result other than Renamed and Unchanged (empty for
// those): "the name is taken", "no entry can bear that name", "not permitted (" + the system's
// reason + ")". The window's log and velmora-cli say the same.
std::string RenameFailureReason(RenameResult result, Errno error);

enum class NoticeKind {
    NotExamined,        // an entry that could not be examined is passed over (Reason: the error)
    NotEntered,         // a directory that cannot be entered is passed over (Reason: the error)
    OtherMount,         // a directory where another file system is mounted is passed over
    MountPoint,         // an entry where something is mounted is neither renamed nor opened
                        // (Reason: what is not done, "renaming or entering")
    OwnFile,            // the run's own table or journal keeps its name (Reason: which of them)
    TableUnreadable,    // the table cannot be read; the run goes on with the one read before
                        // (Path: the table file as named; Reason: why)
    NotUtf8Names,       // names of a directory are not valid UTF-8 and no character set is known
                        // to read them in: they keep those bytes (Path: the directory; Count)
    LeftAsTemporary,    // an entry is left under a temporary name: its old name was taken
                        // meanwhile (Other: the path it bears)
    TagsLeftAlone,      // a tag of a file is left as it is (Reason: why; Other: its kind)
    PlaylistLeftAlone,  // a cue sheet or playlist is left as it is (Reason: why; Other: "cue
                        // sheet" or "playlist")
    LeftTemporary,      // a file an interrupted write left beside another is removed (Reason
                        // empty), or, as another program writes it, neither renamed nor opened
                        // (Reason: why)
};

// The reason given for a file that another program has open for writing.
inline constexpr std::string_view kInUse = "in use by another program";

// Something the run passed over, kept or left, and why.
struct Notice {
    NoticeKind Kind;
    std::string_view Folder;  // the chosen folder, as the run was given it
    std::string_view Path;    // relative to Folder, except for TableUnreadable
    FileId Id;
    std::string_view Reason;
    std::string_view Other;
    std::size_t Count = 0;  // NotUtf8Names: how many names
};

// The line the run's log shows for `notice`, or empty for a notice the log does not show.
std::string NoticeLine(const Notice& notice);

// The rest of the warning of NotUtf8Names after "N names are" (or "1 name is"): why their bytes
// stay and how to read them; the window and velmora-cli say it alike.
std::string NotUtf8Advice(std::size_t count);

// `folder` and a path below it (which may end in "/") as one path, for display: a character the
// locale's character set lacks shows as a look-alike or "?".
std::string DisplayPath(std::string_view folder, std::string_view path);

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // A directory is about to be listed; `path` is relative to the chosen folder: "" for it,
    // else ending in "/".
    virtual void OnDirectory(std::string_view /*path*/) {}
    // `entry` is about to be renamed to `newName` in its directory, the current one: called
    // right before the system call, never in a dry run. An error it raises ends the run before
    // the rename.
    virtual void BeforeRename(const RunEntry& /*entry*/, std::string_view /*newName*/) {}
    virtual void OnEntry(const EntryReport& /*entry*/) {}
    virtual void OnNotice(const Notice& /*notice*/) {}
    // The tags of the regular file `file` were translated (in a dry run: foreseen); `file`
    // bears the name it has after its rename (in a dry run, its Path names it as the run would,
    // its Name as it is).
    virtual void OnTags(const RunEntry& /*file*/, const TagReport& /*report*/) {}
    // After the walk, when the run updates references (RenamingRun::Options::References): the
    // cue sheet or playlist `file` is about to be rewritten (never in a dry run); `Undo` puts the
    // region that changes back, and the file then bears `NewInode` (another inode than
    // `OldInode` when it is written beside). An error it raises ends the run before the write.
    virtual void BeforePlaylistWrite(const RunEntry& /*file*/, uint64_t /*OldInode*/,
                                     uint64_t /*NewInode*/, const TUndoRecipe& /*Undo*/) {}
    // What became of the cue sheet or playlist `file` (in a dry run: would), whose Path is where
    // it is after the run (in a dry run: would be); its Name is its name on disk now.
    virtual void OnPlaylist(const RunEntry& /*file*/, const PlaylistReport& /*report*/) {}
};

}  // namespace velmora
