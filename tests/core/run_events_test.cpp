// What a renaming run tells its driver: events that name each entry by its path and identity,
// typed notices whose lines are the log's, the dry run's whole prediction, and the counts.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "OrdinaryUser.h"
#include "TempDir.h"
#include "core/NoticeLog.h"
#include "core/RenamingRun.h"
#include "core/RunCounts.h"
#include "core/TranslationTable.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// UTF-8 bytes of U+0416: 0xD0 carries 0x10 and 0x96 carries 0x16, so 0x10 * 64 + 0x16 = 1046, the
// number the table files below use in "f1046=Zh".
const std::string ZHE = "\xD0\x96";
// U+0429 by the same sum: 0x10 * 64 + 0x29 = 1065, the key "f1065".
const std::string SHCHA = "\xD0\xA9";

struct VectorSink : LogSink {
    std::vector<std::string> lines;
    // Copies the text, since a view need not outlive the call.
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// A notice as plain values, to compare.
struct SeenNotice {
    NoticeKind kind;
    std::string path;
    ino_t ino;
    // "line" holds what NoticeLine makes of the notice; it is empty for a notice the log does not
    // show.
    std::string reason, other, line;
    // Compares all six members, so one EXPECT_EQ covers identity, reason and log text together.
    bool operator==(const SeenNotice&) const = default;
};

// googletest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison; the kind appears as its number.
std::ostream& operator<<(std::ostream& out, const SeenNotice& n) {
    return out << int(n.kind) << " " << n.path << " " << n.ino << " (" << n.reason << ") "
               << n.other << " | " << n.line;
}

// Every event, as text, in order; the notices also as values.
struct EventLog : RunObserver {
    // One list for all callbacks, so a comparison checks the order between kinds of events and not
    // just their contents.
    std::vector<std::string> events;
    std::vector<SeenNotice> notices;
    void OnDirectory(std::string_view path) override {
        events.push_back("directory " + std::string(path));
    }
    // Records the path below the root beside the bare name: for an entry in a subfolder the two
    // differ, as in "Zh/" + SHCHA and SHCHA.
    void BeforeRename(const RunEntry& e, std::string_view newName) override {
        events.push_back("before " + std::string(e.Path) + " (" + std::string(e.Name) + ", " +
                         std::to_string(e.Id.Ino) + ") -> " + std::string(newName));
    }
    // The result is written as its number: in the expectations of the first test 0 is a renamed
    // entry and 1 one that kept its name.
    void OnEntry(const EntryReport& r) override {
        events.push_back("entry " + std::string(r.Path) + " " + std::to_string(int(r.Result)) +
                         " " + std::to_string(r.Id.Ino));
    }
    // Turns the notice into owned strings and builds its line during the call, while the views it
    // holds are valid.
    void OnNotice(const Notice& n) override {
        notices.push_back({n.Kind, std::string(n.Path), n.Id.Ino, std::string(n.Reason),
                           std::string(n.Other), NoticeLine(n)});
        events.push_back("notice " + std::string(n.Path));
    }
    void OnTags(const RunEntry& f, const TagReport& r) override {
        events.push_back("tags " + std::string(f.Path) + " " + r.V2NotWritten);
    }
};

// Uses lstat, so a symbolic link gives its own inode and not its target's. A failure gives 0. A
// relative path is looked up from the current directory, which the tag handler below relies on.
ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(RunEvents, EachEventNamesItsEntryByItsPathInTheFolderAndItsIdentity) {
    TempDir dir;
    const std::string root = dir / "root";
    fs::create_directories(root + "/" + ZHE);
    dir.Write("root/" + ZHE + "/" + SHCHA, "inner");
    dir.Write("root/plain", "p");
    // Taken before the run because the old paths are gone afterwards; a rename keeps the inode, so
    // these numbers still identify the entries in the events.
    const ino_t folder = InodeOf(root + "/" + ZHE), inner = InodeOf(root + "/" + ZHE + "/" + SHCHA),
                plain = InodeOf(root + "/plain");
    struct stat rootStatus {};
    ASSERT_EQ(::stat(root.c_str(), &rootStatus), 0);
    // The table lies beside root, not in it, so the run does not meet its own table as an entry
    // and adds no OwnFile notice.
    TranslationTable table(dir.Write("tt.ini", "[translate]\nf1046=Zh\nf1065=Shch\n"));
    VectorSink log;
    EventLog events;
    std::vector<std::string> tagged;
    RenamingRun::Options options;
    options.Observers = {&events};
    // Called during the run for regular files. It captures locals by reference, so they have to
    // outlive the run. The report it returns reaches OnTags, and its V2NotWritten text becomes the
    // reason of a notice.
    options.Tags = [&](const RunEntry& file) {
        // The file under the name it bears now, in the current directory.
        EXPECT_EQ(file.Id.Dev, rootStatus.st_dev);
        EXPECT_EQ(file.Type, EntryType::Regular);
        // Name is a bare name, so this lookup matches only if the run stands in the file's folder
        // and the file already bears that name: "Shch", not the old one.
        EXPECT_EQ(InodeOf(std::string(file.Name)), file.Id.Ino) << file.Path;
        tagged.push_back(std::string(file.Path) + " " + std::to_string(file.Id.Ino));
        TagReport report;
        report.V2NotWritten = "marker of " + std::string(file.Name);
        return report;
    };
    RenamingRun(&table, log, std::move(options)).recurseDirectories(root);

    const std::string f = std::to_string(folder), i = std::to_string(inner),
                      p = std::to_string(plain);
    // An entry's own events give its old path, while what follows uses the new one: after the
    // folder's rename its content is under "Zh/", and the tags event says "Zh/Shch". Index 0 is
    // the root, 1 to 7 belong to the folder and 8 to 10 to "plain". If "plain" is listed first,
    // the rotation moves 8 to 10 in front of 1 to 7.
    std::vector<std::string> expected = {
        "directory ",
        "before " + ZHE + " (" + ZHE + ", " + f + ") -> Zh",
        "entry " + ZHE + " 0 " + f,
        "directory Zh/",
        "before Zh/" + SHCHA + " (" + SHCHA + ", " + i + ") -> Shch",
        "entry Zh/" + SHCHA + " 0 " + i,
        "tags Zh/Shch marker of Shch",
        "notice Zh/Shch",
        "entry plain 1 " + p,
        "tags plain marker of plain",
        "notice plain",
    };
    // The listing decides which of the two entries of the folder comes first.
    if (events.events.size() == expected.size() && events.events[1].rfind("entry plain", 0) == 0)
        std::rotate(expected.begin() + 1, expected.begin() + 8, expected.end());
    EXPECT_EQ(events.events, expected);
    // The folder gets no tag call; just the two regular files do.
    EXPECT_EQ(tagged.size(), 2u);
    // A tag handler's reason to leave a tag alone is a notice with the tag's kind, whose line a
    // log shows after the file's own lines.
    ASSERT_EQ(events.notices.size(), 2u);
    for (const SeenNotice& n : events.notices) {
        EXPECT_EQ(n.kind, NoticeKind::TagsLeftAlone) << n;
        // For "Zh/Shch" this takes "Shch". For "plain" rfind gives npos, and npos + 1 wraps to 0,
        // so the whole path is the name.
        EXPECT_EQ(n.reason, "marker of " + n.path.substr(n.path.rfind('/') + 1)) << n;
        EXPECT_EQ(n.other, "id3 tag v2") << n;
        EXPECT_EQ(n.line,
                  "Left alone: id3 tag v2 of " + DisplayPath(root, n.path) + ": " + n.reason)
            << n;
    }
    EXPECT_EQ(log.lines.size(), 3u) << "one line per entry: the run's log shows no notice itself";
}

TEST(RunEvents, NoticesAreTypedAndTellWhy) {
    // The run's own table and journal inside the folder, an entry the file system cannot
    // examine, and a table that goes away during the run.
    struct Untyped : FileSystemCalls {
        // Clears the type in each record of the listing, so that the run has to ask StatAt what an
        // entry is. Records vary in length, hence the step by d_reclen; on an error or at the end
        // n is not positive, and the loop is skipped.
        long GetDents(int fd, void* buf, std::size_t size) override {
            long n = FileSystemCalls::GetDents(fd, buf, size);
            for (long pos = 0; pos < n;) {
                auto* d = static_cast<dirent64*>(static_cast<void*>(static_cast<char*>(buf) + pos));
                d->d_type = DT_UNKNOWN;
                pos += d->d_reclen;
            }
            return n;
        }
        // Fails as a system call does, with errno set and -1 returned, for this one name. Other
        // names go to the real call.
        int StatAt(int d, const char* n, struct stat* st, int flags) override {
            if (std::string(n) == "y" + SHCHA) {
                errno = EIO;
                return -1;
            }
            return FileSystemCalls::StatAt(d, n, st, flags);
        }
    } untyped;
    TempDir dir;
    const std::string root = dir / "root";
    fs::create_directory(root);
    const std::string tableFile = dir.Write("root/tt.ini", "[translate]\nf1046=Zh\n");
    const std::string journal = dir.Write("root/journal", "");
    dir.Write("root/y" + SHCHA, "");
    // Names to translate after the table is gone, whichever entry comes first.
    for (int i = 0; i < 4; ++i) dir.Write("root/" + ZHE + std::to_string(i), "");
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    // Both are read before the run: the table file is deleted during it, and StatAt fails for the
    // other entry. The notice must still carry that entry's inode although examining it failed.
    const ino_t tableInode = InodeOf(tableFile), unknownInode = InodeOf(root + "/y" + SHCHA);
    // Read while the file still exists; these are the contents the run goes on with after the
    // deletion.
    TranslationTable table(tableFile);
    VectorSink log;
    EventLog events;
    // Writes into the same sink as the run, so log.lines mixes the run's rename lines with the
    // lines of notices.
    NoticeLog notices(log);
    struct Remover : RunObserver {
        std::string table;
        void OnEntry(const EntryReport&) override {
            // remove returns true just for the call that deletes the file, so the wait happens
            // once, after the first entry. Later entries find the table missing.
            if (!fs::remove(table)) return;
            // Longer than the table's look interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    } remover;
    remover.table = tableFile;
    {
        // The inner block ends this object's life right after the run, before the results are
        // checked.
        ReplaceSystemCalls seam(untyped);
        RenamingRun(
            &table, log,
            {.Observers = {&events, &notices, &remover}, .Journal = FileId{st.st_dev, st.st_ino}})
            .recurseDirectories(root);
    }
    // Keyed by path because the order of the listing is not fixed. emplace keeps the first notice
    // of a path, so a repeated one shows up in the size check further down.
    std::map<std::string, SeenNotice> byPath;
    for (const SeenNotice& n : events.notices) byPath.emplace(n.path, n);
    const std::vector<SeenNotice> expected = {
        {NoticeKind::OwnFile, "journal", st.st_ino, "the journal of this run", "",
         "Not renaming " + root + "/journal: it is the journal of this run"},
        {NoticeKind::OwnFile, "tt.ini", tableInode, "the translation table of this run", "",
         "Not renaming " + root + "/tt.ini: it is the translation table of this run"},
        {NoticeKind::NotExamined, "y" + SHCHA, unknownInode, "Input/output error", "",
         "Not renaming " + root + "/y" + SHCHA + ": Input/output error"},
        // A notice without a path in the folder: the table file as it was named.
        {NoticeKind::TableUnreadable, tableFile, 0, "No such file or directory", "",
         "Warning: the table " + tableFile +
             " cannot be read (No such file or directory); the run goes on with the table read "
             "before"},
    };
    for (const SeenNotice& n : expected) {
        auto it = byPath.find(n.path);
        // ASSERT and not EXPECT: the next line dereferences the iterator.
        ASSERT_NE(it, byPath.end()) << n;
        EXPECT_EQ(it->second, n);
    }
    EXPECT_EQ(events.notices.size(), expected.size());
    // Each notice the log shows is a line of it, in the order of the notices.
    std::vector<std::string> shown;
    for (const SeenNotice& n : events.notices)
        if (!n.line.empty()) shown.push_back(n.line);
    std::vector<std::string> logged;
    // Drops the run's own rename lines; what remains has to be the notices' lines, without extras
    // and in the same order.
    for (const std::string& line : log.lines)
        if (line.rfind("Renaming to: ", 0) != 0) logged.push_back(line);
    EXPECT_EQ(logged, shown);
}

TEST(NoticeLine, TheLinesOfTheLogAndTheNoticesItDoesNotShow) {
    const std::string bad = "b\xFF";  // no character of UTF-8: shown as "?"
    // The cases cover folders with and without a final slash, and a path's final slash is dropped:
    // "/m" and "mnt/" give "/m/mnt". For LeftTemporary the reason picks the sentence: empty means
    // removed, "in use by another program" means left untouched, and another text means the
    // removal failed. The table's path is expected with its bytes unchanged, unlike the first
    // case's "?".
    struct Case {
        NoticeKind kind;
        std::string folder, path, reason, other;
        std::string line;
    } cases[] = {
        {NoticeKind::NotExamined, "/m/", "a/" + bad, "Permission denied", "",
         "Not renaming /m/a/b?: Permission denied"},
        {NoticeKind::OtherMount, "/m", "mnt/", "", "",
         "Not entering /m/mnt: another file system is mounted there"},
        {NoticeKind::MountPoint, "/m", "a.mp3", "renaming or opening", "",
         "Not renaming or opening /m/a.mp3: another file system is mounted there"},
        {NoticeKind::OwnFile, "/m/", "tt.ini", "the translation table of this run", "",
         "Not renaming /m/tt.ini: it is the translation table of this run"},
        {NoticeKind::TableUnreadable, "/m", "/etc/t" + bad, "Is a directory", "",
         "Warning: the table /etc/t" + bad +
             " cannot be read (Is a directory); the run goes on with the table read before"},
        {NoticeKind::LeftAsTemporary, "/m", "d/abc", "", "d/.velmora-1",
         "The entry /m/d/abc is left as /m/d/.velmora-1: its old name was taken meanwhile"},
        {NoticeKind::NotEntered, "/m", "locked/", "Permission denied", "",
         "Not entering /m/locked: Permission denied"},
        {NoticeKind::TagsLeftAlone, "/m", "a.mp3", "file changed", "id3 tag v2",
         "Left alone: id3 tag v2 of /m/a.mp3: file changed"},
        {NoticeKind::LeftTemporary, "/m", "d/.velmora-Ab12cd", "", "",
         "Removing /m/d/.velmora-Ab12cd: a temporary file an interrupted write left behind"},
        {NoticeKind::LeftTemporary, "/m", ".velmora-Ab12cd", "in use by another program", "",
         "Not renaming or opening /m/.velmora-Ab12cd: a temporary file another program is "
         "writing"},
        {NoticeKind::LeftTemporary, "/m", ".velmora-Ab12cd", "Permission denied", "",
         "Not removing /m/.velmora-Ab12cd (a temporary file an interrupted write left behind): "
         "Permission denied"},
    };
    // The empty braces stand for the identity, which has no part in the line.
    for (const Case& c : cases)
        EXPECT_EQ(NoticeLine({c.kind, c.folder, c.path, {}, c.reason, c.other}), c.line) << c.line;
    EXPECT_EQ(DisplayPath("/m/", ""), "/m/") << "the folder itself";
    EXPECT_EQ(DisplayPath("/m", "a/b/"), "/m/a/b");
}

// What the names allow, the system may still refuse this user: the dry run says so, as the real
// run then finds.
TEST(RunEvents, ADryRunForeseesWhatThisUserMayNotRename) {
    TempDir dir;
    const std::string root = dir / "root";
    // Later set to 0555: the folder can be listed and entered, but a name in it cannot be changed
    // without write permission. It gets 0755 back after the runs.
    fs::create_directories(root + "/locked");
    dir.Write("root/locked/" + ZHE, "");
    dir.Write("root/" + SHCHA, "");
    const std::string table = dir.Write("tt.ini", "[translate]\nf1046=Zh\nf1065=Shch\n");
    // The files have to belong to the user who runs the test body; a privileged user would not be
    // stopped by the permission bits.
    ASSERT_TRUE(test::GiveToOrdinaryUser(dir.Path()));
    ::chmod((root + "/locked").c_str(), 0555);
    // The body's findings come back through this file, which lies in the folder handed to that
    // user.
    const std::string out = dir / "results";
    ASSERT_TRUE(test::RunAsOrdinaryUser([&] {
        std::ofstream results(out);
        // The dry run has to come first: the real run renames the second file, and a later pass
        // would not find it under its old name.
        for (bool dry : {true, false}) {
            // Declared inside the loop, so counts and results start empty for each pass.
            struct Results : RunObserver {
                RunCounts counts;
                std::map<std::string, RenameResult> byPath;
                void OnEntry(const EntryReport& r) override {
                    counts.Count(r.Result);
                    byPath[std::string(r.Path)] = r.Result;
                }
            } seen;
            TranslationTable t(table);
            VectorSink log;
            RenamingRun(&t, log, {.DryRun = dry, .Observers = {&seen}}).recurseDirectories(root);
            // Operator [] yields result 0 for a path that was not reported, which would pass for a
            // renamed entry; the counts written after it reveal such a gap.
            results << int(seen.byPath["locked/" + ZHE]) << int(seen.byPath[SHCHA]) << " "
                    << seen.counts.NotPermitted << seen.counts.Renamed << "\n";
        }
        // A failed write makes this false, and so fails the assertion around the call.
        return bool(results.flush());
    }));
    ::chmod((root + "/locked").c_str(), 0755);
    const std::string permitted = std::to_string(int(RenameResult::NotPermitted));
    const std::string renamed = std::to_string(int(RenameResult::Renamed));
    // " 11" is one entry not permitted and one renamed. Two equal lines mean that the prediction
    // matched the outcome.
    EXPECT_EQ(ReadAll(out), permitted + renamed + " 11\n" + permitted + renamed + " 11\n")
        << "the dry run's results, then the real run's";
}

TEST(RunCounts, CountsEachOutcomeAndTheTagsWrittenOrLeftAlone) {
    RunCounts counts;
    for (RenameResult r : {RenameResult::Renamed, RenameResult::Renamed, RenameResult::Unchanged,
                           RenameResult::Taken, RenameResult::Invalid, RenameResult::NotPermitted,
                           RenameResult::NotPermitted})
        counts.Count(r);
    // "none" keeps its defaults and must add nothing to the tag counts.
    TagReport both, leftAlone, none;
    both.V1Saved = both.V2Written = true;
    leftAlone.V1Saved = true;
    leftAlone.V2NotWritten = "file changed";
    for (const TagReport* r : {&both, &leftAlone, &none}) counts.Count(*r);
    EXPECT_EQ(counts.Seen, 7u);
    EXPECT_EQ(counts.Renamed, 2u);
    EXPECT_EQ(counts.Unchanged, 1u);
    EXPECT_EQ(counts.Taken, 1u);
    EXPECT_EQ(counts.Invalid, 1u);
    EXPECT_EQ(counts.NotPermitted, 2u);
    // Taken 1 + Invalid 1 + NotPermitted 2. The unchanged entry is not among them, as it needed no
    // new name: 2 + 1 + 4 makes the 7 seen.
    EXPECT_EQ(counts.NotRenamed(), 4u);
    // Counts tags, not files: two from "both" and one from "leftAlone".
    EXPECT_EQ(counts.TagsWritten, 3u);
    EXPECT_EQ(counts.Id3v1Written, 2u);
    EXPECT_EQ(counts.Id3v2Written, 1u);
    // Comes from the text in V2NotWritten; "leftAlone" is the one report that has any, and it
    // still counts for its first tag.
    EXPECT_EQ(counts.TagsNotWritten, 1u);
}
