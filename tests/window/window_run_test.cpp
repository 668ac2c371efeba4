// A window run as its user sees it: failed renames and the closing line, the preview in the
// warning, the journal, "Undo last run", Stop, and where the run starts from.

#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "MessageOf.h"
#include "TempDir.h"
#include "WindowTesting.h"
#include "platform/Exceptions.h"
#include "window/Dialogs.h"
#include "window/frmMain.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

// Drives the main window through whole runs on a temporary tree and checks the log, the dialogs'
// texts and the disk against one another. A test queues the answers in the fake dialogs first and
// then clicks Button1 or btnUndo, because the click returns when the run or the undo is over.
// Whatever must happen during a run is therefore registered before the click. Snapshots of the
// tree taken before and after show what changed, or that an undo brought back the same names and
// bytes. The log is read from its end: the journal line is last and the closing line stands just
// above it.
const std::string ZHE = "\xD0\x96";    // Ж
const std::string SHCHA = "\xD0\xA9";  // Щ
const std::string shcha = "\xD1\x89";  // щ: "/" by the table, so no name can bear it

// Ж, Щ and щ by name; "a" in 8-bit tag text becomes "4".
constexpr const char* kTable =
    "[translate]\ninfo=test table\nf1046=Zh\nf1065=Shch\nf1097=/\n[mp3tag]\nf97=4\n";

// Reads the bytes as UTF-8, which is what QString::fromStdString does, so it suits the constants
// above but not names in a legacy character set.
QString U(const std::string& s) {
    return QString::fromStdString(s);
}

// Every entry under `root` with its content (files) or "/" (directories), by relative path.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        entries[rel] = e.is_directory() ? "/" : ReadAll(e.path().string());
    }
    return entries;
}

// A program folder whose table has the letters above.
struct RunProgram : Program {
    // The base part is built first, so this table replaces one already in the program folder. It
    // has to be written before the window is made, since the window reads the table in its
    // constructor.
    RunProgram() { dir.Write("bin/tt.ini", kTable); }
    // Queues the answers for one click on Button1: the folder for the open dialog, then OK or
    // Cancel for the warning. Call it before the click, and once more for each further run.
    void Choose(bool confirm = true) {
        dialogs.directories.push_back(Chosen());
        dialogs.confirmations.push_back(confirm);
    }
};

QString LineAfter(const QStringList& lines, const QString& line) {
    // Looks for the first line that equals the whole text, so "Renaming to: Zh" does not match
    // "Renaming to: Zh.txt". A missing line, or one with nothing after it, gives a null string,
    // which then fails the comparison with the expected text.
    const qsizetype at = lines.indexOf(line);
    return at >= 0 && at + 1 < lines.size() ? lines[at + 1] : QString();
}

// An ID3v1 tag whose artist is "a" (the rest blank).
std::string V1() {
    // "TAG" takes 3 bytes and the title 30, so the artist starts at offset 33 of the block. The
    // tests look for the translated letter there.
    std::string block = "TAG" + std::string(30, ' ') + "a" + std::string(29, ' ');
    // An ID3v1 tag is exactly the last 128 bytes of a file; 3 + 30 + 30 = 63 are filled so far and
    // the rest is padded with spaces.
    block.resize(128, ' ');
    return block;
}

}  // namespace

