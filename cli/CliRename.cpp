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
#include "cli/CliText.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/JournalWriter.h"
#include "core/References.h"
#include "core/RenamingRun.h"
#include "core/RunCounts.h"
#include "core/TableCheck.h"
#include "core/TableLocation.h"
#include "core/TagTranslation.h"
#include "core/TagTranslationText.h"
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

// The parts of a count that are not 0, in parentheses: " (1 name taken, 2 invalid)".
std::string Details(std::initializer_list<std::pair<std::size_t, std::string>> parts) {
    std::string text;
    for (const auto& [n, part] : parts)
        if (n) (text += text.empty() ? " (" : ", ") += part;
    return text.empty() ? text : text + ")";
}

// The closing line of a run: what it saw, then each outcome; a dry run says what would be done.
std::string Summary(const RunCounts& c, bool dryRun) {
    const std::string be = dryRun ? " would be " : " ";
    const std::string notBe = dryRun ? " would not be " : " not ";
    std::string text =
        Counted(c.Seen, "entry", "entries") + " seen, " + std::to_string(c.Renamed) + be +
        "renamed, " + std::to_string(c.Unchanged) + " unchanged, " +
        std::to_string(c.NotRenamed()) + notBe + "renamed" +
        Details({{c.Taken, Counted(c.Taken, "name taken", "names taken")},
                 {c.Invalid, std::to_string(c.Invalid) + " invalid"},
                 {c.NotPermitted, std::to_string(c.NotPermitted) + " not permitted"}});
    if (c.NotEntered)
        text += ", " + Counted(c.NotEntered, "directory", "directories") + notBe + "entered";
    text += ", " + Counted(c.TagsWritten, "tag", "tags") + be + "written" +
            Details({{c.Id3v1Written, std::to_string(c.Id3v1Written) + " ID3v1"},
                     {c.Id3v2Written, std::to_string(c.Id3v2Written) + " ID3v2"},
                     {c.ApeWritten, std::to_string(c.ApeWritten) + " APEv2"},
                     {c.OtherWritten,
                      Counted(c.OtherWritten, "of another format", "of other formats")}});
    if (c.TagsNotWritten)
        text += ", " + Counted(c.TagsNotWritten, "tag", "tags") + be + "left alone";
    if (c.Playlists)
        text += ", " +
                Counted(c.PlaylistsWritten, "playlist or cue sheet", "playlists and cue sheets") +
                be + "updated";
    if (c.PlaylistsNotWritten)
        text +=
            ", " +
            Counted(c.PlaylistsNotWritten, "playlist or cue sheet", "playlists and cue sheets") +
            be + "left alone";
    return text;
}

// What a notice about an entry of the run says, after the entry's path; "would" in a dry run.
// (A new kind of notice needs its wording here: the switch names every kind.)
std::string NoticeText(const Notice& notice, bool dryRun) {
    const std::string notBe = dryRun ? ": would not be " : ": not ";
    const std::string reason = EscapeBytes(notice.Reason);
    switch (notice.Kind) {
        case NoticeKind::NotExamined:
            return ": cannot be examined: " + reason;
        case NoticeKind::OwnFile:
            return notBe + "renamed: it is " + reason;
        case NoticeKind::NotEntered:
            return notBe + "entered: " + reason;
        case NoticeKind::OtherMount:
            return notBe + "entered: another file system is mounted there";
        case NoticeKind::MountPoint: {
            // What is not done, as the run names it ("renaming or entering"), in participles.
            std::string done;
            for (const auto& [doing, participle] :
                 {std::pair{"renaming", "renamed"}, {"entering", "entered"}, {"opening", "opened"}})
                if (notice.Reason.find(doing) != std::string_view::npos)
                    (done += done.empty() ? "" : " or ") += participle;
            return notBe + done + ": another file system is mounted there";
        }
        case NoticeKind::LeftAsTemporary:
            return ": left as " + EscapeBytes(notice.Other) + ": its old name was taken meanwhile";
        case NoticeKind::TagsLeftAlone:
            return std::string(dryRun ? ": would be left alone: " : ": left alone: ") +
                   EscapeBytes(notice.Other.empty() ? "tags" : notice.Other) + ": " + reason;
        case NoticeKind::LeftTemporary:
            if (notice.Reason.empty())
                return std::string(dryRun ? ": would be removed: " : ": removed: ") +
                       "a temporary file an interrupted write left behind";
            if (notice.Reason == kInUse)
                return notBe + "renamed or opened: a temporary file another program is writing";
            return notBe + "removed: a temporary file an interrupted write left behind: " + reason;
        case NoticeKind::PlaylistLeftAlone:
            return std::string(dryRun ? ": would be left alone: " : ": left alone: ") + reason;
        case NoticeKind::TableUnreadable:
        case NoticeKind::NotUtf8Names:
            break;  // warnings of their own (OnNotice)
    }
    return {};
}

