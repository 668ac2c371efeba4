#pragma once
// The renaming run: every entry inside a directory, at every depth, renamed in place to the
// transliteration of its name, one "Renaming to: " line each. Per entry the order is fixed: the
// log line, the rename, then the walk into a directory or the tag translation of a regular file,
// under the name the entry bears after the rename (the new one, or the old one when the rename
// failed). A rename never replaces an entry; links are renamed, never followed. The walk stays on
// the mount it starts on, and never renames the run's own table or journal.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/LogSink.h"
#include "platform/FileSystem.h"

namespace velmora {

class TranslationTable;

enum class RenameResult {
    Renamed,
    Unchanged,     // the new name is the old one
    Taken,         // another entry bears the new name
    Invalid,       // the new name holds "/", is "." or "..", cannot be encoded, or is too long
    NotPermitted,  // the file system refused (rights, read-only, busy), or the entry could not
                   // be examined
};

// Identity of a file: device and inode.
struct FileId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool operator==(const FileId&) const = default;
};

// What happened to one entry, for callers that count or report.
struct EntryReport {
    std::string_view Path;  // where the entry is before its rename, relative to the chosen folder
    std::u16string_view NewName;  // the transliterated name
    EntryType Type;
    RenameResult Result;
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void OnEntry(const EntryReport&) {}
    // A directory is about to be listed; `path` is relative to the chosen directory.
    virtual void OnDirectory(std::string_view /*path*/) {}
    // The entry at `path` (relative to the chosen directory) is about to be renamed to `newName`
    // in its directory, the current one: called right before the system call, never in a dry
    // run. An error it raises ends the run before the rename.
    virtual void BeforeRename(std::string_view /*path*/, std::string_view /*newName*/) {}
};

class RenamingRun {
public:
    // Called for each regular file when tags are to be translated, with its bare name in the
    // current directory (the one the walk is in). Errors it raises end the run.
    using TagHandler = std::function<void(const std::string& fileName)>;

    struct Options {
        TagHandler Tags = {};  // none: tags are left alone
        bool DryRun = false;   // rename nothing, predict what a run would do
        RunObserver* Observer = nullptr;
        bool CrossMounts = false;  // also walk directories of other mounts inside the tree
        std::optional<FileId> Journal = {};  // the run's journal: left alone
    };

    // `table` may be null: names then stay as they are.
    RenamingRun(TranslationTable* table, LogSink& log, Options options);

    // Renames everything inside `Dir` (an absolute path, as bytes), not `Dir` itself. The
    // process's current directory is restored afterwards, also when an error ends the run.
    void recurseDirectories(const std::string& Dir);

private:
    struct Frame;

    // Renames one entry of the directory being walked (FCurrent) to `NewName`; `bears`
    // receives the name the entry bears afterwards.
    RenameResult RenameEntry(const DirEntry& Entry, std::u16string_view NewName,
                             std::string& bears);

    std::u16string NewNameOf(const std::string& name);
    // Dry run: what the rename of `Entry` to `to` would give, by the names the directory holds
    // at this point of the run and by the file system's own answer.
    RenameResult PredictRename(const DirEntry& Entry, const std::string& to);
    // Why the entry must keep its name whatever the table says, or nothing.
    const char* OwnFile(const DirEntry& Entry) const;

    TranslationTable* FTable;
    LogSink& FLog;
    Options FOptions;
    Frame* FCurrent = nullptr;
    std::string FDir;  // the chosen directory, for messages
};

}  // namespace velmora
