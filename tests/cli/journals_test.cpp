// velmora-cli journals and undo of a journal that records its folder (those the window keeps),
// and the exit status of a run that passes over a directory it cannot enter.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "OrdinaryUser.h"
#include "core/JournalStore.h"
#include "core/JournalWriter.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The state folder of the velmora-cli started while it lives.
class StateHome {
public:
    explicit StateHome(const std::string& path) {
        // Copied into a string before the variable is set, since setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("XDG_STATE_HOME")) FOld = old;
        ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    }
    // Runs as well when a failed ASSERT leaves the test early, so later tests in this process do
    // not inherit the temporary folder.
    ~StateHome() {
        if (FOld)
            ::setenv("XDG_STATE_HOME", FOld->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }

private:
    // Empty when the variable was not set at all, which differs from set to an empty text: the
    // first is undone by unsetting it, the second by setting it again.
    std::optional<std::string> FOld;
};

}  // namespace

TEST(CliJournals, UndoTakesTheFolderFromAJournalThatRecordsIt) {
    Tree t;
    t.File(ZHE, "one");
    t.Dir(SHCHA);
    t.File(SHCHA + "/" + ZHE, "two");
    const auto before = t.Listing();
    const std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    // Without this the last comparison would also pass if the run had renamed nothing.
    ASSERT_NE(t.Listing(), before);
    Outcome undo = Cli({"undo", journal});
    EXPECT_EQ(undo.status, 0) << undo.err;
    // One line for the directory, one for the file in it and one for the file beside it.
    EXPECT_EQ(undo.OutLines().size(), 3u) << undo.out;
    EXPECT_EQ(t.Listing(), before);
}

TEST(CliJournals, AJournalWithoutItsFolderNeedsTheFolderNamed) {
    Tree t;
    t.File("Zh", "renamed by the run");
    struct stat st {};
    ASSERT_EQ(::lstat((t / "Zh").c_str(), &st), 0);
    // Written by hand, as a journal with a header and one rename but no folder. The inode is that
    // of the real file, so the refusal below comes from the folder and not from an entry that does
    // not match.
    const std::string journal =
        t.dir.Write("journal", "velmora-cli journal 2\nrename\t" + std::to_string(st.st_ino) +
                                   "\t0\t" + ZHE + "\tZh\n");
    Outcome undo = Cli({"undo", journal});
    EXPECT_EQ(undo.status, 1);
    EXPECT_NE(undo.err.find("velmora-cli: " + journal +
                            ": the journal does not record the folder of its run: name it after "
                            "the journal\n"),
              std::string::npos)
        << undo.err;
    EXPECT_TRUE(fs::exists(t / "Zh")) << "nothing is undone";
}

TEST(CliJournals, ListsTheWindowsJournalsOldestFirst) {
    Tree t;
    const std::string state = t.dir / "state";
    StateHome home(state);
    const std::string folder = state + "/velmora/journals";
    // The journals folder does not exist yet: that is no error, and the notice goes to standard
    // error so that standard output stays empty.
    Outcome none = Cli({"journals"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(none.out.empty());
    EXPECT_NE(none.err.find("velmora-cli: no journals in " + folder), std::string::npos)
        << none.err;

    // 2026-12-16 17:10:29 UTC and a minute later.
    const std::string older = CreateJournalFile(folder, 1797441029);
    {
        // The inner block ends the writer's life before velmora-cli reads the file. The two
        // renames give the 2 in the listing.
        JournalWriter w(older, JournalRun{t.root, 1797441029});
        w.Rename("a", "b", 7);
        w.Rename("c", "d", 8);
    }
    std::string newer = CreateJournalFile(folder, 1797441089);
    { JournalWriter w(newer); }
    // Marking a journal as undone returns the path to use from now on, and the listing is expected
    // to show that one.
    newer = MarkUndone(newer);
    t.dir.Write("state/velmora/journals/notes.txt", "no journal");
    Outcome o = Cli({"journals"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The second journal was begun without a run, so its time and folder show as "-". The text
    // file in the same folder is passed over.
    EXPECT_EQ(o.OutLines(), (std::vector<std::string>{older + "\t" + LocalTimeText(1797441029) +
                                                          "\t" + t.root + "\t2\t0\tnot undone",
                                                      newer + "\t-\t-\t0\t0\tundone"}));
    EXPECT_NE(o.err.find("velmora-cli: journals in " + folder), std::string::npos) << o.err;

    // One that cannot be read is told, and the status says so; the others are listed.
    t.dir.Write("state/velmora/journals/20261216T171200Z.journal", "not a journal\n");
    Outcome bad = Cli({"journals"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.OutLines().size(), 2u);
    EXPECT_NE(bad.err.find("velmora-cli: the file " + folder +
                           "/20261216T171200Z.journal is not a velmora-cli journal (line 1)\n"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(Cli({"journals", "extra"}).status, 2);
}

// A directory renamed but not entered counts as not done: status 3, named on its own line.
TEST(CliJournals, ADirectoryThatCannotBeEnteredIsNotDone) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA);
    // Permission bits do not hold root back, so as root the test needs another user to run
    // velmora-cli.
    if (::geteuid() == 0 && !t.GiveToNobody()) GTEST_SKIP() << "no unprivileged user";
    if (test::ProgramForOrdinaryUser(VELMORA_CLI).empty())
        GTEST_SKIP() << "the unprivileged user can reach neither velmora-cli nor a copy of it";
    ::chmod((t / ZHE).c_str(), 0);
    // The rename itself succeeds: it needs write permission on the parent directory, not on the
    // directory renamed. Entering it afterwards is what fails.
    Outcome o = t.Rename({}, ::geteuid() == 0 ? As::Nobody : As::Self);
    ::chmod((t / "Zh").c_str(), 0755);
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.err.find("velmora-cli: " + t / "Zh" + ": not entered: Permission denied\n"),
              std::string::npos)
        << o.err;
    // The file inside is in none of the counts, since it was never seen.
    EXPECT_NE(o.err.find("1 renamed, 0 unchanged, 0 not renamed, 1 directory not entered, "),
              std::string::npos)
        << o.err;
    // Can look inside because the mode was set back to 0755 after the run.
    EXPECT_TRUE(fs::exists(t / ("Zh/" + SHCHA))) << "its content is left alone";
}
