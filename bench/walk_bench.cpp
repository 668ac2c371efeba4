// A whole renaming run over a generated tree of 100,000 entries with Cyrillic names and the
// shipped table, against a minimal walk that lists each directory and performs the same renames
// with the new names computed beforehand (the system calls alone). Each side runs in a new
// process of its own on a fresh tree, so its peak memory is its own.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchUtil.h"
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
};

// The work of one side, timed, in this process (started afresh for it, so that its peak memory
// is its own).
Outcome Side(const std::string& mode, const std::string& root, const std::string& table) {
    Outcome o;
    std::chrono::steady_clock::time_point start;
    if (mode == "minimal") {
        TranslationTable names(table);
        std::unordered_map<std::string, std::string> newNames;
        bench::CollectNewNames(root, names, newNames);  // the names are computed beforehand
        start = std::chrono::steady_clock::now();
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bench::MinimalWalk(fd, newNames, o.work);
        ::close(fd);
    } else {
        start = std::chrono::steady_clock::now();
        TranslationTable t(table);
        KeepingSink sink;
        RenamingRun(&t, sink, {}).recurseDirectories(root);
        o.work = sink.lines.size();
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    o.seconds = took.count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    o.peakKiB = usage.ru_maxrss;
    return o;
}

// Runs one side in a new process of this program; its figures come back through a pipe.
Outcome InNewProcess(const std::string& mode, const std::string& root, const std::string& table) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/proc/self/exe", "walk_bench", "--side", mode.c_str(), root.c_str(), table.c_str(),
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--side") {
        Outcome o = Side(argv[2], argv[3], argv[4]);
        return ::write(STDOUT_FILENO, &o, sizeof o) == sizeof o ? 0 : 1;
    }
    std::string table = argc > 1 ? argv[1] : std::string(VELMORA_DATA_DIR) + "/tt.ini";
    bench::ScratchDir scratch;
    int rounds = 5;
    Outcome bestRun{1e300}, bestMinimal{1e300};
    for (int round = 0; round < rounds; ++round) {
        // Sides alternate which goes first, so neither always inherits the other's disk work.
        for (bool minimal : {round % 2 == 1, round % 2 == 0}) {
            std::string root =
                (scratch.Path() / ("tree" + std::to_string(round) + (minimal ? "m" : "r")))
                    .string();
            ::mkdir(root.c_str(), 0755);
            int entries = bench::GenerateTree(root, 7 + round);
            ::sync();
            Outcome o = InNewProcess(minimal ? "minimal" : "run", root, table);
            Outcome& best = minimal ? bestMinimal : bestRun;
            if (o.seconds < best.seconds) best = o;
            if (o.work != std::size_t(entries))
                std::fprintf(stderr, "round %d: %zu of %d entries handled\n", round, o.work,
                             entries);
            std::filesystem::remove_all(root);
        }
    }
    std::printf("Renaming run over %d entries (best of %d, each side in a process of its own)\n",
                bench::kTreeEntries, rounds);
    std::printf("  run %.0f ms, peak %ld KiB; minimal walk %.0f ms, peak %ld KiB\n",
                bestRun.seconds * 1e3, bestRun.peakKiB, bestMinimal.seconds * 1e3,
                bestMinimal.peakKiB);
    std::printf("  ratio %.2f (goal <= 1.3)\n", bestRun.seconds / bestMinimal.seconds);
    return 0;
}