// A tag text as a line shows it: UTF-8, escaped where not printable.
std::string TagText(const std::string& text, bool eightBit) {
    return EscapeBytes(eightBit ? Text8ToUtf8(text) : text);
}

// What the command shows of a run, the same in a dry run: per entry PATH<TAB>NEW NAME (and why
// it is not renamed), per changed tag text its line, on standard error each entry that is not
// renamed, the notices and, with -v, every entry's outcome; the counts for the summary.
class RenameLines final : public RunObserver {
public:
    RenameLines(CliConsole& console, bool dryRun, bool verbose)
        : FConsole(console), FDryRun(dryRun), FVerbose(verbose) {}

    const RunCounts& Counts() const { return FCounts; }
    // The operand the paths of the events that follow are relative to.
    void SetOperand(std::string operand) { FOperand = std::move(operand); }

    void OnDirectory(std::string_view path) override {
        FConsole.Progress(FCounts.Seen, FOperand, path);
    }

    void OnEntry(const EntryReport& entry) override {
        FCounts.Count(entry.Result);
        const std::string path = Shown(entry.Path);
        const std::string newName =
            EscapeBytes(entry.NewBytes.empty() ? Utf16ToAnsiDisplay(entry.NewName)
                                               : std::string(entry.NewBytes));
        std::string line = path + "\t" + newName;
        if (const char* column = Column3(entry.Result)) line += std::string("\t") + column;
        FConsole.Line(line);
        if (const std::string reason = RenameFailureReason(entry.Result, entry.Error);
            !reason.empty())
            FConsole.Message(path + (FDryRun ? ": would not be renamed to " : ": not renamed to ") +
                             newName + ": " + EscapeBytes(reason));
        else if (FVerbose)
            FConsole.Message(path + (entry.Result == RenameResult::Unchanged ? ": unchanged"
                                     : FDryRun ? ": would be renamed to " + newName
                                               : ": renamed to " + newName));
        FConsole.Progress(FCounts.Seen, FOperand, ParentOf(entry.Path));
    }

    void OnNotice(const Notice& notice) override {
        FCounts.Count(notice);
        if (notice.Kind == NoticeKind::TableUnreadable) {
            FConsole.Warning("the table " + EscapeBytes(notice.Path) + " cannot be read (" +
                             EscapeBytes(notice.Reason) +
                             "): the run goes on with the table read before");
            return;
        }
        if (notice.Kind == NoticeKind::NotUtf8Names) {
            FConsole.Warning(Shown(notice.Path) + ": " +
                             Counted(notice.Count, "name is", "names are") +
                             NotUtf8Advice(notice.Count));
            return;
        }
        const std::string text = NoticeText(notice, FDryRun);
        if (!text.empty()) FConsole.Message(Shown(notice.Path) + text);
    }

