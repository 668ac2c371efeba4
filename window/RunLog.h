#pragma once
// What the window shows of a run, of the dry run before it, and of an undo: lines formatted from
// core's typed events and counts, the same ones velmora-cli formats.

#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/LogSink.h"
#include "core/RunCounts.h"
#include "core/RunEvents.h"
#include "core/UndoEvents.h"
#include "platform/CodePage.h"

namespace velmora {

class Exception;

// The run's lines besides "Renaming to: ", which the run writes itself: "Not renamed: " and the
// reason right after the line of an entry whose rename failed, the notices ("Not entering ..."
// among them), and at the end the closing line with the counts.
class RunLog final : public RunObserver {
public:
    // `folder`: the chosen folder, as the run is given it.
    RunLog(LogSink& log, std::string folder) : FLog(log), FFolder(std::move(folder)) {}

    void OnEntry(const EntryReport& entry) override;
    void OnNotice(const Notice& notice) override;
    void OnTags(const RunEntry& file, const TagReport& report) override;
    void OnPlaylist(const RunEntry& file, const PlaylistReport& report) override;

    const RunCounts& Counts() const { return FCounts; }
    // "Done: " and the counts.
    std::string DoneLine() const;
    // "Stopped: by the user after PATH; " and the counts, PATH being where the last entry the
    // run reached is now.
    std::string StoppedLine() const;
    // "Stopped: by an error: MESSAGE; " and the counts.
    std::string ErrorLine(std::string_view message) const;

private:
    LogSink& FLog;
    std::string FFolder;
    RunCounts FCounts;
    std::string FLast;  // where the last entry reached is, relative to the folder
    bool FAny = false;
};

// The dry run before a run, for the warning: the counts, and the lines of the entries that would
// change or fail and of the notices, in the order of the run, the first `maxLines` of them.
class PreviewLog final : public RunObserver {
public:
    // `names` reads the entries' names for their lines.
    explicit PreviewLog(std::size_t maxLines, const NameCodec& names = LocaleNames())
        : FMaxLines(maxLines), FNames(names) {}
    // `tick` is called after every entry (the window keeps itself responsive there).
    void SetTick(std::function<void()> tick) { FTick = std::move(tick); }

    void OnEntry(const EntryReport& entry) override;
    void OnNotice(const Notice& notice) override;
    void OnPlaylist(const RunEntry& file, const PlaylistReport& report) override;

    const RunCounts& Counts() const { return FCounts; }
    // The lines kept: "PATH → NEW NAME", with ": not renamed: " and the reason where the rename
    // would fail; "PATH: N references follow the new names" for a cue sheet or playlist; a
    // notice's line as the run's log would show it.
    const QStringList& Lines() const { return FLines; }
    // The lines beyond the first `maxLines`.
    std::size_t More() const { return FMore; }
    // Lines() and, when there were more, "… and N more".
    QString Details() const;
    // "A dry run of this tree: N entries get a new name, N keep their names, ..."
    QString Summary() const;
    // "Playlists and cue sheets: N of M refer to names the run changes ...", or empty when the
    // tree holds none (or the dry run did not look at them).
    QString PlaylistSummary() const;
    // The dry run ended before the end of the tree, for `why`.
    void SetCutShort(QString why) { FCutShort = std::move(why); }

private:
    void Add(QString line);

    std::size_t FMaxLines;
    const NameCodec& FNames;
    std::function<void()> FTick;
    RunCounts FCounts;
    QStringList FLines;
    std::size_t FMore = 0;
    QString FCutShort;
};

// An undo's lines: one per record restored or left, and the closing line.
class UndoLog final : public UndoObserver {
public:
    UndoLog(LogSink& log, std::string folder) : FLog(log), FFolder(std::move(folder)) {}
    void OnUndo(const UndoEvent& event) override;
    void OnLeftTemporary(std::string_view path, std::string_view reason) override;
    // "Done: " and the counts.
    static std::string DoneLine(const UndoCounts& counts);

private:
    LogSink& FLog;
    std::string FFolder;
};

// The message of an error that ended a run in the tag translation of the file `name` (in the
// current directory), completed with the file's path in the chosen folder and, for a file that
// could not be opened, the system's reason.
std::string TagErrorMessage(const Exception& error, const std::string& name, std::string_view path);

}  // namespace velmora
