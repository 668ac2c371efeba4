// velmora-cli rename --journal and undo over one chain of directories, at two depths, the
// second twice the first. A journal and an undo that grow linearly with the number of renames
// give ratios near 2; records or steps that grow with each entry's depth give ratios near 4.
// The depths take turns per round, so that a busy moment of the machine falls on both.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int Run(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) ::_exit(120);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(VELMORA_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VELMORA_CLI, argv.data());
        ::_exit(121);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

struct Figures {
    double journalBytes = 0, undoSeconds = 1e9;
};

// One round at one depth: a fresh chain "Ж/Ж/.../Ж", renamed with a journal, then undone.
void Round(const std::string& work, int depth, Figures& best) {
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/root");
    std::ofstream(work + "/tt.ini") << "[translate]\nf1046=Zh\n";
    // The chain is built a level at a time: its paths are longer than the system takes whole.
    int fd = ::open((work + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; ++i) {
        ::mkdirat(fd, "\xD0\x96", 0755);
        int next = ::openat(fd, "\xD0\x96", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    const std::string journal = work + "/journal";
    if (Run({"rename", "--table", work + "/tt.ini", "--journal", journal, work + "/root"}) != 0)
        std::fprintf(stderr, "rename failed at depth %d\n", depth);
    best.journalBytes = double(std::filesystem::file_size(journal));
    auto start = std::chrono::steady_clock::now();
    if (Run({"undo", journal, work + "/root"}) != 0)
        std::fprintf(stderr, "undo failed at depth %d\n", depth);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best.undoSeconds) best.undoSeconds = seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int depth = argc > 1 ? std::atoi(argv[1]) : 1500;
    const int rounds = 3;
    const std::string work = (std::filesystem::temp_directory_path() /
                              ("velmora-undo-bench-" + std::to_string(::getpid())))
                                 .string();
    Figures shallow, deep;
    for (int r = 0; r < rounds; ++r) {
        Round(work, depth, shallow);
        Round(work, 2 * depth, deep);
    }
    std::filesystem::remove_all(work);
    std::printf("depth %d and %d, best of %d rounds\n", depth, 2 * depth, rounds);
    std::printf("journal size ratio %.2f (%.0f and %.0f bytes)\n",
                deep.journalBytes / shallow.journalBytes, shallow.journalBytes, deep.journalBytes);
    std::printf("undo time ratio %.2f\n", deep.undoSeconds / shallow.undoSeconds);
    return 0;
}