// Five entries cover the outcomes. "Zh" already has its name (1 unchanged), the directory and the
// file in it get new ones (2 renamed), and Ж meets the existing "Zh" while "aщ" would become "a/"
// (2 not renamed).
TEST(WindowRun, FailedRenamesAreLoggedAndTheClosingLineCountsWhatHappenedOnDisk) {
    RunProgram p;
    p.dir.Write("tree/Zh", "was there");
    p.dir.Write("tree/" + ZHE, "finds its name taken");
    fs::create_directory(p.tree + "/" + SHCHA);
    p.dir.Write("tree/" + SHCHA + "/" + ZHE + ".txt", "moves");
    p.dir.Write("tree/a" + shcha, "no name can bear it");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose();
    w.Button1->click();

    const QStringList lines = Lines(w.Memo1);
    EXPECT_EQ(lines.count("Not renamed: the name is taken"), 1) << lines.join('\n').toStdString();
    // Logged once for the file that already bears the name and once for Ж, which wants it; an
    // unchanged entry gets its line too.
    EXPECT_EQ(lines.count("Renaming to: Zh"), 2);
    EXPECT_EQ(LineAfter(lines, "Renaming to: a/"), "Not renamed: no entry can bear that name");
    // The directory is renamed before its contents are visited, so its file comes right after it
    // in the log.
    EXPECT_EQ(LineAfter(lines, "Renaming to: Shch"), "Renaming to: Zh.txt");
    // The order of entries in the tree is not fixed, so the refusal is found by its text and then
    // checked to stand directly below the rename it belongs to.
    const qsizetype taken = lines.indexOf("Not renamed: the name is taken");
    ASSERT_GT(taken, 0);
    EXPECT_EQ(lines[taken - 1], "Renaming to: Zh");
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2],
              "Done: 2 renamed, 1 unchanged, 2 not renamed, 0 not entered, 0 tags written, 0 tags "
              "left alone");
    EXPECT_EQ(Snapshot(p.tree),
              (std::map<std::string, std::string>{{"Zh", "was there"},
                                                  {ZHE, "finds its name taken"},
                                                  {"Shch", "/"},
                                                  {"Shch/Zh.txt", "moves"},
                                                  {"a" + shcha, "no name can bear it"}}));
    EXPECT_TRUE(p.dialogs.errors.isEmpty());
}

// Cancels the first warning to show that the preview leaves the disk alone, then confirms a second
// one on the same tree and checks that the real run ends with the numbers foretold.
TEST(WindowRun, TheWarningForetellsTheRunByItsDryRun) {
    RunProgram p;
    p.dir.Write("tree/Zh", "");
    p.dir.Write("tree/" + ZHE, "");
    fs::create_directory(p.tree + "/" + SHCHA);
    p.dir.Write("tree/" + SHCHA + "/" + ZHE + ".txt", "");
    p.dir.Write("tree/a" + shcha, "");
    const auto before = Snapshot(p.tree);
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose(false);
    w.Button1->click();
    EXPECT_EQ(Snapshot(p.tree), before) << "the dry run changes nothing";
    ASSERT_EQ(p.dialogs.informatives.size(), 1);
    const QString about = p.dialogs.informatives[0];
    for (const QString& part :
         {"Table: " + U(p.Bin() + "/tt.ini"), QString("Tags: not translated."),
          QString("A dry run of this tree: 2 entries get a new name, 1 keeps its name, 2 cannot "
                  "be renamed (1 name taken, 1 not a valid name)."),
          "Journal: " + U(p.Journals()) + "/"})
        EXPECT_TRUE(about.contains(part)) << part.toStdString() << "\nin\n" << about.toStdString();
    // Sorted on both sides because the directory's listing order is not fixed. "Zh" keeps its name
    // and so has no line here, which leaves four lines for five entries.
    QStringList details = p.dialogs.details[0].split('\n');
    details.sort();
    // Each path as the run will have it at the entry's turn, below its renamed directory.
    QStringList foretold = {U(SHCHA + " \u2192 Shch"), U("Shch/" + ZHE + ".txt \u2192 Zh.txt"),
                            U("a" + shcha + " \u2192 a/: not renamed: no entry can bear that name"),
                            U(ZHE + " \u2192 Zh: not renamed: the name is taken")};
    foretold.sort();
    EXPECT_EQ(details, foretold);

    // With tags ticked the preview says that it counts names only; the run then does as foretold.
    w.chkid3->setChecked(true);
    p.Choose(true);
    w.Button1->click();
    EXPECT_TRUE(p.dialogs.informatives[1].contains(
        "Tags: translated too (ID3v1 and ID3v2); the dry run below counts names only."));
    // Compared unsorted: ticking the tags box changes the informative text but neither the lines
    // nor their order, as the tree is still the same.
    EXPECT_EQ(p.dialogs.details[1], p.dialogs.details[0]);
    const QStringList lines = Lines(w.Memo1);
    EXPECT_EQ(lines[lines.size() - 2],
              "Done: 2 renamed, 1 unchanged, 2 not renamed, 0 not entered, 0 tags written, 0 tags "
              "left alone");
}

