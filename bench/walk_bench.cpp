// A whole renaming run over a generated tree of 100,000 entries with Cyrillic names and the
// shipped table, against a minimal walk that lists each directory and performs the same renames
// with the new names computed beforehand (the system calls alone). Each side runs in a new
// process of its own on a fresh tree; a round times both, in turns, and its ratio counts.
// Prints the median and range of the ratios (goal: median at most 1.15) and the system calls
// of each side, counted by strace (goal: at most 1.1 times the minimal walk's).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchUtil.h"
#include "SyscallCount.h"
#include "TreeGen.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"

using namespace velmora;

namespace {

struct KeepingSink : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

struct Outcome {
    double seconds = 0;
    long peakKiB = 0;      // the peak resident set of the process that did the work
    std::size_t work = 0;  // renames done (minimal) or lines logged (run)
    double userSeconds = 0, systemSeconds = 0;  // CPU time of the whole process
};

// The work of one side, timed, in this process (started afresh for it). A mode ending in
// "-setup" does everything but the walk, so that its system calls can be taken off.
Outcome Side(const std::string& mode, const std::string& root, const std::string& table) {
    Outcome o;
    std::chrono::steady_clock::time_point start;
    if (mode.starts_with("minimal")) {
        TranslationTable names(table);
        std::unordered_map<std::string, std::string> newNames;
        bench::CollectNewNames(root, names, newNames);  // the names are computed beforehand
        start = std::chrono::steady_clock::now();
        if (mode == "minimal") {
            int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            bench::MinimalWalk(fd, newNames, o.work);
            ::close(fd);
        }
    } else {
        start = std::chrono::steady_clock::now();
        if (mode == "run") {
            TranslationTable t(table);
            KeepingSink sink;
            RenamingRun(&t, sink, {}).recurseDirectories(root);
            o.work = sink.lines.size();
        }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    o.seconds = took.count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    o.peakKiB = usage.ru_maxrss;
    o.userSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    o.systemSeconds = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return o;
}

std::string SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs one side in a new process of this program; its figures come back through a pipe.
Outcome InNewProcess(const std::string& mode, const std::string& root, const std::string& table) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::string self = SelfPath();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(self.c_str(), "walk_bench", "--side", mode.c_str(), root.c_str(), table.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    Outcome o;
    if (::read(fds[0], &o, sizeof o) != sizeof o) o = {};
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return o;
}

std::string FreshTree(const bench::ScratchDir& scratch, const std::string& name, unsigned seed,
                      int& entries) {
    std::string root = (scratch.Path() / name).string();
    ::mkdir(root.c_str(), 0755);
    entries = bench::GenerateTree(root, seed);
    ::sync();
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--side") {
        Outcome o = Side(argv[2], argv[3], argv[4]);
        return ::write(STDOUT_FILENO, &o, sizeof o) == sizeof o ? 0 : 1;
    }
    // walk_bench [TABLE [ROUNDS]]
    std::string table = argc > 1 && *argv[1] ? argv[1] : std::string(VELMORA_DATA_DIR) + "/tt.ini";
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    bench::ScratchDir scratch;
    std::vector<double> ratios;
    Outcome bestRun{1e300}, bestMinimal{1e300};
    for (int round = 0; round < rounds; ++round) {
        double seconds[2] = {};
        // Sides alternate which goes first, so neither always inherits the other's disk work.
        for (bool minimal : {round % 2 == 1, round % 2 == 0}) {
            int entries = 0;
            std::string root = FreshTree(scratch, minimal ? "m" : "r", 7 + round, entries);
            Outcome o = InNewProcess(minimal ? "minimal" : "run", root, table);
            Outcome& best = minimal ? bestMinimal : bestRun;
            if (o.seconds < best.seconds) best = o;
            seconds[minimal] = o.seconds;
            if (o.work != std::size_t(entries))
                std::fprintf(stderr, "round %d: %zu of %d entries handled\n", round, o.work,
                             entries);
            std::filesystem::remove_all(root);
        }
        ratios.push_back(seconds[0] / seconds[1]);
        std::printf("  round %d: run %.0f ms, minimal walk %.0f ms, ratio %.3f\n", round,
                    seconds[0] * 1e3, seconds[1] * 1e3, ratios.back());
    }
    std::printf(
        "Renaming run over %d entries against the minimal walk, each side in a process "
        "of its own\n",
        bench::kTreeEntries);
    std::printf("  wall ratio %s (goal: median <= 1.15)\n", bench::MedianAndRange(ratios).c_str());
    std::printf(
        "  best: run %.0f ms (CPU user %.0f, system %.0f), peak %ld KiB; minimal walk %.0f "
        "ms (CPU user %.0f, system %.0f; names computed beforehand), peak %ld KiB\n",
        bestRun.seconds * 1e3, bestRun.userSeconds * 1e3, bestRun.systemSeconds * 1e3,
        bestRun.peakKiB, bestMinimal.seconds * 1e3, bestMinimal.userSeconds * 1e3,
        bestMinimal.systemSeconds * 1e3, bestMinimal.peakKiB);

    // System calls of the walk alone: each side less the same process without its walk.
    std::string self = SelfPath(), report = (scratch.Path() / "strace.txt").string();
    auto count = [&](const std::string& mode, const std::string& root) {
        return bench::CountSyscalls({self, "--side", mode, root, table}, report);
    };
    int entries = 0;
    std::string root = FreshTree(scratch, "c", 7, entries);
    auto runCalls = count("run", root);
    auto runBase = count("run-setup", root);
    std::filesystem::remove_all(root);
    root = FreshTree(scratch, "c", 7, entries);
    auto minimalBase = count("minimal-setup", root);
    auto minimalCalls = count("minimal", root);
    std::filesystem::remove_all(root);
    if (!runCalls || !runBase || !minimalCalls || !minimalBase) {
        std::printf("  system calls: not counted (strace cannot be run here)\n");
        return 0;
    }
    bench::SyscallCounts run = runCalls->Less(*runBase);
    bench::SyscallCounts minimal = minimalCalls->Less(*minimalBase);
    std::printf("  system calls: run %s\n", run.Text(bench::kWalkCalls).c_str());
    std::printf("                minimal %s\n", minimal.Text(bench::kWalkCalls).c_str());
    std::printf("  system call ratio %.3f (goal <= 1.1)\n",
                double(run.Total()) / double(minimal.Total()));
    return 0;
}
