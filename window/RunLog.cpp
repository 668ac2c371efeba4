/*
 * Turns the events of a run, a dry run and an undo into text for the user. RunLog writes lines to
 * its log while the run goes on, PreviewLog holds a limited number of lines in memory for the
 * warning box, and UndoLog writes the outcome of the journal's records. The first two also add
 * their reports to FCounts, from which the closing lines and summaries are composed, so those
 * texts describe what has been reported up to the moment they are asked for.
 */
#include "window/RunLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/References.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/FileAttributes.h"
#include "window/AnsiText.h"

namespace velmora {

namespace {

// A path inside the chosen folder, for display.
std::string Shown(std::string_view path) {
    // The result is 8-bit text in the locale's character set, not the bytes on disk: it goes into
    // messages or through FromAnsi, and must not be used to open a file.
    return Utf16ToAnsiDisplay(LocaleNames().Decode(path));
}

// Zero takes the plural: "0 entries", "1 entry", "2 entries".
QString Count(std::size_t n, const char* one, const char* many) {
    return QString::number(n) + " " + (n == 1 ? one : many);
}

// Why the file `name` of the current directory cannot be opened for its tags: the system's
// reason, found without opening it (an open for writing would tell other programs that the file
// was written); empty when none is found.
std::string OpenRefusal(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return std::strerror(errno);
    // AT_EACCESS asks with the effective user and group, which an open would use too; without it
    // the real ones are checked.
    if (::faccessat(AT_FDCWD, name.c_str(), R_OK, AT_EACCESS) != 0) return std::strerror(errno);
    std::optional<TFileAttributes> attributes = EntryAttributes(name);
    if (!attributes || !attributes->ReadOnly) return {};
    // A file without write bits is read-only for root too.
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) return std::strerror(errno);
    // Reached when the write check succeeds although the file is marked read-only, as happens for
    // root. errno was not set by that call, so the reason is named directly.
    return std::strerror(EACCES);
}

}  // namespace

void RunLog::OnEntry(const EntryReport& entry) {
    // Counted before the early return below, so that entries of unknown type are in the totals
    // too.
    FCounts.Count(entry.Result);
    FAny = true;
    FLast = entry.Path;
    // FLast follows the entry to its new name, so that StoppedLine names something that exists:
    // "a/old.mp3" with the new name "new.mp3" becomes "a/new.mp3". Without a slash, rfind gives
    // npos, npos + 1 wraps to 0, and the whole name is replaced.
    if (entry.Result == RenameResult::Renamed)
        FLast = FLast.substr(0, FLast.rfind('/') + 1) + std::string(entry.NewBytes);
    // An entry that could not be examined has no "Renaming to: " line; its notice says why.
    if (entry.Type == EntryType::Unknown) return;
    const std::string reason = RenameFailureReason(entry.Result, entry.Error);
    if (!reason.empty()) FLog.AppendLine("Not renamed: " + reason);
}

void RunLog::OnNotice(const Notice& notice) {
    FCounts.Count(notice);
    const std::string line = NoticeLine(notice);
    if (!line.empty()) FLog.AppendLine(line);
}

// Tag and playlist reports are just counted here; they show up in the closing line.
void RunLog::OnTags(const RunEntry&, const TagReport& report) {
    FCounts.Count(report);
}

void RunLog::OnPlaylist(const RunEntry&, const PlaylistReport& report) {
    FCounts.Count(report);
}

std::string RunLog::DoneLine() const {
    return "Done: " + RunCountsText(FCounts);
}

std::string RunLog::StoppedLine() const {
    const std::string where =
        FAny ? "after " + DisplayPath(FFolder, FLast) : "before the first entry";
    return "Stopped: by the user " + where + "; " + RunCountsText(FCounts);
}

std::string RunLog::ErrorLine(std::string_view message) const {
    return "Stopped: by an error: " + std::string(message) + "; " + RunCountsText(FCounts);
}

// Past FMaxLines a line is dropped and counted, which bounds the memory a large tree takes. With a
// limit of 100, 130 lines leave 100 in FLines and 30 in FMore, and Details() ends with "and 30
// more".
void PreviewLog::Add(QString line) {
    if (static_cast<std::size_t>(FLines.size()) < FMaxLines)
        FLines << std::move(line);
    else
        ++FMore;
}

