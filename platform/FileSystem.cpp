#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "UniqueFd.h"

namespace velmora {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

EntryType TypeOf(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISREG(mode)) return EntryType::Regular;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    return EntryType::Other;
}

}  // namespace

bool ListCurrentDirectory(std::vector<DirEntry>& entries) {
    entries.clear();
    std::unique_ptr<DIR, DirCloser> dir(::opendir("."));
    if (!dir) return false;
    int fd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir.get());
        if (!d) return errno == 0;
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        EntryType type;
        switch (d->d_type) {
            case DT_DIR:
                type = EntryType::Directory;
                break;
            case DT_REG:
                type = EntryType::Regular;
                break;
            case DT_LNK:
                type = EntryType::Symlink;
                break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = TypeOf(st.st_mode);
                break;
            }
            default:
                type = EntryType::Other;
        }
        entries.push_back({std::move(name), type});
    }
}

bool EnterDirectory(const std::string& name, DirId& id) {
    // O_PATH needs no read right: a directory that can be entered but not listed is still
    // entered, and then lists as empty.
    UniqueFd fd(::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || ::fchdir(fd.Get()) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

bool LeaveDirectory(const DirId& expected) {
    UniqueFd fd(::open("..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || DirId{st.st_dev, st.st_ino} != expected) return false;
    return ::fchdir(fd.Get()) == 0;
}

Errno RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL here means the flag is not supported: the names are single, valid names.
    if (errno == EINVAL) return RenameNoReplaceFallback(from, to);
    return errno;
}

Errno RenameNoReplaceFallback(const std::string& from, const std::string& to) {
    struct stat src {};
    if (::fstatat(AT_FDCWD, from.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(src.st_mode)) {
        // linkat fails with EEXIST when `to` exists: the check and the claim are one step.
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
            if (::unlinkat(AT_FDCWD, from.c_str(), 0) == 0) return 0;
            int err = errno;
            ::unlinkat(AT_FDCWD, to.c_str(), 0);
            return err;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK)
            return errno;
    }
    struct stat dst {};
    if (::fstatat(AT_FDCWD, to.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
        // The same entry under another spelling (a case-insensitive file system) is no other
        // entry: renaming it changes only its spelling.
        if (dst.st_dev != src.st_dev || dst.st_ino != src.st_ino) return EEXIST;
    } else if (errno != ENOENT) {
        return errno;
    }
    return ::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0 ? 0 : errno;
}

CurrentDirectoryGuard::CurrentDirectoryGuard()
    : FFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
    // A failure leaves nothing sensible to do: the folder we came from is gone.
    if (FFd) (void)!::fchdir(FFd.Get());
}

}  // namespace velmora
