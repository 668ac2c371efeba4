#include "core/RunCounts.h"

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
    if (!report.NotWritten().empty()) ++TagsNotWritten;
}

void RunCounts::Count(const Notice& notice) {
    if (notice.Kind == NoticeKind::NotEntered) ++NotEntered;
}

std::string RunCountsText(const RunCounts& counts) {
    std::string text;
    for (const RunCountField& field : kRunCountFields) {
        if (!text.empty()) text += ", ";
        (text += std::to_string(field.Of(counts))) += ' ';
        text += field.Label;
    }
    return text;
}

}  // namespace velmora