void PreviewLog::OnEntry(const EntryReport& entry) {
    FCounts.Count(entry.Result);
    // Unchanged names would only fill the limited list. A rename that would fail is listed with
    // its intended name and the reason after it.
    if (entry.Result != RenameResult::Unchanged && entry.Type != EntryType::Unknown) {
        QString line =
            FromName(entry.Path, FNames) + " \u2192 " +
            QString::fromUtf16(entry.NewName.data(), static_cast<qsizetype>(entry.NewName.size()));
        const std::string reason = RenameFailureReason(entry.Result, entry.Error);
        if (!reason.empty()) line += ": not renamed: " + FromAnsi(reason);
        Add(std::move(line));
    }
    // Called last, once the entry is counted and listed, and also for entries that add no line. It
    // may be empty.
    if (FTick) FTick();
}

void PreviewLog::OnPlaylist(const RunEntry& file, const PlaylistReport& report) {
    FCounts.Count(report);
    if (const std::size_t n = report.References(); n > 0)
        Add(FromAnsi(Shown(file.Path)) + ": " +
            Count(n, "reference follows the new names", "references follow the new names"));
}

void PreviewLog::OnNotice(const Notice& notice) {
    FCounts.Count(notice);
    const std::string line = NoticeLine(notice);
    if (!line.empty()) Add(FromAnsi(line));
}

QString PreviewLog::Details() const {
    QString details = FLines.join('\n');
    if (FMore > 0) details += "\n\u2026 and " + QString::number(FMore) + " more";
    return details;
}

QString PreviewLog::Summary() const {
    const RunCounts& c = FCounts;
    // FCutShort holds the reason the dry run ended early; when it is set, the text says how many
    // entries the figures cover.
    QString text =
        (FCutShort.isEmpty() ? QString("A dry run of this tree: ")
                             : "A dry run of the first " + Count(c.Seen, "entry", "entries") +
                                   " of this tree (" + FCutShort + "): ") +
        Count(c.Renamed, "entry gets a new name", "entries get a new name") + ", " +
        Count(c.Unchanged, "keeps its name", "keep their names") + ", " +
        Count(c.NotRenamed(), "cannot be renamed", "cannot be renamed");
    if (c.NotRenamed() > 0) {
        // Reasons with a zero count are left out: Taken 2, Invalid 0 and NotPermitted 1 give " (2
        // name taken, 1 not permitted)".
        QStringList why;
        if (c.Taken) why << QString::number(c.Taken) + " name taken";
        if (c.Invalid) why << QString::number(c.Invalid) + " not a valid name";
        if (c.NotPermitted) why << QString::number(c.NotPermitted) + " not permitted";
        text += " (" + why.join(", ") + ")";
    }
    if (c.NotEntered > 0)
        text += ", " +
                Count(c.NotEntered, "directory cannot be entered", "directories cannot be entered");
    return text + ".";
}

QString PreviewLog::PlaylistSummary() const {
    const RunCounts& c = FCounts;
    if (c.Playlists == 0) return {};
    // The verb agrees with the number referring, not with the total: "1 of 3 refers", "0 of 3
    // refer".
    QString text = "Playlists and cue sheets: " + QString::number(c.PlaylistsReferring) + " of " +
                   QString::number(c.Playlists) +
                   (c.PlaylistsReferring == 1 ? " refers" : " refer") + " to names the run changes";
    if (c.PlaylistsNotWritten > 0)
        text += " (" + Count(c.PlaylistsNotWritten, "is", "are") + " left alone, see the details)";
    return text + ".";
}

