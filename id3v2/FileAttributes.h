#pragma once
// Attributes of a directory entry in the manner of the file systems the tool came from.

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

}  // namespace velmora
