#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/TableLocation.h"
#include "window/CommandLine.h"
#include "window/frmMain.h"

namespace {

constexpr const char* kNoDisplay =
    "velmora: no display to open the window on; in a terminal, velmora-cli does the same work "
    "(see velmora-cli --help)\n";

// A variable set to nothing counts as unset, so DISPLAY="" alone does not pass for a display.
bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "velmora: %s\nTry 'velmora --help'.\n", problem.c_str());
    return 2;
}

// May run inside Qt's message handler with QApplication half built, so _exit skips exit handlers
// and static destructors; it flushes no stdio buffers either, hence the fflush before it.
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
    velmora::CommandLine line;
    if (std::optional<std::string> problem = velmora::ParseCommandLine(argc, argv, line))
        return Usage(*problem);
    if (line.help) {
        std::fputs(velmora::CommandLineHelp(), stdout);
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
    if (line.namesFrom) frmVelmora.SetNamesFrom(*line.namesFrom);
    frmVelmora.show();
    if (line.folder) {
        QTimer::singleShot(0, &frmVelmora, [&frmVelmora, &line] {
            frmVelmora.ReportErrors([&] { frmVelmora.OpenFolder(*line.folder); });
        });
    }
    return QApplication::exec();
}
