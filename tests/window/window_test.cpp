// The main window on Qt's offscreen platform; every dialog is answered by the test.

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTimer>
#include <deque>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/ErrorReport.h"
#include "window/frmMain.h"

using namespace velmora;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct FakeDialogs : Dialogs {
    std::deque<std::optional<QString>> directories, mp3s;
    std::deque<bool> confirmations;
    QStringList warnings, errors;

    std::optional<QString> ChooseDirectory(QWidget*) override { return Take(directories); }
    std::optional<QString> ChooseMp3(QWidget*) override { return Take(mp3s); }
    bool ConfirmWarning(QWidget*, const QString& text) override {
        warnings << text;
        return Take(confirmations);
    }
    void ShowError(QWidget*, const QString& text) override { errors << text; }

    template <class T>
    static T Take(std::deque<T>& answers) {
        if (answers.empty()) throw std::logic_error("a dialog the test did not expect");
        T answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

QStringList Lines(const QPlainTextEdit* memo) {
    QStringList lines;
    for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
    return lines;
}

// A program folder with the four files, and a tree to rename beside it.
struct Program {
    TempDir dir;
    FakeDialogs dialogs;
    std::string tree = dir / "tree";

    Program(bool withInf = true, bool withTable = true) {
        fs::create_directory(dir / "bin");
        if (withInf) dir.Write("bin/inf.txt", "About line 1\r\nline 2\rline 3\nline 4\r\n");
        if (withTable) dir.Write("bin/tt.ini", "[translate]\ninfo=test table\nf1046=Zh\n");
        dir.Write("bin/lic.txt", "Licence text");
        dir.Write("bin/help.txt", "Help text\n\nend");
        fs::create_directory(tree);
    }
    std::string Bin() const { return dir / "bin"; }
};

}  // namespace

TEST(Window, StartsWithTheInformationTextAndTheStatusLine) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    EXPECT_EQ(Lines(w.Memo1), QStringList({"About line 1", "line 2", "line 3", "line 4", "",
                                           "Status: test table"}));
    EXPECT_NE(w.IniFile(), nullptr);
    EXPECT_TRUE(p.dialogs.errors.isEmpty());
    EXPECT_FALSE(w.chkid3->isChecked());
}

TEST(Window, WithoutATableTheStatusIsEmpty) {
    Program p(true, false);
    TfrmVelmora w(p.Bin(), &p.dialogs);
    EXPECT_EQ(Lines(w.Memo1).back(), "Status: ");
}

TEST(Window, WithoutTheInformationTextTheStartEndsAfterTheErrorBox) {
    Program p(false, true);
    TfrmVelmora w(p.Bin(), &p.dialogs);
    EXPECT_EQ(p.dialogs.errors,
              QStringList({QString::fromStdString("Cannot open file " + p.Bin() + "/inf.txt.")}));
    EXPECT_EQ(Lines(w.Memo1), QStringList({"Memo1"}));
    EXPECT_EQ(w.IniFile(), nullptr);
    // Without a table a run still works: every name stays as it is.
    p.dir.Write("tree/\xD0\x96", "");
    p.dialogs.directories.push_back(QString::fromStdString(p.tree + "/choose this directory"));
    p.dialogs.confirmations.push_back(true);
    w.Button1->click();
    EXPECT_EQ(Lines(w.Memo1), QStringList({"Renaming to: \u0416"}));
    EXPECT_TRUE(fs::exists(p.tree + "/\xD0\x96"));
    EXPECT_EQ(p.dialogs.errors.size(), 1);
}

