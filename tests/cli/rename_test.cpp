// velmora-cli rename: the run, its messages, its summary and its exit status.

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;

TEST(CliRename, RenamesLikeTheWindowWithOneLinePerEntryAndASummary) {
    Tree t;
    t.Dir(ZHE + "/" + SHCHA);
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + ".txt", "data");
    t.File("plain", "p");
    Outcome o = t.Rename({});
    EXPECT_EQ(o.status, 0) << o.err;
    // Each entry by its path as it is when its turn comes: below a directory renamed before.
    EXPECT_EQ(Sorted(o.OutLines()),
              Sorted({t / ZHE + "\tZh", t / ("Zh/" + SHCHA) + "\tShch",
                      t / ("Zh/Shch/" + ZHE + ".txt") + "\tZh.txt", t / "plain\tplain"}));
    EXPECT_EQ(t.Listing(), Sorted({"Zh", "Zh/Shch", "Zh/Shch/Zh.txt = data", "plain = p"}));
    // The four are two directories, Ж.txt and plain, and only plain keeps its name. The root is
    // not counted. Comparing the whole vector also rules out any other line.
    EXPECT_EQ(o.ErrLines(), std::vector<std::string>{"velmora-cli: 4 entries seen, 3 renamed, 1 "
                                                     "unchanged, 0 not renamed, 0 tags written"})
        << "no progress line when standard error is no terminal";
}

TEST(CliRename, ExitStatusTellsWhetherEveryEntryWasRenamed) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        // 0 also stands for runs with nothing to rename; a single entry that cannot get its new
        // name is enough for 3.
        int status;
    } cases[] = {
        {"all renamed", {ZHE, "a" + SHCHA}, 0},
        {"nothing to change", {"plain", "other"}, 0},
        {"empty directory", {}, 0},
        {"a name taken", {ZHE, "Zh"}, 3},
        {"an invalid name", {"q?"}, 3},
    };
    // The real run goes first and the dry run meets what it left. After "all renamed" that is Zh
    // and aShch, with nothing to do, so 0 again; after "a name taken" both Ж and Zh are still
    // there, so 3 again.
    for (const Case& c : cases) {
        Tree t;
        for (const std::string& f : c.files) t.File(f);
        EXPECT_EQ(t.Rename({}).status, c.status) << c.name;
        EXPECT_EQ(t.Rename({"--dry-run"}).status, c.status)
            << c.name << ": afterwards a dry run finds the same names in the way";
    }
}

