/*
 * Examines an entry with lstat and chooses by its kind what goes into the print, reading content
 * just for links and regular files.
 */
#include "platform/EntryPrint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/UndoRecipe.h"

namespace velmora {

std::optional<TEntryPrint> PrintOf(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return TEntryPrint{'d', 0, 0};
    if (S_ISLNK(st.st_mode)) {
        // One byte more than the reported length: a target that fills the whole buffer may have
        // been cut short, so it gives no print.
        std::vector<uint8_t> target(static_cast<std::size_t>(st.st_size) + 1);
        const ssize_t n =
            ::readlink(name.c_str(), reinterpret_cast<char*>(target.data()), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        return TEntryPrint{'l', target.size(), Crc32(target)};
    }
    if (!S_ISREG(st.st_mode)) return TEntryPrint{'o', 0, 0};
    UniqueFd fd = OpenRegularFile(name, st);
    if (!fd) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    try {
        std::vector<uint8_t> bytes(static_cast<std::size_t>(std::min(size, 2 * kPrintSpan)));
        if (size <= 2 * kPrintSpan) {
            ReadAt(fd.Get(), 0, bytes);
        } else {
            // With spans of 65536 bytes, a file of 200000 bytes is read at 0 and at 134464; beyond
            // twice the span the two ranges cannot overlap.
            ReadAt(fd.Get(), 0, std::span(bytes).first(kPrintSpan));
            ReadAt(fd.Get(), size - kPrintSpan, std::span(bytes).last(kPrintSpan));
        }
        return TEntryPrint{'f', size, Crc32(bytes)};
    } catch (const Exception&) {
        // A read that raises Exception gives no print rather than a partial one.
        return std::nullopt;
    }
}

}  // namespace velmora
