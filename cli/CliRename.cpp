// velmora-cli rename and undo: the window's renaming run, driven from a shell.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/ByteEscape.h"
#include "cli/CliCommands.h"
#include "cli/Journal.h"
#include "core/RenamingRun.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/ExeDir.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

std::string Field(std::string_view bytes) {
    return EscapeBytes(bytes, EscapeSet::Controls);
}

std::string_view ParentOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

struct Counts {
    std::size_t Seen = 0, Renamed = 0, Unchanged = 0, Taken = 0, Invalid = 0, NotPermitted = 0;
    std::size_t TagsWritten = 0;
    std::size_t NotRenamed() const { return Taken + Invalid + NotPermitted; }

    std::string Summary() const {
        return std::to_string(Seen) + " entries seen, " + std::to_string(Renamed) + " renamed, " +
               std::to_string(Unchanged) + " unchanged, " + std::to_string(NotRenamed()) +
               " not renamed (" + std::to_string(Taken) + " name taken, " +
               std::to_string(Invalid) + " invalid, " + std::to_string(NotPermitted) +
               " not permitted), " + std::to_string(TagsWritten) + " tags written";
    }
};

// Counts the entries, shows progress, prints a dry run's lines and keeps the journal.
class RenameObserver final : public RunObserver {
public:
    RenameObserver(CliConsole& console, Counts& counts, bool dryRun)
        : FConsole(console), FCounts(counts), FDryRun(dryRun) {}

    void SetJournal(JournalWriter* journal) { FJournal = journal; }

    // The path of the entry reported last, relative to the directory: the file whose tags the
    // run handles next.
    const std::string& LastPath() const { return FLastPath; }

    void OnDirectory(std::string_view path) override {
        FConsole.Progress(FCounts.Seen, path.empty() ? path : path.substr(0, path.size() - 1));
    }

    void BeforeRename(std::string_view path, std::string_view newName) override {
        if (!FJournal) return;
        // The walk's current directory is the entry's directory.
        std::string name(path.substr(path.rfind('/') + 1));
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) st.st_ino = 0;
        std::string newPath(path.substr(0, path.size() - name.size()));
        newPath += newName;
        FJournal->Rename(path, newPath, st.st_ino);
        FRecorded = true;
    }

    void OnEntry(const EntryReport& entry) override {
        ++FCounts.Seen;
        FLastPath = entry.Path;
        switch (entry.Result) {
            case RenameResult::Renamed:
                ++FCounts.Renamed;
                break;
            case RenameResult::Unchanged:
                ++FCounts.Unchanged;
                break;
            case RenameResult::Taken:
                ++FCounts.Taken;
                break;
            case RenameResult::Invalid:
                ++FCounts.Invalid;
                break;
            case RenameResult::NotPermitted:
                ++FCounts.NotPermitted;
                break;
        }
        if (FRecorded && entry.Result != RenameResult::Renamed) FJournal->Failed();
        FRecorded = false;
        if (FDryRun) PrintPrediction(entry);
        FConsole.Progress(FCounts.Seen, ParentOf(entry.Path));
    }

private:
    void PrintPrediction(const EntryReport& entry) {
        std::optional<std::string> newName = Utf16ToAnsi(entry.NewName);
        std::string line = Field(entry.Path) + "\t" +
                           Field(newName ? *newName : Utf16ToAnsiDisplay(entry.NewName));
        if (entry.Result == RenameResult::Taken) line += "\ttaken";
        if (entry.Result == RenameResult::Invalid) line += "\tinvalid";
        FConsole.Line(line);
    }

    CliConsole& FConsole;
    Counts& FCounts;
    bool FDryRun;
    JournalWriter* FJournal = nullptr;
    bool FRecorded = false;
    std::string FLastPath;
};

// A dry run prints its predictions instead of the log; the run's other notices (a folder passed
// over, a file left alone, a table that cannot be read) still go to standard error.
class DryRunSink final : public LogSink {
public:
    explicit DryRunSink(CliConsole& console) : FConsole(console) {}
    void AppendLine(std::string_view line) override {
        if (!line.starts_with("Renaming to: ")) FConsole.Message(line);
    }

private:
    CliConsole& FConsole;
};

// The directory as the window hands it to the run: ending in "/", so that a link named on the
// command line is followed to the directory it names.
std::string RunDirectory(const std::string& given) {
    std::string dir = given.back() == '/' ? given : given + "/";
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw Exception("Cannot open directory " + given + ": " + std::strerror(errno));
    return dir;
}

}  // namespace

