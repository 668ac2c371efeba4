#include "platform/FileLease.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

// Calls `each` with every name in the directory open as `fd` ("." and ".." left out) until it
// returns true; returns whether one did.
template <typename Each>
bool AnyName(int fd, Each&& each) {
    alignas(8) char buf[8192];
    for (;;) {
        const long n = ::getdents64(fd, buf, sizeof buf);
        if (n <= 0) return false;
        for (long pos = 0; pos < n;) {
            const char* record = buf + pos;
            unsigned short length;
            std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
            pos += length;
            const char* name = record + offsetof(dirent64, d_name);
            if (name[0] != '.' && each(name)) return true;
        }
    }
}

bool AllDigits(const char* name) {
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// A field of /proc/PID/fdinfo/N ("flags:\t0100002"), in the given base.
bool FdInfoField(std::string_view text, std::string_view key, int base, unsigned long long& value) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':')
            continue;
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
            line.remove_prefix(1);
        return std::from_chars(line.data(), line.data() + line.size(), value, base).ec ==
               std::errc();
    }
    return false;
}

// Whether the descriptor `fd` of the process `pid` (its fd directory open as `fds`, /proc as
// `proc`) is the file `self`, open in the way asked for. Its link in the fd directory tells, by
// its write permission bit, whether it is open for writing, and fdinfo its inode number, without
// a look at the file's own file system; only a descriptor that may be the file is followed to it
// (a stat through a descriptor of a network file system that no longer answers would wait).
bool IsTheFile(int proc, int fds, const char* pid, const char* fd, const struct stat& self,
               bool writers) {
    struct stat link {};
    if (::fstatat(fds, fd, &link, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (writers && !(link.st_mode & S_IWUSR)) return false;
    char path[64];
    std::snprintf(path, sizeof path, "%s/fdinfo/%s", pid, fd);
    char text[512];
    UniqueFd info(::openat(proc, path, O_RDONLY | O_CLOEXEC));
    if (!info) return false;
    const ssize_t n = ::read(info.Get(), text, sizeof text - 1);
    if (n <= 0) return false;
    const std::string_view fields(text, static_cast<std::size_t>(n));
    unsigned long long ino = 0, flags = 0;
    if (FdInfoField(fields, "ino", 10, ino) && ino != static_cast<unsigned long long>(self.st_ino))
        return false;
    if (writers && FdInfoField(fields, "flags", 8, flags) && (flags & O_ACCMODE) == O_RDONLY)
        return false;
    struct stat st {};
    return ::fstatat(fds, fd, &st, 0) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
}

// A lease is broken by a signal to its holder, SIGIO unless told otherwise, which would end the
// process: it is ignored, once, unless someone already handles it.
void IgnoreLeaseSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction now {};
        if (::sigaction(SIGIO, nullptr, &now) != 0) return;
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGIO, &ignore, nullptr);
    });
}

}  // namespace

bool OpenElsewhere(int Fd, bool Writers) {
    struct stat self {};
    if (::fstat(Fd, &self) != 0) return false;
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return false;
    char me[24];
    *std::to_chars(me, me + sizeof me - 1, ::getpid()).ptr = '\0';
    return AnyName(proc.Get(), [&](const char* pid) {
        if (!AllDigits(pid) || std::strcmp(pid, me) == 0) return false;
        char path[48];
        std::snprintf(path, sizeof path, "%s/fd", pid);
        UniqueFd fds(::openat(proc.Get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds) return false;  // gone, or not ours to look at
        return AnyName(fds.Get(), [&](const char* fd) {
            return IsTheFile(proc.Get(), fds.Get(), pid, fd, self, Writers);
        });
    });
}

TFileLease::TFileLease(int Fd, bool Ask) : FFd(Fd) {
    const int access = ::fcntl(Fd, F_GETFL);
    if (access < 0) return;
    FType = (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    if (Ask) {
        IgnoreLeaseSignal();
        if (SystemCalls().SetLease(Fd, FType) == 0) {
            FHeld = true;
            return;
        }
        if (errno == EAGAIN) {  // another open (for writing, for a read lease) stands
            FInUse = true;
            return;
        }
    }
    FInUse = OpenElsewhere(Fd, FType == F_RDLCK);
}

bool TFileLease::InUse() const {
    return FInUse || (FHeld && ::fcntl(FFd, F_GETLEASE) != FType);
}

void TFileLease::Release() {
    if (FHeld) SystemCalls().SetLease(FFd, F_UNLCK);
    FHeld = false;
}

}  // namespace velmora
