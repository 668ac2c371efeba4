#include "window/frmMain.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QWindow>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "core/ErrorReport.h"
#include "core/JournalStore.h"
#include "core/RenamingRun.h"
#include "core/TableCheck.h"
#include "core/TagTranslation.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "window/AnsiText.h"
#include "window/RunLog.h"

namespace velmora {

namespace {

// The form's client area; a scroll bar appears when the window is made smaller than this.
constexpr int kScrollWidth = 681;
constexpr int kScrollHeight = 337;
// The log as the form places it, and its distance from the right and bottom edges of the window
// as it opens (686 x 343 inside), which it keeps when the window grows.
constexpr int kLogLeft = 152;
constexpr int kLogTop = 8;
constexpr int kLogWidth = 529;
constexpr int kLogHeight = 329;
constexpr int kLogRightMargin = 686 - kLogLeft - kLogWidth;
constexpr int kLogBottomMargin = 343 - kLogTop - kLogHeight;
// The dry run's lines the warning keeps behind "Show Details...".
constexpr std::size_t kPreviewLines = 1000;
// How often a run lets the window repaint and take Stop, in milliseconds.
constexpr int kPumpInterval = 100;
// How long a rename's record may wait before the journal is flushed to the disk, in
// milliseconds (a tag write's record never waits): one flush per rename would make a run of
// many thousand entries take minutes.
constexpr int64_t kJournalSyncInterval = 100;
// The longest the dry run before the warning goes on, in milliseconds: on a tree so large the
// warning shows what it found by then.
constexpr qint64 kPreviewBudget = 10000;

// What a user gives the window: while a run goes on it is dropped, not queued.
constexpr QEvent::Type kInputEvents[] = {
    QEvent::MouseButtonPress,
    QEvent::MouseButtonRelease,
    QEvent::MouseButtonDblClick,
    QEvent::MouseMove,
    QEvent::Wheel,
    QEvent::KeyPress,
    QEvent::KeyRelease,
    QEvent::ShortcutOverride,
    QEvent::Shortcut,
    QEvent::TouchBegin,
    QEvent::TouchUpdate,
    QEvent::TouchEnd,
    QEvent::ContextMenu,
};

bool IsInput(QEvent::Type type) {
    for (QEvent::Type input : kInputEvents)
        if (type == input) return true;
    return false;
}

// While it lives, the user's input is dropped, however late it is delivered, except what stops
// the run: Esc, Alt+S, and the mouse on the Stop button (when `stop` is given). Input still on
// its way when it ends is taken back too: what the window system has delivered by then passes
// the filter, what is left posted is removed, before the filter goes.
class InputGate final : public QObject {
public:
    InputGate(QPushButton* stopButton, std::function<void()> stop)
        : FStopButton(stopButton), FStop(std::move(stop)) {
        qApp->installEventFilter(this);
    }
    ~InputGate() override {
        QCoreApplication::processEvents();
        for (QEvent::Type type : kInputEvents) QCoreApplication::removePostedEvents(nullptr, type);
        qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!IsInput(event->type())) return QObject::eventFilter(watched, event);
        if (!FStop) return true;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape ||
                (key->key() == Qt::Key_S && key->modifiers() == Qt::AltModifier))
                FStop();
            return true;
        }
        return !OnStopButton(watched, event);
    }

private:
    // A mouse event for the Stop button: delivered to it, or to its window over it.
    bool OnStopButton(QObject* watched, QEvent* event) const {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
                break;
            default:
                return false;
        }
        if (!FStopButton->isVisible()) return false;
        if (watched == FStopButton) return true;
        QWidget* top = FStopButton->window();
        if (watched != top->windowHandle()) return false;
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        return top->childAt(at) == FStopButton;
    }

    QPushButton* FStopButton;
    std::function<void()> FStop;
};

// Lines for Memo1, shown as they come: the first line at once, then the text area is repainted
// at least every kPumpInterval during a run (where an InputGate drops the input meanwhile).
class MemoSink final : public LogSink {
public:
    MemoSink(QPlainTextEdit* memo, bool live) : FMemo(memo), FLive(live) {}
    ~MemoSink() override { Flush(); }