namespace {

// Why a record of the journal is left as it is.
constexpr const char* kNotRestored[kUndoResults] = {
    nullptr,                                  // Restored
    nullptr,                                  // InPlace
    "nothing bears the name of the run",      // Missing
    "it changed since the run",               // Changed
    "something else bears the old name now",  // Taken
    "not permitted",                          // NotPermitted
    "in use by another program",              // InUse
    nullptr,                                  // Failed: the system's reason
};

// One figure of the undo's closing line: its singular and plural wording and the function that
// reads it from the counts. The order of the rows in the tables below is the order in the line.
struct UndoCountField {
    const char *One, *Many;
    std::size_t (*Of)(const UndoCounts&);
};
constexpr UndoCountField kUndoCountFields[] = {
    {"name restored", "names restored", [](const UndoCounts& c) { return c.Renames.Restored(); }},
    {"name left", "names left", [](const UndoCounts& c) { return c.Renames.Skipped(); }},
    {"tag restored", "tags restored", [](const UndoCounts& c) { return c.Tags.Restored(); }},
    {"tag left", "tags left", [](const UndoCounts& c) { return c.Tags.Skipped(); }},
};
// Shown when the journal recorded cue sheets or playlists.
constexpr UndoCountField kUndoPlaylistFields[] = {
    {"playlist or cue sheet restored", "playlists and cue sheets restored",
     [](const UndoCounts& c) { return c.Playlists.Restored(); }},
    {"playlist or cue sheet left", "playlists and cue sheets left",
     [](const UndoCounts& c) { return c.Playlists.Skipped(); }},
};

}  // namespace

void UndoLog::OnUndo(const UndoEvent& event) {
    const bool rename = event.Subject == UndoSubject::Rename;
    // By UndoSubject: what a record other than a rename is about.
    static constexpr const char* kTags[] = {"", " (ID3v1 tag)", " (ID3v2 tag)", " (tags)", ""};
    // The table is indexed by the value of UndoSubject, so its order must follow that enum. The
    // text for a playlist depends on the file's kind and is filled in below.
    std::string tag = kTags[static_cast<std::size_t>(event.Subject)];
    if (event.Subject == UndoSubject::Playlist)
        tag = " (" + std::string(PlaylistKind(event.Path)) + ")";
    // A rename is named where the entry is back, a tag where its file was when it was written.
    const std::string where = DisplayPath(FFolder, rename ? event.OldPath : event.Path) + tag;
    switch (event.Result) {
        case UndoResult::Restored:
            FLog.AppendLine("Restored: " + where);
            return;
        case UndoResult::InPlace:
            FLog.AppendLine("Restored before: " + where);
            return;
        default: {
            const char* why = kNotRestored[static_cast<std::size_t>(event.Result)];
            // Here a rename is named by event.Path rather than OldPath, since the entry did not
            // get its old name back. Results with no fixed text in kNotRestored use the reason
            // that came with the event.
            FLog.AppendLine("Not restored: " + DisplayPath(FFolder, event.Path) + tag + ": " +
                            (why ? std::string(why) : std::string(event.Reason)));
        }
    }
}

void UndoLog::OnLeftTemporary(std::string_view path, std::string_view reason) {
    // Built as a notice so that the wording comes from NoticeLine, as it does for the notices of a
    // run.
    FLog.AppendLine(NoticeLine({NoticeKind::LeftTemporary, FFolder, path, {}, reason, {}}));
}

std::string UndoLog::DoneLine(const UndoCounts& counts) {
    std::string line = "Done: ";
    for (const UndoCountField& field : kUndoCountFields) {
        // Comparing addresses finds the first row, which gets no comma: "Done: 1 name restored, 0
        // names left, ...".
        if (&field != kUndoCountFields) line += ", ";
        const std::size_t n = field.Of(counts);
        line += std::to_string(n) + " " + (n == 1 ? field.One : field.Many);
    }
    if (counts.PlaylistsRecorded > 0) {
        for (const UndoCountField& field : kUndoPlaylistFields) {
            const std::size_t n = field.Of(counts);
            line += ", " + std::to_string(n) + " " + (n == 1 ? field.One : field.Many);
        }
    }
    return line;
}

// `name` is looked up in the current directory, so this must run while that is still the file's
// folder; `path` is for display alone. Only a failed open is examined further, giving for instance
// "message (a/b.mp3: Permission denied)"; other errors get the path without a reason.
std::string TagErrorMessage(const Exception& error, const std::string& name,
                            std::string_view path) {
    std::string where = Shown(path);
    if (dynamic_cast<const EFOpenError*>(&error)) {
        const std::string reason = OpenRefusal(name);
        if (!reason.empty()) where += ": " + reason;
    }
    return error.Message() + " (" + where + ")";
}

}  // namespace velmora