TEST(WindowRun, ThePreviewsLinesAreBounded) {
    RunProgram p;
    // Three more than the 1000 lines the details hold, so the last line must count the remaining
    // 3, which makes 1001 lines. The summary still gives the full 1003.
    constexpr int kFiles = 1003;
    for (int i = 0; i < kFiles; ++i) p.dir.Write("tree/" + ZHE + std::to_string(i), "");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose(false);
    w.Button1->click();
    ASSERT_EQ(p.dialogs.details.size(), 1);
    const QStringList details = p.dialogs.details[0].split('\n');
    ASSERT_EQ(details.size(), 1001);
    EXPECT_EQ(details.back(), "\u2026 and 3 more");
    EXPECT_TRUE(details.front().startsWith(U(ZHE))) << details.front().toStdString();
    EXPECT_TRUE(p.dialogs.informatives[0].contains("1003 entries get a new name"));
}

// Three names change (the folder, the song and the text file) and two tags are written (ID3v2 and
// ID3v1 of the song), so the undo must report 3 names, 2 tags and 5 "Restored" lines.
TEST(WindowRun, UndoLastRunPutsBackNamesAndTagsByteForByte) {
    RunProgram p;
    fs::create_directory(p.tree + "/" + ZHE);
    // The zero byte is the frame's text encoding, ISO-8859-1. It is built as a string of length 1
    // because a literal starting with a zero byte would end there and lose the text. The artist is
    // "ba", not "a", so that finding "b4" in the file can come from this tag and not from the
    // ID3v1 one.
    const std::string v2 = Tag(3, {Frame("TPE1", std::string(1, '\0') + "ba")}, 0, {}, 16);
    p.dir.Write("tree/" + ZHE + "/song " + SHCHA + ".mp3", v2 + "audio" + V1());
    p.dir.Write("tree/" + SHCHA + ".txt", "text");
    const auto before = Snapshot(p.tree);
    TfrmVelmora w(p.Bin(), &p.dialogs);
    EXPECT_FALSE(w.btnUndo->isEnabled()) << "nothing to undo yet";
    w.chkid3->setChecked(true);
    p.Choose();
    w.Button1->click();
    ASSERT_TRUE(p.dialogs.errors.isEmpty()) << p.dialogs.errors.join('\n').toStdString();
    const std::string song = ReadAll(p.tree + "/Zh/song Shch.mp3");
    ASSERT_FALSE(song.empty());
    EXPECT_NE(song.find("b4"), std::string::npos) << "the ID3v2 artist translated";
    // The ID3v1 block is the last 128 bytes and its artist starts at offset 33 of it, so this is
    // the single byte that was "a".
    EXPECT_EQ(song.substr(song.size() - 128 + 33, 1), "4") << "the ID3v1 artist translated";
    const QStringList run = Lines(w.Memo1);
    ASSERT_TRUE(run.back().startsWith("Journal: " + U(p.Journals()) + "/"));
    // Cuts off "Journal: ", which is 9 characters long, and leaves the path that UndoJournal must
    // also give.
    const QString journal = run.back().mid(9);
    EXPECT_TRUE(fs::exists(journal.toStdString()));
    EXPECT_TRUE(w.btnUndo->isEnabled());
    EXPECT_EQ(w.UndoJournal(), journal.toStdString());

    p.dialogs.undoConfirmations.push_back(true);
    w.btnUndo->click();
    ASSERT_EQ(p.dialogs.undoQuestions.size(), 1);
    const QString question = p.dialogs.undoQuestions[0];
    // The question names the folder by its canonical path, with symbolic links resolved, so the
    // expected text is resolved the same way in case the temporary folder lies behind a link.
    EXPECT_TRUE(question.contains("inside the folder " + U(fs::canonical(p.tree).string())))
        << question.toStdString();
    EXPECT_TRUE(question.contains("Its 3 renames and 2 tag writes are put back"))
        << question.toStdString();
    EXPECT_TRUE(question.contains(", begun ")) << question.toStdString();
    EXPECT_EQ(Snapshot(p.tree), before);
    const QStringList undo = Lines(w.Memo1);
    ASSERT_GE(undo.size(), 2);
    EXPECT_EQ(undo[undo.size() - 2],
              "Done: 3 names restored, 0 names left, 2 tags restored, 0 tags left");
    // The undone journal stays on disk under a new ending and is no longer offered, which is why
    // the button is disabled below.
    EXPECT_TRUE(undo.back().endsWith(".undone.journal (undone)")) << undo.back().toStdString();
    EXPECT_EQ(undo.filter("Restored: ").size(), 5) << undo.join('\n').toStdString();
    EXPECT_FALSE(w.btnUndo->isEnabled()) << "undone: nothing more to undo";
    EXPECT_TRUE(p.dialogs.errors.isEmpty()) << p.dialogs.errors.join('\n').toStdString();
}