    void AppendLine(std::string_view line) override {
        if (!FPending.isEmpty()) FPending += '\n';
        FPending += FromAnsi(line);
        ++FPendingLines;
        if (!FLive || !FTimer.isValid() || FTimer.elapsed() >= kPumpInterval) {
            Flush();
            if (FLive) {
                QCoreApplication::processEvents();
                FTimer.start();
            }
        }
    }

    void Flush() {
        if (FPendingLines == 0) return;
        FMemo->appendPlainText(FPending);
        FPending.clear();
        FPendingLines = 0;
    }

private:
    QPlainTextEdit* FMemo;
    bool FLive;
    QElapsedTimer FTimer;  // since the last repaint; invalid until the first
    QString FPending;
    int FPendingLines = 0;
};

// Drops the run's log in a dry run: its foresight is counted instead.
class NullSink final : public LogSink {
public:
    void AppendLine(std::string_view) override {}
};

// The form: the controls keep their places, the log grows with the form beyond the window's
// first size, and the form with the window down to the form's size (below that the scroll area
// shows its bars).
class FormArea final : public QWidget {
public:
    QWidget* Log = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (Log)
            Log->setGeometry(kLogLeft, kLogTop,
                             std::max(kLogWidth, width() - kLogLeft - kLogRightMargin),
                             std::max(kLogHeight, height() - kLogTop - kLogBottomMargin));
    }
};

QPushButton* MakeButton(QWidget* parent, const char* caption, int top) {
    auto* b = new QPushButton(caption, parent);
    b->setGeometry(8, top, 137, 33);
    b->setAutoDefault(true);  // Enter clicks the focused button, as Space does
    return b;
}

// CR LF, CR alone and LF alone each end a line; a line end at the very end adds no empty line.
QStringList TextLines(const std::string& bytes) {
    QStringList lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos) end = bytes.size();
        lines << FromAnsi(std::string_view(bytes).substr(start, end - start));
        start = end;
        if (start < bytes.size()) start += bytes.compare(start, 2, "\r\n") == 0 ? 2 : 1;
    }
    return lines;
}

std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) return real.get();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