TEST(Window, ControlsStandWhereTheFormPutsThem) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    struct Case {
        QWidget* widget;
        QRect geometry;
        QString caption;
    } cases[] = {
        {w.Memo1, {152, 8, 529, 329}, ""},
        {w.Button1, {8, 8, 137, 33}, "&Choose directory"},
        {w.chkid3, {8, 48, 129, 17}, "Translate &mp3 tags"},
        {w.Button2, {8, 80, 137, 33}, "&Exit"},
        {w.Button3, {8, 120, 137, 33}, "&About"},
        {w.Button4, {8, 160, 137, 33}, "&Licence"},
        {w.Button5, {8, 200, 137, 33}, "&Help"},
        {w.Button6, {8, 304, 137, 33}, "Tag"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.widget->geometry(), c.geometry) << c.widget->objectName().toStdString();
        if (auto* b = qobject_cast<QAbstractButton*>(c.widget)) {
            EXPECT_EQ(b->text(), c.caption);
        }
    }
    EXPECT_EQ(w.windowTitle(), "Velmora");
    EXPECT_TRUE(w.Button6->isHidden());
    EXPECT_FALSE(w.Memo1->isReadOnly());
    EXPECT_EQ(w.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(w.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(w.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QFontMetrics metrics(w.Memo1->font());
    EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('M')) << "fixed width";
    EXPECT_NE(QFontMetrics(w.Button1->font()).horizontalAdvance('i'),
              QFontMetrics(w.Button1->font()).horizontalAdvance('M'));

    // Tab order: Memo1, Button1 .. Button6, chkid3.
    QWidget* order[] = {w.Memo1,   w.Button1, w.Button2, w.Button3,
                        w.Button4, w.Button5, w.Button6, w.chkid3};
    std::vector<QWidget*> chain;
    QWidget* at = w.Memo1;
    do {
        if (std::find(std::begin(order), std::end(order), at) != std::end(order))
            chain.push_back(at);
        at = at->nextInFocusChain();
    } while (at != w.Memo1 && chain.size() < std::size(order));
    EXPECT_EQ(chain, std::vector<QWidget*>(std::begin(order), std::end(order)));

    // The scroll range stays fixed: a smaller window shows scroll bars.
    auto* scroll = w.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget()->size(), QSize(681, 337));
}

TEST(Window, TextButtonsReplaceTheTextArea) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    w.Button4->click();
    EXPECT_EQ(Lines(w.Memo1), QStringList({"Licence text"}));
    w.Button5->click();
    EXPECT_EQ(Lines(w.Memo1), QStringList({"Help text", "", "end"}));
    w.Button3->click();
    EXPECT_EQ(Lines(w.Memo1), QStringList({"About line 1", "line 2", "line 3", "line 4"}));
    fs::remove(p.Bin() + "/lic.txt");
    w.Button4->click();
    EXPECT_EQ(p.dialogs.errors,
              QStringList({QString::fromStdString("Cannot open file " + p.Bin() + "/lic.txt.")}));
    EXPECT_EQ(Lines(w.Memo1), QStringList({"About line 1", "line 2", "line 3", "line 4"}));
}

TEST(Window, ChoosingADirectoryWarnsThenRenamesWhatIsInside) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    fs::create_directory(p.tree + "/\xD0\x96");
    p.dir.Write("tree/\xD0\x96/\xD0\x96.txt", "x");
    QString chosen = QString::fromStdString(p.tree + "/choose this directory");

    // Cancel in the file dialog: nothing happens.
    p.dialogs.directories.push_back(std::nullopt);
    w.Button1->click();
    EXPECT_EQ(Lines(w.Memo1).back(), "Status: test table");

    // Cancel in the warning: the text area is empty, nothing is renamed.
    p.dialogs.directories.push_back(chosen);
    p.dialogs.confirmations.push_back(false);
    w.Button1->click();
    EXPECT_EQ(p.dialogs.warnings,
              QStringList({QString::fromStdString(
                  "This operation will rename all the files and directories located inside of "
                  "directory " +
                  p.tree + "/")}));
    EXPECT_EQ(Lines(w.Memo1), QStringList({""}));
    EXPECT_TRUE(fs::exists(p.tree + "/\xD0\x96/\xD0\x96.txt"));

    p.dialogs.directories.push_back(chosen);
    p.dialogs.confirmations.push_back(true);
    w.Button1->click();
    EXPECT_EQ(Lines(w.Memo1), QStringList({"Renaming to: Zh", "Renaming to: Zh.txt"}));
    EXPECT_TRUE(fs::exists(p.tree + "/Zh/Zh.txt"));
    EXPECT_TRUE(p.dialogs.errors.isEmpty());
    EXPECT_FALSE(w.Running());
}

