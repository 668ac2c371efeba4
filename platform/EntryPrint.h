#pragma once
// What tells one entry from another where inode numbers do not last (FAT, exFAT, FUSE: see
// InodesLast): its kind, size and a CRC-32 of its content.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct TEntryPrint {
    // 'f' a regular file, 'l' a symbolic link, 'd' a directory, 'o' anything else.
    char Kind = 'f';
    // A file's size and the CRC-32 of its first and last kPrintSpan bytes (of all of them when
    // it is no longer than twice that); a link's, of its target. 0 for the others.
    uint64_t Size = 0;
    uint32_t Crc = 0;
    bool operator==(const TEntryPrint&) const = default;
};

// How much of each end of a file its print covers: enough to tell files apart that a run could
// mistake for each other (their tags lie at the ends), at the cost of two reads of a large file.
inline constexpr uint64_t kPrintSpan = 64 * 1024;

// The print of the entry `name` of the current directory, never through a link (only a regular
// file is opened); nothing when it cannot be examined or read.
std::optional<TEntryPrint> PrintOf(const std::string& name);

}  // namespace velmora