// True for "/", the user's home and every folder above it: there a slip of Enter would rename far
// more than anyone means to.
bool HoldsHome(const std::string& dir) {
    std::string d = RealPath(dir);
    if (d == "/") return true;
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME"); home && *home) homes.push_back(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        homes.push_back(pw->pw_dir);
    for (const std::string& home : homes) {
        std::string h = RealPath(home);
        if (h == d || (h.size() > d.size() && h.compare(0, d.size(), d) == 0 && h[d.size()] == '/'))
            return true;
    }
    return false;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

QIcon ProgramIcon() {
    QSvgRenderer svg(QStringLiteral(":/velmora/velmora.svg"));
    QIcon icon;
    if (!svg.isValid()) return icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        svg.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The journal of a run about to begin: open, or why there is none. Unless kept, the file goes
// when this does (the run was not confirmed).
struct TfrmVelmora::RunJournal {
    std::string Path;
    std::optional<KeptJournal> Writer;
    std::string Problem;
    bool Kept = false;

    ~RunJournal() {
        Writer.reset();
        if (!Kept && !Path.empty()) ::unlink(Path.c_str());
    }
};

// While it lives the window is busy: input dropped (but for Stop where the work can be
// stopped), "&Stop" in the place of "&Undo last run", the window not to be closed.
class TfrmVelmora::Busy {
public:
    Busy(TfrmVelmora& window, bool stoppable)
        : FWindow(window),
          FGate(window.btnStop, stoppable
                                    ? std::function<void()>([&window] { window.btnStopClick(); })
                                    : std::function<void()>()) {
        FWindow.FRunning = true;
        FWindow.FStopRequested = false;
        FWindow.btnUndo->setEnabled(false);
        if (stoppable) {
            FWindow.btnUndo->hide();
            FWindow.btnStop->show();
        }
    }
    ~Busy() {
        FWindow.btnStop->hide();
        FWindow.btnUndo->show();
        FWindow.btnUndo->setEnabled(!FWindow.FUndoJournal.empty());
        FWindow.FRunning = false;
    }

private:
    TfrmVelmora& FWindow;
    InputGate FGate;
};

TfrmVelmora::TfrmVelmora(std::string programDir, Dialogs* dialogs, std::string tablePath,
                         std::vector<std::string> passedOver)
    : FProgramDir(std::move(programDir)),
      FTablePath(std::move(tablePath)),
      FPassedOver(std::move(passedOver)),
      FJournalsFolder(JournalsFolder()),
      FDialogs(dialogs) {
    if (!FDialogs) {
        FOwnDialogs = std::make_unique<QtDialogs>();
        FDialogs = FOwnDialogs.get();
    }
    setWindowTitle("Velmora");
    setWindowIcon(ProgramIcon());
    QFont font = QApplication::font();
    font.setPointSize(8);
    setFont(font);
    // The outer size 694 x 370 less a window frame of 4 pixels and a caption of 19.
    move(81, 140);
    resize(686, 343);

    // The scroll area fills the window whatever its size and shows its bars when the window is
    // smaller than the form. It is no stop of the Tab chain.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* form = new FormArea;
    form->setMinimumSize(kScrollWidth, kScrollHeight);
    scroll->setWidget(form);
    scroll->setObjectName("scroll");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    Memo1 = new QPlainTextEdit("Memo1", form);
    Memo1->setObjectName("Memo1");
    Memo1->setGeometry(kLogLeft, kLogTop, kLogWidth, kLogHeight);
    Memo1->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setTabChangesFocus(true);
    form->Log = Memo1;

    Button1 = MakeButton(form, "&Choose directory", 8);
    chkid3 = new QCheckBox("Translate &mp3 tags", form);
    chkid3->setGeometry(8, 48, 129, 17);
    Button2 = MakeButton(form, "&Exit", 80);
    Button3 = MakeButton(form, "&About", 120);
    Button4 = MakeButton(form, "&Licence", 160);
    Button5 = MakeButton(form, "&Help", 200);
    Button6 = MakeButton(form, "Tag", 304);
    Button6->setVisible(false);
    btnUndo = MakeButton(form, "&Undo last run", 240);
    btnUndo->setEnabled(false);
    btnStop = MakeButton(form, "&Stop", 240);
    btnStop->setVisible(false);
    for (auto [w, name] : {std::pair<QWidget*, const char*>{Button1, "Button1"},
                           {Button2, "Button2"},
                           {Button3, "Button3"},
                           {Button4, "Button4"},
                           {Button5, "Button5"},
                           {Button6, "Button6"},
                           {chkid3, "chkid3"},
                           {btnUndo, "btnUndo"},
                           {btnStop, "btnStop"}})
        w->setObjectName(name);

    QWidget::setTabOrder(Memo1, Button1);
    QWidget::setTabOrder(Button1, Button2);
    QWidget::setTabOrder(Button2, Button3);
    QWidget::setTabOrder(Button3, Button4);
    QWidget::setTabOrder(Button4, Button5);
    QWidget::setTabOrder(Button5, Button6);
    QWidget::setTabOrder(Button6, chkid3);
    QWidget::setTabOrder(chkid3, btnUndo);
    QWidget::setTabOrder(btnUndo, btnStop);
    Memo1->setFocus();

    mp3Tag1 = std::make_unique<Tmp3Tag>();

    auto handle = [this](void (TfrmVelmora::*handler)()) {
        return [this, handler] { ReportErrors([this, handler] { (this->*handler)(); }); };
    };
    connect(Button1, &QPushButton::clicked, this, handle(&TfrmVelmora::Button1Click));
    connect(Button2, &QPushButton::clicked, this, handle(&TfrmVelmora::Button2Click));
    connect(Button3, &QPushButton::clicked, this, handle(&TfrmVelmora::Button3Click));
    connect(Button4, &QPushButton::clicked, this, handle(&TfrmVelmora::Button4Click));
    connect(Button5, &QPushButton::clicked, this, handle(&TfrmVelmora::Button5Click));
    connect(Button6, &QPushButton::clicked, this, handle(&TfrmVelmora::Button6Click));
    connect(btnUndo, &QPushButton::clicked, this, handle(&TfrmVelmora::btnUndoClick));
    connect(btnStop, &QPushButton::clicked, this, &TfrmVelmora::btnStopClick);

    ReportErrors([this] { FormCreate(); });
    UpdateUndo();
}

TfrmVelmora::~TfrmVelmora() = default;

void TfrmVelmora::FormCreate() {
    Button3Click();  // an error here ends the start-up: no table, no status line
    FIniFile =
        std::make_unique<TranslationTable>(FTablePath.empty() ? ProgramFile("tt.ini") : FTablePath);
    // The empty line, then the status line. A text of one empty line leaves the document as
    // empty as a text of none, and an append to an empty document fills its first line.
    bool oneEmptyLine = FTextLines == 1 && Memo1->document()->isEmpty();
    Memo1->appendPlainText(QString(oneEmptyLine ? "\n\n" : "\n") +
                           "Status: " + FromName(FIniFile->Info()));
    if (!FTablePath.empty()) {  // the user may not know which of the places searched won
        Memo1->appendPlainText("Table: " + FromName(FTablePath) +
                               (Exists(FTablePath) ? "" : " (not found)"));
    }
    for (const std::string& line : FPassedOver)
        Memo1->appendPlainText("Warning: " + FromName(line));
    for (const std::string& line : TableWarningLines()) Memo1->appendPlainText(FromAnsi(line));
}

std::vector<std::string> TfrmVelmora::TableWarningLines() {
    std::vector<std::string> lines;
    if (FIniFile)
        for (const std::string& warning : TableWarnings(*FIniFile))
            lines.push_back(std::string("Warning: ") +=
                            Utf16ToAnsiDisplay(LocaleNames().Decode(warning)));
    return lines;
}

void TfrmVelmora::ReportErrors(const std::function<void()>& handler) {
    std::exception_ptr error;
    try {
        handler();
    } catch (...) {
        error = std::current_exception();
    }
    // A message's only text beyond ASCII is a path's or the system's: read as names are.
    if (error) FDialogs->ShowError(this, FromName(ErrorReportText(ErrorMessage(error))));
}

std::string TfrmVelmora::ProgramFile(const char* name) const {
    return FProgramDir + "/" + name;
}

void TfrmVelmora::ShowTextFile(const char* name) {
    std::string path = ProgramFile(name);
    TFileStream file(path, TFileStream::Mode::Read, TFileStream::Links::Follow);
    std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
    bytes.resize(file.Read(bytes.data(), bytes.size()));
    QStringList lines = TextLines(bytes);
    Memo1->setPlainText(lines.join('\n'));
    FTextLines = static_cast<int>(lines.size());
}

void TfrmVelmora::Button3Click() {
    ShowTextFile("inf.txt");
}
void TfrmVelmora::Button4Click() {
    ShowTextFile("lic.txt");
}
void TfrmVelmora::Button5Click() {
    ShowTextFile("help.txt");
}

void TfrmVelmora::Button2Click() {
    close();
    QCoreApplication::quit();
}

void TfrmVelmora::Button1Click() {
    std::optional<QString> chosen = FDialogs->ChooseDirectory(this, DialogFolder(FLastFolder));
    if (!chosen) return;
    ChooseFolder(PathBytes(*chosen, FNames));
}

void TfrmVelmora::OpenFolder(const std::string& dir) {
    std::string path = dir;
    if (path.empty() || path[0] != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) throw Exception("Cannot open directory " + dir + ": " + std::strerror(errno));
        path = std::string(cwd.get()) + "/" + path;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw Exception("Cannot open directory " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw Exception(dir + " is not a directory");
    if (path.back() != '/') path += '/';
    ChooseFolder(path);
}

void TfrmVelmora::ChooseFolder(const std::string& path) {
    Memo1->clear();
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    FLastFolder = dir;

    // The journal first: the dry run leaves it alone as the run will, and the warning tells
    // when there can be none.
    RunJournal journal;
    PrepareJournal(dir, journal);
    PreviewLog preview(kPreviewLines, FNames);
    Preview(dir, preview, journal);

    WarningText warning;
    warning.Text =
        "This operation will rename all the files and directories located inside "
        "of directory " +
        FromName(dir, FNames);
    QStringList about;
    const std::string& table = FIniFile ? FIniFile->IniFile().FileName() : std::string();
    about << "Table: " +
                 (table.empty() ? QString("none")
                                : FromName(table) + (Exists(table) ? "" : " (not found)")) +
                 (table.empty() || !Exists(table) ? ": every name stays as it is" : "");
    if (const std::vector<std::string> warnings = TableWarningLines(); !warnings.empty()) {
        QStringList lines;
        for (const std::string& line : warnings) lines << FromAnsi(line);
        about << lines.join('\n');
    }
    about << (chkid3->isChecked()
                  ? "Tags: translated too (ID3v1 and ID3v2); the dry run below counts names only."
                  : "Tags: not translated.");
    about << preview.Summary();
    bool updatePlaylists = true;
    if (const QString playlists = preview.PlaylistSummary(); !playlists.isEmpty()) {
        about << playlists;
        warning.Option = "Update playlists and cue sheets";
        warning.OptionChecked = &updatePlaylists;
    }
    if (journal.Writer)
        about << "Journal: " + FromName(journal.Path) + " (\"Undo last run\" takes the run back).";
    else
        about << "No journal can be written (" + FromName(journal.Problem) +
                     "): this run cannot be undone.";
    warning.Informative = about.join("\n\n");
    warning.Details = preview.Details();
    if (!FDialogs->ConfirmWarning(this, warning, HoldsHome(dir))) return;
    FUpdatePlaylists = updatePlaylists;

    journal.Kept = true;
    PruneJournals(FJournalsFolder);
    FJournal = &journal;
    struct Forget {
        RunJournal*& journal;
        ~Forget() { journal = nullptr; }
    } forget{FJournal};
    recurseDirectories(dir);
}

void TfrmVelmora::PrepareJournal(const std::string& dir, RunJournal& journal) {
    const int64_t began = std::time(nullptr);
    try {
        journal.Path = CreateJournalFile(FJournalsFolder, began);
        journal.Writer.emplace(journal.Path, RealPath(dir), began, kJournalSyncInterval);
    } catch (const Exception& e) {
        journal.Writer.reset();
        journal.Problem = e.Message();
    }
}

void TfrmVelmora::Preview(const std::string& dir, PreviewLog& preview, const RunJournal& journal) {
    Busy busy(*this, true);
    const QString looking = "Looking at what the run would do inside " + FromName(dir, FNames) +
                            " (Esc stops looking)... ";
    Memo1->setPlainText(looking);
    QElapsedTimer timer, budget;
    budget.start();
    QCoreApplication::processEvents();
    timer.start();
    preview.SetTick([&] {
        if (timer.elapsed() < kPumpInterval) return;
        Memo1->setPlainText(looking + QString::number(preview.Counts().Seen) + " entries");
        QCoreApplication::processEvents();
        timer.restart();
    });
    struct Untick {
        PreviewLog& preview;
        ~Untick() { preview.SetTick({}); }
    } untick{preview};
    NullSink quiet;
    RenamingRun::Options options;
    options.DryRun = true;
    options.Observers = {&preview};
    options.NamesFrom = FNamesFrom;
    options.References.Update = true;  // counted for the warning, which offers to leave them
    if (journal.Writer) options.Journal = journal.Writer->Identity();
    bool overBudget = false;
    options.Stop = [&] {
        overBudget = budget.elapsed() >= kPreviewBudget;
        return FStopRequested || overBudget;
    };
    RenamingRun run(FIniFile.get(), quiet, std::move(options));
    run.recurseDirectories(dir);
    if (run.Stopped())
        preview.SetCutShort(overBudget ? "it stops after " +
                                             QString::number(kPreviewBudget / 1000) + " seconds"
                                       : "stopped by the user");
    Memo1->clear();
}

void TfrmVelmora::recurseDirectories(const std::string& Dir) {
    Busy busy(*this, true);
    MemoSink sink(Memo1, true);
    for (const std::string& line : TableWarningLines()) sink.AppendLine(line);
    RunLog log(sink, Dir);
    KeptJournal* journal = FJournal && FJournal->Writer ? &*FJournal->Writer : nullptr;
    RenamingRun::Options options;
    if (journal) {
        options.Observers.push_back(&journal->Observer());
        options.Journal = journal->Identity();
    }
    options.Observers.push_back(&log);
    options.Stop = [this] { return FStopRequested; };
    options.NamesFrom = FNamesFrom;
    options.References.Update = FUpdatePlaylists;
    if (chkid3->isChecked()) {
        options.Tags = [this, &sink, journal](const RunEntry& file) {
            TagOptions tagOptions;
            tagOptions.Path = file.Path;
            tagOptions.Latin1 = FIniFile->Latin1Tags();
            tagOptions.DirectoryMount = file.Mount;
            if (journal) tagOptions.Observer = &journal->TagObserver();
            const std::string name(file.Name);
            try {
                return TranslateFileTags(name, *mp3Tag1, FIniFile.get(), sink, tagOptions);
            } catch (const ETagsInterrupted& e) {
                // The tags written before the error still count; the error reads as any other.
                std::exception_ptr cause;
                try {
                    e.RethrowCause();
                } catch (const Exception& c) {
                    cause = std::make_exception_ptr(Exception(TagErrorMessage(c, name, file.Path)));
                } catch (...) {
                    cause = std::current_exception();
                }
                throw ETagsInterrupted(e.Report(), cause, e.Message());
            } catch (const Exception& e) {
                throw Exception(TagErrorMessage(e, name, file.Path));
            }
        };
    }
    RenamingRun run(FIniFile.get(), sink, std::move(options));
    std::exception_ptr error;
    try {
        run.recurseDirectories(Dir);
    } catch (...) {
        error = std::current_exception();
    }
    sink.AppendLine(error           ? log.ErrorLine(ErrorMessage(error))
                    : run.Stopped() ? log.StoppedLine()
                                    : log.DoneLine());
    if (!FJournal)
        sink.AppendLine("Journal: none: this run cannot be undone");
    else if (!FJournal->Writer)
        sink.AppendLine("Journal: none (" + FJournal->Problem + "): this run cannot be undone");
    else
        sink.AppendLine("Journal: " + FJournal->Path);
    sink.Flush();
    if (FJournal) FJournal->Writer.reset();
    UpdateUndo();
    if (error) std::rethrow_exception(error);
}

void TfrmVelmora::UpdateUndo() {
    std::optional<JournalSummary> last = LastRunToUndo(FJournalsFolder);
    FUndoJournal = last ? last->Path : std::string();
    btnUndo->setEnabled(!FUndoJournal.empty() && !FRunning);
}

void TfrmVelmora::btnUndoClick() {
    std::optional<JournalSummary> last = LastRunToUndo(FJournalsFolder);
    if (!last) return UpdateUndo();
    QString text = "Undo the last run, inside the folder " + FromName(last->Folder);
    if (last->Began) text += ", begun " + FromAnsi(LocalTimeText(*last->Began));
    const std::size_t tagWrites = last->TagWrites - last->PlaylistWrites;
    text += "? Its " + QString::number(last->Renames) + " renames" +
            (last->PlaylistWrites ? ", " : " and ") + QString::number(tagWrites) + " tag writes" +
            (last->PlaylistWrites ? " and " + QString::number(last->PlaylistWrites) +
                                        " playlist and cue sheet writes"
                                  : QString()) +
            " are put back, last first. Nothing is replaced: what changed since the "
            "run is left as it is.";
    if (!FDialogs->ConfirmUndo(this, text)) return;

    Memo1->clear();
    std::exception_ptr error;
    {
        Busy busy(*this, false);
        MemoSink sink(Memo1, true);
        UndoLog log(sink, last->Folder);
        UndoCounts counts;
        std::string undone;
        try {
            UndoRun(last->Path, log, counts, undone);
        } catch (...) {
            error = std::current_exception();
        }
        sink.AppendLine(UndoLog::DoneLine(counts));
        if (!undone.empty()) sink.AppendLine("Journal: " + undone + " (undone)");
    }
    UpdateUndo();
    if (error) std::rethrow_exception(error);
}

void TfrmVelmora::SetNamesFrom(const std::string& charset) {
    FNames = NameCodec::From(charset);
    FNamesFrom = charset;
}

void TfrmVelmora::btnStopClick() {
    FStopRequested = true;
}

void TfrmVelmora::TranslateTags(const std::string& FileName) {
    MemoSink sink(Memo1, false);
    TagOptions options;
    options.Latin1 = FIniFile->Latin1Tags();
    const TagReport report = TranslateFileTags(FileName, *mp3Tag1, FIniFile.get(), sink, options);
    for (const TagLeftAlone& alone : report.LeftAlone())
        sink.AppendLine("Left alone: " + std::string(alone.Kind) + ": " +
                        std::string(alone.Reason));
}

void TfrmVelmora::Button6Click() {
    std::optional<QString> chosen = FDialogs->ChooseMp3(this);
    if (!chosen) return;
    TranslateTags(PathBytes(*chosen, FNames));
}

void TfrmVelmora::closeEvent(QCloseEvent* event) {
    if (FRunning)
        event->ignore();
    else
        event->accept();
}

}  // namespace velmora
