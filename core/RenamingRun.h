#pragma once
// The renaming run: every entry inside a directory, at every depth, renamed in place to the
// transliteration of its name, one "Renaming to: " line each in its log, and typed events
// (RunEvents.h) for the programs that drive it. Per entry the order is fixed: the log line, the
// rename, then the walk into a directory or the tag translation of a regular file, under the name
// the entry bears after the rename (the new one, or the old one when the rename failed). A rename
// never replaces an entry; links are renamed, never followed. The walk stays on the mount it
// starts on, and never renames the run's own table or journal.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/LogSink.h"
#include "core/References.h"
#include "core/RunEvents.h"
#include "core/TagTranslation.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"

namespace velmora {

class TranslationTable;

class RenamingRun {
public:
    // Called for each regular file when tags are to be translated, the file under the name it
    // bears after its rename (File.Name in the current directory, the one the walk is in); tells
    // what it did. Errors it raises end the run.
    using TagHandler = std::function<TagReport(const RunEntry& File)>;

    struct Options {
        TagHandler Tags = {};                      // none: tags are left alone
        bool DryRun = false;                       // rename nothing, foresee what a run would do
        std::vector<RunObserver*> Observers = {};  // told of every event, in this order
        bool CrossMounts = false;  // also walk directories of other mounts inside the tree
        std::optional<FileId> Journal = {};  // the run's journal: left alone
        // Asked before each entry; true ends the run there, between two entries, so that
        // nothing is left half done.
        std::function<bool()> Stop = {};
        // The character set of names that are not valid UTF-8 (an iconv name, such as "cp1251");
        // empty: the locale's where that is not UTF-8, else none (NameCodec).
        std::string NamesFrom = {};
        // Not empty: the run takes these entries of the chosen directory alone, by name, in this
        // order, and walks into none of them (the files named on a command line).
        std::vector<std::string> Only = {};
        // After the walk, also after a stopped one (not after an error), the cue sheets and
        // playlists of the tree follow its renames (References.h); with Tags, a cue sheet's
        // texts are translated too.
        ReferenceOptions References = {};
    };

    // `table` may be null: names then stay as they are. Raises Exception when Options::NamesFrom
    // names a character set iconv does not know.
    RenamingRun(TranslationTable* table, LogSink& log, Options options);

    // Renames everything inside `Dir` (an absolute path, as bytes), not `Dir` itself, or the
    // entries Options::Only names. The
    // process's current directory is restored afterwards, also when an error ends the run.
    void recurseDirectories(const std::string& Dir);

    // Whether Options::Stop ended the last walk before its end.
    bool Stopped() const { return FStopped; }

private:
    // What the rename of one entry gave, with the system's error number where it failed.
    struct Outcome {
        RenameResult Result;
        Errno Error = 0;
    };

    struct Frame;

    // Renames one entry of the directory being walked (FCurrent) to the bytes `NewName` (none:
    // no entry can bear it); `bears` receives the name the entry bears afterwards.
    Outcome RenameEntry(const DirEntry& Entry, const std::optional<std::string>& NewName,
                        std::string& bears);

    // The bytes on disk of `NewName`, the new text of the entry named `name` (whose text is
    // `OldText`), or nothing when no entry can bear it. A name whose text stays keeps its bytes,
    // unless it was read in the character set given for names that are not UTF-8; every other
    // new name is UTF-8 (each byte that did not decode as itself).
    std::optional<std::string> NewNameBytes(const std::string& name, std::u16string_view OldText,
                                            std::u16string_view NewName) const;
    // Dry run: what the rename of `Entry` to `to` would give, by the names the directory holds
    // at this point of the run, by the file system's own answer and by this user's rights.
    Outcome PredictRename(const DirEntry& Entry, const std::string& to);
    // Why the entry must keep its name whatever the table says, or nothing.
    const char* OwnFile(const DirEntry& Entry) const;
    // The entry `Entry` of the directory being walked, as the events name it.
    RunEntry EntryOf(const DirEntry& Entry, const std::string& Path) const;
    void Notify(NoticeKind Kind, std::string_view Path, FileId Id, std::string_view Reason = {},
                std::string_view Other = {});

    TranslationTable* FTable;
    LogSink& FLog;
    Options FOptions;
    NameCodec FNames;  // how the names read as text
    Frame* FCurrent = nullptr;
    MountPointsBelow FMountPoints;  // below the chosen directory, as the run began
    std::string FDir;               // the chosen directory, for messages
    bool FStopped = false;
    std::unique_ptr<ReferencePass> FReferences;  // while a run that updates references goes on
};

}  // namespace velmora
