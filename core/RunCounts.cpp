/*
 * Adds up what a run reports and turns the totals into one line of text. Each kind of event has
 * its own overload, which only raises counters, so the order of the calls does not matter. The
 * text follows the field table in the header.
 */
#include "core/RunCounts.h"

#include "core/References.h"
#include "core/TagTranslation.h"

namespace velmora {

void RunCounts::Count(RenameResult result) {
    ++Seen;
    switch (result) {
        case RenameResult::Renamed:
            ++Renamed;
            break;
        case RenameResult::Unchanged:
            ++Unchanged;
            break;
        case RenameResult::Taken:
            ++Taken;
            break;
        case RenameResult::Invalid:
            ++Invalid;
            break;
        case RenameResult::NotPermitted:
            ++NotPermitted;
            break;
    }
}

void RunCounts::Count(const TagReport& report) {
    TagsWritten += report.Written();
    Id3v1Written += report.V1Saved ? 1 : 0;
    Id3v2Written += report.V2Written ? 1 : 0;
    ApeWritten += report.ApeWritten ? 1 : 0;
    OtherWritten += report.FormatWritten ? 1 : 0;
    // Adds one per tag left alone, not one per file, so a file with one tag written and two left
    // alone raises both totals.
    TagsNotWritten += report.LeftAlone().size();
}

void RunCounts::Count(const Notice& notice) {
    if (notice.Kind == NoticeKind::NotEntered) ++NotEntered;
}

void RunCounts::Count(const PlaylistReport& report) {
    ++Playlists;
    PlaylistsReferring += report.References() > 0 ? 1 : 0;
    PlaylistsWritten += report.Written ? 1 : 0;
    PlaylistsNotWritten += report.NotWritten.empty() ? 0 : 1;
}

std::string RunCountsText(const RunCounts& counts) {
    std::string text;
    for (const RunCountField& field : kRunCountFields) {
        if (field.ShownWhen && field.ShownWhen(counts) == 0) continue;
        if (!text.empty()) text += ", ";
        // Number and label come from the same value: 1 gives "1 tag written", 0 gives "0 tags
        // written".
        const std::size_t n = field.Of(counts);
        (text += std::to_string(n)) += ' ';
        text += field.Label(n);
    }
    return text;
}

}  // namespace velmora
