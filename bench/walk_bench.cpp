// A whole renaming run over a generated tree of 100,000 entries with Cyrillic names and the
// shipped table, against a minimal walk that lists each directory and performs the same renames
// with the new names computed beforehand (the system calls alone). Each side runs in a new
// process of its own on a fresh tree, so its peak memory is its own.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchUtil.h"
#include "app/RenamingRun.h"
#include "app/TranslationTable.h"
#include "platform/CodePage.h"

using namespace velmora;

namespace {

constexpr int kTopDirs = 100;
constexpr int kSubDirs = 10;
constexpr int kFilesPerSubDir = 89;  // 100 + 1,000 + 89,000 ... topped up below
constexpr int kEntries = 100000;

std::string CyrillicName(std::mt19937& rng, int serial) {
    static const char16_t kFirst = 0x0410, kLast = 0x044F;
    std::uniform_int_distribution<int> letter(kFirst, kLast), length(6, 14);
    std::u16string name;
    for (int i = 0, n = length(rng); i < n; ++i) name += char16_t(letter(rng));
    name += u'_';
    name += AnsiToUtf16(std::to_string(serial));
    return *Utf16ToAnsi(name);
}

// Builds the tree in the empty directory `root`; returns the count of entries.
int Generate(const std::string& root, unsigned seed) {
    std::mt19937 rng(seed);
    int count = 0, serial = 0;
    auto file = [&](const std::string& path) {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        ++count;
    };
    for (int t = 0; t < kTopDirs; ++t) {
        std::string top = root + "/" + CyrillicName(rng, serial++);
        ::mkdir(top.c_str(), 0755);
        ++count;
        for (int s = 0; s < kSubDirs; ++s) {
            std::string sub = top + "/" + CyrillicName(rng, serial++);
            ::mkdir(sub.c_str(), 0755);
            ++count;
            for (int f = 0; f < kFilesPerSubDir; ++f)
                file(sub + "/" + CyrillicName(rng, serial++) + ".mp3");
        }
    }
    while (count < kEntries) file(root + "/" + CyrillicName(rng, serial++) + ".mp3");
    return count;
}

struct KeepingSink : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// The system calls alone: list, rename to the precomputed name, descend.
void MinimalWalk(int dirfd, const std::unordered_map<std::string, std::string>& newNames,
                 std::size_t& renamed) {
    DIR* dir = ::fdopendir(::dup(dirfd));
    if (!dir) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, d->d_type == DT_DIR);
    }
    ::closedir(dir);
    for (const auto& [name, isDir] : entries) {
        const std::string& to = newNames.at(name);
        const std::string* bears = &name;
        if (::renameat2(dirfd, name.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) {
            ++renamed;
            bears = &to;
        }
        if (isDir) {
            int sub =
                ::openat(dirfd, bears->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                MinimalWalk(sub, newNames, renamed);
                ::close(sub);
            }
        }
    }
}

void CollectNames(const std::string& dir, TranslationTable& table,
                  std::unordered_map<std::string, std::string>& out) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        out.emplace(name, *Utf16ToAnsi(table.TranslateName(AnsiToUtf16(name))));
        if (e.is_directory() && !e.is_symlink()) CollectNames(e.path().string(), table, out);
    }
}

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
        CollectNames(root, names, newNames);  // the names are computed beforehand
        start = std::chrono::steady_clock::now();
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        MinimalWalk(fd, newNames, o.work);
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
            int entries = Generate(root, 7 + round);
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
                kEntries, rounds);
    std::printf("  run %.0f ms, peak %ld KiB; minimal walk %.0f ms, peak %ld KiB\n",
                bestRun.seconds * 1e3, bestRun.peakKiB, bestMinimal.seconds * 1e3,
                bestMinimal.peakKiB);
    std::printf("  ratio %.2f (goal <= 1.3)\n", bestRun.seconds / bestMinimal.seconds);
    return 0;
}
