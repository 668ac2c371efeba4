#pragma once
// The outcomes of a run, counted: what a program that drives runs sums up for its user.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/RunEvents.h"

namespace velmora {

struct RunCounts {
    std::size_t Seen = 0, Renamed = 0, Unchanged = 0, Taken = 0, Invalid = 0, NotPermitted = 0;
    std::size_t NotEntered = 0;      // directories passed over because they cannot be entered
    std::size_t TagsWritten = 0;     // of every kind (in a dry run: would be written)
    std::size_t Id3v1Written = 0;    // ID3v1 blocks saved
    std::size_t Id3v2Written = 0;    // ID3v2 tags rewritten
    std::size_t ApeWritten = 0;      // APEv2 tags of MP3 files rewritten
    std::size_t OtherWritten = 0;    // files of other formats whose tags were rewritten
    std::size_t TagsNotWritten = 0;  // tags left alone, each with a reason (TagReport::LeftAlone)
    // Cue sheets and playlists looked at after the walk; of them, those that refer to names the
    // run changes, those rewritten (in a dry run: would be), and those left alone with a reason.
    std::size_t Playlists = 0, PlaylistsReferring = 0, PlaylistsWritten = 0,
                PlaylistsNotWritten = 0;

    std::size_t NotRenamed() const { return Taken + Invalid + NotPermitted; }
    // Whether everything the run reached was done: each entry renamed or already bearing its
    // name, each directory entered.
    bool AllDone() const { return NotRenamed() == 0 && NotEntered == 0; }

    // An entry (EntryReport::Result).
    void Count(RenameResult result);
    // The tags of one file.
    void Count(const TagReport& report);
    // A notice: directories not entered.
    void Count(const Notice& notice);
    // A cue sheet or playlist.
    void Count(const PlaylistReport& report);
};

// The counts a run's closing line shows, in its order: the label after each number, for one and
// for any other number.
struct RunCountField {
    std::string_view One, Many;
    std::size_t (*Of)(const RunCounts&);
    std::string_view Label(std::size_t n) const { return n == 1 ? One : Many; }
    // Shown only where this is not 0; null: always.
    std::size_t (*ShownWhen)(const RunCounts&) = nullptr;
};
inline constexpr RunCountField kRunCountFields[] = {
    {"renamed", "renamed", [](const RunCounts& c) { return c.Renamed; }},
    {"unchanged", "unchanged", [](const RunCounts& c) { return c.Unchanged; }},
    {"not renamed", "not renamed", [](const RunCounts& c) { return c.NotRenamed(); }},
    {"not entered", "not entered", [](const RunCounts& c) { return c.NotEntered; }},
    {"tag written", "tags written", [](const RunCounts& c) { return c.TagsWritten; }},
    {"tag left alone", "tags left alone", [](const RunCounts& c) { return c.TagsNotWritten; }},
    // Where the run looked at cue sheets and playlists, as velmora-cli's summary has them.
    {"playlist or cue sheet updated", "playlists and cue sheets updated",
     [](const RunCounts& c) { return c.PlaylistsWritten; },
     [](const RunCounts& c) { return c.Playlists; }},
    {"playlist or cue sheet left alone", "playlists and cue sheets left alone",
     [](const RunCounts& c) { return c.PlaylistsNotWritten; },
     [](const RunCounts& c) { return c.PlaylistsNotWritten; }},
};

// "3 renamed, 1 unchanged, ..., 1 tag written, ..." by kRunCountFields.
std::string RunCountsText(const RunCounts& counts);

}  // namespace velmora