TEST(Window, TheLogShowsDuringALongRunWhileInputIsDropped) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    w.show();
    for (int i = 0; i < 20000; ++i) p.dir.Write("tree/\xD0\x96" + std::to_string(i), "");
    p.dialogs.directories.push_back(QString::fromStdString(p.tree + "/x"));
    p.dialogs.confirmations.push_back(true);
    int linesSeenDuringRun = -1;
    QTimer::singleShot(0, &w, [&] {
        linesSeenDuringRun = w.Running() ? int(w.Memo1->document()->blockCount()) : -1;
        // A click on "&About" now would replace the log: it must not arrive.
        QPoint centre = w.Button3->rect().center();
        QPointF global = w.Button3->mapToGlobal(centre);
        QCoreApplication::postEvent(
            w.Button3, new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                       Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(
            w.Button3, new QMouseEvent(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                                       Qt::NoButton, Qt::NoModifier));
    });
    w.Button1Click();
    QCoreApplication::processEvents();
    EXPECT_GT(linesSeenDuringRun, 0) << "the run repainted the log before it ended";
    EXPECT_EQ(w.Memo1->document()->blockCount(), 20000);
    EXPECT_TRUE(Lines(w.Memo1).front().startsWith("Renaming to: Zh"));
}

TEST(Window, ErrorReportEndsWithAFullStopAfterLetters) {
    struct Case {
        std::string message, shown;
    } cases[] = {
        {"Cannot open file a", "Cannot open file a."},
        {"Array range out of bounds.", "Array range out of bounds."},
        {"Question?", "Question?."},  // "?" comes after "."
        {"Wow!", "Wow!"},             // "!" comes before "."
        {"(x)", "(x)"},
        {"a/", "a/."},
        {"\xD0\x96", "\xD0\x96."},  // a letter outside ASCII
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorReportText(c.message), c.shown) << c.message;
}

TEST(Window, TagButtonTranslatesOneChosenFile) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    p.dialogs.mp3s.push_back(std::nullopt);
    w.Button6->click();
    EXPECT_EQ(Lines(w.Memo1).back(), "Status: test table");
    std::string missing = p.dir / "missing.mp3";
    p.dialogs.mp3s.push_back(QString::fromStdString(missing));
    w.Button6->click();
    EXPECT_EQ(p.dialogs.errors,
              QStringList({QString::fromStdString("Cannot open file " + missing + ".")}));
    std::string block(128, ' ');
    block.replace(0, 3, "TAG");
    p.dialogs.mp3s.push_back(QString::fromStdString(p.dir.Write("song.mp3", "audio" + block)));
    w.Button6->click();
    EXPECT_EQ(Lines(w.Memo1).back(), "Translating id3 tag v1");
}

TEST(Window, AGivenTableIsReadAndNamedBelowTheStatusLine) {
    Program p(true, false);
    std::string table = p.dir.Write("user-tt.ini", "[translate]\ninfo=user table\nf1046=J\n");
    TfrmVelmora w(p.Bin(), &p.dialogs, table);
    EXPECT_EQ(Lines(w.Memo1).mid(4),
              QStringList({"", "Status: user table", "Table: " + QString::fromStdString(table)}));
    EXPECT_EQ(w.IniFile()->TranslateName(u"\u0416"), u"J");
    std::string missing = p.dir / "nowhere/tt.ini";
    TfrmVelmora none(p.Bin(), &p.dialogs, missing);
    EXPECT_EQ(Lines(none.Memo1).back(),
              "Table: " + QString::fromStdString(missing) + " (not found)");
    EXPECT_TRUE(p.dialogs.errors.isEmpty());
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
