// velmora-cli rename and undo: the window's renaming run, driven from a shell. The observers and
// sinks here format the run's events and lines for this command alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/CliCommands.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/JournalWriter.h"
#include "core/RenamingRun.h"
#include "core/RunCounts.h"
#include "core/TableLocation.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"
#include "id3v1/mp3Tag.h"
#include "platform/CodePage.h"
#include "platform/Escape.h"
#include "platform/Exceptions.h"
#include "platform/IniFile.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

std::string_view ParentOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string Summary(const RunCounts& c) {
    return std::to_string(c.Seen) + " entries seen, " + std::to_string(c.Renamed) + " renamed, " +
           std::to_string(c.Unchanged) + " unchanged, " + std::to_string(c.NotRenamed()) +
           " not renamed (" + std::to_string(c.Taken) + " name taken, " +
           std::to_string(c.Invalid) + " invalid, " + std::to_string(c.NotPermitted) +
           " not permitted), " +
           (c.NotEntered ? std::to_string(c.NotEntered) + " directories not entered, " : "") +
           std::to_string(c.TagsWritten) + " tags written" +
           (c.TagsNotWritten ? ", " + std::to_string(c.TagsNotWritten) + " tags left alone" : "") +
           (c.TagsWritten
                ? " (written: " + std::to_string(c.Id3v1Written) + " ID3v1, " +
                      std::to_string(c.Id3v2Written) + " ID3v2" +
                      (c.ApeWritten ? ", " + std::to_string(c.ApeWritten) + " APEv2"
                                    : std::string()) +
                      (c.OtherWritten ? ", " + std::to_string(c.OtherWritten) + " of other formats"
                                      : std::string()) +
                      ")"
                : std::string());
}

// What the command shows of a run: progress, a dry run's lines, each entry that is not renamed,
// the notices, and the counts for the summary.
class RenameLines final : public RunObserver {
public:
    RenameLines(CliConsole& console, bool dryRun, bool verbose)
        : FConsole(console), FDryRun(dryRun), FVerbose(verbose) {}

    const RunCounts& Counts() const { return FCounts; }

    void OnDirectory(std::string_view path) override {
        FConsole.Progress(FCounts.Seen, path.empty() ? path : path.substr(0, path.size() - 1));
    }

    void OnEntry(const EntryReport& entry) override {
        FCounts.Count(entry.Result);
        std::optional<std::string> encoded = Utf16ToAnsi(entry.NewName);
        std::string newName = EscapeBytes(encoded ? *encoded : Utf16ToAnsiDisplay(entry.NewName));
        if (FDryRun) {
            std::string line = EscapeBytes(entry.Path) + "\t" + newName;
            if (const char* column = Column3(entry.Result)) line += std::string("\t") + column;
            FConsole.Line(line);
        }
        if (const std::string reason = RenameFailureReason(entry.Result, entry.Error);
            !reason.empty())
            FConsole.Error(EscapeBytes(entry.Path) + ": not renamed to " + newName + ": " +
                           EscapeBytes(reason));
        else if (FVerbose)
            FConsole.Error(EscapeBytes(entry.Path) + (entry.Result == RenameResult::Renamed
                                                          ? ": renamed to " + newName
                                                          : std::string(": unchanged")));
        FConsole.Progress(FCounts.Seen, ParentOf(entry.Path));
    }

    // A run's notices are lines of its log, on standard output; a dry run prints its
    // predictions instead of the log, and its notices go to standard error.
    void OnNotice(const Notice& notice) override {
        FCounts.Count(notice);
        const std::string line = NoticeLine(notice);
        if (line.empty()) return;
        if (FDryRun)
            FConsole.Error(EscapeBytes(line));
        else
            FConsole.Line(EscapeBytes(line));
    }

    void OnTags(const RunEntry& file, const TagReport& report) override {
        FCounts.Count(report);
        if (!FDryRun) return;
        const std::string path = EscapeBytes(file.Path);
        for (const TagTextChange& c : report.V1Changes) TagLine(path, c, {});
        ChangeLines(path, report.V2Changes, report.V2NotWritten);
        ChangeLines(path, report.ApeChanges, report.ApeNotWritten);
        ChangeLines(path, report.FormatChanges, report.FormatNotWritten);
    }

private:
    // The lines of one tag's changes: each with its own note, or why the tag is left alone.
    void ChangeLines(std::string_view path, const std::vector<TagTextChange>& changes,
                     const std::string& notWritten) {
        std::string tail;
        if (!notWritten.empty()) (tail = "\tnot written: ") += notWritten;
        for (const TagTextChange& c : changes) {
            std::string note;
            if (!c.Note.empty()) (note = "\t") += c.Note;
            TagLine(path, c, c.Note.empty() ? tail : note);
        }
    }

