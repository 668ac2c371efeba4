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

}  // namespace velmora::test
