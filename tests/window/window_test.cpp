// The main window on Qt's offscreen platform; every dialog is answered by the test.

#include <langinfo.h>
#include <locale.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <clocale>
#include <deque>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"
#include "WindowTesting.h"
#include "core/ErrorReport.h"
#include "window/frmMain.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

// Rectangles and texts in failure messages as a reader writes them.
void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.x() << "," << r.y() << " " << r.width() << " x " << r.height();
}
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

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
    EXPECT_EQ(RunBody(w.Memo1), QStringList({"Renaming to: \u0416"}));
    EXPECT_EQ(Lines(w.Memo1).at(1),
              "Done: 0 renamed, 1 unchanged, 0 not renamed, 0 not entered, 0 tags written, 0 tags "
              "left alone");
    EXPECT_TRUE(fs::exists(p.tree + "/\xD0\x96"));
    EXPECT_EQ(p.dialogs.errors.size(), 1);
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
    const QStringList lines = Lines(w.Memo1);
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(0, 3),
              QStringList({"Renaming to: Zh", "Renaming to: Zh.txt",
                           "Done: 2 renamed, 0 unchanged, 0 not renamed, 0 not entered, 0 tags "
                           "written, 0 tags left alone"}));
    EXPECT_TRUE(lines[3].startsWith("Journal: " + QString::fromStdString(p.Journals()) + "/"))
        << lines[3].toStdString();
    EXPECT_TRUE(fs::exists(p.tree + "/Zh/Zh.txt"));
    EXPECT_TRUE(p.dialogs.errors.isEmpty());
    EXPECT_FALSE(w.Running());
}