    // tag<TAB>PATH<TAB>FIELD<TAB>OLD<TAB>NEW, then `tail`. (Appended piece by piece: a string
    // put in front of another makes g++ 12 warn of an overlap that cannot happen.)
    void TagLine(std::string_view path, const TagTextChange& c, std::string_view tail) {
        std::string line = "tag\t";
        line += path;
        (line += '\t') += c.Field;
        (line += '\t') += EscapeBytes(c.Old);
        (line += '\t') += EscapeBytes(c.New);
        line += tail;
        FConsole.Line(line);
    }

    static const char* Column3(RenameResult result) {
        switch (result) {
            case RenameResult::Taken:
                return "taken";
            case RenameResult::Invalid:
                return "invalid";
            case RenameResult::NotPermitted:
                return "not permitted";
            default:
                return nullptr;
        }
    }

    CliConsole& FConsole;
    bool FDryRun;
    bool FVerbose;
    RunCounts FCounts;
};

// Drops the run's log in a dry run: its predictions are printed instead.
class NullSink final : public LogSink {
public:
    void AppendLine(std::string_view) override {}
};

// The log lines with every byte that is no UTF-8 escaped.
class EscapingSink final : public LogSink {
public:
    explicit EscapingSink(CliConsole& console) : FConsole(console) {}
    void AppendLine(std::string_view line) override { FConsole.Line(EscapeBytes(line)); }

private:
    CliConsole& FConsole;
};

// The directory as the window hands it to the run: ending in "/", so that a link named on the
// command line is followed to the directory it names.
std::string RunDirectory(const std::string& given) {
    std::string dir = given.back() == '/' ? given : given + "/";
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOTDIR) throw Exception(given + " is not a directory");
        throw Exception("Cannot open directory " + given + ": " + std::strerror(errno));
    }
    return dir;
}

// The folder as the journal records it: absolute, links resolved.
std::string AbsoluteFolder(const std::string& dir) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : dir;
}

}  // namespace

std::string TablePath(const CliArgs& args) {
    ProgramPlaces places = ProgramPlaces::Current();
    if (std::optional<std::string> given = args.Value("--table"))
        return ResolveTable(*given, places);
    return FindTable(places);
}

void CheckTable(const CliArgs& args) {
    if (args.Value("--table")) {
        std::string table = TablePath(args);
        CheckIsFile(table);
        TFileStream probe(table, TFileStream::Mode::Read, TFileStream::Links::Follow);
    }
}

void CheckIsFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Exception(path + " is a directory, not a file");
}

void WarnOfTable(TranslationTable& table, CliConsole& console, bool verbose) {
    const std::string& file = table.IniFile().FileName();
    if (file.empty()) return;  // the search found none and has said so
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        console.Warning("no table " + EscapeBytes(file) + ": every name and text stays as it is");
        return;
    }
    const IniData& data = table.IniFile().Current();
    if (const std::string& why = table.IniFile().RefusedBecause(); !why.empty()) {
        console.Warning("the table " + EscapeBytes(file) + " cannot be read (" + why +
                        "): every name and text stays as it is");
        return;
    }
    std::size_t entries = 0;
    for (const char* section : {"translate", "mp3tag"}) {
        if (const IniData::Section* keys = data.FindSection(section))
            for (const auto& [key, value] : *keys)
                if (key.size() > 1 && key[0] == 'f' && !value.empty() &&
                    key.find_first_not_of("0123456789", 1) == std::string::npos)
                    ++entries;
    }
    if (entries == 0)
        console.Warning("the table " + EscapeBytes(file) +
                        " has no entries: every name and text stays as it is");
    else if (verbose)
        console.Error("table " + EscapeBytes(file) + ", " + std::to_string(entries) + " entries");
}

