/*
 * Runs RenamingRun over scratch directory trees and checks the names, contents, log lines and
 * reported results it leaves, with separate cases for RenameNoReplace and TranslateFileTags. A
 * test usually fills a Tree through Dir and File, calls Run with options and observers, then
 * compares Listing, the log and what a recorder saw. Several tests make a dry run first and a real
 * run second on the same tree and demand equal reports. A folder's listing order belongs to the
 * file system, so results are mostly sorted, counted or looked up in a map. Faked file system
 * behaviour is put in place through ReplaceSystemCalls, while the mount tests work in a separate
 * mount namespace and hand their findings back through a file or an exit status.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "BindMounts.h"
#include "HeldOpen.h"
#include "OrdinaryUser.h"
#include "TempDir.h"
#include "core/NoticeLog.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
using velmora::test::WithBindMounts;
namespace fs = std::filesystem;

namespace {

// Ж -> Zh, Щ -> Shch, y -> yy, ? -> "a/b" (a replacement no name can hold), ! -> ".", and the
// high half of U+1F600 -> "<" (which leaves its low half alone: no bytes can stand for that)
constexpr const char* kTable =
    "[translate]\n"
    "f1046=Zh\n"
    "f1065=Shch\n"
    "f121=yy\n"
    "f63=a/b\n"
    "f33=.\n"
    "f55357=<\n";

// The UTF-8 bytes of Ж: D0 96 decodes to 0x416, which is 1046, the key f1046 of the table. The
// second constant is Щ in the same way: D0 A9 is 0x429, or 1065. They are two bytes long, as is
// "Zh", while "Shch" is four.
const std::string ZHE = "\xD0\x96";
const std::string SHCHA = "\xD0\xA9";

// Copies each line into a string of its own, because the view it is given need not outlive the
// call.
struct VectorSink : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// Keeps path and result in the order of the reports, repeats included, so that comparing two
// recorders also compares the order of the walk. Tests that look up single paths copy the entries
// into a map, where the first report of a path wins.
struct Recorder : RunObserver {
    std::vector<std::pair<std::string, RenameResult>> entries;
    void OnEntry(const EntryReport& r) override { entries.emplace_back(r.Path, r.Result); }
};

// A scratch tree with a table beside it (outside the tree).
struct Tree {
    // The order of these members matters: root and table are initialised from dir, and notices
    // takes log, so dir and log must be declared first. Destruction goes the other way, which
    // leaves the directory in place until everything using it is gone.
    TempDir dir;
    std::string root = dir / "root";
    TranslationTable table{dir.Write("tt.ini", kTable)};
    VectorSink log;
    NoticeLog notices{log};  // the notices' lines in the log, as the window shows them

    // The walk starts at root, one level below dir. Files written through dir, such as tt.ini or a
    // log, are therefore not entries of the run and do not show up in Listing.
    Tree() { fs::create_directory(root); }
    std::string operator/(const std::string& rel) const { return root + "/" + rel; }
    // Parents are not created here, so Dir has to come first for a nested path. The stream is a
    // temporary and closes at the end of the statement, so the content is in the file before the
    // next step.
    void File(const std::string& rel, const std::string& content = "") const {
        std::ofstream(*this / rel, std::ios::binary) << content;
    }
    void Dir(const std::string& rel) const { fs::create_directories(*this / rel); }
    // Each call builds a new RenamingRun on the same table and log. The log is not cleared between
    // calls, so after a dry run and a real run it holds the lines of both. The notices observer is
    // added behind the caller's own; without it the log would lack the lines about entries.
    void Run(RenamingRun::Options options = {}) {
        options.Observers.push_back(&notices);
        RenamingRun run(&table, log, std::move(options));
        run.recurseDirectories(root);
    }
    // Every path under the root, relative, sorted; links are not followed.
    std::vector<std::string> Listing() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it)
            out.push_back(fs::relative(it->path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Takes its argument by value, so a test can compare a sorted copy while the recorded order stays
// as it was.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(RenamingRun, RenamesEveryEntryAtEveryDepthButNotTheRoot) {
    Tree t;
    // Three of the names hold nothing the table maps (vacant, plain and the rest of .Жhidden),
    // which shows that mapped letters are replaced inside a name while other characters pass
    // through.
    t.Dir(ZHE + "/" + SHCHA + "/vacant");
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + ".txt", "data");
    t.File("." + ZHE + "hidden");
    t.File("plain");
    t.Run();
    EXPECT_EQ(t.Listing(),
              Sorted({"Zh", "Zh/Shch", "Zh/Shch/Zh.txt", "Zh/Shch/vacant", ".Zhhidden", "plain"}));
    EXPECT_EQ(ReadAll(t / "Zh/Shch/Zh.txt"), "data");
    EXPECT_TRUE(fs::exists(t.root)) << "the chosen directory keeps its name";
    // One line per entry, unchanged names included.
    EXPECT_EQ(Sorted(t.log.lines),
              Sorted({"Renaming to: Zh", "Renaming to: Shch", "Renaming to: Zh.txt",
                      "Renaming to: vacant", "Renaming to: .Zhhidden", "Renaming to: plain"}));
}

// The entries a command line names: those alone, in the order given, none walked into; a name
// that is not there is told as an entry that cannot be examined.
TEST(RenamingRun, OnlyTheEntriesNamedInTheirOrderAndNoneWalkedInto) {
    // Both modes must report the same three results; just the listing tells them apart.
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "run");
        Tree t;
        t.Dir(ZHE + "/" + SHCHA);
        t.File(SHCHA, "named");
        t.File(ZHE + "2", "not named");
        Recorder seen;
        RenamingRun::Options options;
        options.DryRun = dryRun;
        // Щ sorts after Ж by bytes, so naming it first shows that the given order is kept rather
        // than a sorted one. The third name does not exist and still has to yield an entry.
        options.Only = {SHCHA, ZHE, "gone"};
        options.Observers.push_back(&seen);
        t.Run(std::move(options));
        EXPECT_EQ(seen.entries, (std::vector<std::pair<std::string, RenameResult>>{
                                    {SHCHA, RenameResult::Renamed},
                                    {ZHE, RenameResult::Renamed},
                                    {"gone", RenameResult::NotPermitted}}));
        // After the real run Щ inside Zh still has its old name, since a named directory is
        // renamed but not walked into. Ж2 was not named and stays as well.
        EXPECT_EQ(t.Listing(), dryRun ? Sorted({ZHE, ZHE + "/" + SHCHA, SHCHA, ZHE + "2"})
                                      : Sorted({"Zh", "Zh/" + SHCHA, "Shch", ZHE + "2"}));
    }
}

// The two files inside Ж must be logged right behind the line of Ж itself, wherever the listing
// puts Ж among d and e.
TEST(RenamingRun, ADirectorysEntriesFollowItsOwnLineBeforeTheNextSibling) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/b" + ZHE);
    t.File(ZHE + "/c" + ZHE);
    t.File("d" + ZHE);
    t.File("e" + ZHE);
    t.Run();
    auto at = std::find(t.log.lines.begin(), t.log.lines.end(), "Renaming to: Zh");
    ASSERT_NE(at, t.log.lines.end());
    // at[1] and at[2] are read next, so two more lines have to exist behind the one found. Those
    // two may come in either order and are sorted before the comparison.
    ASSERT_LE(at + 3, t.log.lines.end());
    EXPECT_EQ(Sorted({at[1], at[2]}), Sorted({"Renaming to: bZh", "Renaming to: cZh"}));
    EXPECT_EQ(t.log.lines.size(), 5u);
}

TEST(RenamingRun, EachEntryIsHandledExactlyOnce) {
    // y -> yy: an entry listed again under its new name would come out as yyy...
    Tree t;
    // A name such as y7 becomes yy7, and a second pass over it would give yyyy7. The 300 log lines
    // rule out doubled handling, and the lookups by name rule out a skipped file.
    for (int i = 0; i < 300; ++i) t.File("y" + std::to_string(i));
    t.Run();
    EXPECT_EQ(t.log.lines.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(fs::exists(t / ("yy" + std::to_string(i)))) << i;
}

// Two pairs compete for one name: the directories Ж and Zh, and the files Ж.txt and Zh.txt. A
// refused rename must not stop the walk, so Щ inside both directories still becomes Shch.
TEST(RenamingRun, ATakenNameIsNeverReplacedAndBothKeepTheirContent) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA, "first");
    t.Dir("Zh");
    t.File("Zh/" + SHCHA, "second");
    t.File(ZHE + ".txt", "file one");
    t.File("Zh.txt", "file two");
    Recorder rec;
    t.Run({.Observers = {&rec}});
    // Whichever came first, each directory was walked once under the name it bears.
    EXPECT_EQ(t.Listing(), Sorted({ZHE, ZHE + "/Shch", "Zh", "Zh/Shch", ZHE + ".txt", "Zh.txt"}));
    EXPECT_EQ(ReadAll(t / (ZHE + "/Shch")), "first");
    EXPECT_EQ(ReadAll(t / "Zh/Shch"), "second");
    EXPECT_EQ(ReadAll(t / (ZHE + ".txt")), "file one");
    EXPECT_EQ(ReadAll(t / "Zh.txt"), "file two");
    // The keys are paths as reported. Ж is reported under its old name here because its rename was
    // refused.
    std::map<std::string, RenameResult> results(rec.entries.begin(), rec.entries.end());
    EXPECT_EQ(results[ZHE], RenameResult::Taken);
    EXPECT_EQ(results[ZHE + ".txt"], RenameResult::Taken);
    EXPECT_EQ(results["Zh"], RenameResult::Unchanged);
    EXPECT_EQ(t.log.lines.size(), 6u);
}

TEST(RenamingRun, InvalidNewNamesLeaveTheEntryWhereItIs) {
    Tree t;
    t.Dir("q?");  // -> qa/b: would move into another directory
    t.File("q?/in" + ZHE);
    // With qa present, a plain rename of "q?" to "qa/b" would succeed and move the directory into
    // qa. The checks that q?/inZh exists and that qa is empty show that the name was rejected
    // before any such call.
    t.Dir("qa");
    t.File("!");                    // -> "."
    t.File("!!");                   // -> ".."
    t.File(std::string(120, 'y'));  // -> 240 bytes: fine
    // Linux file systems commonly limit a name to 255 bytes. 128 letters y double to 256, one over
    // the limit, while the 120 letters above reach 240 and pass.
    t.File(std::string(128, 'y'));  // -> 256 bytes: too long
    t.File("\xF0\x9F\x98\x80");     // U+1F600 -> "<" and a lone low surrogate
    Recorder rec;
    t.Run({.Observers = {&rec}});
    std::map<std::string, RenameResult> results(rec.entries.begin(), rec.entries.end());
    EXPECT_EQ(results["q?"], RenameResult::Invalid);
    EXPECT_EQ(results["!"], RenameResult::Invalid);
    EXPECT_EQ(results["!!"], RenameResult::Invalid);
    EXPECT_EQ(results[std::string(128, 'y')], RenameResult::Invalid);
    EXPECT_EQ(results["\xF0\x9F\x98\x80"], RenameResult::Invalid);
    EXPECT_TRUE(fs::exists(t / "\xF0\x9F\x98\x80"));
    EXPECT_EQ(results[std::string(120, 'y')], RenameResult::Renamed);
    EXPECT_TRUE(fs::exists(t / ("q?/inZh"))) << "the invalid directory is still walked";
    EXPECT_TRUE(fs::is_empty(t / "qa"));
    EXPECT_TRUE(fs::exists(t / "!"));
    EXPECT_TRUE(fs::exists(t / "!!"));
}

TEST(RenamingRun, NamesThatDoNotDecodeKeepTheirBytes) {
    Tree t;
    // FF can't occur in UTF-8, and C3 opens a two-byte sequence that the end of the name cuts off.
    // Both bytes must survive in the new name while the valid Ж between them is translated. In the
    // log each of the two is shown as a question mark.
    std::string odd = "\xFF" + ZHE + "\xC3";
    t.File(odd);
    t.Run();
    EXPECT_TRUE(fs::exists(t / "\xFFZh\xC3"));
    // The whole log is compared, which also fixes the order: the warning stands before the line of
    // the entry it concerns.
    EXPECT_EQ(t.log.lines,
              (std::vector<std::string>{
                  "Warning: 1 name in " + t.root +
                      " is not valid UTF-8 and keeps its bytes that are not UTF-8; to read it in "
                      "a legacy character set, use --names-from CHARSET (such as cp1251, koi8-r "
                      "or cp866)",
                  "Renaming to: ?Zh?"}));
}

TEST(RenamingRun, LinksAndSpecialFilesAreRenamedNeverFollowedOrOpened) {
    Tree t;
    TempDir outside;
    outside.Write(ZHE, "outside");
    t.Dir("d");
    t.File("d/" + ZHE, "inside");
    // Following this link would rename the file in the outside directory. Following the next one,
    // which points back into the tree, would handle the file in d a second time.
    fs::create_directory_symlink(outside.Path(), t / (ZHE + "out"));
    fs::create_directory_symlink(t / "d", t / (ZHE + "in"));
    fs::create_symlink(t / "d/" + ZHE, t / (ZHE + "file"));
    // Opening a FIFO for reading blocks until a writer appears, so a run that opened this entry
    // for tags could hang here.
    ASSERT_EQ(::mkfifo((t / (ZHE + "fifo")).c_str(), 0600), 0);
    std::vector<std::string> tagged;
    t.Run({.Tags = [&](const RunEntry& file) {
        tagged.emplace_back(file.Name);
        return TagReport{};
    }});
    EXPECT_TRUE(fs::is_symlink(t / "Zhout"));
    EXPECT_TRUE(fs::is_symlink(t / "Zhin"));
    // The target of this link, d/Ж, has been renamed by the run, so the link now dangles.
    // is_symlink looks at the link itself and still holds, where exists would follow it and fail.
    EXPECT_TRUE(fs::is_symlink(t / "Zhfile"));
    EXPECT_TRUE(fs::is_fifo(t / "Zhfifo"));
    EXPECT_TRUE(fs::exists(outside.Path() / ZHE)) << "nothing outside the tree is touched";
    EXPECT_EQ(ReadAll(t / "d/Zh"), "inside");
    EXPECT_EQ(tagged, std::vector<std::string>{"Zh"}) << "only the regular file gets tags";
    EXPECT_EQ(t.log.lines.size(), 6u) << "d, its file, three links and the FIFO, once each";
}

// Щ cannot become Shch because that name is taken, so the callback must get the old name for it.
// The parent is already called Zh by then, which shows that a directory is renamed before its
// files reach the tags.
TEST(RenamingRun, TagsSeeEachFileUnderTheNameItBearsInTheCurrentDirectory) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA, "1");
    t.File(ZHE + "/Shch", "taken");
    std::vector<std::string> seen;
    t.Run({.Tags = [&](const RunEntry& file) {
        // The bare name is enough to read the file because the current directory is the folder
        // that holds it. A different current directory would make ReadAll look in the wrong place.
        const std::string name(file.Name);
        seen.push_back(fs::current_path().filename().string() + "/" + name + "=" + ReadAll(name));
        return TagReport{};
    }});
    EXPECT_EQ(Sorted(seen), Sorted({"Zh/" + SHCHA + "=1", "Zh/Shch=taken"}));
}

// Which file comes first is up to the listing, so the test counts instead of naming one. One call
// and one log line show that the second file was not reached.
TEST(RenamingRun, AnErrorFromTheTagsEndsTheRunAndKeepsWhatWasDone) {
    Tree t;
    t.File("a" + ZHE);
    t.File("b" + ZHE);
    std::string cwd = fs::current_path();
    int calls = 0;
    // The return type has to be spelled out, because a body that just throws would be deduced as
    // void and not fit the Tags callback.
    auto failing = [&](const RunEntry& file) -> TagReport {
        ++calls;
        throw EFOpenError(std::string(file.Name));
    };
    EXPECT_THROW(t.Run({.Tags = failing}), EFOpenError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(t.log.lines.size(), 1u);
    EXPECT_EQ(fs::current_path(), cwd) << "the current directory comes back";
    EXPECT_EQ(t.Listing().size(), 2u);
}

TEST(RenamingRun, DryRunRenamesNothingAndPredictsTheRealRun) {
    Tree t;
    t.Dir(ZHE);
    t.Dir("Zh");
    t.File(ZHE + "/" + SHCHA);
    t.File("Zh/" + SHCHA);
    // If y is met first, yy is still there and y is Taken, then yy becomes yyyy. If yy is met
    // first, it frees its name and y becomes yy. The dry run changes nothing on disk, so it has to
    // keep account of freed names to foresee the second case.
    t.File("y");   // -> yy, which an earlier or later entry may hold
    t.File("yy");  // -> yyyy
    t.File("q?");
    fs::create_symlink("nowhere", t / (SHCHA + "link"));
    auto before = t.Listing();
    Recorder dry, real;
    t.Run({.DryRun = true, .Observers = {&dry}});
    EXPECT_EQ(t.Listing(), before);
    t.Run({.Observers = {&real}});
    // The entries are compared with their order, so both runs must also walk the unchanged tree in
    // the same sequence.
    EXPECT_EQ(dry.entries, real.entries);
    EXPECT_NE(t.Listing(), before);
}

// Every entry's path once the whole run is over, from what the run reported: paths under the
// names the directories above bear by then (in a dry run: would bear).
std::vector<std::string> FinalPaths(
    const std::vector<std::tuple<std::string, std::string, RenameResult>>& entries) {
    std::vector<std::string> out;
    for (const auto& [path, newName, result] : entries) {
        // A path without a slash gives npos, and npos + 1 wraps to 0, so the substr below then
        // returns the whole path. Example: "Zh/Щ" renamed to "Shch" gives "Zh/Shch", while "yZh"
        // with the result Taken stays "yZh".
        std::size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        out.push_back(parent +
                      (result == RenameResult::Renamed ? newName : path.substr(slash + 1)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the entries twice, with and without paths. When a dry run and a real run differ, this
// tells a wrong order, name or result apart from a wrong path above the entry.
struct FullRecorder : RunObserver {
    std::vector<std::tuple<std::string, std::string, RenameResult>> entries;
    std::vector<std::pair<std::string, RenameResult>> results;  // new name, result: no paths
    void OnEntry(const EntryReport& r) override {
        // Narrows each unit of the new name to one char, which is faithful for ASCII and would
        // garble anything else.
        std::string name(r.NewName.begin(), r.NewName.end());  // ASCII in these tests
        entries.emplace_back(r.Path, name, r.Result);
        results.emplace_back(name, r.Result);
    }
};

TEST(RenamingRun, DryRunPredictsNestedRenamedDirectoriesCollisionsAndLinks) {
    Tree t;
    // Renamed directories three levels deep, collisions at each level, a name freed by an
    // earlier rename and taken by a later one, links to files and directories.
    t.Dir(ZHE + "/" + SHCHA + "/" + ZHE);
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + "/" + SHCHA);
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + "/Shch");
    // Takes the name that the directory Ж/Щ wants, so that directory keeps its old name and its
    // content is reported below "Zh/Щ". The y inside this one becomes yy.
    t.Dir(ZHE + "/Shch");
    t.File(ZHE + "/Shch/y");
    // y -> yy and yy -> yyyy: whichever the listing gives first decides, and with twenty pairs
    // both orders occur.
    for (int i = 0; i < 20; ++i) {
        t.File(ZHE + "/y" + std::to_string(i));
        t.File(ZHE + "/yy" + std::to_string(i));
    }
    // yЖ and yZh both want yyZh, which no entry holds at the start. The first one listed gets it
    // and the other is Taken, so the dry run has to remember names it has already given out as
    // well as those on disk.
    t.File("y" + ZHE);
    t.File("yZh");
    t.File("q?");
    // The target of this link is renamed during the run, so the link is left dangling. The next
    // two begin with a target that does not exist, and the target of the last comes into being
    // when Щdangling is renamed. None of this may change how the links themselves are handled.
    fs::create_directory_symlink(ZHE, t / (SHCHA + "dirlink"));
    fs::create_symlink("nowhere", t / (SHCHA + "dangling"));
    fs::create_symlink("Shchdangling", t / "Shchdirlink2");
    auto before = t.Listing();
    FullRecorder dry, real;
    t.Run({.DryRun = true, .Observers = {&dry}});
    EXPECT_EQ(t.Listing(), before) << "a dry run renames nothing";
    t.Run({.Observers = {&real}});
    EXPECT_EQ(dry.results, real.results) << "same order, same new names, same results";
    EXPECT_EQ(dry.entries, real.entries) << "the same paths, below the new names of the run";
    EXPECT_EQ(FinalPaths(dry.entries), t.Listing()) << "the tree the dry run foresaw";
    EXPECT_EQ(FinalPaths(real.entries), t.Listing());
    auto count = [&](RenameResult r) {
        return std::count_if(real.results.begin(), real.results.end(),
                             [&](const auto& e) { return e.second == r; });
    };
    // Three refusals are certain in any listing order: Ж/Щ, the Щ beside a Shch two levels further
    // down, and one of yЖ and yZh. Pairs such as y3 and yy3 add more when y3 comes first. The one
    // Invalid entry is "q?", whose new name would hold a slash.
    EXPECT_GE(count(RenameResult::Taken), 3);
    EXPECT_GE(count(RenameResult::Renamed), 5);
    EXPECT_EQ(count(RenameResult::Invalid), 1);
}

// The hook right before each rename sees the entry still under its old name, in the current
// directory, and its new name still free; a dry run never calls it.
struct RenameWatcher : RunObserver {
    std::vector<std::string> calls;
    std::vector<std::string> problems;
    // Left empty by default, which makes the call at the end of the hook do nothing. A test sets
    // it to throw from inside the hook.
    std::function<void()> raise;
    void BeforeRename(const RunEntry& entry, std::string_view newName) override {
        const std::string_view path = entry.Path;
        calls.push_back(std::string(path) + " -> " + std::string(newName));
        std::string name(path.substr(path.rfind('/') + 1));
        struct stat st {};
        // The names are relative, so this also checks that the current directory is the entry's
        // folder. lstat does not follow links, so a dangling link still counts as present.
        if (::lstat(name.c_str(), &st) != 0) problems.push_back("old name missing: " + name);
        if (::lstat(std::string(newName).c_str(), &st) == 0)
            problems.push_back("new name present for " + std::string(path));
        if (raise) raise();
    }
};

TEST(RenamingRun, BeforeRenameIsCalledRightBeforeEachRealRename) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA);
    t.File(ZHE + "/plain");  // unchanged: no rename
    t.File("q?");            // invalid: no rename
    t.Dir("Zh2");
    t.File("Zh2/" + ZHE);  // taken by the next entry
    t.File("Zh2/Zh");
    RenameWatcher watcher;
    // The same watcher serves both runs. Its empty call list after the dry run is what makes the
    // second check speak for the real run alone.
    t.Run({.DryRun = true, .Observers = {&watcher}});
    EXPECT_TRUE(watcher.calls.empty());
    t.Run({.Observers = {&watcher}});
    // Three calls are expected from seven entries: unchanged and invalid names never get as far as
    // a rename. Щ is given with the path "Zh/Щ" since its parent has been renamed by then.
    EXPECT_EQ(Sorted(watcher.calls),
              Sorted({ZHE + " -> Zh", "Zh/" + SHCHA + " -> Shch", "Zh2/" + ZHE + " -> Zh"}))
        << "the path under the parent's new name; a taken name is still tried";
    EXPECT_EQ(watcher.problems, std::vector<std::string>{"new name present for Zh2/" + ZHE})
        << "only the taken one finds its new name in use";
}

TEST(RenamingRun, AnErrorBeforeARenameEndsTheRunWithTheEntryUntouched) {
    Tree t;
    t.File("a" + ZHE);
    RenameWatcher watcher;
    // Thrown from the hook, before the rename itself, so the listing must still show the old name,
    // and the current directory must be back where it was.
    watcher.raise = [] { throw Exception("journal full"); };
    std::string cwd = fs::current_path();
    EXPECT_THROW(t.Run({.Observers = {&watcher}}), Exception);
    EXPECT_EQ(t.Listing(), std::vector<std::string>{"a" + ZHE});
    EXPECT_EQ(fs::current_path(), cwd);
}

TEST(RenamingRun, AVeryDeepChainCompletes) {
    Tree t;
    // Each level takes three bytes, a two-byte name and a slash, so the full path is about 9000
    // bytes and exceeds the 4096 of PATH_MAX on Linux. No single call can take such a path, which
    // is why the chain is both built and checked one chdir at a time.
    constexpr int kDepth = 3000;
    {
        // The inner scope ends this guard before the run begins, so the run does not start from
        // the bottom of the chain.
        CurrentDirectoryGuard back;
        ASSERT_EQ(::chdir(t.root.c_str()), 0);
        for (int i = 0; i < kDepth; ++i) {
            ASSERT_EQ(::mkdir(ZHE.c_str(), 0755), 0);
            ASSERT_EQ(::chdir(ZHE.c_str()), 0);
        }
    }
    t.Run();
    EXPECT_EQ(t.log.lines.size(), std::size_t(kDepth));
    // Declared after the tree and therefore destroyed before it, so the guard is done before the
    // scratch directory goes away.
    CurrentDirectoryGuard back;
    ASSERT_EQ(::chdir(t.root.c_str()), 0);
    int depth = 0;
    while (::chdir("Zh") == 0) ++depth;
    EXPECT_EQ(depth, kDepth);
}

TEST(RenamingRun, AVeryWideDirectoryCompletes) {
    Tree t;
    constexpr int kEntries = 100000;
    {
        CurrentDirectoryGuard back;
        ASSERT_EQ(::chdir(t.root.c_str()), 0);
        for (int i = 0; i < kEntries; ++i) {
            // The descriptor is closed in the same turn of the loop. Keeping 100000 of them open
            // would run into the process limit.
            int fd =
                ::open((ZHE + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    Recorder rec;
    t.Run({.Observers = {&rec}});
    EXPECT_EQ(t.log.lines.size(), std::size_t(kEntries));
    std::size_t renamed = std::count_if(rec.entries.begin(), rec.entries.end(), [](const auto& e) {
        return e.second == RenameResult::Renamed;
    });
    EXPECT_EQ(renamed, std::size_t(kEntries));
    EXPECT_TRUE(fs::exists(t / "Zh0"));
    EXPECT_TRUE(fs::exists(t / ("Zh" + std::to_string(kEntries - 1))));
}

TEST(RenamingRun, ADirectoryThatCannotBeEnteredIsPassedOver) {
    Tree t;
    t.Dir(ZHE + "/locked");
    t.File(ZHE + "/locked/" + SHCHA);
    t.Dir("open");
    t.File("open/" + SHCHA);
    // Root may enter a directory whatever its mode, so the mode 0 set below would block nothing
    // for it. The tree is handed to an ordinary user and the run is made as that user.
    ASSERT_TRUE(test::GiveToOrdinaryUser(t.dir.Path()));
    ::chmod((t / (ZHE + "/locked")).c_str(), 0);
    std::string log = t.dir / "log";
    ASSERT_TRUE(test::RunAsOrdinaryUser([&] {
        t.Run();
        // The lines go to a file beside the tree, and the checks below read that file instead of
        // t.log. The result of flush is returned so that a failed write fails the test.
        std::ofstream out(log);
        for (const auto& l : t.log.lines) out << l << "\n";
        return bool(out.flush());
    }));
    ::chmod((t / "Zh/locked").c_str(), 0755);
    EXPECT_TRUE(fs::exists(t / ("Zh/locked/" + SHCHA))) << "its content is left alone";
    EXPECT_TRUE(fs::exists(t / "open/Shch")) << "the walk goes on after it";
    std::string lines = ReadAll(log);
    // The directory itself can still be renamed, since that needs rights on its parent and not on
    // itself. The message gives the path with the parent's new name Zh.
    const std::string notEntering = "Renaming to: locked\nNot entering " + t.root +
                                    "/Zh/locked: " + std::strerror(EACCES) + "\n";
    EXPECT_NE(lines.find(notEntering), std::string::npos) << "logged, then passed over, saying why";
    // The five lines are those for Zh, locked, the refusal to enter, open and Shch. A sixth would
    // mean that something inside locked had been reported.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
}

// ---------------------------------------------------------------------------------------------
// Renaming without replacing, also where the file system refuses the no-replace flag

TEST(RenameNoReplace, NeverReplacesInEitherForm) {
    // Both functions must behave alike. They return 0 or an errno value instead of setting errno
    // and returning -1.
    for (auto rename : {&RenameNoReplace, &RenameNoReplaceFallback}) {
        TempDir dir;
        CurrentDirectoryGuard back;
        ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
        dir.Write("file", "f");
        dir.Write("other", "o");
        fs::create_directory(dir / "dir");
        fs::create_directory(dir / "dir2");
        fs::create_symlink("file", dir / "link");

        // A plain rename would replace the file in the first case and the empty directory dir2 in
        // the second. The two mixed cases below would fail with other codes, and here they must
        // also come out as EEXIST, so that a caller has one code for a taken name.
        EXPECT_EQ(rename("file", "other"), EEXIST);
        EXPECT_EQ(rename("dir", "dir2"), EEXIST);
        EXPECT_EQ(rename("dir", "other"), EEXIST);
        EXPECT_EQ(rename("link", "dir"), EEXIST);
        EXPECT_EQ(ReadAll(dir / "other"), "o");

        EXPECT_EQ(rename("file", "moved"), 0);
        EXPECT_EQ(rename("dir", "dir3"), 0);
        EXPECT_EQ(rename("link", "link2"), 0);
        // The new name x is free, so the missing source is the one possible cause of failure.
        EXPECT_EQ(rename("missing", "x"), ENOENT);
        EXPECT_EQ(ReadAll(dir / "moved"), "f");
        EXPECT_FALSE(fs::exists(dir / "file"));
        EXPECT_TRUE(fs::is_directory(dir / "dir3"));
        EXPECT_FALSE(fs::exists(dir / "dir"));
        EXPECT_TRUE(fs::is_symlink(dir / "link2"));
        EXPECT_EQ(fs::read_symlink(dir / "link2"), "file") << "the link itself moved";
        // A move made by adding a second link and then failing to remove the first would leave a
        // count of 2.
        EXPECT_EQ(fs::hard_link_count(dir / "moved"), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// Case-insensitive file systems

namespace {

std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, and the bytes of Ж are negative
    // where char is signed, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A file system that finds every spelling of a name (ASCII letters), as exFAT or FAT do: a
// name is taken when any entry of the folder has it in any letter case.
struct FoldingCalls : FileSystemCalls {
    // The entry of the folder `dir` that `name` finds, in the spelling it bears.
    static std::optional<std::string> Spelling(int dir, const char* name) {
        // directory_iterator wants a path, not a descriptor. The link under /proc/self/fd leads to
        // the open directory whatever it is called by now, and AT_FDCWD is not a real descriptor,
        // so it becomes the current directory.
        std::string path = dir == AT_FDCWD ? "." : "/proc/self/fd/" + std::to_string(dir);
        for (const auto& e : fs::directory_iterator(path)) {
            std::string bears = e.path().filename().string();
            if (Lower(bears) == Lower(name)) return bears;
        }
        return std::nullopt;
    }
    int RenameAt2(int a, const char* f, int b, const char* t, unsigned flags) override {
        // Renaming abc to Abc with the flag finds abc itself under the new name and fails with
        // EEXIST, the obstacle a case-only rename has to get round. Without the flag the call goes
        // straight through to the real file system.
        if ((flags & RENAME_NOREPLACE) && Spelling(b, t)) {
            errno = EEXIST;
            return -1;
        }
        return FileSystemCalls::RenameAt2(a, f, b, t, flags);
    }
    int StatAt(int d, const char* n, struct stat* st, int flags) override {
        // Looking up Abc while the folder holds abc is answered with the data of abc. A name that
        // no entry matches is passed on as it is, so the real call reports the error. The optional
        // must stay alive until the call returns, since its buffer is what c_str points to.
        std::optional<std::string> bears = Spelling(d, n);
        return FileSystemCalls::StatAt(d, bears ? bears->c_str() : n, st, flags);
    }
};

// a -> A (a change of letter case only), Ж -> Zh
constexpr const char* kCaseTable = "[translate]\nf97=A\nf1046=Zh\n";

}  // namespace

TEST(RenamingRun, ACaseOnlyRenameReachesItsSpellingOnACaseInsensitiveFileSystem) {
    Tree t;
    // Replaces the file that the table was built from in the Tree constructor. The test depends on
    // the run taking up the new content.
    t.dir.Write("tt.ini", kCaseTable);
    t.File("abc", "content");
    t.Dir("dir_a");
    t.File("dir_a/in_a");
    FoldingCalls folding;
    // Declared after folding, so the replacement ends before the object it refers to is destroyed.
    // Listing and ReadAll use the standard library directly and show the spellings really on disk.
    ReplaceSystemCalls seam(folding);
    FullRecorder dry, real;
    t.Run({.DryRun = true, .Observers = {&dry}});
    t.Run({.Observers = {&real}});
    EXPECT_EQ(t.Listing(), Sorted({"Abc", "dir_A", "dir_A/in_A"}));
    EXPECT_EQ(ReadAll(t / "Abc"), "content");
    for (const auto& [name, result] : real.results)
        EXPECT_EQ(result, RenameResult::Renamed) << name;
    EXPECT_EQ(dry.results, real.results) << "the dry run foresees it";
}

TEST(RenamingRun, ACaseFoldedCollisionIsTakenAndTheDryRunForeseesIt) {
    Tree t;
    t.dir.Write("tt.ini", kCaseTable);
    // In this case the new name differs from its own old name by more than letter case, so the
    // entry in the way is a different file and must win.
    t.File(ZHE + ".txt", "one");  // -> Zh.txt, which zh.txt holds on such a file system
    t.File("zh.txt", "two");
    t.File("b" + ZHE, "three");  // -> bZh: free
    FoldingCalls folding;
    ReplaceSystemCalls seam(folding);
    Recorder dry, real;
    t.Run({.DryRun = true, .Observers = {&dry}});
    t.Run({.Observers = {&real}});
    std::map<std::string, RenameResult> results(real.entries.begin(), real.entries.end());
    EXPECT_EQ(results[ZHE + ".txt"], RenameResult::Taken);
    EXPECT_EQ(results["b" + ZHE], RenameResult::Renamed);
    EXPECT_EQ(ReadAll(t / (ZHE + ".txt")), "one");
    EXPECT_EQ(ReadAll(t / "zh.txt"), "two");
    EXPECT_EQ(dry.entries, real.entries);
}

TEST(RenamingRun, ACaseOnlyRenameOntoAnotherEntryGoesBackUnderItsName) {
    // Here the file system tells the spellings apart: "Abc" is another entry.
    Tree t;
    t.dir.Write("tt.ini", kCaseTable);
    t.File("abc", "lower");
    t.File("Abc", "upper");
    Recorder dry, real;
    t.Run({.DryRun = true, .Observers = {&dry}});
    t.Run({.Observers = {&real}});
    std::map<std::string, RenameResult> results(real.entries.begin(), real.entries.end());
    // abc and Abc differ in case alone, as in the test with the folding file system, but here the
    // holder of the new name is a separate entry. The run has to tell the two situations apart and
    // leave both files with their own content.
    EXPECT_EQ(results["abc"], RenameResult::Taken);
    EXPECT_EQ(results["Abc"], RenameResult::Unchanged);
    EXPECT_EQ(t.Listing(), Sorted({"Abc", "abc"})) << "no temporary name is left";
    EXPECT_EQ(ReadAll(t / "abc"), "lower");
    EXPECT_EQ(ReadAll(t / "Abc"), "upper");
    EXPECT_EQ(dry.entries, real.entries);
}

// ---------------------------------------------------------------------------------------------
// Mounts, entries that cannot be examined, a folder moved away

TEST(RenamingRun, ADirectoryOfAnotherMountIsPassedOverUnlessAsked) {
    // A bind mount keeps the device number of its source, so when both scratch directories lie on
    // one file system, comparing st_dev would not reveal the border. The name mnt holds nothing
    // the table maps, which leaves entering it as the one question.
    for (bool cross : {false, true}) {
        Tree t;
        TempDir mounted;
        mounted.Write(ZHE, "elsewhere");
        t.Dir("mnt");
        t.File(SHCHA);
        std::string lines = t.dir / "lines";
        // In a child with a mount namespace of its own, so that the mount goes with it.
        std::fflush(nullptr);
        // The child leaves through _exit on each path shown, so no destructors run there and the
        // scratch directories stay for the parent to inspect.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The order is essential. The child first gets its own mount namespace, then makes its
            // mounts private throughout the tree so that nothing propagates back, and then adds
            // the bind mount. Failure of any step gives exit code 77, which the parent turns into
            // a skip.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(mounted.Path().c_str(), (t / "mnt").c_str(), nullptr, MS_BIND, nullptr) !=
                    0)
                ::_exit(77);
            t.Run({.CrossMounts = cross});
            std::ofstream out(lines);
            for (const auto& l : t.log.lines) out << l << "\n";
            ::_exit(out.flush() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no bind mount may be made here (needs root in its own mount "
                            "namespace): "
                         << std::strerror(EPERM);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(fs::exists(t / "Shch")) << "the walk goes on";
        std::string log = ReadAll(lines);
        if (cross) {
            // The parent looks into the source directory directly, because the bind mount exists
            // in the child's namespace and not here.
            EXPECT_TRUE(fs::exists(mounted / "Zh")) << log;
            EXPECT_EQ(log.find("Not entering"), std::string::npos) << log;
        } else {
            EXPECT_TRUE(fs::exists(mounted / ZHE)) << "nothing on the other mount is renamed";
            EXPECT_NE(
                log.find("Not entering " + t.root + "/mnt: another file system is mounted there\n"),
                std::string::npos)
                << log;
        }
    }
}

TEST(RenamingRun, AMountPointIsNeitherRenamedNorOpenedAndTheDryRunAgrees) {
    // A bind-mounted file (with tags asked for) and a bind-mounted directory, whose names the
    // table would change; with and without crossing mounts, in a run and in a dry run.
    for (bool cross : {false, true}) {
        for (bool dry : {false, true}) {
            SCOPED_TRACE(std::string(cross ? "crossing mounts" : "") + (dry ? " dry run" : ""));
            Tree t;
            TempDir outside;
            // The mounted file and the file it covers have different content, so the checks below
            // can tell which of them was touched.
            const std::string song = outside.Write(ZHE + ".mp3", "outside");
            fs::create_directory(outside / "dir");
            outside.Write("dir/" + ZHE, "inside the mounted folder");
            t.File(ZHE + ".mp3", "covered");
            t.Dir(SHCHA);
            t.File(ZHE);
            std::string out = t.dir / "out";
            int status =
                WithBindMounts({{song, t / (ZHE + ".mp3")}, {outside / "dir", t / SHCHA}}, [&] {
                    std::vector<std::string> tagged;
                    Recorder entries;
                    t.Run({.Tags =
                               [&](const RunEntry& file) {
                                   tagged.emplace_back(file.Path);
                                   return TagReport{};
                               },
                           .DryRun = dry,
                           .Observers = {&entries},
                           .CrossMounts = cross});
                    // The findings leave the callback as text, with a prefix for each kind, so
                    // that a tag call, an entry report and a log line about the same path cannot
                    // be confused.
                    std::ofstream o(out);
                    for (const auto& l : t.log.lines) o << "log " << l << "\n";
                    for (const auto& n : tagged) o << "tags " << n << "\n";
                    for (const auto& [path, result] : entries.entries)
                        o << "entry " << path << " " << static_cast<int>(result) << "\n";
                    return o.flush() ? 0 : 1;
                });
            if (status == 77)
                GTEST_SKIP() << "no bind mount may be made here (needs root in its own mount "
                                "namespace): "
                             << std::strerror(EPERM);
            ASSERT_EQ(status, 0);
            std::string seen = ReadAll(out);
            // Appending the newline pins the match to the end of a line, so "entry X 1" is not
            // found inside "entry X 12".
            auto has = [&](const std::string& line) {
                return seen.find(line + "\n") != std::string::npos;
            };
            const int notPermitted = static_cast<int>(RenameResult::NotPermitted);
            EXPECT_TRUE(has("log Not renaming or opening " + t.root + "/" + ZHE +
                            ".mp3: another file system is mounted there"))
                << seen;
            EXPECT_TRUE(has("entry " + ZHE + ".mp3 " + std::to_string(notPermitted))) << seen;
            EXPECT_TRUE(has("entry " + SHCHA + " " + std::to_string(notPermitted))) << seen;
            EXPECT_EQ(seen.find("tags " + ZHE + ".mp3"), std::string::npos) << "never opened";
            EXPECT_EQ(ReadAll(song), "outside");
            // Read from outside the mounts, where the name leads to the covered file again. It
            // shows that the entry in the tree was not renamed beneath the mount.
            EXPECT_EQ(ReadAll(t / (ZHE + ".mp3")), "covered") << "the covered file keeps its name";
            EXPECT_TRUE(fs::is_directory(t / SHCHA));
            EXPECT_TRUE(fs::exists(t / (dry ? ZHE : std::string("Zh"))))
                << "the rest of the walk goes on";
            // Crossing mounts changes what happens to the directory in one way: it is walked into.
            // It still keeps its name, and the log then says "Not renaming" where it otherwise
            // says "Not renaming or entering".
            if (cross) {
                EXPECT_TRUE(has("log Not renaming " + t.root + "/" + SHCHA +
                                ": another file system is mounted there"))
                    << seen;
                EXPECT_TRUE(fs::exists(outside / ("dir/" + (dry ? ZHE : std::string("Zh")))))
                    << "a run that crosses mounts walks into the mounted folder";
            } else {
                EXPECT_TRUE(has("log Not renaming or entering " + t.root + "/" + SHCHA +
                                ": another file system is mounted there"))
                    << seen;
                EXPECT_TRUE(fs::exists(outside / ("dir/" + ZHE)));
            }
        }
    }
}

TEST(TranslateFileTags, AFileMountedFromElsewhereIsNotRead) {
    // Mounted before the look at the name, and between that look and the open.
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "mounted right before the open" : "mounted before");
        Tree t;
        TempDir outside;
        // Three bytes of marker and 125 of filling make 128, the size of an ID3v1 tag, so the
        // whole file is one tag. The covered file is too short to hold one, so a tag that is found
        // must come from the mounted file.
        const std::string song = outside.Write("a.mp3", "TAG" + std::string(125, 'a'));
        t.File("a.mp3", "covered");
        const std::string target = t / "a.mp3";
        std::vector<std::pair<std::string, std::string>> before;
        // In the late case the list stays empty, but the work still goes through WithBindMounts,
        // since the hook makes its own mount inside it.
        if (!late) before.emplace_back(song, target);
        int status = WithBindMounts(before, [&] {
            UniqueFd dir(::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            Tmp3Tag tag;
            // The folder's own mount is the measure: a file found on a different mount than its
            // folder has been mounted over. The descriptor is opened with O_PATH because it serves
            // to identify the folder, not to read it.
            TagOptions options{.DirectoryMount = MountIdOf(dir.Get())};
            if (late)
                options.BeforeOpen = [&] {
                    ASSERT_EQ(::mount(song.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
                };
            const TagReport report = TranslateFileTags(target, tag, &t.table, t.log, options);
            // The same file without the check is read: the check is what keeps it unread.
            const TagReport unchecked = TranslateFileTags(target, tag, &t.table, t.log, {});
            // Three conditions in one exit status: the mount was noticed, no tag was read from it,
            // and without the check the same file does yield a tag. The last keeps the second from
            // passing merely because the file had no tag.
            return report.MountPoint && !report.V1Present && unchecked.V1Present ? 0 : 1;
        });
        if (status == 77)
            GTEST_SKIP() << "no bind mount may be made here (needs root in its own mount "
                            "namespace): "
                         << std::strerror(EPERM);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadAll(song), "TAG" + std::string(125, 'a'));
    }
}

TEST(RenamingRun, AnEntryThatCannotBeExaminedIsLoggedAndNotRenamed) {
    // A file system that gives no types in its listing and cannot examine one entry.
    struct Untyped : FileSystemCalls {
        long GetDents(int fd, void* buf, std::size_t size) override {
            long n = FileSystemCalls::GetDents(fd, buf, size);
            // The kernel packs records of varying length into the buffer, so the step to the next
            // one is its d_reclen. At the end of the listing or on an error n is 0 or negative,
            // the loop is skipped and the value goes back unchanged.
            for (long pos = 0; pos < n;) {
                auto* d = static_cast<dirent64*>(static_cast<void*>(static_cast<char*>(buf) + pos));
                d->d_type = DT_UNKNOWN;
                pos += d->d_reclen;
            }
            return n;
        }
        int StatAt(int d, const char* n, struct stat* st, int flags) override {
            // Compares with the bare name, so the fault hits this entry when it is looked at
            // relative to its folder. Its new name would be yyShch, so the unchanged listing shows
            // that it was not renamed.
            if (std::string(n) == "y" + SHCHA) {
                errno = EIO;
                return -1;
            }
            return FileSystemCalls::StatAt(d, n, st, flags);
        }
    } untyped;
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + ZHE);
    t.File("y" + SHCHA);
    Recorder rec;
    {
        ReplaceSystemCalls seam(untyped);
        t.Run({.Observers = {&rec}});
    }
    EXPECT_EQ(t.Listing(), Sorted({"Zh", "Zh/Zh", "y" + SHCHA})) << "the others are typed by stat";
    std::map<std::string, RenameResult> results(rec.entries.begin(), rec.entries.end());
    EXPECT_EQ(results["y" + SHCHA], RenameResult::NotPermitted);
    EXPECT_EQ(rec.entries.size(), 3u);
    EXPECT_EQ(std::count(t.log.lines.begin(), t.log.lines.end(),
                         "Not renaming " + t.root + "/y" + SHCHA + ": Input/output error"),
              1);
}

// The last folder of the chain is moved straight under the root while the walk is in it. From
// there ".." leads to the root instead of d38, and going on would handle entries in the wrong
// folder, so the run must notice and stop.
TEST(RenamingRun, AFolderMovedAwayDuringTheRunEndsItNamingThatFolder) {
    // Deep enough that the way back goes through "..".
    for (std::string slash : {"", "/"}) {
        Tree t;
        std::string chain;
        // Builds d0/d1/.../d39. Neither d nor the digits are mapped, so the paths stay the same
        // throughout and can be compared as written.
        for (int i = 0; i < 40; ++i) chain += (i ? "/d" : "d") + std::to_string(i);
        t.Dir(chain);
        struct Mover : RunObserver {
            std::string from, to, chain;
            void OnDirectory(std::string_view path) override {
                // The reported path of a directory is relative to the root and ends in a slash,
                // hence the slash added here. It matches once, for the deepest folder.
                if (path == chain + "/") fs::rename(from, to);
            }
        } mover;
        mover.chain = chain;
        mover.from = t / chain;
        mover.to = t / "moved";
        std::string cwd = fs::current_path();
        try {
            // Built directly instead of through Tree::Run, because the root is passed with and
            // without a trailing slash. The message must come out the same for both, with no
            // doubled slash.
            RenamingRun(&t.table, t.log, {.Observers = {&mover, &t.notices}})
                .recurseDirectories(t.root + slash);
            ADD_FAILURE() << "the run went on";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(),
                      "The folder " + t.root + "/" + chain + " was moved during the run");
        }
        EXPECT_EQ(fs::current_path(), cwd);
    }
}

// ---------------------------------------------------------------------------------------------
// The run's own files and its table

TEST(RenamingRun, TheRunsOwnTableAndJournalKeepTheirNames) {
    Tree t;
    // A table inside the tree that maps the letters of its own name and of the journal's.
    std::string table = t.root + "/tt.ini";
    // The stream is a temporary that closes with this statement, so the table object on the next
    // line reads a complete file. The keys 116 and 106 are t and j.
    std::ofstream(table) << "[translate]\nf116=T\nf106=J\n";
    TranslationTable inside(table);
    t.Dir("sub");
    // A second name for the same inode. It must be protected too, so the table has to be
    // recognised by device and inode and not by its path.
    fs::create_hard_link(table, t / "sub/tt-link");
    t.File("journal", "records");
    t.File("jt");
    struct stat st {};
    ASSERT_EQ(::stat((t / "journal").c_str(), &st), 0);
    Recorder rec;
    RenamingRun(&inside, t.log,
                {.Observers = {&rec, &t.notices}, .Journal = FileId{st.st_dev, st.st_ino}})
        .recurseDirectories(t.root);
    // jt becoming JT proves that the table was in force, so the other names stayed because of the
    // protection and not for want of a mapping.
    EXPECT_EQ(t.Listing(), Sorted({"JT", "journal", "sub", "sub/tt-link", "tt.ini"}));
    std::map<std::string, RenameResult> results(rec.entries.begin(), rec.entries.end());
    EXPECT_EQ(results["tt.ini"], RenameResult::Unchanged);
    EXPECT_EQ(results["sub/tt-link"], RenameResult::Unchanged);
    EXPECT_EQ(results["journal"], RenameResult::Unchanged);
    auto has = [&](const std::string& line) {
        return std::find(t.log.lines.begin(), t.log.lines.end(), line) != t.log.lines.end();
    };
    EXPECT_TRUE(has("Not renaming " + t.root + "/tt.ini: it is the translation table of this run"));
    EXPECT_TRUE(
        has("Not renaming " + t.root + "/sub/tt-link: it is the translation table of this run"));
    EXPECT_TRUE(has("Not renaming " + t.root + "/journal: it is the journal of this run"));
}

// A file an interrupted write left beside another (a temporary name) is removed by the next run
// in its folder, and the dry run says so; one another program is writing is neither renamed nor
// opened; anything else of such a name is an entry like any other.
TEST(RenamingRun, ATemporaryFileAnInterruptedWriteLeftIsRemovedAndOneInUseLeftAlone) {
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "run");
        Tree t;
        t.Dir(ZHE);
        t.File(ZHE + "/.velmora-Left01", "a half-written copy");
        // The y in this name would become yy, so finding it unchanged in the listing shows that
        // the file was left alone.
        t.File(".velmora-Busy01", "being written");
        // A directory with such a name is an ordinary entry and is renamed. So is a file with two
        // hard links, like the pair below, which must survive and reach the tags under both names.
        t.Dir(".velmora-Dir" + ZHE);
        t.File(".velmora-Hard01", "two names");
        fs::create_hard_link(t / ".velmora-Hard01", t / "hard");
        // Held open for writing until the end of this turn of the loop, so the run meets the file
        // while it is in use.
        test::HeldOpen writer(t / ".velmora-Busy01", O_WRONLY);
        ASSERT_TRUE(writer.Held());
        std::vector<std::string> tagged;
        Recorder rec;
        RenamingRun::Options options;
        options.DryRun = dryRun;
        options.Observers = {&rec};
        options.Tags = [&](const RunEntry& f) {
            tagged.emplace_back(f.Path);
            return TagReport{};
        };
        t.Run(std::move(options));
        auto has = [&](const std::string& line) {
            return std::find(t.log.lines.begin(), t.log.lines.end(), line) != t.log.lines.end();
        };
        // Under the name its folder bears by then (in a dry run, the one it would bear).
        EXPECT_TRUE(has("Removing " + t.root + "/Zh" +
                        "/.velmora-Left01: a temporary file an interrupted write left behind"));
        EXPECT_TRUE(has("Not renaming or opening " + t.root +
                        "/.velmora-Busy01: a temporary file another program is writing"));
        std::vector<std::string> expected = {".velmora-Busy01", ".velmora-DirZh", ".velmora-Hard01",
                                             "Zh", "hard"};
        // The dry run announces the removal but leaves the file, so the listing still has it, and
        // no directory has changed its name.
        if (dryRun) {
            expected = {
                ".velmora-Busy01",       ".velmora-Dir" + ZHE, ".velmora-Hard01", "hard", ZHE,
                ZHE + "/.velmora-Left01"};
        }
        EXPECT_EQ(t.Listing(), Sorted(expected));
        EXPECT_EQ(ReadAll(t / ".velmora-Busy01"), "being written");
        std::sort(tagged.begin(), tagged.end());
        EXPECT_EQ(tagged, (std::vector<std::string>{".velmora-Hard01", "hard"}))
            << "neither the file left behind nor the one being written is opened";
        for (const auto& [path, result] : rec.entries) {
            EXPECT_EQ(path.find(".velmora-Left01"), std::string::npos) << "no entry event";
            EXPECT_NE(path, ".velmora-Busy01");
        }
    }
}

// A claim of a new name that a stopped run left (a file that holds only the claim's line) holds
// it for nobody: the rename removes it, as the dry run foresees; a file that only looks like one
// keeps the name.
TEST(RenamingRun, AClaimAStoppedRunLeftGivesWayAndTheDryRunForeseesIt) {
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "run");
        Tree t;
        // Two collisions that differ in the content of the file in the way: exactly the claim text
        // for Zh, and the claim text with something behind it for Shch. Just the first may be
        // given up, since the second holds data.
        t.File(ZHE, "mine");
        t.File("Zh", std::string(kPlaceholder));
        t.File(SHCHA, "mine too");
        t.File("Shch", std::string(kPlaceholder) + "and more");
        Recorder rec;
        RenamingRun::Options options;
        options.DryRun = dryRun;
        options.Observers = {&rec};
        t.Run(std::move(options));
        std::map<std::string, RenameResult> results(rec.entries.begin(), rec.entries.end());
        EXPECT_EQ(results[ZHE], RenameResult::Renamed);
        EXPECT_EQ(results[SHCHA], RenameResult::Taken);
        // After a dry run Zh still holds the claim text, so the content is checked for the real
        // run alone. Shch must be intact after both.
        if (!dryRun) {
            EXPECT_EQ(ReadAll(t / "Zh"), "mine");
        }
        EXPECT_EQ(ReadAll(t / "Shch"), std::string(kPlaceholder) + "and more");
    }
}

TEST(RenamingRun, AnEditOfTheTableDuringTheRunAppliesToTheNamesThatFollow) {
    Tree t;
    for (int i = 0; i < 4; ++i) t.File(ZHE + std::to_string(i));
    struct Editor : RunObserver {
        std::string table;
        int seen = 0;
        void OnEntry(const EntryReport&) override {
            // Acts on the second report and on no other, so two files have been renamed with the
            // old table and two are still to come.
            if (++seen != 2) return;
            std::ofstream(table) << "[translate]\nf1046=J\n";
            // Longer than the table's look interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    } editor;
    editor.table = t.dir / "tt.ini";
    t.Run({.Observers = {&editor}});
    std::vector<std::string> names = t.Listing();
    // The listing order is not known, so the names are counted by first letter: two of the form
    // Zh0 and two of the form J0.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n[0] == 'Z'; }), 2);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n[0] == 'J'; }), 2);
}

TEST(RenamingRun, ATableThatDisappearsEmptiesOrGrowsTooLargeDuringTheRunIsKeptWithOneWarning) {
    struct Case {
        const char* name;
        std::function<void(const std::string& table)> change;
        std::string reason;
        bool nextRunTranslates;  // the next run, which begins with the file as it is then
    } cases[] = {
        {"removed", [](const std::string& table) { fs::remove(table); },
         "No such file or directory", false},
        {"emptied", [](const std::string& table) { std::ofstream(table, std::ios::trunc); },
         "it holds no values", false},
        {"too large",
         [](const std::string& table) {
             // Extends the file to one byte above the limit, in which 16777216 is 16 times 1024
             // times 1024. resize_file fills the added part with zero bytes without writing them
             // out one by one.
             std::ofstream(table, std::ios::app) << "[more]\nf1=x\n";
             fs::resize_file(table, TIniFile::kMaxFileSize + 1);
         },
         "larger than 16777216 bytes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        for (int i = 0; i < 4; ++i) t.File(ZHE + std::to_string(i));
        struct Changer : RunObserver {
            std::function<void()> change;
            int seen = 0;
            void OnEntry(const EntryReport&) override {
                // Changes the file after the first entry, which leaves three names that are
                // translated after the change. They must still come out with Zh, from the table
                // read before.
                if (++seen != 1) return;
                change();
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        } changer;
        const std::string table = t.dir / "tt.ini";
        // Captures c and table by reference. Both live until the end of this turn of the loop,
        // longer than the run that calls the function.
        changer.change = [&] { c.change(table); };
        t.Run({.Observers = {&changer}});
        std::vector<std::string> names = t.Listing();
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n[0] == 'Z'; }),
                  4);
        // Exactly one warning is expected although several entries follow the change, so the run
        // must not repeat it for each name.
        EXPECT_EQ(std::count(t.log.lines.begin(), t.log.lines.end(),
                             "Warning: the table " + table + " cannot be read (" + c.reason +
                                 "); the run goes on with the table read before"),
                  1);
        // The next run takes the table as it is now: none.
        t.File(ZHE + "new");
        t.Run();
        // With no table to translate by, the new file keeps its name, so it must still be found
        // under Ж when nextRunTranslates is false.
        EXPECT_EQ(fs::exists(t / (ZHE + "new")), !c.nextRunTranslates);
    }
}