    void OnTags(const RunEntry& file, const TagReport& report) override {
        FCounts.Count(report);
        const std::string path = Shown(file.Path);
        for (const TagTextChange& c : report.V1Changes) TagLine(path, c, {});
        // A change's own note, else why its tag is left alone.
        for (const auto& [changes, notWritten] :
             {std::pair{&report.V2Changes, &report.V2NotWritten},
              std::pair{&report.ApeChanges, &report.ApeNotWritten},
              std::pair{&report.FormatChanges, &report.FormatNotWritten}})
            for (const TagTextChange& c : *changes)
                TagLine(path, c,
                        !c.Note.empty()       ? EscapeBytes(c.Note)
                        : notWritten->empty() ? std::string()
                                              : "not written: " + EscapeBytes(*notWritten));
    }

    // playlist<TAB>PATH<TAB>FIELD<TAB>OLD<TAB>NEW per changed reference or text, PATH where the
    // file is after the walk (in a dry run: would be), then <TAB> the change's note, else why
    // the file is left alone, else the code page its references told.
    void OnPlaylist(const RunEntry& file, const PlaylistReport& report) override {
        FCounts.Count(report);
        std::string tail;
        if (!report.NotWritten.empty())
            tail = "not written: " + EscapeBytes(report.NotWritten);
        else if (report.CodePageFound)
            tail = "read as " + report.Encoding;
        const std::string path = Shown(file.Path);
        for (const PlaylistChange& c : report.Changes) {
            std::string line = "playlist\t";
            line += path;
            (line += '\t') += c.Field;
            (line += '\t') += EscapeBytes(c.Old);
            (line += '\t') += EscapeBytes(c.New);
            if (!c.Note.empty())
                (line += '\t') += c.Note;
            else if (!tail.empty())
                (line += '\t') += tail;
            FConsole.Line(line);
        }
    }

private:
    std::string Shown(std::string_view below) const { return ShownPath(FOperand, below); }

    // tag<TAB>PATH<TAB>FIELD<TAB>OLD<TAB>NEW, then <TAB>`note` where there is one. (Appended
    // piece by piece: a string put in front of another makes g++ 12 warn of an overlap that
    // cannot happen.)
    void TagLine(std::string_view path, const TagTextChange& c, std::string_view note) {
        std::string line = "tag\t";
        line += path;
        (line += '\t') += c.Field;
        (line += '\t') += TagText(c.Old, c.EightBit);
        (line += '\t') += TagText(c.New, c.EightBit);
        if (!note.empty()) (line += '\t') += note;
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
    std::string FOperand;
    RunCounts FCounts;
};

// Drops the run's log: the command prints the run's events instead (RenameLines).
class NullSink final : public LogSink {
public:
    void AppendLine(std::string_view) override {}
};

// The directory as the window hands it to the run: ending in "/", so that a link named on the
// command line is followed to the directory it names.
std::string RunDirectory(const std::string& given) {
    std::string dir = given.back() == '/' ? given : given + "/";
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOTDIR) throw CliError(given + ": not a directory");
        throw CliError("cannot open directory " + given + ": " + std::strerror(errno));
    }
    return dir;
}

// The folder as the journal records it: absolute, links resolved.
std::string AbsoluteFolder(const std::string& dir) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : dir;
}

// One run of the command: a directory named on the command line, walked whole, or the files
// named one after the other that share a directory, each renamed (and its tags translated).
struct OperandRun {
    std::string Shown;               // what the paths of its lines begin with, as given
    std::string Dir;                 // the directory the run is in, ending in "/"
    std::vector<std::string> Names;  // the files, by name in Dir; empty: Dir itself
    std::string Below;               // Dir below the journal's folder: "" or ending in "/"
};