TEST(WindowRun, UndoAsksFirstAndNoAnswerChangesNothing) {
    RunProgram p;
    p.dir.Write("tree/" + ZHE, "x");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose();
    w.Button1->click();
    // Taken after the run, not before it: a refused undo must leave the new names in place.
    const auto after = Snapshot(p.tree);
    p.dialogs.undoConfirmations.push_back(false);
    w.btnUndo->click();
    EXPECT_EQ(Snapshot(p.tree), after);
    EXPECT_TRUE(w.btnUndo->isEnabled()) << "still there to undo";
}

// Esc as the run shows its first line: the run ends between two entries, says where, keeps a
// complete journal, and Undo puts everything back.
TEST(WindowRun, StopEndsTheRunBetweenTwoEntriesAndUndoRestoresTheOriginal) {
    RunProgram p;
    constexpr int kFiles = 50;
    for (int i = 0; i < kFiles; ++i)
        p.dir.Write("tree/" + ZHE + std::to_string(i), std::to_string(i));
    const auto before = Snapshot(p.tree);
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose();
    bool stopShown = false;
    // Registered before the click, because Button1's click does not return until the run has
    // ended. Running() is also true during the dry run, so the condition waits for a "Renaming to:
    // " line, which belongs to the real run.
    WhenReady esc(
        [&] {
            return w.Running() &&
                   w.Memo1->document()->firstBlock().text().startsWith("Renaming to: ");
        },
        [&] {
            // The window is not shown in this test, so isVisible() would be false for both
            // buttons; isHidden() tells whether a button itself was hidden.
            stopShown = !w.btnStop->isHidden() && w.btnUndo->isHidden();
            QTest::keyClick(w.Memo1, Qt::Key_Escape);
        });
    w.Button1->click();
    ASSERT_TRUE(esc.Done());
    EXPECT_TRUE(stopShown) << "Stop in Undo's place during the run";
    EXPECT_TRUE(w.btnStop->isHidden());
    EXPECT_FALSE(w.btnUndo->isHidden());
    const QStringList lines = Lines(w.Memo1);
    ASSERT_GE(lines.size(), 3);
    const QString stopped = lines[lines.size() - 2];
    // Just the start of the last path is checked, since which of the numbered files came last
    // depends on the listing order.
    EXPECT_TRUE(stopped.startsWith("Stopped: by the user after " + U(p.tree) + "/Zh"))
        << stopped.toStdString();
    int renamed = 0;
    // Counts the files that bear their new name on disk; a name not yet changed still starts with
    // the bytes of Ж and adds 0. The closing line, the log and the undo question are all held to
    // this number.
    for (const auto& [path, content] : Snapshot(p.tree)) renamed += path.starts_with("Zh");
    EXPECT_GT(renamed, 0);
    EXPECT_LT(renamed, kFiles) << "stopped before the end";
    EXPECT_TRUE(stopped.endsWith("; " + QString::number(renamed) +
                                 " renamed, 0 unchanged, 0 not renamed, 0 not entered, 0 tags "
                                 "written, 0 tags left alone"))
        << stopped.toStdString();
    // A line is logged for an entry and its rename is then carried out, so equal numbers mean that
    // the stop did not fall between the two.
    EXPECT_EQ(lines.filter("Renaming to: ").size(), renamed) << "no entry half done";

    p.dialogs.undoConfirmations.push_back(true);
    w.btnUndo->click();
    // value(0) gives an empty string if no question was asked, so the check fails instead of
    // reading past the end of the list.
    EXPECT_TRUE(p.dialogs.undoQuestions.value(0).contains("Its " + QString::number(renamed) +
                                                          " renames and 0 tag writes"));
    EXPECT_EQ(Snapshot(p.tree), before);
}

