#pragma once
// What the window's tests share: dialogs answered by the test, the log's lines, a program folder
// with its texts and table and a tree beside it, and a user who answers the real dialogs.

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "window/frmMain.h"

namespace velmora::test {

struct FakeDialogs : Dialogs {
    std::deque<std::optional<QString>> directories, mp3s;
    std::deque<bool> confirmations, undoConfirmations;
    QStringList warnings, informatives, details, undoQuestions, errors, startFolders;
    std::vector<bool> cancelByDefault;
    // The warning's check box: its caption (empty: none) and how it was shown; the user leaves
    // it as shown unless `optionAnswers` says otherwise.
    QStringList options;
    std::vector<bool> optionsShownChecked;
    std::deque<bool> optionAnswers;

    std::optional<QString> ChooseDirectory(QWidget*, const QString& startFolder) override {
        startFolders << startFolder;
        return Take(directories);
    }
    std::optional<QString> ChooseMp3(QWidget*) override { return Take(mp3s); }
    bool ConfirmWarning(QWidget*, const WarningText& warning, bool cancelFirst) override {
        warnings << warning.Text;
        informatives << warning.Informative;
        details << warning.Details;
        options << warning.Option;
        optionsShownChecked.push_back(warning.OptionChecked && *warning.OptionChecked);
        if (warning.OptionChecked && !optionAnswers.empty())
            *warning.OptionChecked = Take(optionAnswers);
        cancelByDefault.push_back(cancelFirst);
        return Take(confirmations);
    }
    bool ConfirmUndo(QWidget*, const QString& text) override {
        undoQuestions << text;
        return Take(undoConfirmations);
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

inline QStringList Lines(const QPlainTextEdit* memo) {
    QStringList lines;
    for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
    return lines;
}

// The log without its two closing lines ("Done: ..." or "Stopped: ...", and "Journal: ...").
inline QStringList RunBody(const QPlainTextEdit* memo) {
    QStringList lines = Lines(memo);
    return lines.mid(0, std::max<qsizetype>(0, lines.size() - 2));
}

// Sets an environment variable for as long as it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : FName(name) {
        if (const char* old = std::getenv(name)) FOld = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* FName;
    std::optional<std::string> FOld;
};

// A program folder with the four files, a tree to rename beside it, and a folder of its own for
// the journals (the window's $XDG_STATE_HOME).
struct Program {
    TempDir dir;
    FakeDialogs dialogs;
    std::string tree = dir / "tree";
    ScopedEnv state{"XDG_STATE_HOME", dir / "state"};

    Program(bool withInf = true, bool withTable = true) {
        std::filesystem::create_directory(dir / "bin");
        if (withInf) dir.Write("bin/inf.txt", "About line 1\r\nline 2\rline 3\nline 4\r\n");
        if (withTable) dir.Write("bin/tt.ini", "[translate]\ninfo=test table\nf1046=Zh\n");
        dir.Write("bin/lic.txt", "Licence text");
        dir.Write("bin/help.txt", "Help text\n\nend");
        std::filesystem::create_directory(tree);
    }
    std::string Bin() const { return dir / "bin"; }
    std::string Journals() const { return dir / "state/velmora/journals"; }
    QString Chosen() const { return QString::fromStdString(tree + "/choose this directory"); }
};

// Calls `act` once, the first time `ready` holds while the event loop runs (a run's first
// repaint, a dialog once it is shown): the test acts on what the window shows, not on time.
class WhenReady : public QObject {
public:
    WhenReady(std::function<bool()> ready, std::function<void()> act)
        : FReady(std::move(ready)), FAct(std::move(act)) {
        FTimer.setInterval(0);
        QObject::connect(&FTimer, &QTimer::timeout, this, [this] {
            if (FDone || !FReady()) return;
            FDone = true;
            FTimer.stop();
            FAct();
        });
        FTimer.start();
    }
    bool Done() const { return FDone; }

private:
    std::function<bool()> FReady;
    std::function<void()> FAct;
    QTimer FTimer;
    bool FDone = false;
};

// A user in front of the real dialogs: each answer is given to the modal dialog that is active
// next, in turn. A dialog left open when no answer is left is closed, so that a test fails
// instead of hanging.
class DialogUser : public QObject {
public:
    using Answer = std::function<void(QWidget* modal)>;

    DialogUser() {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Look(); });
        FTimer.start();
    }
    void Then(Answer answer) { FAnswers.push_back(std::move(answer)); }
    bool AllGiven() const { return FAnswers.empty(); }
    int Unexpected() const { return FUnexpected; }

    // Answers for the boxes and the dialog.
    static Answer Press(Qt::Key key) {
        return [key](QWidget* modal) {
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : modal, key);
        };
    }
    static Answer Click(QMessageBox::StandardButton which) {
        return [which](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr) << "a message box";
            QTest::mouseClick(box->button(which), Qt::LeftButton);
        };
    }
    // Reads a message box, then answers it with `then`.
    static Answer Read(QMessageBox*& seen, QString& text, QString& informative, QString& details,
                       Answer then) {
        return [&, then](QWidget* modal) {
            seen = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(seen, nullptr) << "a message box";
            text = seen->text();
            informative = seen->informativeText();
            details = seen->detailedText();
            then(modal);
        };
    }
    // Types `text` into the open dialog's name box, over what it holds, and presses Enter.
    static Answer TypeName(QString text) {
        return [text](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr) << "the open dialog";
            auto* box = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(box, nullptr);
            box->setFocus();
            QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(box, text);
            QTest::keyClick(box, Qt::Key_Return);
        };
    }

private:
    // An answer goes to the dialog active at that moment; a dialog still open after it (the
    // open dialog after Enter on a folder) takes the next answer.
    void Look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || QApplication::activeWindow() != modal) return;
        if (FAnswers.empty()) {
            ++FUnexpected;
            modal->close();
            return;
        }
        Answer answer = std::move(FAnswers.front());
        FAnswers.pop_front();
        answer(modal);
    }

    std::deque<Answer> FAnswers;
    QTimer FTimer;
    int FUnexpected = 0;
};

// A control by its object name, else its class.
inline QString Name(const QWidget* widget) {
    if (!widget) return "(none)";
    return widget->objectName().isEmpty() ? widget->metaObject()->className()
                                          : widget->objectName();
}

// Shows the window and makes it the active one, so that keys reach its focused control.
inline bool ShowActive(QWidget& window) {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

// A key pressed as the keyboard presses it: on the control that has the focus.
inline void Press(QWidget& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : &window, key, modifiers);
}

}  // namespace velmora::test
