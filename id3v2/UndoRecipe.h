#pragma once
// What puts the old start of a rewritten file back, described against its new start, and the
// CRC-32 that proves both ends. A journal keeps recipes; ApplyUndo turns one back into bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

// One part of a file's old start, described against its new start: bytes copied from the new
// start, or bytes given literally.
struct TUndoPiece {
    bool Copy = false;
    uint64_t Offset = 0;  // in the new start, for a copy
    uint64_t Length = 0;
    std::vector<uint8_t> Bytes;  // for a literal
};

// What puts a rewritten file's old start back: applied to a file whose first NewSize bytes have
// the CRC-32 NewCrc, the pieces give the OldSize bytes (CRC-32 OldCrc) that stood there.
struct TUndoRecipe {
    uint64_t NewSize = 0;
    uint32_t NewCrc = 0;
    uint64_t OldSize = 0;
    uint32_t OldCrc = 0;
    std::vector<TUndoPiece> Pieces;
};

// The old start rebuilt from the new one; nothing when the new start does not match the recipe.
std::optional<std::vector<uint8_t>> ApplyUndo(const TUndoRecipe& Recipe,
                                              const std::vector<uint8_t>& NewStart);

// CRC-32 (zlib's) of bytes; given the CRC of the bytes before them, of all the bytes together.
uint32_t Crc32(std::span<const uint8_t> Bytes, uint32_t Before = 0);

}  // namespace velmora
