// What a run shows in the window's log besides the new names: the run's notices and the tag
// translation's lines, each in its place.

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <deque>

#include <gtest/gtest.h>

#include "FormatBytes.h"
#include "TempDir.h"
#include "WindowTesting.h"
#include "window/RunLog.h"
#include "window/frmMain.h"

using namespace velmora;
using velmora::test::RunBody;
using velmora::test::ScopedEnv;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Chooses the folder given and confirms; any other question fails the test.
struct ChoosingDialogs : Dialogs {
    QString folder;
    QStringList errors;
    std::optional<QString> ChooseDirectory(QWidget*, const QString&) override { return folder; }
    std::optional<QString> ChooseMp3(QWidget*) override {
        ADD_FAILURE() << "no file is asked for";
        return std::nullopt;
    }
    bool ConfirmWarning(QWidget*, const WarningText&, bool) override { return true; }
    bool ConfirmUndo(QWidget*, const QString&) override {
        ADD_FAILURE() << "no undo is asked for";
        return false;
    }
    void ShowError(QWidget*, const QString& text) override { errors << text; }
};

}  // namespace

TEST(WindowLog, TheRunsNoticesAndTagLinesStandInTheirPlace) {
    TempDir dir;
    ScopedEnv state("XDG_STATE_HOME", dir / "state");
    fs::create_directories(dir / "bin");
    dir.Write("bin/inf.txt", "About");
    const std::string tree = dir / "tree";
    fs::create_directories(tree + "/\xD0\x96");
    // The table lies in the folder the run renames: it keeps its name, and the log says so.
    const std::string table = dir.Write("tree/tt.ini", "[translate]\nf1046=Zh\n[mp3tag]\nf97=4\n");
    std::string block = "TAG" + std::string(30, ' ') + "a" + std::string(29, ' ');
    block.resize(128, ' ');
    dir.Write("tree/\xD0\x96/song.mp3", "audio" + block);
    ChoosingDialogs dialogs;
    dialogs.folder = QString::fromStdString(tree + "/choose this directory");
    TfrmVelmora w(dir / "bin", &dialogs, table);
    w.chkid3->setChecked(true);
    w.Button1->click();

    const QStringList notice = {QString::fromStdString(
        "Not renaming " + tree + "/tt.ini: it is the translation table of this run")};
    const QStringList folder = {"Renaming to: Zh", "Renaming to: song.mp3",
                                "Translating id3 tag v1"};
    const QStringList lines = RunBody(w.Memo1);
    EXPECT_TRUE(lines == notice + folder || lines == folder + notice)
        << lines.join('\n').toStdString();
    EXPECT_TRUE(dialogs.errors.isEmpty());
    EXPECT_TRUE(fs::exists(tree + "/Zh/song.mp3"));
    EXPECT_TRUE(fs::exists(table));
}

// An MP3 file's APEv2 tag has its line in the log, and when it is left alone, its reason after it.
TEST(WindowLog, AnMp3FilesApeTagHasItsLineAndItsReasonWhenLeftAlone) {
    TempDir dir;
    ScopedEnv state("XDG_STATE_HOME", dir / "state");
    fs::create_directories(dir / "bin");
    dir.Write("bin/inf.txt", "About");
    const std::string tree = dir / "tree";
    fs::create_directories(tree);
    const std::string table = dir.Write("tt.ini", "[translate]\nf1046=Zh\n");
    // An Artist item flagged read-only whose text would change, and nothing else to translate.
    const std::string item = velmora::test::ape::Item("Artist", "\xD0\x96", 1);
    const std::string file =
        "\xFF\xFB\x90\x64"
        "audio" +
        velmora::test::ape::Tag({item});
    dir.Write("tree/a.mp3", file);
    ChoosingDialogs dialogs;
    dialogs.folder = QString::fromStdString(tree + "/choose this directory");
    TfrmVelmora w(dir / "bin", &dialogs, table);
    w.chkid3->setChecked(true);
    w.Button1->click();

    EXPECT_EQ(RunBody(w.Memo1),
              QStringList({"Renaming to: a.mp3", "Translating APEv2 tags",
                           QString::fromStdString("Left alone: APEv2 of " + tree +
                                                  "/a.mp3: Artist: read-only item")}));
    EXPECT_TRUE(dialogs.errors.isEmpty());
    EXPECT_EQ(velmora::test::ReadAll(tree + "/a.mp3"), file);
}

