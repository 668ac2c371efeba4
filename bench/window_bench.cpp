// The window's cost over the generated tree of 100,000 entries with the shipped tt.ini, as
// ratios to velmora-cli in the same round: the warning's preview (names only: the dry run, its
// counts and bounded lines, the journal prepared) against `velmora-cli rename --dry-run`, and
// the whole confirmed run with its live log (preview, run, journal) against `velmora-cli rename`
// (without --journal: velmora-cli flushes each record to the disk, the window every 100 ms). The
// window is the real one under Qt's offscreen platform, its questions answered by this program. The
// sides take turns, so that a busy moment of the machine does not fall on one side only. Prints the
// median and range of the per-round ratios.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "BenchUtil.h"
#include "SyscallCount.h"
#include "TreeGen.h"
#include "window/Dialogs.h"
#include "window/frmMain.h"

using namespace velmora;
using namespace velmora::bench;

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// velmora-cli as a whole process, its lines to `log`, its summary to /dev/null.
double TimeCli(const std::vector<std::string>& args, const std::string& log) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0 || err < 0) ::_exit(120);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(VELMORA_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VELMORA_CLI, argv.data());
        ::_exit(121);
    }
    ::waitpid(pid, nullptr, 0);
    return Seconds(start);
}

// Answers the warning with `Confirm` and keeps what it showed.
struct Answers final : Dialogs {
    bool Confirm = false;
    QString Informative;
    std::optional<QString> ChooseDirectory(QWidget*, const QString&) override { return {}; }
    std::optional<QString> ChooseMp3(QWidget*) override { return {}; }
    bool ConfirmWarning(QWidget*, const WarningText& warning, bool) override {
        Informative = warning.Informative;
        return Confirm;
    }
    bool ConfirmUndo(QWidget*, const QString&) override { return false; }
    void ShowError(QWidget*, const QString& text) override {
        std::fprintf(stderr, "error: %s\n", text.toLocal8Bit().constData());
    }
};

std::string FreshTree(const ScratchDir& scratch, unsigned seed) {
    std::string root = (scratch.Path() / "tree").string();
    std::filesystem::remove_all(root);
    ::mkdir(root.c_str(), 0755);
    GenerateTree(root, seed);
    ::sync();
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    argc = 1;
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "");
    ScratchDir scratch;
    const std::string state = (scratch.Path() / "state").string();
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    const std::string bin = (scratch.Path() / "bin").string();
    std::filesystem::create_directory(bin);
    for (const char* text : {"inf.txt", "lic.txt", "help.txt"})
        std::filesystem::copy_file(std::string(VELMORA_DATA_DIR) + "/" + text, bin + "/" + text);
    const std::string log = (scratch.Path() / "log").string();

    std::vector<double> previewRatios, runRatios;
    double best[4] = {1e300, 1e300, 1e300, 1e300};
    bool cutShort = false;
    for (int round = 0; round < rounds; ++round) {
        Answers answers;
        TfrmVelmora window(bin, &answers, VELMORA_TABLE);
        std::string root = FreshTree(scratch, 7 + round);
        double took[4] = {};  // cli dry run, preview, cli run, window run
        // The dry runs share one tree, which they leave as it is.
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                took[0] = TimeCli({"rename", "--dry-run", "--table", VELMORA_TABLE, root}, log);
            } else {
                answers.Confirm = false;
                auto start = std::chrono::steady_clock::now();
                window.ChooseFolder(root + "/x");
                took[1] = Seconds(start);
                cutShort = cutShort || answers.Informative.contains("A dry run of the first");
            }
        }
        std::printf("round %d: dry run %.0f ms, preview %.0f ms\n", round, took[0] * 1e3,
                    took[1] * 1e3);
        std::fflush(stdout);
        for (int turn = 0; turn < 2; ++turn) {
            root = FreshTree(scratch, 7 + round);
            if ((round + turn) % 2 == 0) {
                took[2] = TimeCli({"rename", "--table", VELMORA_TABLE, root}, log);
            } else {
                answers.Confirm = true;
                auto start = std::chrono::steady_clock::now();
                window.ChooseFolder(root + "/x");
                QCoreApplication::processEvents();
                took[3] = Seconds(start);
                const QString last = window.Memo1->document()->lastBlock().previous().text();
                if (!last.startsWith("Done: "))
                    std::fprintf(stderr, "round %d: the window's run ended with: %s\n", round,
                                 last.toLocal8Bit().constData());
            }
        }
        std::printf("round %d: velmora-cli run %.0f ms, window %.0f ms\n", round, took[2] * 1e3,
                    took[3] * 1e3);
        std::fflush(stdout);
        for (int i = 0; i < 4; ++i) best[i] = std::min(best[i], took[i]);
        previewRatios.push_back(took[1] / took[0]);
        runRatios.push_back(took[3] / took[2]);
    }
    std::filesystem::remove_all(scratch.Path() / "tree");
    std::printf("The window over %d entries, against velmora-cli in the same round\n",
                kTreeEntries);
    std::printf("  preview (names only) / velmora-cli rename --dry-run   %s (goal: <= 1.5)%s\n",
                MedianAndRange(previewRatios).c_str(),
                cutShort ? "; the preview was cut short by its time limit" : "");
    std::printf("  run with live log and journal, preview included / velmora-cli rename   %s\n",
                MedianAndRange(runRatios).c_str());
    std::printf(
        "  best: dry run %.0f ms, preview %.0f ms; velmora-cli run %.0f ms, window %.0f ms\n",
        best[0] * 1e3, best[1] * 1e3, best[2] * 1e3, best[3] * 1e3);
    return 0;
}
