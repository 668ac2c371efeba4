#pragma once
// What an undo (Undo.h) reports: one event per record of the journal, and the counts.

#include <array>
#include <cstddef>
#include <string_view>

namespace velmora {

enum class UndoResult {
    Restored,      // renamed back, or the old tag written back
    InPlace,       // the old name or tag is there already (undone before, or never changed)
    Missing,       // nothing bears the new name any more
    Changed,       // another entry bears the new name now, or the file changed since
    Taken,         // something else bears the old name now
    NotPermitted,  // the file system refused: no right to change it
    InUse,         // another program has the file open for writing: left alone
    Failed,        // the rename or write failed (UndoEvent::Reason: the system's reason)
};
inline constexpr std::size_t kUndoResults = 8;

// What one record of the journal is about.
enum class UndoSubject { Rename, Id3v1Tag, Id3v2Tag, FormatTags, Playlist };

// One record of the journal, undone or not.
struct UndoEvent {
    UndoSubject Subject;
    UndoResult Result;
    // Relative to the renamed directory, by the names during the run: a rename's entry under its
    // new name, a tag's file under the name it bore when the tag was written.
    std::string_view Path;
    std::string_view OldPath;  // a rename's entry under its old name; empty for a tag
    std::string_view Reason;   // Failed: the system's reason ("No space left on device")
};

class UndoObserver {
public:
    virtual ~UndoObserver() = default;
    virtual void OnUndo(const UndoEvent& Event) = 0;
    // A temporary file that an interrupted write left beside a file whose tags are put back,
    // `Path` relative to the renamed directory: removed (`Reason` empty), or left because
    // another program is writing it or it cannot be removed (`Reason`: why).
    virtual void OnLeftTemporary(std::string_view /*Path*/, std::string_view /*Reason*/) {}
};

// The records of one subject, counted by result.
struct UndoTally {
    std::array<std::size_t, kUndoResults> By{};

    void Count(UndoResult result) { ++By[static_cast<std::size_t>(result)]; }
    std::size_t operator[](UndoResult result) const { return By[static_cast<std::size_t>(result)]; }
    // Restored now or found restored before.
    std::size_t Restored() const { return By[0] + By[1]; }
    // Left alone: missing, changed, taken, not permitted, in use or failed.
    std::size_t Skipped() const {
        std::size_t n = 0;
        for (std::size_t i = 2; i < kUndoResults; ++i) n += By[i];
        return n;
    }
};

struct UndoCounts {
    std::size_t RenamesRecorded = 0;
    std::size_t TagsRecorded = 0;
    std::size_t PlaylistsRecorded = 0;  // cue sheets and playlists rewritten after the walk
    UndoTally Renames;
    UndoTally Tags;
    UndoTally Playlists;
};

}  // namespace velmora
