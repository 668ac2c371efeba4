// velmora-cli rename and undo: the window's renaming run, driven from a shell.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/ByteEscape.h"
#include "cli/CliCommands.h"
#include "cli/Journal.h"
#include "core/RenamingRun.h"
#include "core/TableLocation.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/IniFile.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

std::string Field(std::string_view bytes) {
    return Column(bytes);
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

// Whether this user may rename the entry `name` of the current directory: write and search
// rights on the directory by the effective identity (as the system will judge the rename), and
// in a sticky directory, owning the entry or the directory.
bool MayRename(const std::string& name) {
    if (::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
    struct stat dir {
    }, entry{};
    if (::geteuid() == 0 || ::stat(".", &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return true;
    return dir.st_uid == ::geteuid() ||
           (::lstat(name.c_str(), &entry) == 0 && entry.st_uid == ::geteuid());
}

// Counts the entries, shows progress, prints a dry run's lines, tells of each entry that is not
// renamed and keeps the journal.
class RenameObserver final : public RunObserver {
public:
    RenameObserver(CliConsole& console, Counts& counts, bool dryRun, bool verbose)
        : FConsole(console), FCounts(counts), FDryRun(dryRun), FVerbose(verbose) {}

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
        RenameResult result = entry.Result;
        // The dry run knows names, not rights: the system would refuse where this user may not
        // change the directory. (The walk is in the entry's directory.)
        if (FDryRun && result == RenameResult::Renamed &&
            !MayRename(std::string(entry.Path.substr(entry.Path.rfind('/') + 1))))
            result = RenameResult::NotPermitted;
        switch (result) {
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
        if (FRecorded && result != RenameResult::Renamed) FJournal->Failed();
        FRecorded = false;
        std::optional<std::string> encoded = Utf16ToAnsi(entry.NewName);
        std::string newName = Field(encoded ? *encoded : Utf16ToAnsiDisplay(entry.NewName));
        if (FDryRun) {
            std::string line = Field(entry.Path) + "\t" + newName;
            if (const char* column = Column3(result)) line += std::string("\t") + column;
            FConsole.Line(line);
        }
        if (const char* reason = Reason(result))
            FConsole.Error(Field(entry.Path) + ": not renamed to " + newName + ": " + reason);
        else if (FVerbose)
            FConsole.Error(Field(entry.Path) + (result == RenameResult::Renamed
                                                    ? ": renamed to " + newName
                                                    : std::string(": unchanged")));
        FConsole.Progress(FCounts.Seen, ParentOf(entry.Path));
    }

private:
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
    static const char* Reason(RenameResult result) {
        switch (result) {
            case RenameResult::Taken:
                return "the name is taken";
            case RenameResult::Invalid:
                return "no entry can bear that name";
            case RenameResult::NotPermitted:
                return "not permitted";
            default:
                return nullptr;
        }
    }

    CliConsole& FConsole;
    Counts& FCounts;
    bool FDryRun;
    bool FVerbose;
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

// The log lines with every byte that is no UTF-8 escaped.
class EscapingSink final : public LogSink {
public:
    explicit EscapingSink(CliConsole& console) : FConsole(console) {}
    void AppendLine(std::string_view line) override {
        FConsole.Line(EscapeBytes(line, EscapeSet::ControlsAndNonUtf8));
    }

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
        console.Warning("no table " + Column(file) + ": every name and text stays as it is");
        return;
    }
    const IniData& data = table.IniFile().Current();
    std::size_t entries = 0;
    for (const char* section : {"translate", "mp3tag"}) {
        if (const IniData::Section* keys = data.FindSection(section))
            for (const auto& [key, value] : *keys)
                if (key.size() > 1 && key[0] == 'f' && !value.empty() &&
                    key.find_first_not_of("0123456789", 1) == std::string::npos)
                    ++entries;
    }
    if (entries == 0)
        console.Warning("the table " + Column(file) +
                        " has no entries: every name and text stays as it is");
    else if (verbose)
        console.Error("table " + Column(file) + ", " + std::to_string(entries) + " entries");
}

int RunRename(const CliArgs& args, CliConsole& console) {
    const bool dryRun = args.Has("--dry-run");
    Counts counts;
    std::optional<JournalWriter> journal;
    TranslationTable table(TablePath(args));
    Tmp3Tag mp3Tag1;  // one component for every file of the run, as in the window
    RenameObserver observer(console, counts, dryRun, args.Has("--verbose"));
    EscapingSink sink(console);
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
            // Where the real run could not save the tag, it would end here with this error.
            Tmp3Tag::OpenForSave(name);
            ++counts.TagsWritten;
        };
    } else if (args.Has("--tags")) {
        options.Tags = [&](const std::string& name) {
            if (TranslateTags(name, mp3Tag1, &table, sink)) ++counts.TagsWritten;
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
            journal.emplace(*file);
            observer.SetJournal(&*journal);
            // The journal may lie inside DIR: the run leaves it alone.
            struct stat st {};
            if (::stat(file->c_str(), &st) == 0) options.Journal = FileId{st.st_dev, st.st_ino};
        }
        WarnOfTable(table, console, args.Has("--verbose"));
        began = true;
        RenamingRun(&table, dryRun ? static_cast<LogSink&>(silent) : sink, std::move(options))
            .recurseDirectories(dir);
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Error(ErrorReportText(ErrorMessage(error)));
    if (!written) console.Error("Cannot write to standard output.");
    if (began) console.Message(counts.Summary());
    if (error || !written) return kExitError;
    return counts.NotRenamed() > 0 ? kExitNotAll : kExitOk;
}

int RunUndo(const CliArgs& args, CliConsole& console) {
    // An entry found under its old name with its inode was undone before (by an undo cut short,
    // or one from a shorter copy of the journal): it counts as restored.
    static constexpr const char* kNames[] = {"restored", "restored", "missing",
                                             "changed",  "taken",    "not permitted"};
    std::size_t count[std::size(kNames)] = {};
    std::size_t records = 0;
    std::exception_ptr error;
    bool began = false;
    try {
        Journal journal = ReadJournal(args.Operands.at(0));
        std::string dir = RunDirectory(args.Operands.at(1));
        records = journal.Renames.size();
        Undoer undoer(dir, journal);
        began = true;
        std::size_t done = 0;
        for (auto it = journal.Renames.rbegin(); it != journal.Renames.rend(); ++it) {
            UndoResult result = undoer.Undo(*it);
            auto index = static_cast<std::size_t>(result);
            ++count[index];
            std::string newPath = journal.PathOf(it->Dir, it->NewName);
            console.Line(std::string(kNames[index]) + "\t" + Field(newPath) + "\t" +
                         Field(journal.PathOf(it->Dir, it->OldName)));
            console.Progress(++done, ParentOf(newPath));
        }
    } catch (...) {
        error = std::current_exception();
    }
    bool written = console.Finish();
    if (error) console.Error(ErrorReportText(ErrorMessage(error)));
    if (!written) console.Error("Cannot write to standard output.");
    std::size_t skipped = count[2] + count[3] + count[4] + count[5];
    if (began)
        console.Message(std::to_string(records) + " renames recorded, " +
                        std::to_string(count[0] + count[1]) + " restored (" +
                        std::to_string(count[1]) + " of them before), " + std::to_string(skipped) +
                        " skipped (" + std::to_string(count[2]) + " missing, " +
                        std::to_string(count[3]) + " changed, " + std::to_string(count[4]) +
                        " name taken, " + std::to_string(count[5]) + " not permitted)");
    if (error || !written) return kExitError;
    return skipped > 0 ? kExitNotAll : kExitOk;
}

}  // namespace velmora
