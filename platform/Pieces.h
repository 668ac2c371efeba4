#pragma once
// A file's content as pieces: ranges copied from a source file and bytes given literally. The
// atomic replace writes a file from pieces of its old content (FileRewrite.h); an undo recipe
// describes a file's old bytes as pieces of its new ones (UndoRecipe.h).

#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

// `Length` bytes copied from `Offset` of the source, or `Bytes` given literally (then `Length` is
// their count).
struct TPiece {
    bool Copy = false;
    uint64_t Offset = 0;  // in the source, for a copy
    uint64_t Length = 0;
    std::vector<uint8_t> Bytes;  // for a literal
};

// The length of the content the pieces make.
inline uint64_t PiecesLength(std::span<const TPiece> Pieces) {
    uint64_t length = 0;
    for (const TPiece& piece : Pieces) length += piece.Copy ? piece.Length : piece.Bytes.size();
    return length;
}

}  // namespace velmora