namespace {

// A click on "&About", which would replace the log by the information text.
std::vector<std::unique_ptr<QEvent>> ClickOnAbout(TfrmVelmora& w) {
    QPoint centre = w.Button3->rect().center();
    QPointF global = w.Button3->mapToGlobal(centre);
    std::vector<std::unique_ptr<QEvent>> click;
    click.push_back(std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, centre, global,
                                                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    click.push_back(std::make_unique<QMouseEvent>(QEvent::MouseButtonRelease, centre, global,
                                                  Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    return click;
}

// Keys typed into the log.
std::vector<std::unique_ptr<QEvent>> TypingIntoTheLog(TfrmVelmora&) {
    std::vector<std::unique_ptr<QEvent>> keys;
    keys.push_back(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
    keys.push_back(std::make_unique<QKeyEvent>(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x"));
    return keys;
}

QObject* Receiver(TfrmVelmora& w, const QEvent& event) {
    return event.type() == QEvent::KeyPress || event.type() == QEvent::KeyRelease
               ? static_cast<QObject*>(w.Memo1)
               : w.Button3;
}

// True while the run (not the dry run before it) goes on and shows its lines.
bool RunShowsItsLines(const TfrmVelmora& w) {
    return w.Running() && w.Memo1->document()->firstBlock().text().startsWith("Renaming to: ");
}

}  // namespace

// The run shows its first line at once, so the test acts while the run goes on: a click
// delivered then, and one posted then and delivered whenever the run next looks at its input,
// both come to nothing.
TEST(Window, TheLogShowsDuringALongRunWhileInputIsDropped) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    w.show();
    for (int i = 0; i < 20000; ++i) p.dir.Write("tree/\xD0\x96" + std::to_string(i), "");
    p.dialogs.directories.push_back(QString::fromStdString(p.tree + "/x"));
    p.dialogs.confirmations.push_back(true);
    int linesSeenDuringRun = -1;
    WhenReady act([&] { return RunShowsItsLines(w); },
                  [&] {
                      linesSeenDuringRun = int(w.Memo1->document()->blockCount());
                      for (std::unique_ptr<QEvent>& e : ClickOnAbout(w))
                          QCoreApplication::sendEvent(w.Button3, e.get());
                      for (std::unique_ptr<QEvent>& e : ClickOnAbout(w))
                          QCoreApplication::postEvent(w.Button3, e.release());
                  });
    w.Button1Click();
    QCoreApplication::processEvents();
    EXPECT_GT(linesSeenDuringRun, 0) << "the run showed its first line before it ended";
    EXPECT_LT(linesSeenDuringRun, 20000);
    EXPECT_EQ(w.Memo1->document()->blockCount(), 20000 + 2) << "with the closing lines";
    EXPECT_TRUE(Lines(w.Memo1).front().startsWith("Renaming to: Zh"));
}

// A run of one entry shows its one line, and the input posted then is still waiting when the
// run ends: it is dropped too, not delivered once the run is over.
TEST(Window, InputStillQueuedWhenARunEndsIsDropped) {
    struct Case {
        const char* name;
        std::vector<std::unique_ptr<QEvent>> (*input)(TfrmVelmora&);
    } cases[] = {
        {"a click on About", ClickOnAbout},
        {"keys typed into the log", TypingIntoTheLog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        TfrmVelmora w(p.Bin(), &p.dialogs);
        w.show();
        p.dir.Write("tree/\xD0\x96", "");
        p.dialogs.directories.push_back(QString::fromStdString(p.tree + "/x"));
        p.dialogs.confirmations.push_back(true);
        bool posted = false;
        WhenReady act([&] { return RunShowsItsLines(w); },
                      [&] {
                          for (std::unique_ptr<QEvent>& e : c.input(w)) {
                              QObject* receiver = Receiver(w, *e);
                              QCoreApplication::postEvent(receiver, e.release());
                          }
                          posted = true;
                      });
        w.Button1Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(posted) << "the input was posted while the run went on";
        EXPECT_EQ(RunBody(w.Memo1), QStringList({"Renaming to: Zh"}));
        EXPECT_TRUE(Lines(w.Memo1).at(1).startsWith("Done: 1 renamed"));
        EXPECT_TRUE(fs::exists(p.tree + "/Zh"));
    }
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

namespace {

// Where a control appears in the window, as the user sees it.
QRect OnScreen(const QWidget* control, const QWidget& window) {
    return {control->mapTo(&window, QPoint(0, 0)), control->size()};
}

QString Caption(const QAbstractButton* button) {
    return button->text().remove('&');
}

}  // namespace

TEST(Window, ControlsAppearWhereTheFormPutsThemAndStayWhileTheLogGrowsWithTheWindow) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    auto* scroll = w.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(w.windowTitle(), "Velmora");
    EXPECT_EQ(w.size(), QSize(686, 343)) << "the inner size of the form's window";
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());

    struct Case {
        QWidget* control;
        QRect shown;  // in the window
        QString caption;
    } cases[] = {
        {w.Memo1, {152, 8, 529, 329}, ""},
        {w.Button1, {8, 8, 137, 33}, "&Choose directory"},
        {w.chkid3, {8, 48, 129, 17}, "Translate &mp3 tags"},
        {w.Button2, {8, 80, 137, 33}, "&Exit"},
        {w.Button3, {8, 120, 137, 33}, "&About"},
        {w.Button4, {8, 160, 137, 33}, "&Licence"},
        {w.Button5, {8, 200, 137, 33}, "&Help"},
        {w.btnUndo, {8, 240, 137, 33}, "&Undo last run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.control).toStdString());
        EXPECT_TRUE(c.control->isVisible());
        EXPECT_EQ(OnScreen(c.control, w), c.shown);
        EXPECT_TRUE(w.rect().contains(OnScreen(c.control, w))) << "cut off by the window's edge";
        if (auto* b = qobject_cast<QAbstractButton*>(c.control)) {
            EXPECT_EQ(b->text(), c.caption);
            // The caption is not cut off: it fits where the style draws the control's text.
            QStyleOptionButton option;
            option.initFrom(b);
            option.text = b->text();
            QRect text = b->style()->subElementRect(qobject_cast<QCheckBox*>(b)
                                                        ? QStyle::SE_CheckBoxContents
                                                        : QStyle::SE_PushButtonContents,
                                                    &option, b);
            EXPECT_LE(QFontMetrics(b->font()).size(Qt::TextShowMnemonic, b->text()).width(),
                      text.width())
                << Caption(b).toStdString();
        }
        for (const Case& other : cases) {
            if (other.control == c.control) continue;
            EXPECT_FALSE(OnScreen(c.control, w).intersects(OnScreen(other.control, w)))
                << "overlaps " << Name(other.control).toStdString();
        }
    }
    // The Tag button has its place below the others but is not shown.
    EXPECT_FALSE(w.Button6->isVisible());
    EXPECT_EQ(w.Button6->text(), "Tag");
    w.Button6->show();
    EXPECT_EQ(OnScreen(w.Button6, w), QRect(8, 304, 137, 33));
    w.Button6->hide();

    // Stop has Undo's place, shown only while a run goes on.
    EXPECT_FALSE(w.btnStop->isVisible());
    EXPECT_EQ(w.btnStop->text(), "&Stop");
    EXPECT_EQ(w.btnStop->geometry(), w.btnUndo->geometry());

    // The controls neither move nor grow with the window; the log grows with it, keeping its
    // distance from the right and bottom edges of the window as it opens; no bar shows while the
    // form fits.
    for (QSize size : {QSize(1000, 700), QSize(681, 337), QSize(686, 343), QSize(684, 900)}) {
        SCOPED_TRACE(QString("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
        w.resize(size);
        QCoreApplication::processEvents();
        ASSERT_EQ(w.size(), size);
        for (const Case& c : cases) {
            QRect shown = c.shown;
            if (c.control == w.Memo1)
                shown.setSize({std::max(529, size.width() - 686 + 529),
                               std::max(329, size.height() - 343 + 329)});
            EXPECT_EQ(OnScreen(c.control, w), shown) << Name(c.control).toStdString();
        }
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    }
    // One pixel less than the form in either direction brings that bar.
    struct Bars {
        QSize size;
        bool horizontal, vertical;
    } bars[] = {
        {{680, 600}, true, false},
        {{1000, 336}, false, true},
        {{680, 336}, true, true},
    };
    for (const Bars& b : bars) {
        SCOPED_TRACE(QString("%1 x %2").arg(b.size.width()).arg(b.size.height()).toStdString());
        w.resize(b.size);
        QCoreApplication::processEvents();
        EXPECT_EQ(scroll->horizontalScrollBar()->isVisible(), b.horizontal);
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), b.vertical);
    }
}

TEST(Window, TheTextAreaWrapsLongLinesShowsItsBarAndTakesTyping) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    // The log's font has one width for every letter; the buttons' has not.
    QFontMetrics metrics(w.Memo1->font());
    EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('M')) << "fixed width";
    QFontMetrics buttons(w.Button1->font());
    EXPECT_NE(buttons.horizontalAdvance('i'), buttons.horizontalAdvance('M'));

    // A line longer than the area is wrapped at its right edge, never scrolled sideways; the
    // vertical bar is there even when the text fits.
    w.Memo1->setPlainText(QString(300, 'M'));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.Memo1->document()->blockCount(), 1);
    EXPECT_GT(w.Memo1->document()->firstBlock().layout()->lineCount(), 1);
    EXPECT_FALSE(w.Memo1->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(w.Memo1->verticalScrollBar()->isVisible());
    for (int i = 0; i < w.Memo1->document()->firstBlock().layout()->lineCount(); ++i)
        EXPECT_LE(w.Memo1->document()->firstBlock().layout()->lineAt(i).naturalTextWidth(),
                  w.Memo1->viewport()->width());

    // The user may type into it.
    w.Memo1->setPlainText("");
    w.Memo1->setFocus();
    QTest::keyClicks(w.Memo1, "typed");
    EXPECT_EQ(Lines(w.Memo1), QStringList({"typed"}));
}

TEST(Window, ShownTheTagButtonTakesItsTabStopBetweenHelpAndTheCheckBox) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    w.Button6->show();
    w.Button5->setFocus();
    QStringList forward;
    for (int i = 0; i < 3; ++i) {
        Press(w, Qt::Key_Tab);
        forward << Name(QApplication::focusWidget());
    }
    EXPECT_EQ(forward, QStringList({"Button6", "chkid3", "Memo1"}));
    Press(w, Qt::Key_Backtab, Qt::ShiftModifier);
    Press(w, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(Name(QApplication::focusWidget()), "Button6");
}

TEST(Window, ASmallWindowShowsScrollBarsThatReachEveryControl) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    auto* scroll = w.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QWidget* viewport = scroll->viewport();
    struct Case {
        QSize size;
        bool horizontal, vertical;
    } cases[] = {
        {{686, 343}, false, false},  // the size the window opens with
        {{600, 500}, true, false},
        {{900, 300}, false, true},
        {{300, 150}, true, true},
    };
    QWidget* controls[] = {w.Memo1,   w.Button1, w.chkid3,  w.Button2,
                           w.Button3, w.Button4, w.Button5, w.btnUndo};
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1 x %2").arg(c.size.width()).arg(c.size.height()).toStdString());
        w.resize(c.size);
        QCoreApplication::processEvents();
        ASSERT_EQ(w.size(), c.size);
        EXPECT_EQ(scroll->horizontalScrollBar()->isVisible(), c.horizontal);
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), c.vertical);
        // The visible part of the form lies inside the window...
        QRect shown(viewport->mapTo(&w, QPoint(0, 0)), viewport->size());
        EXPECT_TRUE(w.rect().contains(shown)) << "viewport beyond the window";
        // ...and the bars bring every corner of every control into it.
        for (QWidget* control : controls) {
            for (QPoint corner : {control->rect().topLeft(), control->rect().bottomRight(),
                                  control->rect().topRight(), control->rect().bottomLeft()}) {
                QPoint inForm = control->mapTo(scroll->widget(), corner);
                scroll->ensureVisible(inForm.x(), inForm.y(), 1, 1);  // margin 0 stops 1 short
                QCoreApplication::processEvents();
                EXPECT_TRUE(viewport->rect().contains(control->mapTo(viewport, corner)))
                    << Name(control).toStdString() << " corner " << corner.x() << "," << corner.y();
            }
        }
    }
}

