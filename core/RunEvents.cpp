/*
 * Words the events of a run for its user. A notice becomes a whole line, chosen by its kind, while
 * the failure reason and the UTF-8 advice are fragments that a caller sets into a sentence of its
 * own. Paths relative to the chosen folder are joined to it and converted for display on the way.
 * Nothing is kept between calls.
 */
#include "core/RunEvents.h"

#include <cstring>

#include "platform/CodePage.h"

namespace velmora {

std::string DisplayPath(std::string_view folder, std::string_view path) {
    // Only one slash is dropped: "/music" and "Rock/" give "/music/Rock". An empty path gives the
    // folder as it was passed.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string joined(folder);
    if (!path.empty()) {
        // The folder "/" already ends in a slash, so "a" below it becomes "/a" and not "//a".
        if (joined.empty() || joined.back() != '/') joined += '/';
        joined += path;
    }
    return Utf16ToAnsiDisplay(LocaleNames().Decode(joined));
}

std::string NotUtf8Advice(std::size_t count) {
    const bool one = count == 1;
    return std::string(" not valid UTF-8 and keep") + (one ? "s its" : " their") +
           " bytes that are not UTF-8; to read " + (one ? "it" : "them") +
           " in a legacy character set, use --names-from CHARSET (such as cp1251, koi8-r or "
           "cp866)";
}

std::string RenameFailureReason(RenameResult result, Errno error) {
    switch (result) {
        case RenameResult::Renamed:
        case RenameResult::Unchanged:
            // These two leave the switch for the empty string at the end. Without a default label,
            // a compiler that checks switches can point out a result added later.
            break;
        case RenameResult::Taken:
            return "the name is taken";
        case RenameResult::Invalid:
            return "no entry can bear that name";
        case RenameResult::NotPermitted:
            // 0 means that no system error is known, so no reason is put in brackets.
            return error == 0 ? "not permitted"
                              : "not permitted (" + std::string(std::strerror(error)) + ")";
    }
    return {};
}

std::string NoticeLine(const Notice& notice) {
    // Called only in the cases that show the entry's path, as not every notice has one below
    // Folder.
    auto where = [&] { return DisplayPath(notice.Folder, notice.Path); };
    switch (notice.Kind) {
        case NoticeKind::NotExamined:
            return "Not renaming " + where() + ": " + std::string(notice.Reason);
        case NoticeKind::OtherMount:
            return "Not entering " + where() + ": another file system is mounted there";
        case NoticeKind::MountPoint:
            return "Not " + std::string(notice.Reason) + " " + where() +
                   ": another file system is mounted there";
        case NoticeKind::OwnFile:
            return "Not renaming " + where() + ": it is " + std::string(notice.Reason);
        case NoticeKind::TableUnreadable:
            // Path is the table file as named, not relative to Folder, so it is not joined to it.
            return "Warning: the table " + std::string(notice.Path) + " cannot be read (" +
                   std::string(notice.Reason) + "); the run goes on with the table read before";
        case NoticeKind::LeftAsTemporary:
            return "The entry " + where() + " is left as " +
                   DisplayPath(notice.Folder, notice.Other) + ": its old name was taken meanwhile";
        case NoticeKind::NotUtf8Names: {
            const bool one = notice.Count == 1;
            // The verb must agree with the advice that follows: 1 gives "1 name in /m is not valid
            // UTF-8 and keeps its bytes", 2 gives "2 names in /m are ... and keep their bytes".
            return "Warning: " + std::to_string(notice.Count) + (one ? " name in " : " names in ") +
                   where() + (one ? " is" : " are") + NotUtf8Advice(notice.Count);
        }
        case NoticeKind::NotEntered:
            return "Not entering " + where() + ": " + std::string(notice.Reason);
        case NoticeKind::LeftTemporary:
            if (notice.Reason.empty())
                return "Removing " + where() +
                       ": a temporary file an interrupted write left behind";
            // The text of the reason picks the sentence, so whoever reports a file in use must
            // pass kInUse itself; other wording ends up under "Not removing".
            if (notice.Reason == kInUse)
                return "Not renaming or opening " + where() +
                       ": a temporary file another program is writing";
            return "Not removing " + where() +
                   " (a temporary file an interrupted write left behind): " +
                   std::string(notice.Reason);
        case NoticeKind::TagsLeftAlone:
            return "Left alone: " + std::string(notice.Other.empty() ? "tags" : notice.Other) +
                   " of " + where() + ": " + std::string(notice.Reason);
        case NoticeKind::PlaylistLeftAlone:
            return "Left alone: " + std::string(notice.Other) + " " + where() + ": " +
                   std::string(notice.Reason);
    }
    return {};
}

}  // namespace velmora
