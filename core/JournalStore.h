#pragma once
// Where the window keeps the journals of its runs (the format: Journal.h), how they are named,
// and the rule that prunes them: the journals of the last kJournalsKept runs are kept, older
// ones are deleted when a run begins. A journal is named after the time its run began, in UTC
// ("20261216T171029Z.journal", "...Z-2.journal" for a second run in the same second), so that
// the order of the names is the order of the runs; once undone from the window it is renamed
// to "...undone.journal" and kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/RunEvents.h"
#include "core/TagTranslation.h"
#include "core/UndoEvents.h"

namespace velmora {

inline constexpr std::size_t kJournalsKept = 20;

// $XDG_STATE_HOME/velmora/journals, else ~/.local/state/velmora/journals; empty when no home
// is known.
std::string JournalsFolder();

struct JournalFile {
    std::string Path;
    bool Undone = false;
};

// The journals in `folder` named as this file says, oldest run first; none when the folder
// does not exist.
std::vector<JournalFile> ListJournals(const std::string& folder);

// Makes `folder` (only the user may enter what it makes) and a new, empty journal in it, named
// after `began` (seconds since 1970); returns its path. Raises Exception with the system's
// reason when it cannot.
std::string CreateJournalFile(const std::string& folder, int64_t began);

// Deletes the journals of `folder` beyond the `keep` newest, undone ones included.
void PruneJournals(const std::string& folder, std::size_t keep = kJournalsKept);

// `seconds` since 1970 as the local time, "2026-12-16 17:10:29".
std::string LocalTimeText(int64_t seconds);

// Renames the journal `path` to its undone name and returns that; raises Exception when it
// cannot.
std::string MarkUndone(const std::string& path);

// What a journal says of its run.
struct JournalSummary {
    std::string Path;
    bool Undone = false;
    std::string Folder;            // empty when the journal does not record it
    std::optional<int64_t> Began;  // seconds since 1970, UTC
    std::size_t Renames = 0;
    std::size_t TagWrites = 0;       // every file write: tags, and cue sheets and playlists
    std::size_t PlaylistWrites = 0;  // of them, cue sheets and playlists
};

// Reads the journal `file`; raises Exception when it cannot or the file is none.
JournalSummary SummarizeJournal(const JournalFile& file);

// The journal of the last run in `folder` when that run can be undone: the journal is not
// undone, records its folder and a rename or a file write. Nothing otherwise, and when it cannot
// be read.
std::optional<JournalSummary> LastRunToUndo(const std::string& folder);

// Undoes the run that the journal `path` records, in the folder it records, as velmora-cli undo
// does (Undoer), telling `observer` of each record; then renames the journal to its undone name
// (MarkUndone), given back in `undonePath`. `counts` receives what was done, also when an error
// (raised on) ends the undo.
void UndoRun(const std::string& path, UndoObserver& observer, UndoCounts& counts,
             std::string& undonePath);

// The journal of a run being made: its file, open to be written, and the observers that record
// the run's renames and tag writes in it (RenamingRun::Options::Observers, TagOptions::Observer).
class KeptJournal {
public:
    // Opens the new, empty file `path` and writes the run's lines (the folder, absolute, and
    // when the run began); raises Exception when it cannot. `syncIntervalMs`: as
    // JournalRun::SyncIntervalMs.
    KeptJournal(const std::string& path, const std::string& folder, int64_t began,
                int64_t syncIntervalMs = 0);
    ~KeptJournal();
    KeptJournal(const KeptJournal&) = delete;
    KeptJournal& operator=(const KeptJournal&) = delete;

    RunObserver& Observer();
    TagWriteObserver& TagObserver();
    // The file's identity: a run that reaches it leaves it alone.
    FileId Identity() const;

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

}  // namespace velmora
