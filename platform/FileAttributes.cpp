#include "platform/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace velmora {

namespace {

bool InGroup(gid_t Group) {
    if (Group == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, Group) != groups.begin() + got;
}

// Whether the user may not write the entry: by the permission bits that apply to the user, so
// that root's override does not make every file writable, and then by the system's own check,
// where a read-only file system or an ACL can still refuse. Which bits apply needs the user's
// identity only when the three classes differ. The system's check goes through `Fd` when the
// entry is open (no second lookup of the name), else through the name; a link is not checked.
bool WriteRefused(const std::string& FileName, int Fd, const struct stat& St) {
    constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
    if (NoWriteBit(St.st_mode)) return true;
    if ((St.st_mode & kWriteBits) != kWriteBits) {
        const mode_t writeBit = St.st_uid == ::geteuid() ? S_IWUSR
                                : InGroup(St.st_gid)     ? S_IWGRP
                                                         : S_IWOTH;
        if ((St.st_mode & writeBit) == 0) return true;
    }
    if (S_ISLNK(St.st_mode)) return false;
    if (Fd >= 0) {
        if (::faccessat(Fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return false;
        // A system without the check on a descriptor: ask by the name.
        if (errno != EINVAL && errno != ENOSYS) return true;
    }
    return ::faccessat(AT_FDCWD, FileName.c_str(), W_OK, AT_EACCESS) != 0;
}

TFileAttributes Attributes(const std::string& FileName, int Fd, const struct stat& St) {
    TFileAttributes attributes;
    attributes.System = !S_ISREG(St.st_mode);
    const std::size_t slash = FileName.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    attributes.Hidden = nameStart < FileName.size() && FileName[nameStart] == '.';
    attributes.ReadOnly = WriteRefused(FileName, Fd, St);
    return attributes;
}

}  // namespace

std::optional<TFileAttributes> EntryAttributes(const std::string& FileName) {
    struct stat st {};
    if (FileName.find('\0') != std::string::npos || ::lstat(FileName.c_str(), &st) != 0)
        return std::nullopt;
    return Attributes(FileName, -1, st);
}

TFileAttributes OpenFileAttributes(const std::string& FileName, int Fd, const struct stat& Status) {
    return Attributes(FileName, Fd, Status);
}

}  // namespace velmora