TEST(WindowRun, AJournalThatCannotBeWrittenIsAnnouncedBeforeTheRun) {
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "run anyway" : "cancelled");
        RunProgram p;
        // A plain file at this path makes creating the folder fail with ENOTDIR, whatever the
        // rights of the user who runs the tests.
        p.dir.Write("state", "a file where the journals' folder should be");
        p.dir.Write("tree/" + ZHE, "");
        TfrmVelmora w(p.Bin(), &p.dialogs);
        p.Choose(confirm);
        w.Button1->click();
        ASSERT_EQ(p.dialogs.informatives.size(), 1);
        // The system's wording of the error depends on the locale, so the expected text is built
        // from strerror instead of being written out.
        const QString reason = "Cannot make the folder " + U(p.dir / "state") + ": " +
                               QString::fromLocal8Bit(std::strerror(ENOTDIR));
        EXPECT_TRUE(p.dialogs.informatives[0].contains("No journal can be written (" + reason +
                                                       "): this run cannot be undone."))
            << p.dialogs.informatives[0].toStdString();
        // The missing journal does not block the run: the user's answer alone decides whether Ж
        // becomes "Zh".
        EXPECT_EQ(fs::exists(p.tree + "/Zh"), confirm);
        if (confirm) {
            EXPECT_EQ(Lines(w.Memo1).back(),
                      "Journal: none (" + reason + "): this run cannot be undone");
        }
        EXPECT_FALSE(w.btnUndo->isEnabled());
        EXPECT_TRUE(p.dialogs.errors.isEmpty());
    }
}

TEST(WindowRun, ACancelledWarningLeavesNoJournal) {
    RunProgram p;
    p.dir.Write("tree/" + ZHE, "");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose(false);
    w.Button1->click();
    // The folder may be absent or empty, and both are fine. The test for existence has to come
    // first, since fs::is_empty throws for a path that does not exist.
    EXPECT_TRUE(!fs::exists(p.Journals()) || fs::is_empty(p.Journals()));
    EXPECT_FALSE(w.btnUndo->isEnabled());
}

