#pragma once
// The outcomes of a run, counted: what a program that drives runs sums up for its user.

#include <cstddef>

#include "core/RunEvents.h"

namespace velmora {

struct RunCounts {
    std::size_t Seen = 0, Renamed = 0, Unchanged = 0, Taken = 0, Invalid = 0, NotPermitted = 0;
    std::size_t TagsWritten = 0;     // of every kind (in a dry run: would be written)
    std::size_t Id3v1Written = 0;    // ID3v1 blocks saved
    std::size_t Id3v2Written = 0;    // ID3v2 tags rewritten
    std::size_t OtherWritten = 0;    // files of other formats whose tags were rewritten
    std::size_t TagsNotWritten = 0;  // tags left alone, each with a reason (TagReport::LeftAlone)

    std::size_t NotRenamed() const { return Taken + Invalid + NotPermitted; }

    // An entry (EntryReport::Result).
    void Count(RenameResult result);
    // The tags of one file.
    void Count(const TagReport& report);
};

}  // namespace velmora