TEST(CliRename, AnEntryTheFileSystemRefusesCountsAsNotPermitted) {
    Tree t;
    t.Dir("locked");
    t.File("locked/" + ZHE);
    t.File(SHCHA);
    // Root passes over permission bits, so under root the tree is handed to an unprivileged user
    // and the program runs as that user. Where this cannot be arranged the test is skipped, since
    // the refusal it waits for would not come.
    if (::geteuid() == 0 && !t.GiveToNobody()) GTEST_SKIP() << "no unprivileged user";
    if (test::ProgramForOrdinaryUser(VELMORA_CLI).empty())
        GTEST_SKIP() << "the unprivileged user can reach neither velmora-cli nor a copy of it";
    ::chmod((t / "locked").c_str(), 0555);
    // Renaming writes to the directory, not to the file: with locked at 0555 its Ж can be listed
    // but not renamed, whatever the file's own mode. The mode is put back before the checks, so a
    // failing one does not leave the folder locked.
    Outcome o = t.Rename({}, ::geteuid() == 0 ? As::Nobody : As::Self);
    ::chmod((t / "locked").c_str(), 0755);
    EXPECT_EQ(o.status, 3) << o.err;
    // locked is the unchanged entry, Щ the renamed one and locked/Ж the refused one: a refusal
    // does not keep the run from the other entries.
    EXPECT_NE(o.err.find("velmora-cli: 3 entries seen, 1 renamed, 1 unchanged, 1 not renamed (1 "
                         "not permitted)"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(fs::exists(t / ("locked/" + ZHE)));
}

TEST(CliRename, EachEntryNotRenamedIsNamedWithItsNewNameAndWhy) {
    Tree t;
    t.File(ZHE, "moves");
    t.File("Zh", "stays");
    // The table turns "?" into "a/b", and no entry's name can hold a slash.
    t.File("q?");
    Outcome o = t.Rename({});
    EXPECT_EQ(o.status, 3);
    // Both sides are sorted because a directory yields its entries in no fixed order.
    EXPECT_EQ(
        Sorted(o.ErrLines()),
        Sorted({"velmora-cli: " + t / ZHE + ": not renamed to Zh: the name is taken",
                "velmora-cli: " + t / "q?" + ": not renamed to qa/b: no entry can bear that name",
                "velmora-cli: 3 entries seen, 0 renamed, 1 unchanged, 2 not renamed (1 name "
                "taken, 1 invalid), 0 tags written"}));
    // The first run renamed nothing, so this run and the dry run after it meet the same three
    // entries.
    Outcome verbose = t.Rename({"-v"});
    EXPECT_NE(verbose.err.find("velmora-cli: " + t / "Zh" + ": unchanged\n"), std::string::npos)
        << verbose.err;
    EXPECT_NE(verbose.err.find("velmora-cli: the table " + t.table + " has 6 entries\n"),
              std::string::npos)
        << verbose.err;
    Outcome dry = t.Rename({"-nv"});
    EXPECT_NE(dry.err.find("velmora-cli: " + t / ZHE +
                           ": would not be renamed to Zh: the name is "
                           "taken\n"),
              std::string::npos)
        << dry.err;
    EXPECT_NE(dry.err.find("velmora-cli: 3 entries seen, 0 would be renamed, 1 unchanged, 2 would "
                           "not be renamed (1 name taken, 1 invalid), 0 tags would be written\n"),
              std::string::npos)
        << dry.err;
}

TEST(CliRename, AFileWithoutWriteBitsStopsTheRunEvenForRoot) {
    // Whoever runs it: root's override must not write a read-only file's tag.
    Tree t;
    // The artist "a" has a translation, "4", so there is a tag to write and the file has to be
    // opened for it.
    t.File("a" + ZHE, "audio" + V1("T", "a", "A"));
    ::chmod((t / ("a" + ZHE)).c_str(), 0444);
    Outcome dry = t.Rename({"--tags", "-n"});
    Outcome real = t.Rename({"--tags"});
    // The real run renames the file before it opens it for the tag, so its message says aZh; the
    // dry run leaves the name on disk and says aЖ.
    for (const auto& [o, name] :
         {std::pair(&dry, "a" + ZHE), std::pair(&real, std::string("aZh"))}) {
        EXPECT_EQ(o->status, 1);
        EXPECT_NE(o->err.find("velmora-cli: Cannot open file " + name + "\n"), std::string::npos)
            << o->err;
        EXPECT_NE(o->err.find(o == &dry ? ", 0 tags would be written\n" : ", 0 tags written\n"),
                  std::string::npos)
            << o->err;
    }
    // The error does not take the rename back: the file has its new name and its old bytes.
    EXPECT_EQ(ReadAll(t / "aZh"), "audio" + V1("T", "a", "A"));
}

// Here the system itself refuses the ordinary user, where the test before holds for root as well.
// Two files show that the first error ends the run.
TEST(CliRename, AnErrorEndsTheRunWithTheWindowsMessageAndStatus1) {
    Tree t;
    t.File("a" + ZHE, "audio" + V1("T", "a", "A"));
    t.File("b" + ZHE, "audio" + V1("T", "a", "A"));
    if (::geteuid() == 0 && !t.GiveToNobody()) GTEST_SKIP() << "no unprivileged user";
    if (test::ProgramForOrdinaryUser(VELMORA_CLI).empty())
        GTEST_SKIP() << "the unprivileged user can reach neither velmora-cli nor a copy of it";
    ::chmod((t / ("a" + ZHE)).c_str(), 0444);
    ::chmod((t / ("b" + ZHE)).c_str(), 0444);
    Outcome o = t.Rename({"--tags"}, ::geteuid() == 0 ? As::Nobody : As::Self);
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> err = o.ErrLines();
    ASSERT_EQ(err.size(), 2u) << o.err;
    // Either file may come first in the directory; the one that does ends the run, and the other
    // is never reached.
    EXPECT_TRUE(err[0] == "velmora-cli: Cannot open file aZh" ||
                err[0] == "velmora-cli: Cannot open file bZh")
        << err[0];
    // The 40 characters end just after the "0 " of the unchanged count, so the rest of the summary
    // is not compared.
    EXPECT_EQ(err[1].substr(0, 40), "velmora-cli: 1 entry seen, 1 renamed, 0 ")
        << "what was done before";
    EXPECT_EQ(o.OutLines().size(), 1u) << "its rename line; its tag was never written";
}

TEST(CliRename, ErrorsBeforeTheRunChangeNothing) {
    Tree t;
    t.File(ZHE);
    std::string full = t.dir.Write("full", "something");
    // The trailing slash in the second case makes the system take the table's path for a
    // directory, hence ENOTDIR. The fifth case has a good operand first, so it passes only if
    // every operand is checked before the first is walked.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no such directory",
         {"rename", "--table", t.table, t.dir / "missing"},
         "velmora-cli: cannot rename " + (t.dir / "missing") + ": " + std::strerror(ENOENT) + "\n"},
        {"a file named as a directory",
         {"rename", "--table", t.table, t.table + "/"},
         "velmora-cli: cannot rename " + t.table + "/: " + std::strerror(ENOTDIR) + "\n"},
        {"a directory, not a table",
         {"rename", "--table", t.dir.Path().string(), t.root},
         "velmora-cli: " + t.dir.Path().string() + ": is a directory, not a file\n"},
        {"no such table",
         {"rename", "--table", t.dir / "none.ini", t.root},
         "velmora-cli: cannot open the table " + (t.dir / "none.ini") +
             ": No such file or directory\n"},
        {"a missing operand after a good one: nothing is done",
         {"rename", "--table", t.table, t.root, t.dir / "missing"},
         "velmora-cli: cannot rename " + (t.dir / "missing") + ": " + std::strerror(ENOENT) + "\n"},
        {"a journal with content",
         {"rename", "--table", t.table, "--journal", full, t.root},
         "velmora-cli: the journal " + full + " is not a new, empty file\n"},
    };
    // The cases share one tree, which works only as long as none of them changes it; Ж is looked
    // for after each.
    for (const Case& c : cases) {
        Outcome o = Cli(c.args);
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
        EXPECT_TRUE(o.out.empty()) << c.name;
        EXPECT_EQ(o.ErrLines().size(), 1u) << c.name << ": no summary of a run that never began";
        EXPECT_TRUE(fs::exists(t / ZHE)) << c.name;
    }
    EXPECT_EQ(ReadAll(full), "something");
}