// "&Undo last run" is disabled while there is nothing to undo, so no stop of the chain.
TEST(Window, TabVisitsTheSevenVisibleStopsInOrderBothWays) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    ASSERT_EQ(Name(QApplication::focusWidget()), "Memo1");
    QStringList forward, backward;
    for (int i = 0; i < 7; ++i) {
        Press(w, Qt::Key_Tab);
        forward << Name(QApplication::focusWidget());
    }
    EXPECT_EQ(forward, QStringList({"Button1", "Button2", "Button3", "Button4", "Button5", "chkid3",
                                    "Memo1"}));
    for (int i = 0; i < 7; ++i) {
        Press(w, Qt::Key_Backtab, Qt::ShiftModifier);
        backward << Name(QApplication::focusWidget());
    }
    EXPECT_EQ(backward, QStringList({"chkid3", "Button5", "Button4", "Button3", "Button2",
                                     "Button1", "Memo1"}));
}

TEST(Window, EnterOnAFocusedButtonClicksIt) {
    struct Case {
        Qt::Key key;
        QPushButton* TfrmVelmora::*button;
        QStringList shown;
    } cases[] = {
        {Qt::Key_Return, &TfrmVelmora::Button4, {"Licence text"}},
        {Qt::Key_Enter, &TfrmVelmora::Button4, {"Licence text"}},
        {Qt::Key_Return, &TfrmVelmora::Button5, {"Help text", "", "end"}},
        {Qt::Key_Space, &TfrmVelmora::Button5, {"Help text", "", "end"}},
    };
    for (const Case& c : cases) {
        Program p;
        TfrmVelmora w(p.Bin(), &p.dialogs);
        ASSERT_TRUE(ShowActive(w));
        QPushButton* button = w.*c.button;
        button->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), button);
        Press(w, c.key);
        EXPECT_EQ(Lines(w.Memo1), c.shown) << Name(button).toStdString() << " key " << c.key;
    }
}