// A table that cannot be used as written says so in the log when the window starts, where the
// empty "Status: " alone would say nothing, in the warning before a run, and again at the top of
// the run's log; so does a place the table search passed over.
TEST(WindowLog, TableWarningsStandBelowTheStatusLineInTheWarningAndAtTheTopOfARun) {
    velmora::test::Program p(true, false);
    const std::string table = p.dir.Write("tt.ini", "[translate]\ninfo=\n\xD0\x9A=K\n");
    p.dir.Write("tree/\xD0\x9A", "");
    const std::string passed =
        p.dir / "home/tt.ini is a directory, not a table: the search goes on";
    const QStringList warnings = {
        QString::fromStdString("Warning: " + table +
                               ":3: '\xD0\x9A' is not a key of [translate]: "
                               "a key is \"f\" and a character's decimal number (UTF-16 code "
                               "unit), f0 to f65535: \xD0\x9A is f1050"),
        QString::fromStdString("Warning: the table " + table +
                               " has no entries: every name and text stays as it is")};
    TfrmVelmora w(p.Bin(), &p.dialogs, table, {passed});
    const QStringList start = velmora::test::Lines(w.Memo1);
    EXPECT_EQ(start.mid(start.indexOf("Status: ")),
              QStringList({"Status: ", "Table: " + QString::fromStdString(table),
                           QString::fromStdString("Warning: " + passed)}) +
                  warnings);

    p.dialogs.directories.push_back(p.Chosen());
    p.dialogs.confirmations.push_back(true);
    w.Button1->click();
    ASSERT_EQ(p.dialogs.informatives.size(), 1);
    EXPECT_TRUE(p.dialogs.informatives[0].contains(warnings.join('\n')))
        << p.dialogs.informatives[0].toStdString();
    EXPECT_EQ(RunBody(w.Memo1), warnings + QStringList({"Renaming to: \xD0\x9A"}));
    EXPECT_TRUE(fs::exists(p.tree + "/\xD0\x9A"));
}

// Each record an undo leaves as it is says why in the log: a file another program writes, a
// failed write with the system's reason; a temporary file an interrupted write left is told.
TEST(WindowLog, AnUndoTellsWhyARecordIsNotRestoredAndWhatItRemoved) {
    struct Lines : LogSink {
        std::vector<std::string> lines;
        void AppendLine(std::string_view line) override { lines.emplace_back(line); }
    } log;
    UndoLog undo(log, "/m");
    const struct {
        UndoEvent event;
        std::string line;
    } cases[] = {
        {{UndoSubject::Id3v2Tag, UndoResult::Restored, "a.mp3", {}, {}},
         "Restored: /m/a.mp3 (ID3v2 tag)"},
        {{UndoSubject::Id3v1Tag, UndoResult::InUse, "a.mp3", {}, {}},
         "Not restored: /m/a.mp3 (ID3v1 tag): in use by another program"},
        {{UndoSubject::FormatTags, UndoResult::Failed, "b.flac", {}, "No space left on device"},
         "Not restored: /m/b.flac (tags): No space left on device"},
        {{UndoSubject::Rename, UndoResult::Failed, "Zh", "\xD0\x96", "Input/output error"},
         "Not restored: /m/Zh: Input/output error"},
    };
    for (const auto& c : cases) {
        log.lines.clear();
        undo.OnUndo(c.event);
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    }
    log.lines.clear();
    undo.OnLeftTemporary("d/.velmora-Ab12cd", "");
    EXPECT_EQ(log.lines, std::vector<std::string>{"Removing /m/d/.velmora-Ab12cd: a temporary file "
                                                  "an interrupted write left behind"});
}