TEST(WindowRun, TheDirectoryDialogStartsInTheFolderLastChosenElseTheHome) {
    RunProgram p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose(false);
    w.Button1->click();
    p.dialogs.directories.push_back(std::nullopt);
    w.Button1->click();
    // The first dialog gets no folder, and the second gets the one chosen before, although the
    // warning for it was cancelled: choosing a folder is enough for it to be remembered.
    EXPECT_EQ(p.dialogs.startFolders, QStringList({QString(), U(p.tree + "/")}));
    struct Case {
        QString given, shown;
    } cases[] = {{QString(), QDir::homePath()}, {U(p.tree), U(p.tree)}};
    // The fake dialogs just record the folder they were handed, so the real dialog is built here,
    // without being shown, to see that an empty one turns into the home folder.
    for (const Case& c : cases) {
        auto dialog = QtDialogs::MakeOpenDialog1(&w, c.given);
        EXPECT_EQ(dialog->directory().absolutePath(), c.shown);
    }
}

TEST(WindowRun, AFolderGivenAtTheStartGetsTheWarningAsIfChosen) {
    RunProgram p;
    p.dir.Write("tree/" + ZHE, "");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    const std::string saved = fs::current_path().string();
    // The working directory belongs to the whole process and is needed for the relative paths
    // below. It is put back before the ASSERT further down, which would leave the test early and
    // skip the restoring.
    fs::current_path(p.dir.Path());
    struct Case {
        std::string given;
    } cases[] = {{p.tree}, {p.tree + "/"}, {"tree"}, {"./tree/"}};
    for (const Case& c : cases) {
        p.dialogs.confirmations.push_back(false);
        w.ReportErrors([&] { w.OpenFolder(c.given); });
    }
    // Confirmed this time, so Ж is renamed to "Zh" and the next call finds its old path gone.
    p.dialogs.confirmations.push_back(true);
    w.ReportErrors([&] { w.OpenFolder("tree"); });
    w.ReportErrors([&] { w.OpenFolder("tree/" + ZHE); });  // gone: renamed by the run
    p.dir.Write("file", "");
    w.ReportErrors([&] { w.OpenFolder("file"); });
    fs::current_path(saved);

    // Four cancelled warnings and one confirmed. The path that is gone and the plain file are
    // refused before a warning is shown, and so need no queued answer.
    ASSERT_EQ(p.dialogs.warnings.size(), 5);
    const QString warning =
        "This operation will rename all the files and directories located inside of directory ";
    EXPECT_EQ(p.dialogs.warnings[0], warning + U(p.tree + "/"));
    EXPECT_EQ(p.dialogs.warnings[1], warning + U(p.tree + "/"));
    EXPECT_EQ(p.dialogs.warnings[2], warning + U(p.dir / "tree/"));
    // A relative path is put behind the working directory and gets a closing slash if it lacks
    // one, but "./" is kept as typed.
    EXPECT_EQ(p.dialogs.warnings[3], warning + U(p.dir / "./tree/"));
    EXPECT_TRUE(fs::exists(p.tree + "/Zh"));
    EXPECT_EQ(p.dialogs.errors,
              QStringList({U("Cannot open directory tree/" + ZHE + ": No such file or directory."),
                           "file is not a directory."}));
}

// Once a run can be undone, "&Undo last run" is a stop of the Tab chain, after the check box.
TEST(WindowRun, UndoLastRunTakesItsTabStopAfterTheCheckBoxOnceEnabled) {
    RunProgram p;
    p.dir.Write("tree/" + ZHE + ".txt", "text");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    // Keyboard focus needs an active window, so the test stops here if the window does not become
    // active.
    ASSERT_TRUE(ShowActive(w));
    p.Choose();
    w.Button1->click();
    ASSERT_TRUE(w.btnUndo->isEnabled());
    w.Memo1->setFocus();
    QStringList forward, backward;
    // Eight presses for eight stops: the round ends at Memo1, where it began, and the backward
    // round can start from there.
    for (int i = 0; i < 8; ++i) {
        Press(w, Qt::Key_Tab);
        forward << Name(QApplication::focusWidget());
    }
    EXPECT_EQ(forward, QStringList({"Button1", "Button2", "Button3", "Button4", "Button5", "chkid3",
                                    "btnUndo", "Memo1"}));
    for (int i = 0; i < 8; ++i) {
        Press(w, Qt::Key_Backtab, Qt::ShiftModifier);
        backward << Name(QApplication::focusWidget());
    }
    EXPECT_EQ(backward, QStringList({"btnUndo", "chkid3", "Button5", "Button4", "Button3",
                                     "Button2", "Button1", "Memo1"}));
}