int RunRename(const CliArgs& args, CliConsole& console) {
    const bool dryRun = args.Has("--dry-run");
    std::optional<JournalWriter> journal;
    std::optional<JournalRecorder> recorder;
    TranslationTable table(TablePath(args));
    Tmp3Tag mp3Tag1;  // one component for every file of the run, as in the window
    RenameLines lines(console, dryRun, args.Has("--verbose"));
    EscapingSink sink(console);
    NullSink quiet;
    LogSink& log = dryRun ? static_cast<LogSink&>(quiet) : sink;

    RenamingRun::Options options;
    options.DryRun = dryRun;
    options.CrossMounts = args.Has("--cross-mounts");
    const bool latin1 = args.Has("--tags-latin1");
    if (args.Has("--tags")) {
        options.Tags = [&](const RunEntry& file) {
            TagOptions tagOptions;
            tagOptions.DryRun = dryRun;
            tagOptions.Path = file.Path;
            tagOptions.Latin1 = latin1 || table.Latin1Tags();
            tagOptions.DirectoryMount = file.Mount;
            if (recorder) tagOptions.Observer = &*recorder;
            return TranslateFileTags(std::string(file.Name), mp3Tag1, &table, log, tagOptions);
        };
    }

    // A table found by the search is named: the user may not know which of the places won.
    if (!args.Value("--table")) {
        const std::string& found = table.IniFile().FileName();
        if (found.empty())
            console.Warning(TableInUse(found));
        else
            console.Error(TableInUse(found));
    }
    std::exception_ptr error;
    bool began = false;  // an error before the run changed nothing and counted nothing
    try {
        CheckTable(args);
        std::string dir = RunDirectory(args.Operands.at(0));
        if (std::optional<std::string> file = args.Value("--journal")) {
            journal.emplace(*file, JournalRun{AbsoluteFolder(dir), std::time(nullptr)});
            recorder.emplace(*journal);
            options.Observers.push_back(&*recorder);
            // The journal may lie inside DIR: the run leaves it alone.
            options.Journal = journal->Identity();
        }
        options.Observers.push_back(&lines);
        WarnOfTable(table, console, args.Has("--verbose"));
        began = true;
        RenamingRun(&table, log, std::move(options)).recurseDirectories(dir);
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Error(ErrorReportText(ErrorMessage(error)));
    if (!written) console.Error("Cannot write to standard output.");
    if (began) console.Message(Summary(lines.Counts()));
    if (error || !written) return kExitError;
    return lines.Counts().AllDone() ? kExitOk : kExitNotAll;
}

namespace {

// The undo's lines: one per record, STATUS<TAB>PATH<TAB>OLD PATH (or the tag's kind).
class UndoLines final : public UndoObserver {
public:
    explicit UndoLines(CliConsole& console) : FConsole(console) {}

    void OnUndo(const UndoEvent& event) override {
        // An entry found under its old name with its inode was undone before (by an undo cut
        // short, or one from a shorter copy of the journal): it counts as restored.
        static constexpr const char* kNames[kUndoResults] = {
            "restored", "restored", "missing", "changed", "taken", "not permitted"};
        const char* status = kNames[static_cast<std::size_t>(event.Result)];
        static constexpr const char* kTags[] = {"id3v1 tag", "id3v2 tag", "tags"};
        switch (event.Subject) {
            case UndoSubject::Rename:
                FConsole.Line(std::string(status) + "\t" + EscapeBytes(event.Path) + "\t" +
                              EscapeBytes(event.OldPath));
                FConsole.Progress(++FRenames, ParentOf(event.Path));
                break;
            case UndoSubject::Id3v1Tag:
            case UndoSubject::Id3v2Tag:
            case UndoSubject::FormatTags:
                FConsole.Line(std::string(status) + "\t" + EscapeBytes(event.Path) + "\t" +
                              kTags[static_cast<std::size_t>(event.Subject) - 1]);
                break;
        }
    }

private:
    CliConsole& FConsole;
    std::size_t FRenames = 0;
};

}  // namespace

int RunUndo(const CliArgs& args, CliConsole& console) {
    Journal journal;
    std::optional<Undoer> undoer;  // once it exists, the undo has begun
    UndoLines lines(console);
    std::exception_ptr error;
    try {
        journal = ReadJournal(args.Operands.at(0));
        // A journal that records its folder needs none on the command line.
        if (args.Operands.size() < 2 && journal.Folder.empty())
            throw Exception(args.Operands.at(0) +
                            " does not record the folder of its run: name it after the journal");
        std::string dir =
            RunDirectory(args.Operands.size() > 1 ? args.Operands[1] : journal.Folder);
        undoer.emplace(dir, journal);
        undoer->UndoAll(lines);
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Error(ErrorReportText(ErrorMessage(error)));
    if (!written) console.Error("Cannot write to standard output.");
    if (!undoer) return kExitError;
    const UndoCounts& counts = undoer->Counts();
    const UndoTally& renames = counts.Renames;
    console.Message(std::to_string(counts.RenamesRecorded) + " renames recorded, " +
                    std::to_string(renames.Restored()) + " restored (" +
                    std::to_string(renames[UndoResult::InPlace]) + " of them before), " +
                    std::to_string(renames.Skipped()) + " skipped (" +
                    std::to_string(renames[UndoResult::Missing]) + " missing, " +
                    std::to_string(renames[UndoResult::Changed]) + " changed, " +
                    std::to_string(renames[UndoResult::Taken]) + " name taken, " +
                    std::to_string(renames[UndoResult::NotPermitted]) + " not permitted)");
    const std::size_t tagsSkipped = counts.TagsRecorded - counts.Tags.Restored();
    if (counts.TagsRecorded > 0)
        console.Message(std::to_string(counts.TagsRecorded) + " tag writes recorded, " +
                        std::to_string(counts.Tags.Restored()) + " restored (" +
                        std::to_string(counts.Tags[UndoResult::InPlace]) + " of them before), " +
                        std::to_string(tagsSkipped) + " skipped");
    if (error || !written) return kExitError;
    return renames.Skipped() + tagsSkipped > 0 ? kExitNotAll : kExitOk;
}

}  // namespace velmora
