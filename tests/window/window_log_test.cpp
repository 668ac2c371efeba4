// What a run shows in the window's log besides the new names: the run's notices and the tag
// translation's lines, each in its place.

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <deque>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "WindowTesting.h"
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
