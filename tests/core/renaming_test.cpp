#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "OrdinaryUser.h"
#include "TempDir.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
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

const std::string ZHE = "\xD0\x96";
const std::string SHCHA = "\xD0\xA9";

struct VectorSink : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

struct Recorder : RunObserver {
    std::vector<std::pair<std::string, RenameResult>> entries;
    void OnEntry(const EntryReport& r) override { entries.emplace_back(r.Path, r.Result); }
};

// A scratch tree with a table beside it (outside the tree).
struct Tree {
    TempDir dir;
    std::string root = dir / "root";
    TranslationTable table{dir.Write("tt.ini", kTable)};
    VectorSink log;

    Tree() { fs::create_directory(root); }
    std::string operator/(const std::string& rel) const { return root + "/" + rel; }
    void File(const std::string& rel, const std::string& content = "") const {
        std::ofstream(*this / rel, std::ios::binary) << content;
    }
    void Dir(const std::string& rel) const { fs::create_directories(*this / rel); }
    void Run(RenamingRun::Options options = {}) {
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

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(RenamingRun, RenamesEveryEntryAtEveryDepthButNotTheRoot) {
    Tree t;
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
    ASSERT_LE(at + 3, t.log.lines.end());
    EXPECT_EQ(Sorted({at[1], at[2]}), Sorted({"Renaming to: bZh", "Renaming to: cZh"}));
    EXPECT_EQ(t.log.lines.size(), 5u);
}

TEST(RenamingRun, EachEntryIsHandledExactlyOnce) {
    // y -> yy: an entry listed again under its new name would come out as yyy...
    Tree t;
    for (int i = 0; i < 300; ++i) t.File("y" + std::to_string(i));
    t.Run();
    EXPECT_EQ(t.log.lines.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(fs::exists(t / ("yy" + std::to_string(i)))) << i;
}

TEST(RenamingRun, ATakenNameIsNeverReplacedAndBothKeepTheirContent) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA, "first");
    t.Dir("Zh");
    t.File("Zh/" + SHCHA, "second");
    t.File(ZHE + ".txt", "file one");
    t.File("Zh.txt", "file two");
    Recorder rec;
    t.Run({.Observer = &rec});
    // Whichever came first, each directory was walked once under the name it bears.
    EXPECT_EQ(t.Listing(), Sorted({ZHE, ZHE + "/Shch", "Zh", "Zh/Shch", ZHE + ".txt", "Zh.txt"}));
    EXPECT_EQ(ReadAll(t / (ZHE + "/Shch")), "first");
    EXPECT_EQ(ReadAll(t / "Zh/Shch"), "second");
    EXPECT_EQ(ReadAll(t / (ZHE + ".txt")), "file one");
    EXPECT_EQ(ReadAll(t / "Zh.txt"), "file two");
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
    t.Dir("qa");
    t.File("!");                    // -> "."
    t.File("!!");                   // -> ".."
    t.File(std::string(120, 'y'));  // -> 240 bytes: fine
    t.File(std::string(128, 'y'));  // -> 256 bytes: too long
    t.File("\xF0\x9F\x98\x80");     // U+1F600 -> "<" and a lone low surrogate
    Recorder rec;
    t.Run({.Observer = &rec});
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
    std::string odd = "\xFF" + ZHE + "\xC3";
    t.File(odd);
    t.Run();
    EXPECT_TRUE(fs::exists(t / "\xFFZh\xC3"));
    EXPECT_EQ(t.log.lines, std::vector<std::string>{"Renaming to: ?Zh?"});
}

TEST(RenamingRun, LinksAndSpecialFilesAreRenamedNeverFollowedOrOpened) {
    Tree t;
    TempDir outside;
    outside.Write(ZHE, "outside");
    t.Dir("d");
    t.File("d/" + ZHE, "inside");
    fs::create_directory_symlink(outside.Path(), t / (ZHE + "out"));
    fs::create_directory_symlink(t / "d", t / (ZHE + "in"));
    fs::create_symlink(t / "d/" + ZHE, t / (ZHE + "file"));
    ASSERT_EQ(::mkfifo((t / (ZHE + "fifo")).c_str(), 0600), 0);
    std::vector<std::string> tagged;
    t.Run({.Tags = [&](const std::string& name) { tagged.push_back(name); }});
    EXPECT_TRUE(fs::is_symlink(t / "Zhout"));
    EXPECT_TRUE(fs::is_symlink(t / "Zhin"));
    EXPECT_TRUE(fs::is_symlink(t / "Zhfile"));
    EXPECT_TRUE(fs::is_fifo(t / "Zhfifo"));
    EXPECT_TRUE(fs::exists(outside.Path() / ZHE)) << "nothing outside the tree is touched";
    EXPECT_EQ(ReadAll(t / "d/Zh"), "inside");
    EXPECT_EQ(tagged, std::vector<std::string>{"Zh"}) << "only the regular file gets tags";
    EXPECT_EQ(t.log.lines.size(), 6u) << "d, its file, three links and the FIFO, once each";
}

TEST(RenamingRun, TagsSeeEachFileUnderTheNameItBearsInTheCurrentDirectory) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA, "1");
    t.File(ZHE + "/Shch", "taken");
    std::vector<std::string> seen;
    t.Run({.Tags = [&](const std::string& name) {
        seen.push_back(fs::current_path().filename().string() + "/" + name + "=" + ReadAll(name));
    }});
    EXPECT_EQ(Sorted(seen), Sorted({"Zh/" + SHCHA + "=1", "Zh/Shch=taken"}));
}

