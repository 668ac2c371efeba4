// velmora-cli rename and undo: the window's renaming run, driven from a shell.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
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

// A tag's text: bytes that are not UTF-8 (8-bit text in a code page) as escapes.
std::string TagText(std::string_view bytes) {
    return EscapeBytes(bytes, EscapeSet::ControlsAndNonUtf8);
}

std::string_view ParentOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

struct Counts {
    std::size_t Seen = 0, Renamed = 0, Unchanged = 0, Taken = 0, Invalid = 0, NotPermitted = 0;
    std::size_t TagsWritten = 0, TagsNotWritten = 0;
    std::size_t NotRenamed() const { return Taken + Invalid + NotPermitted; }

    std::string Summary() const {
        return std::to_string(Seen) + " entries seen, " + std::to_string(Renamed) + " renamed, " +
               std::to_string(Unchanged) + " unchanged, " + std::to_string(NotRenamed()) +
               " not renamed (" + std::to_string(Taken) + " name taken, " +
               std::to_string(Invalid) + " invalid, " + std::to_string(NotPermitted) +
               " not permitted), " + std::to_string(TagsWritten) + " tags written" +
               (TagsNotWritten ? ", " + std::to_string(TagsNotWritten) + " tags not written" : "");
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

// Records each tag write in the journal before it happens.
class TagJournal final : public TagWriteObserver {
public:
    TagJournal(JournalWriter& journal, const RenameObserver& observer)
        : FJournal(journal), FObserver(observer) {}

    void BeforeId3v1Save(const std::string& FileName) override {
        // The walk's current directory is the file's; the save that follows raises what an
        // open or read here cannot do.
        UniqueFd fd(::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_size < 128) return;
        std::string block(128, '\0');
        if (::pread(fd.Get(), block.data(), 128, st.st_size - 128) != 128) return;
        FJournal.Id3v1(PathOf(FileName), st.st_ino, static_cast<uint64_t>(st.st_size), block);
    }

    void BeforeId3v2Write(const std::string& FileName, uint64_t OldInode, uint64_t NewInode,
                          const TUndoRecipe& Undo) override {
        FJournal.Id3v2(PathOf(FileName), OldInode, NewInode, Undo);
    }

private:
    // The file's path relative to the renamed directory, under the name it bears now.
    std::string PathOf(const std::string& name) const {
        std::string_view parent = ParentOf(FObserver.LastPath());
        return parent.empty() ? name : std::string(parent) + "/" + name;
    }

    JournalWriter& FJournal;
    const RenameObserver& FObserver;
};

class NullSink final : public LogSink {
public:
    void AppendLine(std::string_view) override {}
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
    NullSink silent;

    RenamingRun::Options options;
    options.DryRun = dryRun;
    options.Observer = &observer;
    std::optional<TagJournal> tagJournal;
    if (args.Has("--tags")) {
        options.Tags = [&](const std::string& name) {
            TagOptions tagOptions;
            tagOptions.DryRun = dryRun;
            if (tagJournal) tagOptions.Observer = &*tagJournal;
            LogSink& log = dryRun ? static_cast<LogSink&>(silent) : sink;
            TagReport report = TranslateFileTags(name, mp3Tag1, &table, log, tagOptions);
            if (dryRun) {
                const std::string path = Field(observer.LastPath());
                for (const TagTextChange& c : report.V1Changes)
                    console.Line("tag\t" + path + "\t" + std::string(c.Field) + "\t" +
                                 TagText(c.Old) + "\t" + TagText(c.New));
                const std::string notWritten =
                    report.V2NotWritten.empty() ? "" : "\tnot written: " + report.V2NotWritten;
                for (const TagTextChange& c : report.V2Changes)
                    console.Line("tag\t" + path + "\t" + std::string(c.Field) + "\t" +
                                 TagText(c.Old) + "\t" + TagText(c.New) +
                                 (c.Note.empty() ? notWritten : "\t" + std::string(c.Note)));
            }
            counts.TagsWritten += report.Written();
            if (!report.V2NotWritten.empty()) ++counts.TagsNotWritten;
        };
    }

    std::exception_ptr error;
    try {
        CheckTable(args);
        std::string dir = RunDirectory(args.Operands.at(0));
        if (std::optional<std::string> file = args.Value("--journal")) {
            journal.emplace(*file);
            observer.SetJournal(&*journal);
            if (!dryRun) tagJournal.emplace(*journal, observer);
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
    std::size_t tagCount[std::size(kNames)] = {};
    std::size_t records = 0, tags = 0;
    std::exception_ptr error;
    try {
        std::vector<JournalRecord> journal = ReadJournal(args.Operands.at(0));
        std::string dir = RunDirectory(args.Operands.at(1));
        // A tag written beside gave its file a new inode, and so may putting the tag back: the
        // records before it name the file by the inode it had then.
        std::map<uint64_t, uint64_t> inodeNow;
        auto current = [&](uint64_t inode) {
            auto it = inodeNow.find(inode);
            return it == inodeNow.end() ? inode : it->second;
        };
        for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
            if (it->Kind != JournalKind::Rename) {
                ++tags;
                uint64_t inode = current(it->NewInode);
                UndoResult result = UndoTag(dir, *it, inode);
                if (inode != 0) inodeNow[it->Inode] = inode;
                auto index = static_cast<std::size_t>(result);
                ++tagCount[index];
                console.Line(std::string(kNames[index]) + "\t" + Field(it->NewPath) + "\t" +
                             (it->Kind == JournalKind::Id3v1 ? "id3v1 tag" : "id3v2 tag"));
                continue;
            }
            ++records;
            JournalRecord record = *it;
            record.Inode = current(record.Inode);
            UndoResult result = UndoRename(dir, record);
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
    std::size_t tagsSkipped = tags - tagCount[0] - tagCount[1];
    if (tags > 0)
        console.Message(std::to_string(tags) + " tag writes recorded, " +
                        std::to_string(tagCount[0]) + " restored, " + std::to_string(tagCount[1]) +
                        " already in place, " + std::to_string(tagsSkipped) + " skipped");
    if (error || !written) return kExitError;
    return skipped + tagsSkipped > 0 ? kExitNotAll : kExitOk;
}

}  // namespace velmora
