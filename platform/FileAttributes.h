#pragma once
// Attributes of a directory entry in the manner of the file systems the tool came from.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace velmora {

struct TFileAttributes {
    bool ReadOnly = false;  // the user cannot write it
    bool Hidden = false;    // its name begins with "."
    bool System = false;    // it is not a regular file
};

// Whether `Mode` has no write permission bit at all. Such a file is read-only for every user,
// root included: root's override of the permission bits must not make it writable here.
constexpr bool NoWriteBit(mode_t Mode) {
    return (Mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// The attributes of the entry of that name, not following a final symbolic link; nothing when
// no entry of that name can be looked up.
std::optional<TFileAttributes> EntryAttributes(const std::string& FileName);
// The attributes of the file of that name that is open as `Fd` and whose status is `Status`,
// without looking the name up again.
TFileAttributes OpenFileAttributes(const std::string& FileName, int Fd, const struct stat& Status);

}  // namespace velmora
