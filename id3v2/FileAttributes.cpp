#include "id3v2/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

std::optional<TFileAttributes> EntryAttributes(const std::string& FileName) {
    struct stat st {};
    if (FileName.find('\0') != std::string::npos || ::lstat(FileName.c_str(), &st) != 0)
        return std::nullopt;
    TFileAttributes attributes;
    attributes.System = !S_ISREG(st.st_mode);
    const std::size_t slash = FileName.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    attributes.Hidden = nameStart < FileName.size() && FileName[nameStart] == '.';
    // Judged by the permission bits that apply to the user, so that root's override does not
    // make every file writable; a read-only file system or an ACL can still refuse. Which bits
    // apply needs the user's identity only when the three classes differ.
    constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
    const mode_t writeBits = st.st_mode & kWriteBits;
    bool writable = writeBits == kWriteBits;
    if (writeBits != 0 && writeBits != kWriteBits) {
        const mode_t writeBit = st.st_uid == ::geteuid() ? S_IWUSR
                                : InGroup(st.st_gid)     ? S_IWGRP
                                                         : S_IWOTH;
        writable = (st.st_mode & writeBit) != 0;
    }
    attributes.ReadOnly =
        !writable ||
        (!S_ISLNK(st.st_mode) && ::faccessat(AT_FDCWD, FileName.c_str(), W_OK, AT_EACCESS) != 0);
    return attributes;
}

}  // namespace velmora