TEST(Window, AnInformationTextWithoutLinesStillGetsTheEmptyLineBeforeTheStatus) {
    struct Case {
        const char* name;
        std::string inf;
        QStringList lines;
    } cases[] = {
        {"no bytes", "", {"", "Status: test table"}},
        {"one line end (CR LF)", "\r\n", {"", "", "Status: test table"}},
        {"one line end (LF)", "\n", {"", "", "Status: test table"}},
        {"two line ends", "\n\n", {"", "", "", "Status: test table"}},
        {"one line", "x", {"x", "", "Status: test table"}},
    };
    for (const Case& c : cases) {
        Program p;
        p.dir.Write("bin/inf.txt", c.inf);
        TfrmVelmora w(p.Bin(), &p.dialogs);
        EXPECT_EQ(Lines(w.Memo1), c.lines) << c.name;
    }
}

TEST(Window, TheWarningDefaultsToCancelForTheRootTheHomeAndAboveIt) {
    Program p;
    std::string home = p.dir / "top/home";
    fs::create_directories(home + "/music");
    fs::create_directories(p.dir / "top/homework");
    fs::create_directories(p.dir / "top/other");
    fs::create_directory_symlink(home, p.dir / "top/link-to-home");
    QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home));
    struct Case {
        std::string dir;
        bool cancelByDefault;
    } cases[] = {
        {"/", true},
        {home + "/", true},
        {p.dir / "top/link-to-home/", true},
        {p.dir / "top/", true},
        {p.dir.Path().string() + "/", true},
        {home + "/music/", false},
        {p.dir / "top/homework/", false},
        {p.dir / "top/other/", false},
    };
    TfrmVelmora w(p.Bin(), &p.dialogs);
    for (const Case& c : cases) {
        p.dialogs.directories.push_back(QString::fromStdString(c.dir + "choose this directory"));
        p.dialogs.confirmations.push_back(false);  // never a real run here
        // Esc as the dry run begins: the warning comes at once, even for the whole system.
        WhenReady esc([&] { return w.Running(); },
                      [&] { QTest::keyClick(w.Memo1, Qt::Key_Escape); });
        w.Button1->click();
        EXPECT_TRUE(esc.Done());
    }
    qputenv("HOME", savedHome);
    ASSERT_EQ(p.dialogs.cancelByDefault.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(p.dialogs.cancelByDefault[i], cases[i].cancelByDefault) << cases[i].dir;
        EXPECT_EQ(p.dialogs.warnings[qsizetype(i)],
                  QString::fromStdString("This operation will rename all the files and "
                                         "directories located inside of directory " +
                                         cases[i].dir));
    }
}

