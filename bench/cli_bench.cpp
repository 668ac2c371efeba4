// velmora-cli rename as a whole process (start, table, walk, log lines to a file, summary) over
// the generated tree of 100,000 entries with the shipped tt.ini, against the minimal walk of the
// same tree with the new names computed beforehand. The renaming run called in a process of its
// own, without the command around it, shows what the command itself adds. Each side gets a
// fresh tree per round; the sides take turns, so that a busy moment of the machine does not
// fall on one side only. Prints the median and range of the per-round ratios, and the system
// calls of the command (whole process) and of the minimal walk (walk alone), counted by strace.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "BenchUtil.h"
#include "SyscallCount.h"
#include "TreeGen.h"
#include "core/RenamingRun.h"

using namespace velmora;
using namespace velmora::bench;

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole process: fork, exec, run, exit; its log lines go to `log`, its summary to /dev/null.
double TimeCli(const std::string& root, const std::string& log, int& status) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0 || err < 0) ::_exit(120);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(VELMORA_CLI, VELMORA_CLI, "rename", root.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    double took = Seconds(start);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return took;
}

// `work` in a child process of its own, like the command; what it counts comes back.
template <class F>
double TimeInChild(F work, std::size_t& count) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::size_t done = work();
        (void)!::write(fds[1], &done, sizeof done);
        ::_exit(0);
    }
    ::close(fds[1]);
    ::waitpid(pid, nullptr, 0);
    double took = Seconds(start);
    (void)!::read(fds[0], &count, sizeof count);
    ::close(fds[0]);
    return took;
}

struct CountingSink : LogSink {
    std::size_t lines = 0;
    void AppendLine(std::string_view) override { ++lines; }
};

// The minimal walk over `root` with the names computed beforehand; with `walk` false only the
// computing (so that its system calls can be taken off).
std::size_t Minimal(const std::string& root, bool walk) {
    TranslationTable table(VELMORA_TABLE);
    std::unordered_map<std::string, std::string> newNames;
    CollectNewNames(root, table, newNames);
    std::size_t renamed = 0;
    if (walk) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        MinimalWalk(fd, newNames, renamed);
        ::close(fd);
    }
    return renamed;
}

std::string FreshTree(const ScratchDir& scratch, unsigned seed, int& entries) {
    std::string root = (scratch.Path() / "tree").string();
    ::mkdir(root.c_str(), 0755);
    entries = GenerateTree(root, seed);
    ::sync();
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string(argv[1]) == "--minimal" || std::string(argv[1]) == "--setup")) {
        Minimal(argv[2], std::string(argv[1]) == "--minimal");
        return 0;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ScratchDir scratch;
    enum Side { Cli, Run, Minimal };
    double best[3] = {1e300, 1e300, 1e300};
    std::vector<double> cliRatios, runRatios;
    for (int round = 0; round < rounds; ++round) {
        double took[3] = {};
        for (int turn = 0; turn < 3; ++turn) {
            Side side = Side((round + turn) % 3);
            int entries = 0;
            std::string root = FreshTree(scratch, 7 + round, entries);
            std::size_t count = 0;
            if (side == Cli) {
                int status = -1;
                took[side] = TimeCli(root, (scratch.Path() / "log").string(), status);
                count = status == 0 ? entries : 0;
            } else if (side == Run) {
                took[side] = TimeInChild(
                    [&] {
                        TranslationTable table(VELMORA_TABLE);
                        CountingSink sink;
                        RenamingRun(&table, sink, {}).recurseDirectories(root);
                        return sink.lines;
                    },
                    count);
            } else {
                TranslationTable table(VELMORA_TABLE);
                std::unordered_map<std::string, std::string> newNames;
                CollectNewNames(root, table, newNames);
                took[side] = TimeInChild(
                    [&] {
                        std::size_t renamed = 0;
                        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                        MinimalWalk(fd, newNames, renamed);
                        return renamed;
                    },
                    count);
            }
            if (count != std::size_t(entries))
                std::fprintf(stderr, "side %d, round %d: %zu of %d entries\n", side, round, count,
                             entries);
            best[side] = std::min(best[side], took[side]);
            std::filesystem::remove_all(root);
        }
        cliRatios.push_back(took[Cli] / took[Minimal]);
        runRatios.push_back(took[Run] / took[Minimal]);
    }
    std::printf(
        "velmora-cli rename over %d entries (whole process, log to a file) against the "
        "minimal walk\n",
        kTreeEntries);
    std::printf("  velmora-cli / minimal %s (goal: median <= 1.15)\n",
                MedianAndRange(cliRatios).c_str());
    std::printf("  run alone / minimal   %s\n", MedianAndRange(runRatios).c_str());
    std::printf("  best: velmora-cli %.0f ms; the run alone %.0f ms; minimal walk %.0f ms\n",
                best[Cli] * 1e3, best[Run] * 1e3, best[Minimal] * 1e3);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string report = (scratch.Path() / "strace.txt").string();
    int entries = 0;
    std::string root = FreshTree(scratch, 7, entries);
    auto cli = CountSyscalls({VELMORA_CLI, "rename", root}, report);
    std::filesystem::remove_all(root);
    root = FreshTree(scratch, 7, entries);
    auto setup = CountSyscalls({self, "--setup", root}, report);
    auto minimal = CountSyscalls({self, "--minimal", root}, report);
    std::filesystem::remove_all(root);
    if (!cli || !setup || !minimal) {
        std::printf("  system calls: not counted (strace cannot be run here)\n");
        return 0;
    }
    SyscallCounts walk = minimal->Less(*setup);
    std::printf("  system calls: velmora-cli %s\n", cli->Text(kWalkCalls).c_str());
    std::printf("                minimal walk %s\n", walk.Text(kWalkCalls).c_str());
    std::printf("  system call ratio %.3f (goal <= 1.1)\n",
                double(cli->Total()) / double(walk.Total()));
    return 0;
}
