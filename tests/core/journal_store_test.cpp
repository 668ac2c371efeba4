// Where the window keeps its journals: their names, their order, the pruning, the last run to
// undo, and the undo that marks a journal as undone.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "MessageOf.h"
#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalStore.h"
#include "core/JournalWriter.h"
#include "platform/Exceptions.h"

using namespace velmora;
using velmora::test::MessageOf;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// 2026-12-16 17:10:29 UTC.
constexpr int64_t kSecond = 1797441029;

// Sets one environment variable for the lifetime of the object and puts the earlier state back in
// the destructor, so a test can change what the process sees without affecting the tests that run
// after it.
class Env {
public:
    // A null `value` removes the variable, so a case can run with it unset whatever the caller's
    // environment holds.
    Env(const char* name, const char* value) : FName(name) {
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may no longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) FOld = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        // An empty FOld means the variable did not exist before, so it is removed rather than set
        // to an empty text.
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* FName;
    std::optional<std::string> FOld;
};

// Reduces the journals to their file names and keeps their order, so that tests can check the
// sorting as well as the selection.
std::vector<std::string> Names(const std::vector<JournalFile>& journals) {
    std::vector<std::string> names;
    for (const JournalFile& j : journals) names.push_back(fs::path(j.Path).filename().string());
    return names;
}

}  // namespace

TEST(JournalStore, TheFolderFollowsXdgStateHomeElseTheHome) {
    struct Case {
        const char* state;
        const char* home;
        std::string folder;
    } cases[] = {
        {"/s", "/h", "/s/velmora/journals"},
        {nullptr, "/h", "/h/.local/state/velmora/journals"},
        {"", "/h", "/h/.local/state/velmora/journals"},
        {"relative/s", "/h", "/h/.local/state/velmora/journals"},  // invalid, so ignored
    };
    for (const Case& c : cases) {
        // Both variables last for one pass of the loop and are restored before the next case sets
        // its own.
        Env state("XDG_STATE_HOME", c.state);
        Env home("HOME", c.home);
        EXPECT_EQ(JournalsFolder(), c.folder) << (c.state ? c.state : "(unset)");
    }
}