TEST(Window, EnterInTheWarningBoxAnswersItsDefaultButton) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    for (bool cancelByDefault : {true, false}) {
        auto box = QtDialogs::MakeWarning(&w, {"text"}, cancelByDefault);
        EXPECT_EQ(box->defaultButton(),
                  box->button(cancelByDefault ? QMessageBox::Cancel : QMessageBox::Ok));
        EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Cancel));
        EXPECT_EQ(box->text(), "text");

        // The real box, answered by Enter on whatever has the focus in it once it is active.
        bool answered = false, stuck = false;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (answered || !modal || QApplication::activeWindow() != modal) return;
            answered = true;
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : modal, Qt::Key_Return);
        });
        answer.start(10);
        QTimer guard;  // a box that Enter does not close must not hang the test
        QObject::connect(&guard, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                stuck = true;
                modal->close();
            }
        });
        guard.start(10000);
        bool ok = QtDialogs().ConfirmWarning(&w, {"text"}, cancelByDefault);
        guard.stop();
        EXPECT_TRUE(answered);
        EXPECT_FALSE(stuck) << "Enter left the box open";
        EXPECT_EQ(ok, !cancelByDefault);
    }
}

TEST(Window, TheWarningsCheckBoxTellsWhatTheUserLeftItAt) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    bool checked = true;
    WarningText warning{"text", {}, {}, "Update playlists and cue sheets", &checked};
    auto shown = QtDialogs::MakeWarning(&w, warning, false);
    ASSERT_NE(shown->checkBox(), nullptr);
    EXPECT_EQ(shown->checkBox()->text(), "Update playlists and cue sheets");
    EXPECT_TRUE(shown->checkBox()->isChecked());
    EXPECT_EQ(QtDialogs::MakeWarning(&w, {"text"}, false)->checkBox(), nullptr);

    // The real box: the user clears the check box with the mouse, then presses Enter (OK).
    bool answered = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (answered || !box || QApplication::activeWindow() != box || !box->checkBox()) return;
        answered = true;
        QTest::mouseClick(box->checkBox(), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::keyClick(box->button(QMessageBox::Ok), Qt::Key_Return);
    });
    answer.start(10);
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    guard.start(10000);
    EXPECT_TRUE(QtDialogs().ConfirmWarning(&w, warning, false));
    guard.stop();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(checked);
}