// The runs of the operands, in their order; raises CliError for an operand that is neither a
// directory nor an entry of one, before anything is done.
std::vector<OperandRun> OperandRuns(const std::vector<std::string>& operands) {
    std::vector<OperandRun> runs;
    for (const std::string& operand : operands) {
        struct stat st {};
        if (::lstat(operand.c_str(), &st) != 0)
            throw CliError("cannot rename " + operand + ": " + std::strerror(errno));
        // A directory, or a link named as one (the window follows a link to a directory).
        if (S_ISDIR(st.st_mode) || (::stat(operand.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            runs.push_back({operand, RunDirectory(operand), {}, {}});
            continue;
        }
        const std::size_t slash = operand.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : operand.substr(0, slash + 1);
        const std::string name = operand.substr(slash == std::string::npos ? 0 : slash + 1);
        if (!ValidName(name)) throw CliError(operand + ": not a directory");
        // Files of one directory named one after the other are one run: its dry run foresees
        // the names each takes from the others.
        if (runs.empty() || runs.back().Names.empty() || runs.back().Shown != parent)
            runs.push_back({parent, RunDirectory(parent.empty() ? "." : parent), {}, {}});
        runs.back().Names.push_back(name);
    }
    return runs;
}

// The deepest folder that holds every run's directory (absolute paths), and each run's
// directory below it.
std::string CommonFolder(std::vector<OperandRun>& runs) {
    std::vector<std::string> folders;
    for (const OperandRun& run : runs) folders.push_back(AbsoluteFolder(run.Dir));
    auto holds = [](const std::string& folder, const std::string& inside) {
        return inside == folder ||
               (inside.starts_with(folder) && (folder == "/" || inside[folder.size()] == '/'));
    };
    std::string common = folders.front();
    for (const std::string& folder : folders)
        while (!holds(common, folder)) common.resize(std::max<std::size_t>(common.rfind('/'), 1));
    for (std::size_t i = 0; i < runs.size(); ++i)
        runs[i].Below = folders[i] == common
                            ? std::string()
                            : folders[i].substr(common == "/" ? 1 : common.size() + 1) + "/";
    return common;
}

// The journal's recorder for the run on one operand: each path below the run's directory goes
// to the journal as the path below the journal's folder, so that one journal holds every run.
class JournalPaths final : public RunObserver, public TagWriteObserver {
public:
    explicit JournalPaths(JournalRecorder& recorder) : FRecorder(recorder) {}
    void SetBelow(std::string below) { FBelow = std::move(below); }

    void OnDirectory(std::string_view path) override { FRecorder.OnDirectory(Full(path)); }
    void BeforeRename(const RunEntry& entry, std::string_view newName) override {
        const std::string path = Full(entry.Path);
        FRecorder.BeforeRename(Moved(entry, path), newName);
    }
    void OnEntry(const EntryReport& entry) override {
        const std::string path = Full(entry.Path);
        EntryReport moved = entry;
        moved.Path = path;
        FRecorder.OnEntry(moved);
    }
    void OnNotice(const Notice& notice) override {
        // The table's path is no entry's; only a temporary name is a second path.
        if (notice.Kind == NoticeKind::TableUnreadable) return FRecorder.OnNotice(notice);
        const std::string path = Full(notice.Path), other = Full(notice.Other);
        Notice moved = notice;
        moved.Path = path;
        if (notice.Kind == NoticeKind::LeftAsTemporary) moved.Other = other;
        FRecorder.OnNotice(moved);
    }
    void OnTags(const RunEntry& file, const TagReport& report) override {
        const std::string path = Full(file.Path);
        FRecorder.OnTags(Moved(file, path), report);
    }
    void BeforePlaylistWrite(const RunEntry& file, uint64_t OldInode, uint64_t NewInode,
                             const TUndoRecipe& Undo) override {
        const std::string path = Full(file.Path);
        FRecorder.BeforePlaylistWrite(Moved(file, path), OldInode, NewInode, Undo);
    }
    void BeforeId3v1Save(std::string_view Path, const TFileStream& File,
                         std::span<const uint8_t> NewBlock) override {
        FRecorder.BeforeId3v1Save(Full(Path), File, NewBlock);
    }
    void BeforeId3v2Write(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                          const TUndoRecipe& Undo) override {
        FRecorder.BeforeId3v2Write(Full(Path), OldInode, NewInode, Undo);
    }
    void BeforeFormatWrite(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                           const TUndoRecipe& Undo) override {
        FRecorder.BeforeFormatWrite(Full(Path), OldInode, NewInode, Undo);
    }

private:
    std::string Full(std::string_view path) const { return FBelow + std::string(path); }
    // `entry` as it is at `path`, its Full path (a run's entry bears its name at the end of it).
    static RunEntry Moved(const RunEntry& entry, const std::string& path) {
        RunEntry moved = entry;
        moved.Path = path;
        moved.Name = std::string_view(path).substr(path.size() - entry.Name.size());
        return moved;
    }

    JournalRecorder& FRecorder;
    std::string FBelow;
};

}  // namespace

std::string TablePath(const CliArgs& args) {
    ProgramPlaces places = ProgramPlaces::Current();
    if (std::optional<std::string> given = args.Value("--table"))
        return ResolveTable(*given, places);
    return FindTable(places);
}

void CheckTable(const CliArgs& args) {
    std::optional<std::string> given = args.Value("--table");
    if (!given) return;
    std::string table = TablePath(args);
    CheckIsFile(table);
    UniqueFd probe(::open(table.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!probe) throw CliError(TableOpenError(*given, errno));
}

void CheckIsFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw CliError(path + ": is a directory, not a file");
}

void WarnOfTable(const CliArgs& args, TranslationTable& table, CliConsole& console) {
    std::vector<std::string> passedOver;
    if (!args.Value("--table")) FindTable(ProgramPlaces::Current(), &passedOver);
    for (const std::string& line : passedOver) console.Warning(EscapeBytes(line));
    const std::string& file = table.IniFile().FileName();
    if (file.empty()) return;  // the search found none and has said so
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        console.Warning("no table " + EscapeBytes(file) + ": every name and text stays as it is");
        return;
    }
    for (const std::string& line : TableWarnings(table)) console.Warning(EscapeBytes(line));
    if (args.Has("--verbose"))
        console.Message("the table " + EscapeBytes(file) + " has " +
                        Counted(TableEntries(table), "entry", "entries"));
}

