#include "window/frmMain.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cstdlib>
#include <vector>

#include "core/ErrorReport.h"
#include "core/NoticeLog.h"
#include "core/RenamingRun.h"
#include "core/TagTranslation.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "window/AnsiText.h"

namespace velmora {

namespace {

// The form's client area; a scroll bar appears when the window is made smaller than this.
constexpr int kScrollWidth = 681;
constexpr int kScrollHeight = 337;

// What a user gives the window: during a run it is dropped, not queued.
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

// Lines for Memo1, shown as they come: the first line at once, then the text area is repainted
// at least every 100 ms during a run. Input that arrives while a run goes on never reaches the
// program, however late it is delivered.
class MemoSink final : public LogSink, public QObject {
public:
    MemoSink(QPlainTextEdit* memo, bool live) : FMemo(memo), FLive(live) {
        if (FLive) qApp->installEventFilter(this);
    }
    ~MemoSink() override {
        Flush();
        if (!FLive) return;
        // The input still on its way when the run ends: what the window system has delivered
        // by now passes the filter, what is left posted is taken back, before the filter goes.
        QCoreApplication::processEvents();
        for (QEvent::Type type : kInputEvents) QCoreApplication::removePostedEvents(nullptr, type);
        qApp->removeEventFilter(this);
    }

    void AppendLine(std::string_view line) override {
        if (!FPending.isEmpty()) FPending += '\n';
        FPending += FromAnsi(line);
        ++FPendingLines;
        if (!FLive || !FTimer.isValid() || FTimer.elapsed() >= 100) {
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        for (QEvent::Type type : kInputEvents)
            if (event->type() == type) return true;
        return QObject::eventFilter(watched, event);
    }

private:
    QPlainTextEdit* FMemo;
    bool FLive;
    QElapsedTimer FTimer;  // since the last repaint; invalid until the first
    QString FPending;
    int FPendingLines = 0;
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

}  // namespace

TfrmVelmora::TfrmVelmora(std::string programDir, Dialogs* dialogs, std::string tablePath)
    : FProgramDir(std::move(programDir)), FTablePath(std::move(tablePath)), FDialogs(dialogs) {
    if (!FDialogs) {
        FOwnDialogs = std::make_unique<QtDialogs>();
        FDialogs = FOwnDialogs.get();
    }
    setWindowTitle("Velmora");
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
    scroll->setWidgetResizable(false);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* form = new QWidget;
    form->setFixedSize(kScrollWidth, kScrollHeight);
    scroll->setWidget(form);
    scroll->setObjectName("scroll");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    Memo1 = new QPlainTextEdit("Memo1", form);
    Memo1->setObjectName("Memo1");
    Memo1->setGeometry(152, 8, 529, 329);
    Memo1->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setTabChangesFocus(true);

    Button1 = MakeButton(form, "&Choose directory", 8);
    chkid3 = new QCheckBox("Translate &mp3 tags", form);
    chkid3->setGeometry(8, 48, 129, 17);
    Button2 = MakeButton(form, "&Exit", 80);
    Button3 = MakeButton(form, "&About", 120);
    Button4 = MakeButton(form, "&Licence", 160);
    Button5 = MakeButton(form, "&Help", 200);
    Button6 = MakeButton(form, "Tag", 304);
    Button6->setVisible(false);
    for (auto [w, name] : {std::pair<QWidget*, const char*>{Button1, "Button1"},
                           {Button2, "Button2"},
                           {Button3, "Button3"},
                           {Button4, "Button4"},
                           {Button5, "Button5"},
                           {Button6, "Button6"},
                           {chkid3, "chkid3"}})
        w->setObjectName(name);

    QWidget::setTabOrder(Memo1, Button1);
    QWidget::setTabOrder(Button1, Button2);
    QWidget::setTabOrder(Button2, Button3);
    QWidget::setTabOrder(Button3, Button4);
    QWidget::setTabOrder(Button4, Button5);
    QWidget::setTabOrder(Button5, Button6);
    QWidget::setTabOrder(Button6, chkid3);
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

    ReportErrors([this] { FormCreate(); });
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
                           "Status: " + FromAnsi(FIniFile->Info()));
    if (!FTablePath.empty()) {  // the user may not know which of the places searched won
        struct stat st {};
        bool found = ::stat(FTablePath.c_str(), &st) == 0;
        Memo1->appendPlainText("Table: " + FromAnsi(FTablePath) + (found ? "" : " (not found)"));
    }
}

void TfrmVelmora::ReportErrors(const std::function<void()>& handler) {
    std::exception_ptr error;
    try {
        handler();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) FDialogs->ShowError(this, FromAnsi(ErrorReportText(ErrorMessage(error))));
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
    std::optional<QString> chosen = FDialogs->ChooseDirectory(this);
    if (!chosen) return;
    Memo1->clear();
    std::string path = PathBytes(*chosen);
    std::string dir = path.substr(0, path.rfind('/') + 1);
    QString warning =
        "This operation will rename all the files and directories located inside "
        "of directory " +
        FromAnsi(dir);
    if (!FDialogs->ConfirmWarning(this, warning, HoldsHome(dir))) return;
    recurseDirectories(dir);
}

void TfrmVelmora::recurseDirectories(const std::string& Dir) {
    FRunning = true;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{FRunning};
    MemoSink sink(Memo1, true);
    NoticeLog notices(sink);
    RenamingRun::Options options;
    options.Observers = {&notices};
    if (chkid3->isChecked()) {
        options.Tags = [this, &sink](const RunEntry& file) {
            TagOptions tagOptions;
            tagOptions.Latin1 = FIniFile->Latin1Tags();
            tagOptions.DirectoryMount = file.Mount;
            return TranslateFileTags(std::string(file.Name), *mp3Tag1, FIniFile.get(), sink,
                                     tagOptions);
        };
    }
    RenamingRun(FIniFile.get(), sink, std::move(options)).recurseDirectories(Dir);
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
    TranslateTags(PathBytes(*chosen));
}

void TfrmVelmora::closeEvent(QCloseEvent* event) {
    if (FRunning)
        event->ignore();
    else
        event->accept();
}

}  // namespace velmora