TEST(Window, TheOpenDialogIsQtsOwnAndTakesANameThatDoesNotExist) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    auto dialog = QtDialogs::MakeOpenDialog1(&w);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->windowTitle(), "Open");
    EXPECT_TRUE(dialog->isSizeGripEnabled());
}

TEST(Window, EnterInTheOpenDialogChoosesTheFolderItShows) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    bool answered = false, stuck = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (answered || !dialog || QApplication::activeWindow() != dialog) return;
        answered = true;
        dialog->setDirectory(QString::fromStdString(p.tree));  // as the user goes there
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : dialog, Qt::Key_Return);
    });
    answer.start(10);
    QTimer guard;  // a dialog that Enter does not close must not hang the test
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            stuck = true;
            modal->close();
        }
    });
    guard.start(10000);
    std::optional<QString> chosen = QtDialogs().ChooseDirectory(&w, {});
    guard.stop();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(stuck) << "Enter left the dialog open";
    EXPECT_EQ(chosen.value_or("(nothing)").toStdString(), p.tree + "/choose this directory");
}

// Under a locale whose character set is not UTF-8 the window shows the core's 8-bit text, and
// hands back the paths the dialogs name, in that character set. Each locale runs in a child
// process of this suite, since the character set is fixed for a process at its first use.
namespace {

struct LocaleCase {
    const char* locale;           // as LC_ALL names it
    const char* charset;          // as nl_langinfo(CODESET) names it
    std::string text;             // a word in UTF-8...
    std::string bytes;            // ...and in the locale's character set
    std::string key;              // a table entry for its first letter
    std::string translated;       // the word through the table, in UTF-8...
    std::string translatedBytes;  // ...and in the character set
};

const LocaleCase kLocales[] = {
    {"ru_RU.KOI8-R", "KOI8-R", "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xB3\xCC\xCB\xC1", "f1025=Yo",
     "Yo\xD0\xBB\xD0\xBA\xD0\xB0", "Yo\xCC\xCB\xC1"},
    {"ru_RU.CP1251", "CP1251", "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xA8\xEB\xEA\xE0", "f1025=Yo",
     "Yo\xD0\xBB\xD0\xBA\xD0\xB0", "Yo\xEB\xEA\xE0"},
    {"en_US.ISO-8859-1", "ISO-8859-1", "Caf\xC3\xA9", "Caf\xE9", "f67=K", "Kaf\xC3\xA9", "Kaf\xE9"},
};

constexpr const char* kChildLocale = "VELMORA_TEST_IN_LOCALE";

QString U(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

void CheckInLocale(const LocaleCase& c) {
    ASSERT_STREQ(::nl_langinfo(CODESET), c.charset);
    TempDir dir;
    const std::string root = dir.Path().string();
    // The program folder, the texts, the table and the tree all carry the word in the locale's
    // character set.
    const std::string bin = dir / c.bytes;
    fs::create_directory(bin);
    dir.Write(c.bytes + "/inf.txt", c.bytes + "\r\n");
    dir.Write(c.bytes + "/tt.ini", "[translate]\ninfo=" + c.bytes + "\n" + c.key + "\n");
    FakeDialogs dialogs;
    TfrmVelmora w(bin, &dialogs);
    // A table should be UTF-8: one in the locale's character set still works, with a warning.
    const QString notUtf8 = "Warning: " + U(root + "/" + c.text + "/tt.ini") +
                            ":2: the value of info is not valid UTF-8: save the table in UTF-8";
    EXPECT_EQ(Lines(w.Memo1), QStringList({U(c.text), "", "Status: " + U(c.text), notUtf8}));

    w.Button4->click();  // no lic.txt
    EXPECT_EQ(dialogs.errors,
              QStringList({"Cannot open file " + U(root + "/" + c.text + "/lic.txt.")}));

    // A folder named in the locale's character set, holding a name in it and one in UTF-8: each
    // is read as what it is, and its new name is UTF-8.
    const std::string tree = dir / "tree";
    fs::create_directories(tree + "/" + c.bytes);
    dir.Write("tree/" + c.bytes + "/" + c.bytes, "");
    dir.Write("tree/" + c.bytes + "/u" + c.text, "");
    dialogs.directories.push_back(U(tree + "/" + c.text + "/choose this directory"));
    dialogs.confirmations.push_back(true);
    w.Button1->click();
    EXPECT_EQ(dialogs.warnings,
              QStringList({"This operation will rename all the files and directories located "
                           "inside of directory " +
                           U(tree + "/" + c.text + "/")}));
    QStringList body = RunBody(w.Memo1);
    body.sort();
    EXPECT_EQ(body, QStringList({"Renaming to: " + U(c.translated),
                                 "Renaming to: u" + U(c.translated), notUtf8}));
    EXPECT_TRUE(fs::exists(tree + "/" + c.bytes + "/" + c.translated));
    EXPECT_TRUE(fs::exists(tree + "/" + c.bytes + "/u" + c.translated));

    std::string block(128, ' ');
    block.replace(0, 3, "TAG");
    dir.Write("tree/" + c.bytes + "/" + c.translated, "audio" + block);
    dialogs.mp3s.push_back(U(tree + "/" + c.text + "/" + c.translated));
    w.Button6->click();
    EXPECT_EQ(Lines(w.Memo1).back(), "Translating id3 tag v1");
    EXPECT_EQ(dialogs.errors.size(), 1);

    // A folder named in UTF-8: chosen, run and offered again as it is, and Qt's own dialog
    // lists what it holds (Qt reads every name as UTF-8; a folder named in the locale's
    // character set cannot be shown by it, so the dialog starts at the folder above).
    const std::string utf8 = dir / ("utf8/" + c.text);
    fs::create_directories(utf8 + "/" + c.text);
    dialogs.directories.push_back(U(utf8 + "/choose this directory"));
    dialogs.confirmations.push_back(true);
    w.Button1->click();
    EXPECT_EQ(dialogs.warnings.back(),
              "This operation will rename all the files and directories located inside of "
              "directory " +
                  U(utf8 + "/"));
    EXPECT_TRUE(fs::is_directory(utf8 + "/" + c.translated));
    dialogs.directories.push_back(std::nullopt);
    w.Button1->click();
    EXPECT_EQ(dialogs.startFolders, QStringList({QString(), U(tree + "/"), U(utf8 + "/")}));
    std::unique_ptr<QFileDialog> real = QtDialogs::MakeOpenDialog1(&w, dialogs.startFolders.back());
    real->show();
    auto* model = real->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QModelIndex folder = model->index(U(utf8));
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(folder) == 1; }, 5000));
    EXPECT_EQ(model->index(0, 0, folder).data().toString(), U(c.translated));
    EXPECT_EQ(real->directory().absolutePath(), U(utf8));
    EXPECT_EQ(dialogs.errors.size(), 1);
}

