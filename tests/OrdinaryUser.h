#pragma once
// Rights do not stop root: checks of what a user may not do run, under root, in a child process
// that has become the user "nobody" (uid and gid 65534).

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"

namespace velmora::test {

inline constexpr uid_t kNobody = 65534;

// When running as root, makes `root` and everything under it belong to "nobody", so that the
// child of RunAsOrdinaryUser can work there.
inline bool GiveToOrdinaryUser(const std::filesystem::path& root) {
    if (::geteuid() != 0) return true;
    if (::lchown(root.c_str(), kNobody, kNobody) != 0) return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    return true;
}

// Runs `body` as an ordinary user: in place when not root, else in a child process as "nobody".
// True when `body` returned true.
inline bool RunAsOrdinaryUser(const std::function<bool()>& body) {
    if (::geteuid() != 0) return body();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                  ::setuid(kNobody) == 0 && body();
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the ordinary user can run `program` from. A build may lie where that user cannot enter
// (a checkout under a folder only root may open); then the program and the data files beside it
// (everything there but other executables) are copied to a folder under the temporary directory
// that lives as long as the test program. The program itself when not running as root or when the
// user reaches it; empty when neither it nor a copy can be run.
inline std::string ProgramForOrdinaryUser(const std::string& program) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return program;
    static std::map<std::string, std::string> found;
    static std::vector<std::unique_ptr<TempDir>> copies;
    if (auto it = found.find(program); it != found.end()) return it->second;
    auto runnable = [](const std::string& path) {
        return RunAsOrdinaryUser([&] { return ::access(path.c_str(), X_OK) == 0; });
    };
    std::string& result = found[program];
    if (runnable(program)) return result = program;

    std::error_code ec;
    auto copy = std::make_unique<TempDir>();
    const fs::path source = fs::path(program).parent_path();
    for (const fs::directory_entry& entry : fs::directory_iterator(source, ec)) {
        bool self = entry.path() == fs::path(program);
        bool executable = entry.is_regular_file(ec) && (entry.status(ec).permissions() &
                                                        fs::perms::owner_exec) != fs::perms::none;
        if (executable && !self) continue;
        fs::copy(entry.path(), copy->Path() / entry.path().filename(), fs::copy_options::recursive,
                 ec);
        if (ec) return result;
    }
    if (ec) return result;
    // Readable and enterable by everyone, the program runnable.
    fs::permissions(copy->Path(), fs::perms(0755), ec);
    for (auto it = fs::recursive_directory_iterator(copy->Path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), it->is_directory() ? fs::perms(0755) : fs::perms(0644), ec);
    std::string copied = (copy->Path() / fs::path(program).filename()).string();
    fs::permissions(copied, fs::perms(0755), ec);
    if (ec || !runnable(copied)) return result;
    copies.push_back(std::move(copy));
    return result = copied;
}

}  // namespace velmora::test