TEST(CliRename, TheTableBesideTheExecutableIsTheDefault) {
    Tree t;
    t.File(ZHE + "\xD0\xA3\xD0\x9A");  // ЖУК
    // Without --table the names depend on the tt.ini beside the tested program, which must have
    // entries for Ж, У and К.
    Outcome o = Cli({"rename", t.root});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.OutLines(), std::vector<std::string>{t / (ZHE + "\xD0\xA3\xD0\x9A") + "\tZhUK"});
}

TEST(CliRename, NoTableIsAWarningNotASilentSuccess) {
    // A copy of the program in a folder without tt.ini.
    Tree t;
    t.File(ZHE);
    fs::create_directory(t.dir / "bin");
    const std::string copy = t.dir / "bin/velmora-cli";
    fs::copy_file(VELMORA_CLI, copy);
    ::chmod(copy.c_str(), 0755);
    // Started directly, because the copy has to run and not the program at VELMORA_CLI, which has
    // a table beside it.
    Outcome o = RunProcess(copy, {"rename", "-n", t.root});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.OutLines(), std::vector<std::string>{t / ZHE + "\t" + ZHE});
    // The warning is checked in two pieces, as the places named between them depend on where the
    // copy lies.
    EXPECT_NE(o.err.find("velmora-cli: warning: no table found (looked for "), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("): every name stays as it is\n"), std::string::npos) << o.err;
}

TEST(CliRename, ProgressGoesToATerminalOnlyAtMostTenTimesASecond) {
    Tree t;
    // 20 directories with 150 files each make 20 + 3000 = 3020 entries, the count the summary must
    // show.
    for (int d = 0; d < 20; ++d) {
        t.Dir(ZHE + std::to_string(d));
        for (int f = 0; f < 150; ++f)
            t.File(ZHE + std::to_string(d) + "/" + SHCHA + std::to_string(f));
    }
    auto start = std::chrono::steady_clock::now();
    // The last argument gives the run a terminal for standard error, without which no progress
    // line is drawn.
    Outcome o = Cli({"rename", "--table", t.table, t.root}, As::Self, true);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.status, 0);
    // A drawing starts with a carriage return and the count; the terminal sends "\r\n" for a
    // line end.
    std::size_t draws = 0;
    // Only a carriage return followed by a digit counts. This passes over the "\r\n" of line ends
    // and the "\r\x1b[K" that erases the progress line.
    for (std::size_t at = o.err.find('\r'); at != std::string::npos; at = o.err.find('\r', at + 1))
        if (at + 1 < o.err.size() && std::isdigit(static_cast<unsigned char>(o.err[at + 1])))
            ++draws;
    EXPECT_GE(draws, 1u) << o.err;
    // One drawing may come at once and ten more in each second: a run of 0.5 seconds may draw 6
    // times. The time measured includes starting the program, which only loosens the bound.
    EXPECT_LE(double(draws), 1 + seconds * 10) << "redrawn at most ten times a second";
    EXPECT_NE(o.err.find(" entries, "), std::string::npos);
    // The last thing on the terminal is the summary, the progress line erased before it.
    EXPECT_NE(o.err.find("\r\x1b[Kvelmora-cli: 3020 entries seen, 3020 renamed"),
              std::string::npos);
}

