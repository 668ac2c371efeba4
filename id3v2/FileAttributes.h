#pragma once
// Attributes of a directory entry in the manner of the file systems the tool came from.

#include <string>

namespace velmora {

struct TFileAttributes {
    bool ReadOnly = false;  // the user cannot write it
    bool Hidden = false;    // its name begins with "."
    bool System = false;    // it is not a regular file
};

// Whether an entry of that name exists; a final symbolic link counts and is not followed.
bool EntryExists(const std::string& FileName);
// The entry's attributes, not following a final symbolic link; all three when they cannot be
// read.
TFileAttributes ReadFileAttributes(const std::string& FileName);

}  // namespace velmora
