#include "window/frmMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "core/ErrorReport.h"
#include "core/RenamingRun.h"
#include "core/TagTranslation.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace velmora {

namespace {

// The form's client area; a scroll bar appears when the window is made smaller than this.
constexpr int kScrollWidth = 681;
constexpr int kScrollHeight = 337;

QString Local(std::string_view bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Lines for Memo1, shown as they come: the text area is repainted at least every 100 ms during a
// run. While a run goes on, no input reaches the program; it is dropped, not queued.
class MemoSink final : public LogSink, public QObject {
public:
    MemoSink(QPlainTextEdit* memo, bool live) : FMemo(memo), FLive(live) {
        if (FLive) {
            qApp->installEventFilter(this);
            FTimer.start();
        }
    }
    ~MemoSink() override {
        Flush();
        if (FLive) qApp->removeEventFilter(this);
    }

    void AppendLine(std::string_view line) override {
        if (!FPending.isEmpty()) FPending += '\n';
        FPending += Local(line);
        ++FPendingLines;
        if (!FLive || FTimer.elapsed() >= 100) {
            Flush();
            if (FLive) {
                QCoreApplication::processEvents();
                FTimer.restart();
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
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::ContextMenu:
                return true;
            default:
                return QObject::eventFilter(watched, event);
        }
    }

private:
    QPlainTextEdit* FMemo;
    bool FLive;
    QElapsedTimer FTimer;
    QString FPending;
    int FPendingLines = 0;
};

QPushButton* MakeButton(QWidget* parent, const char* caption, int top) {
    auto* b = new QPushButton(caption, parent);
    b->setGeometry(8, top, 137, 33);
    b->setAutoDefault(false);
    return b;
}

// CR LF, CR alone and LF alone each end a line; a line end at the very end adds no empty line.
QString TextLines(const std::string& bytes) {
    QString text;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos) end = bytes.size();
        if (start > 0) text += '\n';
        text += Local(std::string_view(bytes).substr(start, end - start));
        start = end;
        if (start < bytes.size()) start += bytes.compare(start, 2, "\r\n") == 0 ? 2 : 1;
    }
    return text;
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

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(false);
    auto* form = new QWidget;
    form->setFixedSize(kScrollWidth, kScrollHeight);
    scroll->setWidget(form);
    scroll->setGeometry(rect());
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    scroll->setObjectName("scroll");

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
    Memo1->appendPlainText("");
    Memo1->appendPlainText("Status: " + Local(FIniFile->Info()));
    if (!FTablePath.empty()) {  // the user may not know which of the places searched won
        QString path = QFile::decodeName(QByteArray::fromStdString(FTablePath));
        Memo1->appendPlainText("Table: " + path + (QFile::exists(path) ? "" : " (not found)"));
    }
}

void TfrmVelmora::ReportErrors(const std::function<void()>& handler) {
    std::exception_ptr error;
    try {
        handler();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) FDialogs->ShowError(this, Local(ErrorReportText(ErrorMessage(error))));
}

std::string TfrmVelmora::ProgramFile(const char* name) const {
    return FProgramDir + "/" + name;
}

void TfrmVelmora::ShowTextFile(const char* name) {
    std::string path = ProgramFile(name);
    TFileStream file(path, TFileStream::Mode::Read, TFileStream::Links::Follow);
    std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
    bytes.resize(file.Read(bytes.data(), bytes.size()));
    Memo1->setPlainText(TextLines(bytes));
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
    std::string path = QFile::encodeName(*chosen).toStdString();
    std::string dir = path.substr(0, path.rfind('/') + 1);
    QString warning =
        "This operation will rename all the files and directories located inside "
        "of directory " +
        QFile::decodeName(QByteArray::fromStdString(dir));
    if (!FDialogs->ConfirmWarning(this, warning)) return;
    recurseDirectories(dir);
}

void TfrmVelmora::recurseDirectories(const std::string& Dir) {
    FRunning = true;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{FRunning};
    MemoSink sink(Memo1, true);
    RenamingRun::Options options;
    if (chkid3->isChecked()) {
        options.Tags = [this, &sink](const std::string& name) {
            velmora::TranslateTags(name, *mp3Tag1, FIniFile.get(), sink);
        };
    }
    RenamingRun(FIniFile.get(), sink, std::move(options)).recurseDirectories(Dir);
}

void TfrmVelmora::TranslateTags(const std::string& FileName) {
    MemoSink sink(Memo1, false);
    velmora::TranslateTags(FileName, *mp3Tag1, FIniFile.get(), sink);
}

void TfrmVelmora::Button6Click() {
    std::optional<QString> chosen = FDialogs->ChooseMp3(this);
    if (!chosen) return;
    TranslateTags(QFile::encodeName(*chosen).toStdString());
}

void TfrmVelmora::closeEvent(QCloseEvent* event) {
    if (FRunning)
        event->ignore();
    else
        event->accept();
}

}  // namespace velmora
