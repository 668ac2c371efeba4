#pragma once
// Mounts are made by root in a mount namespace of its own: checks of what a run does with a
// mount point run in a child process that bind-mounts what they need.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// Runs `body` in a child with a mount namespace of its own after bind-mounting each source onto
// its target there, so that the mounts go with the child. The child's exit status, or 77 when
// no mount may be made here.
inline int WithBindMounts(const std::vector<std::pair<std::string, std::string>>& mounts,
                          const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        for (const auto& [from, to] : mounts)
            if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmora::test
