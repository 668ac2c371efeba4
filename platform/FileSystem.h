#pragma once
// File-system calls of the renaming walk: listing a directory, renaming without ever replacing,
// and moving the current directory one level at a time without following links.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace velmora {

enum class EntryType { Directory, Regular, Symlink, Other };

struct DirEntry {
    std::string Name;  // bytes as on disk
    EntryType Type;    // as listed: a symlink is a Symlink whatever it points to
};

// Every entry of the current directory ("." and ".." left out), hidden ones included, read
// whole before the caller touches any of them. False when the directory cannot be listed.
bool ListCurrentDirectory(std::vector<DirEntry>& entries);

// Identity of a directory, to check that ".." leads back where the walk came from.
struct DirId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool operator==(const DirId&) const = default;
};

// Makes the directory `name` (relative to the current one, or absolute) current without
// following a link in its last component; false when it is no directory or cannot be entered.
bool EnterDirectory(const std::string& name, DirId& id);

// Makes ".." current if it is the directory `expected`; false otherwise (nothing changes).
bool LeaveDirectory(const DirId& expected);

// The system error number of the last failed call below, 0 on success.
using Errno = int;

// Renames `from` to `to` inside the current directory; never replaces an existing entry
// (EEXIST then). Both must be single names. Uses renameat2(RENAME_NOREPLACE), and where the file
// system refuses that flag, RenameNoReplaceFallback.
Errno RenameNoReplace(const std::string& from, const std::string& to);

// The same without the flag: a hard link and an unlink for what is not a directory; for a
// directory, or where hard links are refused, a rename right after checking that `to` is free.
Errno RenameNoReplaceFallback(const std::string& from, const std::string& to);

// Keeps the current directory of the process and restores it when it goes out of scope.
class CurrentDirectoryGuard {
public:
    CurrentDirectoryGuard();
    ~CurrentDirectoryGuard();
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

private:
    UniqueFd FFd;
};

}  // namespace velmora