// Where the system lacks the locale, it is built with localedef into `into`; the child finds it
// through LOCPATH. Nothing when the locale is there already; an error text when it cannot be made.
std::optional<std::string> MakeLocale(const LocaleCase& c, const TempDir& into,
                                      std::vector<EnvChange>& env) {
    if (locale_t l = ::newlocale(LC_ALL_MASK, c.locale, nullptr)) {
        ::freelocale(l);
        return std::nullopt;
    }
    std::string name = c.locale;
    std::string input = name.substr(0, name.find('.'));
    ChildOutcome made = RunChild(
        "/bin/sh",
        {"-c", "localedef -i \"$0\" -f \"$1\" \"$2\"", input, c.charset, into / c.locale}, {});
    if (!fs::exists(into / (name + "/LC_CTYPE")))
        return "localedef could not make " + name + " (status " + std::to_string(made.status) +
               "): " + made.err;
    env.push_back({"LOCPATH", into.Path().string()});
    return std::nullopt;
}

}  // namespace

TEST(Window, UnderANonUtf8LocaleTextsLogErrorsAndPathsUseItsCharacterSet) {
    if (const char* name = std::getenv(kChildLocale)) {
        for (const LocaleCase& c : kLocales)
            if (name == std::string(c.locale)) return CheckInLocale(c);
        FAIL() << "no such case " << name;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_suite()->name() +
                               "." +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> skipped;
    for (const LocaleCase& c : kLocales) {
        TempDir locales;
        std::vector<EnvChange> env = {
            {kChildLocale, c.locale}, {"LC_ALL", c.locale}, {"QT_QPA_PLATFORM", "offscreen"}};
        if (std::optional<std::string> error = MakeLocale(c, locales, env)) {
            skipped.push_back(*error);
            continue;
        }
        ChildOutcome o = RunChild(self, {filter}, env);
        EXPECT_EQ(o.status, 0) << c.locale << ":\n" << o.out << o.err;
        EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
    }
    if (!skipped.empty()) {
        std::string why;
        for (const std::string& s : skipped) why += s + "\n";
        GTEST_SKIP() << why;
    }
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
    // Offscreen unless asked for another platform (QT_QPA_PLATFORM=xcb under Xvfb, say).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "");  // as the program does: 8-bit text in the user's character set
    // The journals of the runs go to a folder of the tests, never to the user's.
    TempDir state;
    ScopedEnv journals("XDG_STATE_HOME", state.Path().string());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A folder's path typed into the name box and confirmed, whole or relative to the folder shown,
// takes the dialog into the folder with "choose this directory" back in the box and "Open"
// enabled, so that Enter then chooses it.
TEST(Window, AFolderPathTypedIntoTheOpenDialogLeavesItReadyToChooseThatFolder) {
    Program p;
    TfrmVelmora w(p.Bin(), &p.dialogs);
    ASSERT_TRUE(ShowActive(w));
    const std::string sub = p.tree + "/sub";
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    for (const QString& typed : {QString::fromStdString(sub), QString("sub")}) {
        SCOPED_TRACE(typed.toStdString());
        DialogUser user;
        user.Then(DialogUser::TypeName(typed));
        QString shown, name;
        bool openEnabled = false;
        user.Then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            auto* box = dialog->findChild<QLineEdit*>("fileNameEdit");
            auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
            ASSERT_TRUE(box && buttons);
            QPushButton* open = buttons->button(QDialogButtonBox::Open);
            ASSERT_NE(open, nullptr);
            // The folder's listing arrives in its own time; what the user then sees counts.
            (void)QTest::qWaitFor(
                [&] { return dialog->directory().absolutePath() == QString::fromStdString(sub); },
                5000);
            QTest::qWait(300);
            shown = dialog->directory().absolutePath();
            name = box->text();
            openEnabled = open->isEnabled();
            QTest::keyClick(box, Qt::Key_Return);
        });
        std::optional<QString> chosen =
            QtDialogs().ChooseDirectory(&w, QString::fromStdString(p.tree));
        EXPECT_TRUE(user.AllGiven());
        EXPECT_EQ(user.Unexpected(), 0);
        EXPECT_EQ(shown.toStdString(), sub);
        EXPECT_EQ(name, "choose this directory");
        EXPECT_TRUE(openEnabled);
        EXPECT_EQ(chosen.value_or("(nothing)").toStdString(), sub + "/choose this directory");
    }
}