int RunRename(const CliArgs& args, CliConsole& console) {
    const bool dryRun = args.Has("--dry-run");
    std::optional<JournalWriter> journal;
    std::optional<JournalRecorder> recorder;
    std::optional<JournalPaths> recorded;
    TranslationTable table(TablePath(args));
    Tmp3Tag mp3Tag1;  // one component for every file of the run, as in the window
    RenameLines lines(console, dryRun, args.Has("--verbose"));
    NullSink log;

    RenamingRun::Options options;
    options.DryRun = dryRun;
    options.CrossMounts = args.Has("--cross-mounts");
    options.NamesFrom = args.Value("--names-from").value_or("");
    options.References.Update = args.Has("--references");
    const bool latin1 = args.Has("--tags-latin1");
    if (args.Has("--tags")) {
        options.Tags = [&](const RunEntry& file) {
            TagOptions tagOptions;
            tagOptions.DryRun = dryRun;
            tagOptions.Path = file.Path;
            tagOptions.Latin1 = latin1 || table.Latin1Tags();
            tagOptions.DirectoryMount = file.Mount;
            if (recorded) tagOptions.Observer = &*recorded;
            return TranslateFileTags(std::string(file.Name), mp3Tag1, &table, log, tagOptions);
        };
    }

    // A table found by the search is named: the user may not know which of the places won.
    if (!args.Value("--table")) {
        const std::string& found = table.IniFile().FileName();
        if (found.empty())
            console.Warning(TableInUse(found));
        else
            console.Message(TableInUse(found));
    }
    std::exception_ptr error;
    bool began = false;  // an error before the run changed nothing and counted nothing
    try {
        CheckTable(args);
        std::vector<OperandRun> runs = OperandRuns(args.Operands);
        const std::string folder = CommonFolder(runs);
        if (std::optional<std::string> file = args.Value("--journal")) {
            journal.emplace(*file, JournalRun{folder, std::time(nullptr)});
            recorder.emplace(*journal);
            recorded.emplace(*recorder);
            options.Observers.push_back(&*recorded);
            // The journal may lie inside DIR: the run leaves it alone.
            options.Journal = journal->Identity();
        }
        options.Observers.push_back(&lines);
        WarnOfTable(args, table, console);
        began = true;
        // One after the other, as if named one by one; one journal and one summary for all.
        for (const OperandRun& run : runs) {
            lines.SetOperand(run.Shown);
            if (recorded) recorded->SetBelow(run.Below);
            RenamingRun::Options these = options;
            these.Only = run.Names;
            RenamingRun(&table, log, std::move(these)).recurseDirectories(run.Dir);
        }
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Message(ErrorText(error));
    if (!written) console.Message("cannot write to standard output");
    if (began) console.Message(Summary(lines.Counts(), dryRun));
    if (error || !written) return kExitError;
    return lines.Counts().AllDone() ? kExitOk : kExitNotAll;
}

namespace {

// The undo's lines: one per record, STATUS<TAB>PATH<TAB>OLD PATH (or the tag's kind).
class UndoLines final : public UndoObserver {
public:
    explicit UndoLines(CliConsole& console) : FConsole(console) {}

    // The folder the journal's paths are relative to, as the command line or the journal names it.
    void SetFolder(std::string folder) { FFolder = std::move(folder); }

    void OnUndo(const UndoEvent& event) override {
        // An entry found under its old name with its inode was undone before (by an undo cut
        // short, or one from a shorter copy of the journal): it counts as restored.
        static constexpr const char* kNames[kUndoResults] = {
            "restored", "restored",      "missing", "changed",
            "taken",    "not permitted", "in use",  "failed"};
        const char* status = kNames[static_cast<std::size_t>(event.Result)];
        static constexpr const char* kTags[] = {"id3v1 tag", "id3v2 tag", "tags"};
        // A failure is followed by the system's reason.
        const std::string reason = ReasonField(event.Reason);
        switch (event.Subject) {
            case UndoSubject::Rename:
                FConsole.Line(std::string(status) + "\t" + ShownPath(FFolder, event.Path) + "\t" +
                              ShownPath(FFolder, event.OldPath) + reason);
                FConsole.Progress(++FRenames, FFolder, ParentOf(event.Path));
                break;
            case UndoSubject::Id3v1Tag:
            case UndoSubject::Id3v2Tag:
            case UndoSubject::FormatTags:
                FConsole.Line(std::string(status) + "\t" + ShownPath(FFolder, event.Path) + "\t" +
                              kTags[static_cast<std::size_t>(event.Subject) - 1] + reason);
                break;
            case UndoSubject::Playlist:
                FConsole.Line(std::string(status) + "\t" + ShownPath(FFolder, event.Path) + "\t" +
                              std::string(PlaylistKind(event.Path)) + reason);
                break;
        }
    }

    void OnLeftTemporary(std::string_view path, std::string_view reason) override {
        const char* status = reason.empty() ? "removed" : reason == kInUse ? "in use" : "failed";
        FConsole.Line(std::string(status) + "\t" + ShownPath(FFolder, path) + "\ttemporary file" +
                      ReasonField(reason == kInUse ? std::string_view() : reason));
    }

private:
    // A tab and `reason`, escaped; nothing without one.
    static std::string ReasonField(std::string_view reason) {
        std::string field;
        if (!reason.empty()) (field = "\t") += EscapeBytes(reason);
        return field;
    }

    CliConsole& FConsole;
    std::string FFolder;
    std::size_t FRenames = 0;
};

// Whether the directory `dir` holds, under its old or its new name, any entry that the journal
// records directly in its run's folder: where it holds none, the journal is of another folder.
bool HoldsAnyEntry(const std::string& dir, const Journal& journal) {
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return true;  // the undo says why it cannot go on
    std::vector<std::string_view> names;
    for (const JournalRecord& r : journal.Renames)
        if (r.Dir == 0) names.insert(names.end(), {r.OldName, r.NewName});
    for (std::size_t d = 1; d < journal.Dirs.size(); ++d)
        if (journal.Dirs[d].Parent == 0)
            names.insert(names.end(), {journal.Dirs[d].Name, journal.Dirs[d].OldName});
    for (const JournalTag& t : journal.Tags)
        if (t.Dir == 0) names.push_back(t.Name);
    struct stat st {};
    for (std::string_view name : names)
        if (!name.empty() &&
            ::fstatat(fd.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
    return names.empty();
}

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
            throw CliError(args.Operands.at(0) +
                           ": the journal does not record the folder of its run: name it after "
                           "the journal");
        const std::string& folder = args.Operands.size() > 1 ? args.Operands[1] : journal.Folder;
        std::string dir = RunDirectory(folder);
        // A folder named on the command line that holds nothing of the journal's is the wrong
        // one: nothing is tried there.
        if (args.Operands.size() > 1 && !HoldsAnyEntry(dir, journal))
            throw CliError(folder + ": holds none of the entries the journal records" +
                           (journal.Folder.empty()
                                ? std::string(": name the folder of its run")
                                : "; its run was in " + journal.Folder + " (velmora-cli undo " +
                                      args.Operands[0] + ")"));
        lines.SetFolder(folder);
        undoer.emplace(dir, journal);
        undoer->UndoAll(lines);
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Message(ErrorText(error));
    if (!written) console.Message("cannot write to standard output");
    if (!undoer) return kExitError;
    const UndoCounts& counts = undoer->Counts();
    const UndoTally& renames = counts.Renames;
    const std::size_t before = renames[UndoResult::InPlace];
    console.Message(Counted(counts.RenamesRecorded, "rename", "renames") + " recorded, " +
                    std::to_string(renames.Restored()) + " restored" +
                    Details({{before, std::to_string(before) + " of them before"}}) + ", " +
                    std::to_string(renames.Skipped()) + " skipped" +
                    Details({{renames[UndoResult::Missing],
                              std::to_string(renames[UndoResult::Missing]) + " missing"},
                             {renames[UndoResult::Changed],
                              std::to_string(renames[UndoResult::Changed]) + " changed"},
                             {renames[UndoResult::Taken],
                              Counted(renames[UndoResult::Taken], "name taken", "names taken")},
                             {renames[UndoResult::NotPermitted],
                              std::to_string(renames[UndoResult::NotPermitted]) + " not permitted"},
                             {renames[UndoResult::InUse],
                              std::to_string(renames[UndoResult::InUse]) + " in use"},
                             {renames[UndoResult::Failed],
                              std::to_string(renames[UndoResult::Failed]) + " failed"}}));
    const std::size_t tagsSkipped = counts.TagsRecorded - counts.Tags.Restored();
    const std::size_t tagsBefore = counts.Tags[UndoResult::InPlace];
    if (counts.TagsRecorded > 0)
        console.Message(Counted(counts.TagsRecorded, "tag write", "tag writes") + " recorded, " +
                        std::to_string(counts.Tags.Restored()) + " restored" +
                        Details({{tagsBefore, std::to_string(tagsBefore) + " of them before"}}) +
                        ", " + std::to_string(tagsSkipped) + " skipped");
    const std::size_t playlistsSkipped = counts.PlaylistsRecorded - counts.Playlists.Restored();
    const std::size_t playlistsBefore = counts.Playlists[UndoResult::InPlace];
    if (counts.PlaylistsRecorded > 0)
        console.Message(
            Counted(counts.PlaylistsRecorded, "playlist or cue sheet write",
                    "playlist and cue sheet writes") +
            " recorded, " + std::to_string(counts.Playlists.Restored()) + " restored" +
            Details({{playlistsBefore, std::to_string(playlistsBefore) + " of them before"}}) +
            ", " + std::to_string(playlistsSkipped) + " skipped");
    if (error || !written) return kExitError;
    return renames.Skipped() + tagsSkipped + playlistsSkipped > 0 ? kExitNotAll : kExitOk;
}

}  // namespace velmora
