#pragma once
// A file's new content as pieces of its old content and new bytes: what the format writers build,
// what TagLib reads back before anything is written (TagLibStream.h), and what the atomic replace
// writes (platform/FileRewrite.h). From the pieces follow whether the write fits in place and the
// recipe that puts the old bytes back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/Pieces.h"
#include "platform/UndoRecipe.h"

namespace velmora {

// Bytes a parser reads: a file, or the new content of one before it is written. Ranges fetched
// once (the tags a parser reads) stay in memory, and later reads of them cost no system call.
class TContent {
public:
    virtual ~TContent() = default;
    virtual uint64_t Size() const = 0;
    // Bytes [Offset, Offset + Count), kept in memory while the content lives; raises EReadError
    // when the content holds fewer.
    std::span<const uint8_t> Fetch(uint64_t Offset, std::size_t Count) const;
    // Reads bytes [Offset, Offset + Out.size()); raises EReadError when the content holds fewer.
    void Read(uint64_t Offset, std::span<uint8_t> Out) const;
    // What Fetch kept: each range by its offset, the longest first where ranges share one.
    std::vector<std::pair<uint64_t, std::span<const uint8_t>>> Kept() const;

protected:
    TContent() = default;
    TContent(const TContent&) = default;
    TContent& operator=(const TContent&) = default;
    TContent(TContent&&) = default;
    TContent& operator=(TContent&&) = default;
    // Reads bytes [Offset, Offset + Out.size()), all inside the content.
    virtual void ReadStored(uint64_t Offset, std::span<uint8_t> Out) const = 0;

private:
    struct TKept {
        uint64_t Offset;
        std::vector<uint8_t> Bytes;
    };
    mutable std::deque<TKept> FKept;
};

// A file read through a descriptor the caller keeps open.
class TSource final : public TContent {
public:
    TSource(int Fd, uint64_t Size) : FFd(Fd), FSize(Size) {}
    TSource(const TSource&) = delete;
    TSource& operator=(const TSource&) = delete;

    int Fd() const { return FFd; }
    uint64_t Size() const override { return FSize; }

private:
    void ReadStored(uint64_t Offset, std::span<uint8_t> Out) const override;

    int FFd;
    uint64_t FSize;
};

// One change of the old content: bytes [From, To) replaced by `Bytes`; From == To inserts them.
struct TEdit {
    uint64_t From = 0;
    uint64_t To = 0;
    std::vector<uint8_t> Bytes;
};

class TPieceTable final : public TContent {
public:
    // An empty content, to be built with Copy and Literal.
    explicit TPieceTable(const TSource& Old) : FOld(&Old) {}
    // The old content as it is.
    static TPieceTable Whole(const TSource& Old);
    // The old content with `Edits` made; they must not overlap. Bytes an edit leaves as they were
    // at its ends are kept as copies, so an edit writes no more than it changes.
    static TPieceTable Edited(const TSource& Old, std::vector<TEdit> Edits);

    // Appends bytes [Offset, Offset + Length) of the old content.
    void Copy(uint64_t Offset, uint64_t Length);
    // Appends new bytes.
    void Literal(std::vector<uint8_t> Bytes);

    const TSource& Old() const { return *FOld; }
    uint64_t Size() const override { return FSize; }
    const std::vector<TPiece>& Pieces() const { return FPieces; }

    // Reads up to Out.size() bytes of the new content at `Offset`; returns the count read (fewer
    // at the end).
    std::size_t ReadSome(uint64_t Offset, std::span<uint8_t> Out) const;
    // Where the new content holds the old bytes [Offset, Offset + Length) in one piece: their new
    // offset; nothing when no piece copies them whole.
    std::optional<uint64_t> Where(uint64_t Offset, uint64_t Length) const;
    // Whether every old byte the new content keeps stays at its offset and the size stays: then
    // only the new bytes are written, in place.
    bool InPlace() const;
    // What puts the old content back from the new one: the region between the bytes both share
    // at their start and at their end, the old region's bytes as copies of the new region and
    // literal bytes.
    TUndoRecipe Undo() const;

private:
    void ReadStored(uint64_t Offset, std::span<uint8_t> Out) const override {
        ReadSome(Offset, Out);
    }

    const TSource* FOld;
    std::vector<TPiece> FPieces;
    std::vector<uint64_t> FStarts;  // of each piece in the new content
    uint64_t FSize = 0;
};

}  // namespace velmora
