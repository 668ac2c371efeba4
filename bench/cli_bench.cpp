// velmora-cli rename as a whole process (start, table, walk, log lines to a file, summary) over
// the generated tree of 100,000 entries with the shipped tt.ini, against the minimal walk of the
// same tree with the new names computed beforehand. The renaming run called in a process of its
// own, without the command around it, shows what the command itself adds. Each side gets a
// fresh tree per round; the sides take turns, so that a busy moment of the machine does not
// fall on one side only.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "BenchUtil.h"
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

}  // namespace

int main() {
    ScratchDir scratch;
    constexpr int kRounds = 5;
    enum Side { Cli, Run, Minimal };
    double best[3] = {1e300, 1e300, 1e300};
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            Side side = Side((round + turn) % 3);
            std::string root = (scratch.Path() / "tree").string();
            ::mkdir(root.c_str(), 0755);
            int entries = GenerateTree(root, 7 + round);
            ::sync();
            std::size_t count = 0;
            double took = 0;
            if (side == Cli) {
                int status = -1;
                took = TimeCli(root, (scratch.Path() / "log").string(), status);
                count = status == 0 ? entries : 0;
            } else if (side == Run) {
                took = TimeInChild(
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
                took = TimeInChild(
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
            best[side] = std::min(best[side], took);
            std::filesystem::remove_all(root);
        }
    }
    std::printf("velmora-cli rename over %d entries (best of %d, whole process, log to a file)\n",
                kTreeEntries, kRounds);
    std::printf("  velmora-cli %.0f ms; the run alone %.0f ms; minimal walk %.0f ms\n",
                best[Cli] * 1e3, best[Run] * 1e3, best[Minimal] * 1e3);
    std::printf("  command over run alone %.2f\n", best[Cli] / best[Run]);
    std::printf("  ratio %.2f (goal <= 1.3)\n", best[Cli] / best[Minimal]);
    return 0;
}