// The warning counts the cue sheets and playlists that refer to names the run changes and offers
// to leave them as they are; the run and "Undo last run" do as the box was left.
TEST(WindowRun, TheWarningCountsThePlaylistsThatFollowTheRenamesAndOffersToLeaveThem) {
    // The same tree is run twice. The reference in list.m3u changes in its folder part alone,
    // since "a" is translated in tags and not in names, and other.m3u names a file that keeps its
    // name, hence "1 of 2".
    for (const bool update : {true, false}) {
        SCOPED_TRACE(update ? "left ticked" : "cleared");
        RunProgram p;
        fs::create_directory(p.tree + "/" + ZHE);
        p.dir.Write("tree/" + ZHE + "/a.mp3", "song");
        p.dir.Write("tree/b.mp3", "song");
        const std::string list = p.dir.Write("tree/list.m3u", "#EXTM3U\n" + ZHE + "/a.mp3\n");
        p.dir.Write("tree/other.m3u", "b.mp3\n");
        const auto before = Snapshot(p.tree);
        TfrmVelmora w(p.Bin(), &p.dialogs);
        p.Choose();
        p.dialogs.optionAnswers.push_back(update);
        w.Button1->click();
        ASSERT_EQ(p.dialogs.options.size(), 1);
        EXPECT_EQ(p.dialogs.options[0], "Update playlists and cue sheets");
        EXPECT_TRUE(p.dialogs.optionsShownChecked[0]) << "ticked by default";
        EXPECT_TRUE(p.dialogs.informatives[0].contains(
            "Playlists and cue sheets: 1 of 2 refers to names the run changes."))
            << p.dialogs.informatives[0].toStdString();
        EXPECT_TRUE(p.dialogs.details[0].split('\n').contains(
            "list.m3u: 1 reference follows the new names"))
            << p.dialogs.details[0].toStdString();
        // With the box cleared the folder is renamed all the same, and the playlist keeps the old
        // path in it.
        EXPECT_EQ(ReadAll(list), update ? "#EXTM3U\nZh/a.mp3\n" : "#EXTM3U\n" + ZHE + "/a.mp3\n");
        const QStringList lines = Lines(w.Memo1);
        EXPECT_EQ(lines.contains("Updating playlist: " + U(p.tree) + "/list.m3u"), update);
        EXPECT_EQ(lines[lines.size() - 2].endsWith(", 1 playlist or cue sheet updated"), update)
            << lines[lines.size() - 2].toStdString();

        p.dialogs.undoConfirmations.push_back(true);
        w.btnUndo->click();
        ASSERT_EQ(p.dialogs.undoQuestions.size(), 1);
        EXPECT_EQ(p.dialogs.undoQuestions[0].contains(
                      "Its 1 renames, 0 tag writes and 1 playlist and cue sheet writes"),
                  update)
            << p.dialogs.undoQuestions[0].toStdString();
        // Holds for both answers: the undo writes back the playlist if the run updated it, and
        // otherwise has just the one rename to put back.
        EXPECT_EQ(Snapshot(p.tree), before);
        const QStringList undo = Lines(w.Memo1);
        EXPECT_EQ(undo.contains("Restored: " + U(p.tree) + "/list.m3u (playlist)"), update)
            << undo.join('\n').toStdString();
    }
}