std::string TablePath(const CliArgs& args) {
    return args.Value("--table").value_or(ExecutableDirectory() + "/tt.ini");
}

void CheckTable(const CliArgs& args) {
    if (std::optional<std::string> table = args.Value("--table"))
        TFileStream probe(*table, TFileStream::Mode::Read, TFileStream::Links::Follow);
}

int RunRename(const CliArgs& args, CliConsole& console) {
    const bool dryRun = args.Has("--dry-run");
    Counts counts;
    std::optional<JournalWriter> journal;
    TranslationTable table(TablePath(args));
    Tmp3Tag mp3Tag1;  // one component for every file of the run, as in the window
    RenameObserver observer(console, counts, dryRun);
    ConsoleSink sink(console);
    DryRunSink silent(console);

    RenamingRun::Options options;
    options.DryRun = dryRun;
    options.Observer = &observer;
    options.CrossMounts = args.Has("--cross-mounts");
    if (args.Has("--tags") && dryRun) {
        options.Tags = [&](const std::string& name) {
            std::vector<TagTextChange> changes = TranslateTagTexts(name, mp3Tag1, &table);
            for (const TagTextChange& c : changes)
                console.Line("tag\t" + Field(observer.LastPath()) + "\t" + std::string(c.Field) +
                             "\t" + Field(c.Old) + "\t" + Field(c.New));
            if (changes.empty()) return;
            ++counts.TagsWritten;
            // Where the real run could not save the tag, it would end here with this error.
            TFileStream probe(name, TFileStream::Mode::ReadWrite);
        };
    } else if (args.Has("--tags")) {
        options.Tags = [&](const std::string& name) {
            if (TranslateTags(name, mp3Tag1, &table, sink)) ++counts.TagsWritten;
        };
    }

    std::exception_ptr error;
    try {
        CheckTable(args);
        std::string dir = RunDirectory(args.Operands.at(0));
        if (std::optional<std::string> file = args.Value("--journal")) {
            journal.emplace(*file);
            observer.SetJournal(&*journal);
            // The journal may lie inside DIR: the run leaves it alone.
            struct stat st {};
            if (::stat(file->c_str(), &st) == 0) options.Journal = FileId{st.st_dev, st.st_ino};
        }
        RenamingRun(&table, dryRun ? static_cast<LogSink&>(silent) : sink, std::move(options))
            .recurseDirectories(dir);
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Message(ErrorReportText(ErrorMessage(error)));
    if (!written) console.Message("Cannot write to standard output.");
    console.Message(counts.Summary());
    if (error || !written) return kExitError;
    return counts.NotRenamed() > 0 ? kExitNotAll : kExitOk;
}

int RunUndo(const CliArgs& args, CliConsole& console) {
    static constexpr const char* kNames[] = {"restored", "in place", "missing",
                                             "changed",  "taken",    "not permitted"};
    std::size_t count[std::size(kNames)] = {};
    std::size_t records = 0;
    std::exception_ptr error;
    try {
        std::vector<JournalRecord> journal = ReadJournal(args.Operands.at(0));
        std::string dir = RunDirectory(args.Operands.at(1));
        records = journal.size();
        for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
            UndoResult result = UndoRename(dir, *it);
            auto index = static_cast<std::size_t>(result);
            ++count[index];
            console.Line(std::string(kNames[index]) + "\t" + Field(it->NewPath) + "\t" +
                         Field(it->OldPath));
            console.Progress(count[0] + count[1] + count[2] + count[3] + count[4] + count[5],
                             ParentOf(it->NewPath));
        }
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Message(ErrorReportText(ErrorMessage(error)));
    if (!written) console.Message("Cannot write to standard output.");
    std::size_t skipped = count[2] + count[3] + count[4] + count[5];
    console.Message(
        std::to_string(records) + " renames recorded, " + std::to_string(count[0]) + " restored, " +
        std::to_string(count[1]) + " already in place, " + std::to_string(skipped) + " skipped (" +
        std::to_string(count[2]) + " missing, " + std::to_string(count[3]) + " changed, " +
        std::to_string(count[4]) + " name taken, " + std::to_string(count[5]) + " not permitted)");
    if (error || !written) return kExitError;
    return skipped > 0 ? kExitNotAll : kExitOk;
}

}  // namespace velmora
