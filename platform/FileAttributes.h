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

// The attributes of the entry of that name, not following a final symbolic link; nothing when
// no entry of that name can be looked up.
std::optional<TFileAttributes> EntryAttributes(const std::string& FileName);
// The attributes of the file of that name that is open as `Fd` and whose status is `Status`,
// without looking the name up again.
TFileAttributes OpenFileAttributes(const std::string& FileName, int Fd, const struct stat& Status);

}  // namespace velmora
