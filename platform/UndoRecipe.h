#pragma once
// What puts the old bytes of a rewritten region of a file back, described against its new bytes,
// and the CRC-32 that proves both ends. A journal keeps recipes; ApplyUndo turns one back into
// bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/Pieces.h"

namespace velmora {

// One part of a region's old bytes: bytes copied from the region's new bytes (Offset counts from
// the region's start), or bytes given literally.
using TUndoPiece = TPiece;

// What puts a rewritten region back: applied to a file whose NewSize bytes from Start have the
// CRC-32 NewCrc, the pieces give the OldSize bytes (CRC-32 OldCrc) that stood there. The bytes
// before Start and those after the region are the same in the old file and the new one. An ID3v2
// tag is such a region at the start of its file (Start 0).
struct TUndoRecipe {
    uint64_t Start = 0;
    uint64_t NewSize = 0;
    uint32_t NewCrc = 0;
    uint64_t OldSize = 0;
    uint32_t OldCrc = 0;
    std::vector<TUndoPiece> Pieces;
};

// The region's old bytes rebuilt from its new ones; nothing when they do not match the recipe.
std::optional<std::vector<uint8_t>> ApplyUndo(const TUndoRecipe& Recipe,
                                              const std::vector<uint8_t>& NewRegion);

// CRC-32 (zlib's) of bytes; given the CRC of the bytes before them, of all the bytes together.
uint32_t Crc32(std::span<const uint8_t> Bytes, uint32_t Before = 0);

}  // namespace velmora