TEST(JournalStore, NamesFollowTheTimeAndRunsInOneSecondAreNumbered) {
    TempDir d;
    const std::string folder = d / "a/b/journals";
    std::vector<std::string> made;
    // The fourth call returns to a second already used twice and gets "-3", although a journal of
    // the next second was made in between; the last one, 60 seconds earlier, becomes 170929 with
    // no number.
    for (int64_t began : {kSecond, kSecond, kSecond + 1, kSecond, kSecond - 60})
        made.push_back(fs::path(CreateJournalFile(folder, began)).filename().string());
    EXPECT_EQ(made,
              (std::vector<std::string>{"20261216T171029Z.journal", "20261216T171029Z-2.journal",
                                        "20261216T171030Z.journal", "20261216T171029Z-3.journal",
                                        "20261216T170929Z.journal"}));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the user may enter the folder it makes";
    ASSERT_EQ(::stat((folder + "/" + made[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a new, empty file for the JournalWriter";

    // Other files are no journals; the order is that of the runs, "-10" after "-9".
    for (int n = 4; n <= 10; ++n) CreateJournalFile(folder, kSecond);
    d.Write("a/b/journals/notes.txt", "x");
    d.Write("a/b/journals/2026-12-16.journal", "x");
    // Numbering starts at "-2", since the first journal of a second has no suffix, so "-1" is no
    // journal name.
    d.Write("a/b/journals/20261216T171029Z-1.journal", "x");
    fs::create_directory(folder + "/20261216T171031Z.journal");  // no regular file
    std::vector<std::string> listed = Names(ListJournals(folder));
    // Five journals from the first loop and seven more, "-4" to "-10". Index 0 is the earlier
    // minute and index 1 the name without a number, so "-9" stands at 9 and "-10" at 10; sorting
    // by plain text would put "-10" before "-2".
    ASSERT_EQ(listed.size(), 12u);
    EXPECT_EQ(listed.front(), "20261216T170929Z.journal");
    EXPECT_EQ(listed[1], "20261216T171029Z.journal");
    EXPECT_EQ(listed[9], "20261216T171029Z-9.journal");
    EXPECT_EQ(listed[10], "20261216T171029Z-10.journal");
    EXPECT_EQ(listed.back(), "20261216T171030Z.journal");
    EXPECT_TRUE(ListJournals(d / "none").empty());
}

TEST(JournalStore, NoJournalWhereTheFolderCannotBeMade) {
    TempDir d;
    d.Write("state", "a file where a folder should be");
    // The message names the part of the path that blocks the way, the file "state", and not the
    // whole folder asked for.
    EXPECT_EQ(MessageOf<Exception>([&] { CreateJournalFile(d / "state/journals", kSecond); }),
              "Cannot make the folder " + (d / "state") + ": Not a directory");
    EXPECT_EQ(MessageOf<Exception>([&] { CreateJournalFile("", kSecond); }),
              "No folder for the journal: no home folder is known");
}

TEST(JournalStore, PruningKeepsTheNewestRunsUndoneOnesIncluded) {
    TempDir d;
    const std::string folder = d.Path().string();
    std::vector<std::string> made;
    for (int i = 0; i < 6; ++i) made.push_back(CreateJournalFile(folder, kSecond + i));
    // The entry takes the new path, so the check after the pruning looks for the marked file and
    // not for a name that is already gone.
    made[1] = MarkUndone(made[1]);
    d.Write("other.txt", "kept");
    // Of the seconds 29 to 34 the newest three stay, 32 to 34; the undone journal of second 30
    // goes by its age like the others.
    PruneJournals(folder, 3);
    EXPECT_EQ(Names(ListJournals(folder)),
              (std::vector<std::string>{"20261216T171032Z.journal", "20261216T171033Z.journal",
                                        "20261216T171034Z.journal"}));
    EXPECT_FALSE(fs::exists(made[1]));
    EXPECT_EQ(ReadAll(d / "other.txt"), "kept") << "only journals are pruned";
    PruneJournals(folder, 5);
    EXPECT_EQ(ListJournals(folder).size(), 3u) << "fewer than kept: none goes";
}

TEST(JournalStore, TheLastRunIsOfferedUntilItIsUndone) {
    TempDir d;
    const std::string journals = d / "journals";
    const std::string tree = d / "tree";
    fs::create_directories(tree + "/b");
    EXPECT_FALSE(LastRunToUndo(journals)) << "no folder, nothing to undo";

    // A journal that records nothing (a run that changed nothing) is nothing to undo.
    std::string empty = CreateJournalFile(journals, kSecond);
    { JournalWriter w(empty, JournalRun{tree, kSecond}); }
    EXPECT_FALSE(LastRunToUndo(journals));

    std::string path = CreateJournalFile(journals, kSecond + 1);
    {
        // The inner block ends the writer before the journal is read below.
        JournalWriter w(path, JournalRun{tree, kSecond + 1});
        struct stat st {};
        ASSERT_EQ(::stat((tree + "/b").c_str(), &st), 0);
        // The folder "b" already stands in the tree as if a run had renamed it from "a", and the
        // record carries its real inode number.
        w.Rename("a", "b", st.st_ino);
    }
    std::optional<JournalSummary> last = LastRunToUndo(journals);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Path, path);
    EXPECT_EQ(last->Folder, tree);
    // Comparing with an optional makes a missing time fail the check instead of being
    // dereferenced.
    EXPECT_EQ(last->Began, std::optional<int64_t>(kSecond + 1));
    EXPECT_EQ(last->Renames, 1u);
    EXPECT_EQ(last->TagWrites, 0u);

    struct Events : UndoObserver {
        std::vector<UndoResult> results;
        void OnUndo(const UndoEvent& e) override { results.push_back(e.Result); }
    } events;
    UndoCounts counts;
    std::string undone;
    UndoRun(path, events, counts, undone);
    EXPECT_EQ(events.results, std::vector<UndoResult>{UndoResult::Restored});
    EXPECT_EQ(counts.Renames.Restored(), 1u);
    EXPECT_TRUE(fs::is_directory(tree + "/a"));
    EXPECT_FALSE(fs::exists(tree + "/b"));
    // The mark goes between the time and the extension, and the time is 17:10:30 because this
    // journal began at kSecond + 1.
    EXPECT_EQ(fs::path(undone).filename(), "20261216T171030Z.undone.journal");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(LastRunToUndo(journals)) << "undone: nothing more to undo";
    // The empty journal of second 29 is still listed; the undone one of second 30 is later and so
    // comes last.
    ASSERT_EQ(ListJournals(journals).size(), 2u);
    EXPECT_TRUE(ListJournals(journals).back().Undone);
    EXPECT_EQ(MarkUndone(undone), undone) << "undone once only";
}

TEST(JournalStore, AJournalWithoutItsFolderIsNotUndoneByItself) {
    TempDir d;
    std::string path = CreateJournalFile(d.Path().string(), kSecond);
    {
        // Made without a JournalRun, so the journal holds a rename but not the folder it was
        // relative to.
        JournalWriter w(path);
        w.Rename("a", "b", 1);
    }
    EXPECT_FALSE(LastRunToUndo(d.Path().string()));
    // Any event fails the test, which shows that the undo stops before it handles the recorded
    // rename.
    struct : UndoObserver {
        void OnUndo(const UndoEvent&) override { ADD_FAILURE() << "nothing is undone"; }
    } events;
    UndoCounts counts;
    std::string undone;
    EXPECT_EQ(MessageOf<Exception>([&] { UndoRun(path, events, counts, undone); }),
              "The journal " + path + " does not record the folder of its run");
    // The refused journal keeps its name and is not marked as undone.
    EXPECT_TRUE(fs::exists(path));
}
