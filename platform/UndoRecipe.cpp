/*
 * Rebuilds a region's old bytes by joining the recipe's pieces in order. Size and CRC-32 are
 * checked on the new bytes before and on the result after, so a mismatch at either end yields
 * nothing.
 */
#include "platform/UndoRecipe.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>

namespace velmora {

uint32_t Crc32(std::span<const uint8_t> Bytes, uint32_t Before) {
    uLong crc = Before;
    // zlib counts in 32 bits.
    while (!Bytes.empty()) {
        // uInt may be narrower than size_t, so longer input goes in steps of 2^30 bytes.
        const uInt n = static_cast<uInt>(std::min<std::size_t>(Bytes.size(), 1u << 30));
        crc = ::crc32(crc, Bytes.data(), n);
        Bytes = Bytes.subspan(n);
    }
    return static_cast<uint32_t>(crc);
}

std::optional<std::vector<uint8_t>> ApplyUndo(const TUndoRecipe& Recipe,
                                              const std::vector<uint8_t>& NewRegion) {
    if (NewRegion.size() != Recipe.NewSize || Crc32(NewRegion) != Recipe.NewCrc)
        return std::nullopt;
    std::vector<uint8_t> old;
    for (const TUndoPiece& piece : Recipe.Pieces) {
        if (!piece.Copy) {
            old.insert(old.end(), piece.Bytes.begin(), piece.Bytes.end());
            continue;
        }
        // Subtracting instead of adding Offset and Length keeps the test from overflowing.
        if (piece.Offset > NewRegion.size() || piece.Length > NewRegion.size() - piece.Offset)
            return std::nullopt;
        auto from = NewRegion.begin() + static_cast<std::ptrdiff_t>(piece.Offset);
        old.insert(old.end(), from, from + static_cast<std::ptrdiff_t>(piece.Length));
    }
    if (old.size() != Recipe.OldSize || Crc32(old) != Recipe.OldCrc) return std::nullopt;
    return old;
}

}  // namespace velmora
