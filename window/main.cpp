#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/TableLocation.h"
#include "platform/CodePage.h"
#include "window/frmMain.h"

namespace {

constexpr const char* kHelp =
    "Usage: velmora [--names-from CHARSET] [DIR]\n"
    "       velmora --help | --version\n"
    "\n"
    "Velmora renames the files and directories inside a folder you choose, writing each name\n"
    "in Latin letters by its translation table (tt.ini), and can do the same to the tags of\n"
    "MP3 files: artist, title and album of ID3v1 tags; artist, album artist, title and album\n"
    "(TPE1, TPE2, TIT2, TALB) of ID3v2 tags. It works in a window; in a terminal or a script,\n"
    "velmora-cli does the same work (see velmora-cli --help).\n"
    "\n"
    "With DIR the window opens with the warning for DIR, as if DIR had been chosen: what a run\n"
    "would do there, and OK to run it. Every run keeps a journal that \"Undo last run\" (or\n"
    "velmora-cli undo) takes back; Esc or \"Stop\" ends a run between two entries.\n"
    "\n"
    "  --names-from CHARSET  read the names that are not valid UTF-8 in CHARSET (cp1251,\n"
    "                 koi8-r, cp866, ...: any that iconv --list names) and give each of them\n"
    "                 a new name in UTF-8; without it they are read in the locale's\n"
    "                 character set, or in a UTF-8 locale keep their bytes\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n";

constexpr const char* kNoDisplay =
    "velmora: no display to open the window on; in a terminal, velmora-cli does the same work "
    "(see velmora-cli --help).\n";

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "velmora: %s\nTry 'velmora --help'.\n", problem.c_str());
    return 2;
}

[[noreturn]] void NoDisplay() {
    std::fputs(kNoDisplay, stderr);
    std::fflush(stderr);
    ::_exit(1);
}

// Qt aborts when no platform plugin starts; the user gets a line that says what to use instead.
QtMessageHandler gQtMessages = nullptr;
void StartUpMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) NoDisplay();
    if (gQtMessages) gQtMessages(type, context, message);
}

}  // namespace

int main(int argc, char* argv[]) {
    bool platformOption = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("velmora %s\n", VELMORA_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "-platform") platformOption = true;
    }
    if (!platformOption && !IsSet("QT_QPA_PLATFORM") && !IsSet("DISPLAY") &&
        !IsSet("WAYLAND_DISPLAY"))
        NoDisplay();

    gQtMessages = qInstallMessageHandler(StartUpMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(gQtMessages);
    // Qt has taken its own options out; what is left is ours and the folder, as bytes.
    std::optional<std::string> folder, namesFrom;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--names-from" || arg.starts_with("--names-from="))) {
            if (arg == "--names-from" && i + 1 == argc)
                return Usage("option '--names-from' needs a value");
            namesFrom = arg == "--names-from" ? argv[++i] : arg.substr(arg.find('=') + 1);
            if (!velmora::KnownCharset(*namesFrom))
                return Usage("unknown character set '" + *namesFrom +
                             "' for --names-from (iconv --list names those it knows)");
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            return Usage("unknown option '" + std::string(arg) + "'");
        } else if (folder) {
            return Usage("extra operand '" + std::string(arg) + "'");
        } else {
            folder = arg;
        }
    }
    std::setlocale(LC_ALL, "");  // 8-bit text is in the user's character set
    QApplication::setApplicationName("Velmora");
    QApplication::setApplicationDisplayName("Velmora");
    QApplication::setWindowIcon(velmora::ProgramIcon());
    // The table and the texts as an installed program or a build tree holds them; with no
    // table anywhere, the user's own place is shown, where one would be read from at once.
    velmora::ProgramPlaces places = velmora::ProgramPlaces::Current();
    std::string table = velmora::FindTable(places);
    velmora::TfrmVelmora frmVelmora(
        velmora::TextDirectory(places), nullptr,
        table.empty() ? velmora::TableCandidates(places).front() : table);
    if (namesFrom) frmVelmora.SetNamesFrom(*namesFrom);
    frmVelmora.show();
    if (folder) {
        QTimer::singleShot(0, &frmVelmora, [&frmVelmora, &folder] {
            frmVelmora.ReportErrors([&] { frmVelmora.OpenFolder(*folder); });
        });
    }
    return QApplication::exec();
}
