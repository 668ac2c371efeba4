#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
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
    "(see velmora-cli --help)\n";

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

// Qt's own options (QGuiApplication, QApplication, the X11 platform), after one dash or two:
// QApplication takes them out of the command line itself.
constexpr std::string_view kQtValued[] = {"platform",
                                          "platformpluginpath",
                                          "platformtheme",
                                          "plugin",
                                          "qwindowgeometry",
                                          "qwindowicon",
                                          "qwindowtitle",
                                          "session",
                                          "style",
                                          "stylesheet",
                                          "display",
                                          "geometry",
                                          "title",
                                          "name",
                                          "visual",
                                          "ncols",
                                          "cmap",
                                          "qmljsdebugger"};
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "nograb",
                                         "dograb",  "sync",        "testability"};

// The program's command line, read whole before Qt starts, so that a wrong one is told as such
// with or without a display.
struct CommandLine {
    bool help = false, version = false, platform = false;
    std::optional<std::string> folder, namesFrom;
};

// The usage error of the command line, or nothing.
std::optional<std::string> Parse(int argc, char* argv[], CommandLine& line) {
    bool options = true;
    int given = 0;  // options and operands of the program's own
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options || arg.size() < 2 || arg[0] != '-') {
            if (line.folder) return "extra operand '" + std::string(arg) + "'";
            line.folder = arg;
            ++given;
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
            (arg == "--help" || arg == "-h" ? line.help : line.version) = true;
            ++given;
            continue;
        }
        if (arg == "--names-from" || arg.starts_with("--names-from=")) {
            if (arg == "--names-from" && i + 1 == argc)
                return std::string("option '--names-from' needs a value");
            line.namesFrom = arg == "--names-from" ? argv[++i] : arg.substr(arg.find('=') + 1);
            if (!velmora::KnownCharset(*line.namesFrom))
                return "unknown character set '" + *line.namesFrom +
                       "' for --names-from (iconv --list names those it knows)";
            ++given;
            continue;
        }
        std::string_view qt = arg.substr(arg[1] == '-' ? 2 : 1);
        const std::size_t eq = qt.find('=');
        const std::string_view name = qt.substr(0, eq);
        if (std::find(std::begin(kQtValued), std::end(kQtValued), name) != std::end(kQtValued)) {
            if (eq == std::string_view::npos && ++i == argc)
                return "option '" + std::string(arg) + "' needs a value";
            line.platform = line.platform || name == "platform";
            continue;
        }
        if (eq == std::string_view::npos &&
            std::find(std::begin(kQtFlags), std::end(kQtFlags), name) != std::end(kQtFlags))
            continue;
        return "unknown option '" + std::string(arg) + "'";
    }
    if ((line.help || line.version) && given > 1)
        return std::string(line.help ? "--help" : "--version") + " takes nothing else";
    return std::nullopt;
}

// Qt aborts when no platform plugin starts; the user gets a line that says what to use instead.
QtMessageHandler gQtMessages = nullptr;
void StartUpMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) NoDisplay();
    if (gQtMessages) gQtMessages(type, context, message);
}

}  // namespace

int main(int argc, char* argv[]) {
    CommandLine line;
    if (std::optional<std::string> problem = Parse(argc, argv, line)) return Usage(*problem);
    if (line.help) {
        std::fputs(kHelp, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (line.version) {
        std::printf("velmora %s\n%s\n", VELMORA_VERSION, VELMORA_COPYRIGHT);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!line.platform && !IsSet("QT_QPA_PLATFORM") && !IsSet("DISPLAY") &&
        !IsSet("WAYLAND_DISPLAY"))
        NoDisplay();

    gQtMessages = qInstallMessageHandler(StartUpMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(gQtMessages);
    const std::optional<std::string>& folder = line.folder;
    const std::optional<std::string>& namesFrom = line.namesFrom;
    std::setlocale(LC_ALL, "");  // 8-bit text is in the user's character set
    QApplication::setApplicationName("Velmora");
    QApplication::setApplicationDisplayName("Velmora");
    QApplication::setWindowIcon(velmora::ProgramIcon());
    // The table and the texts as an installed program or a build tree holds them; with no
    // table anywhere, the user's own place is shown, where one would be read from at once.
    velmora::ProgramPlaces places = velmora::ProgramPlaces::Current();
    std::vector<std::string> passedOver;
    std::string table = velmora::FindTable(places, &passedOver);
    velmora::TfrmVelmora frmVelmora(
        velmora::TextDirectory(places), nullptr,
        table.empty() ? velmora::TableCandidates(places).front() : table, std::move(passedOver));
    if (namesFrom) frmVelmora.SetNamesFrom(*namesFrom);
    frmVelmora.show();
    if (folder) {
        QTimer::singleShot(0, &frmVelmora, [&frmVelmora, &folder] {
            frmVelmora.ReportErrors([&] { frmVelmora.OpenFolder(*folder); });
        });
    }
    return QApplication::exec();
}