// "b.mp3" is not in the tree, so the playlist needs no change. It still brings the ", 0 playlists
// and cue sheets updated" part into the closing line, which a run on a tree without playlists
// leaves out.
TEST(WindowRun, TheClosingLineCountsThePlaylistsItLookedAtAsTheCommandLineDoes) {
    // One playlist, naming nothing the run renames: looked at, none updated.
    RunProgram p;
    p.dir.Write("tree/" + ZHE + ".mp3", "song");
    const std::string list = p.dir.Write("tree/list.m3u", "b.mp3\n");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose();
    p.dialogs.optionAnswers.push_back(true);
    w.Button1->click();
    EXPECT_EQ(ReadAll(list), "b.mp3\n");
    const QStringList lines = Lines(w.Memo1);
    EXPECT_TRUE(lines[lines.size() - 2].endsWith(
        ", 0 tags written, 0 tags left alone, 0 playlists and cue sheets updated"))
        << lines[lines.size() - 2].toStdString();
}

TEST(WindowRun, AWarningForATreeWithoutPlaylistsHasNoCheckBox) {
    RunProgram p;
    p.dir.Write("tree/" + ZHE + ".mp3", "song");
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose(false);
    w.Button1->click();
    ASSERT_EQ(p.dialogs.options.size(), 1);
    // An empty option text stands for a warning without a check box, so no answer is queued for
    // one.
    EXPECT_TRUE(p.dialogs.options[0].isEmpty());
    EXPECT_FALSE(p.dialogs.informatives[0].contains("Playlists"));
}

// In a UTF-8 locale (the tests' own), a name that is not UTF-8 keeps its bytes and the log says
// how to read it; with --names-from it is read in that character set, the warning foretells its
// new name in UTF-8, and "Undo last run" brings back its bytes.
TEST(WindowRun, NamesFromReadsLegacyNamesThatOtherwiseKeepTheirBytesWithAWarning) {
    RunProgram p;
    // Not UTF-8: 0xC6 opens a two-byte sequence, and 0xF3 cannot continue it.
    const std::string zhuk = "\xC6\xF3\xEA";  // Жук in Windows-1251
    p.dir.Write("tree/" + zhuk, "legacy");
    const std::string warning = "Warning: 1 name in " + p.tree +
                                "/ is not valid UTF-8 and keeps its bytes that are not UTF-8; to "
                                "read it in a legacy character set, use --names-from CHARSET "
                                "(such as cp1251, koi8-r or cp866)";
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.Choose();
    w.Button1->click();
    EXPECT_EQ(p.dialogs.details.back(), U(warning));
    EXPECT_TRUE(Lines(w.Memo1).contains(U(warning))) << Lines(w.Memo1).join('\n').toStdString();
    // Without a character set to read it in, the letter Ж is not recognised, so the table is not
    // applied to it and the name stays byte for byte.
    EXPECT_EQ(Snapshot(p.tree), (std::map<std::string, std::string>{{zhuk, "legacy"}}));

    w.SetNamesFrom("cp1251");
    p.Choose();
    w.Button1->click();
    // Of the three letters the table has an entry for Ж alone; the other two pass unchanged and
    // are now written in UTF-8, two bytes each.
    const std::string renamed = "Zh\xD1\x83\xD0\xBA";  // Zhук
    EXPECT_EQ(p.dialogs.details.back(), QString::fromUtf8("Жук \u2192 Zhук"));
    EXPECT_FALSE(Lines(w.Memo1).join('\n').contains("not valid UTF-8"));
    EXPECT_EQ(Snapshot(p.tree), (std::map<std::string, std::string>{{renamed, "legacy"}}));
    p.dialogs.undoConfirmations.push_back(true);
    w.btnUndo->click();
    // The old name comes back as its three original bytes and not as the UTF-8 spelling that the
    // preview showed.
    EXPECT_EQ(Snapshot(p.tree), (std::map<std::string, std::string>{{zhuk, "legacy"}}));
    // An unknown set is reported to the caller as an exception and not in an error box, so the
    // list of errors below stays empty.
    EXPECT_EQ(MessageOf<Exception>([&] { w.SetNamesFrom("no-such-set"); }),
              "unknown character set 'no-such-set'");
    EXPECT_TRUE(p.dialogs.errors.isEmpty());
}