TEST(RenamingRun, AnErrorFromTheTagsEndsTheRunAndKeepsWhatWasDone) {
    Tree t;
    t.File("a" + ZHE);
    t.File("b" + ZHE);
    std::string cwd = fs::current_path();
    int calls = 0;
    auto failing = [&](const std::string& name) {
        ++calls;
        throw EFOpenError(name);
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
    t.File("y");   // -> yy, which an earlier or later entry may hold
    t.File("yy");  // -> yyyy
    t.File("q?");
    fs::create_symlink("nowhere", t / (SHCHA + "link"));
    auto before = t.Listing();
    Recorder dry, real;
    t.Run({.DryRun = true, .Observer = &dry});
    EXPECT_EQ(t.Listing(), before);
    t.Run({.Observer = &real});
    EXPECT_EQ(dry.entries, real.entries);
    EXPECT_NE(t.Listing(), before);
}

// Every entry's path once the whole run is over, from what the run reported. A real run reports
// paths under the names the directories above bear by then, a dry run under today's names.
std::vector<std::string> FinalPaths(
    const std::vector<std::tuple<std::string, std::string, RenameResult>>& entries, bool dry) {
    std::map<std::string, std::string> moved;  // directory path as reported -> final path
    std::vector<std::string> out;
    for (const auto& [path, newName, result] : entries) {
        std::size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        if (dry && !parent.empty()) parent = moved.at(parent.substr(0, slash)) + "/";
        std::string final =
            parent + (result == RenameResult::Renamed ? newName : path.substr(slash + 1));
        moved[path] = final;
        out.push_back(final);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct FullRecorder : RunObserver {
    std::vector<std::tuple<std::string, std::string, RenameResult>> entries;
    std::vector<std::pair<std::string, RenameResult>> results;  // new name, result: no paths
    void OnEntry(const EntryReport& r) override {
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
    t.Dir(ZHE + "/Shch");
    t.File(ZHE + "/Shch/y");
    // y -> yy and yy -> yyyy: whichever the listing gives first decides, and with twenty pairs
    // both orders occur.
    for (int i = 0; i < 20; ++i) {
        t.File(ZHE + "/y" + std::to_string(i));
        t.File(ZHE + "/yy" + std::to_string(i));
    }
    t.File("y" + ZHE);
    t.File("yZh");
    t.File("q?");
    fs::create_directory_symlink(ZHE, t / (SHCHA + "dirlink"));
    fs::create_symlink("nowhere", t / (SHCHA + "dangling"));
    fs::create_symlink("Shchdangling", t / "Shchdirlink2");
    auto before = t.Listing();
    FullRecorder dry, real;
    t.Run({.DryRun = true, .Observer = &dry});
    EXPECT_EQ(t.Listing(), before) << "a dry run renames nothing";
    t.Run({.Observer = &real});
    EXPECT_EQ(dry.results, real.results) << "same order, same new names, same results";
    EXPECT_EQ(FinalPaths(dry.entries, true), t.Listing()) << "the tree the dry run foresaw";
    EXPECT_EQ(FinalPaths(real.entries, false), t.Listing());
    auto count = [&](RenameResult r) {
        return std::count_if(real.results.begin(), real.results.end(),
                             [&](const auto& e) { return e.second == r; });
    };
    EXPECT_GE(count(RenameResult::Taken), 3);
    EXPECT_GE(count(RenameResult::Renamed), 5);
    EXPECT_EQ(count(RenameResult::Invalid), 1);
}

// The hook right before each rename sees the entry still under its old name, in the current
// directory, and its new name still free; a dry run never calls it.
struct RenameWatcher : RunObserver {
    std::vector<std::string> calls;
    std::vector<std::string> problems;
    std::function<void()> raise;
    void BeforeRename(std::string_view path, std::string_view newName) override {
        calls.push_back(std::string(path) + " -> " + std::string(newName));
        std::string name(path.substr(path.rfind('/') + 1));
        struct stat st {};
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
    t.Run({.DryRun = true, .Observer = &watcher});
    EXPECT_TRUE(watcher.calls.empty());
    t.Run({.Observer = &watcher});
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
    watcher.raise = [] { throw Exception("journal full"); };
    std::string cwd = fs::current_path();
    EXPECT_THROW(t.Run({.Observer = &watcher}), Exception);
    EXPECT_EQ(t.Listing(), std::vector<std::string>{"a" + ZHE});
    EXPECT_EQ(fs::current_path(), cwd);
}

TEST(RenamingRun, AVeryDeepChainCompletes) {
    Tree t;
    constexpr int kDepth = 3000;
    {
        CurrentDirectoryGuard back;
        ASSERT_EQ(::chdir(t.root.c_str()), 0);
        for (int i = 0; i < kDepth; ++i) {
            ASSERT_EQ(::mkdir(ZHE.c_str(), 0755), 0);
            ASSERT_EQ(::chdir(ZHE.c_str()), 0);
        }
    }
    t.Run();
    EXPECT_EQ(t.log.lines.size(), std::size_t(kDepth));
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
            int fd =
                ::open((ZHE + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    Recorder rec;
    t.Run({.Observer = &rec});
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
    ASSERT_TRUE(test::GiveToOrdinaryUser(t.dir.Path()));
    ::chmod((t / (ZHE + "/locked")).c_str(), 0);
    std::string log = t.dir / "log";
    ASSERT_TRUE(test::RunAsOrdinaryUser([&] {
        t.Run();
        std::ofstream out(log);
        for (const auto& l : t.log.lines) out << l << "\n";
        return bool(out.flush());
    }));
    ::chmod((t / "Zh/locked").c_str(), 0755);
    EXPECT_TRUE(fs::exists(t / ("Zh/locked/" + SHCHA))) << "its content is left alone";
    EXPECT_TRUE(fs::exists(t / "open/Shch")) << "the walk goes on after it";
    std::string lines = ReadAll(log);
    EXPECT_NE(lines.find("Renaming to: locked\n"), std::string::npos) << "logged, then passed over";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
}

// ---------------------------------------------------------------------------------------------
// Renaming without replacing, also where the file system refuses the no-replace flag

TEST(RenameNoReplace, NeverReplacesInEitherForm) {
    for (auto rename : {&RenameNoReplace, &RenameNoReplaceFallback}) {
        TempDir dir;
        CurrentDirectoryGuard back;
        ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
        dir.Write("file", "f");
        dir.Write("other", "o");
        fs::create_directory(dir / "dir");
        fs::create_directory(dir / "dir2");
        fs::create_symlink("file", dir / "link");

        EXPECT_EQ(rename("file", "other"), EEXIST);
        EXPECT_EQ(rename("dir", "dir2"), EEXIST);
        EXPECT_EQ(rename("dir", "other"), EEXIST);
        EXPECT_EQ(rename("link", "dir"), EEXIST);
        EXPECT_EQ(ReadAll(dir / "other"), "o");

        EXPECT_EQ(rename("file", "moved"), 0);
        EXPECT_EQ(rename("dir", "dir3"), 0);
        EXPECT_EQ(rename("link", "link2"), 0);
        EXPECT_EQ(rename("missing", "x"), ENOENT);
        EXPECT_EQ(ReadAll(dir / "moved"), "f");
        EXPECT_FALSE(fs::exists(dir / "file"));
        EXPECT_TRUE(fs::is_directory(dir / "dir3"));
        EXPECT_FALSE(fs::exists(dir / "dir"));
        EXPECT_TRUE(fs::is_symlink(dir / "link2"));
        EXPECT_EQ(fs::read_symlink(dir / "link2"), "file") << "the link itself moved";
        EXPECT_EQ(fs::hard_link_count(dir / "moved"), 1u);
    }
}
