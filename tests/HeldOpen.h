#pragma once
// Another program holding a file open: a child process that opens it and keeps it open until
// the holder goes out of scope.

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace velmora::test {

class HeldOpen {
public:
    // Opens `path` with `flags` (O_WRONLY for a download in progress) in a child process; Held()
    // tells whether it did.
    HeldOpen(const std::string& path, int flags) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(FRelease) != 0) return;
        FPid = ::fork();
        if (FPid == 0) {
            // Only what the child opens itself: none of the descriptors it was born with.
            const int keep[2] = {std::min(ready[1], FRelease[0]), std::max(ready[1], FRelease[0])};
            ::close_range(3, static_cast<unsigned>(keep[0]) - 1, 0);
            ::close_range(static_cast<unsigned>(keep[0]) + 1, static_cast<unsigned>(keep[1]) - 1,
                          0);
            ::close_range(static_cast<unsigned>(keep[1]) + 1, ~0U, 0);
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
            const char answer = fd >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            char wait;
            (void)!::read(FRelease[0], &wait, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(FRelease[0]);
        char answer = 'n';
        if (FPid > 0 && ::read(ready[0], &answer, 1) == 1) FHeld = answer == 'y';
        ::close(ready[0]);
    }
    ~HeldOpen() {
        ::close(FRelease[1]);
        if (FPid <= 0) return;
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool Held() const { return FHeld; }

private:
    pid_t FPid = -1;
    int FRelease[2] = {-1, -1};
    bool FHeld = false;
};

}  // namespace velmora::test