TEST(CliRename, AReaderThatGoesAwayDoesNotStopTheRunHalfway) {
    Tree t;
    for (int i = 0; i < 3000; ++i) t.File(ZHE + std::to_string(i));
    // The last argument takes away the reader of standard output. By default a write to such a
    // pipe ends the process with SIGPIPE, which would leave some names changed and others not; the
    // run must finish all 3000 and report the failed output besides.
    Outcome o = Cli({"rename", "--table", t.table, t.root}, As::Self, false, true);
    EXPECT_EQ(o.status, 1) << "output that could not be written is an error";
    EXPECT_NE(o.err.find("velmora-cli: cannot write to standard output\n"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("3000 entries seen, 3000 renamed"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(t / "Zh2999"));
}

// Several operands: each directory walked, each file renamed by itself (and its tags
// translated), one after the other, in one journal and one summary.
TEST(CliRename, TakesDirectoriesAndFilesOneAfterTheOther) {
    Tree t;
    t.Dir("a/" + ZHE);
    t.File("a/" + ZHE + "/" + SHCHA, "deep");
    t.Dir("b");
    t.File("b/" + ZHE, "b");
    t.Dir("c");
    t.File("c/" + SHCHA, "named");
    t.File("c/" + ZHE + ".mp3", "audio" + V1("T", "a", "A"));
    t.File("c/" + ZHE, "not named");
    // The link holds Щ as its target text. The run renames that file too, so afterwards the link
    // points at a name that is gone; its text must stay as it is.
    fs::create_symlink(SHCHA, t / ("c/" + SHCHA + "link"));
    const auto before = t.Listing();
    // c itself is not an operand, only three of its entries are, so c/Ж must keep its name.
    const std::vector<std::string> operands = {t / "a", t / "b", t / ("c/" + SHCHA),
                                               t / ("c/" + ZHE + ".mp3"),
                                               t / ("c/" + SHCHA + "link")};
    auto rename = [&](std::vector<std::string> options) {
        options.insert(options.begin(), {"rename", "--tags", "--table", t.table});
        options.insert(options.end(), operands.begin(), operands.end());
        return Cli(options);
    };

    Outcome dry = rename({"-n"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(t.Listing(), before);
    // The lines are compared unsorted: each directory walked holds a single entry, so the order of
    // the operands settles the order of the lines.
    EXPECT_EQ(dry.OutLines(), (std::vector<std::string>{
                                  t / ("a/" + ZHE) + "\tZh",
                                  t / ("a/Zh/" + SHCHA) + "\tShch",
                                  t / ("b/" + ZHE) + "\tZh",
                                  t / ("c/" + SHCHA) + "\tShch",
                                  t / ("c/" + ZHE + ".mp3") + "\tZh.mp3",
                                  "tag\t" + t / "c/Zh.mp3" + "\tArtist\ta\t4",
                                  t / ("c/" + SHCHA + "link") + "\tShchlink",
                              }));
    // Two entries below a, one below b and the three named in c make 6; the operands a and b
    // themselves are not counted.
    EXPECT_EQ(dry.ErrLines(),
              std::vector<std::string>{"velmora-cli: 6 entries seen, 6 would be renamed, 0 "
                                       "unchanged, 0 would not be renamed, 1 tag would be written "
                                       "(1 ID3v1)"})
        << "one summary for all";

    const std::string journal = t.dir / "journal";
    Outcome run = rename({"--journal", journal});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.OutLines(), dry.OutLines()) << "the lines its dry run foresaw";
    const std::string mp3 = ReadAll(t / "c/Zh.mp3");
    // The 5 bytes of "audio" come first, then the tag's "TAG" and its 30-byte title, 3 + 30 = 33;
    // the artist is the 30 bytes after that, filled up with blanks.
    EXPECT_EQ(mp3.substr(5 + 33, 30), Field("4", 30, ' ')) << "its tag translated";
    // The song's bytes are put in as just read, so this compares names and the other contents; the
    // tag was checked above.
    EXPECT_EQ(t.Listing(),
              Sorted({"a", "a/Zh", "a/Zh/Shch = deep", "b", "b/Zh = b", "c", "c/Shch = named",
                      "c/Zh.mp3 = " + mp3, "c/" + ZHE + " = not named", "c/Shchlink -> " + SHCHA}))
        << "the link renamed, not followed; the file not named left as it is";
    EXPECT_EQ(run.ErrLines().size(), 1u) << run.err;
    // The operands lie in a, b and c, so the folder they share is the tree's root, written with
    // its links resolved.
    EXPECT_NE(ReadAll(journal).find("folder\t" + fs::canonical(t.root).string() + "\n"),
              std::string::npos)
        << "the folder that holds every operand";

    Outcome undo = Cli({"undo", journal});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(t.Listing(), before) << "every name and tag back from the one journal";
}
