/*
 * Describes a new content as a list of pieces, each a range of the old content or a run of new
 * bytes, so a large file can be edited without loading it. Pieces are only appended: each append
 * records the piece and its start in the new content and adds to the size, and lookups rely on
 * these three agreeing. A read of the new content finds its piece by start and passes copied
 * ranges on to the old source, which looks first in the ranges fetched earlier and then reads the
 * descriptor. The same pieces, compared with the old content, give the in-place test and the undo
 * recipe.
 */
#include "formats/PieceTable.h"

#include <algorithm>

#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace velmora {

namespace {

// Undo reads for its checksums in steps of at most 1 MiB, so that buffer stays small however long
// the region is.
constexpr std::size_t kChunk = std::size_t{1} << 20;

}  // namespace

// The returned span points into FKept. Appending to a deque leaves its elements where they are, so
// spans handed out earlier stay valid. The method is const but changes FKept, so calls from
// several threads on one object need a lock outside.
std::span<const uint8_t> TContent::Fetch(uint64_t Offset, std::size_t Count) const {
    // Compared by subtraction, as Offset + Count could overflow. For a range kept at 100 with 50
    // bytes, a request for 30 bytes at 120 fits (20 <= 20), one for 31 does not (20 > 19).
    for (const TKept& kept : FKept)
        if (Offset >= kept.Offset && Count <= kept.Bytes.size() &&
            Offset - kept.Offset <= kept.Bytes.size() - Count)
            return std::span<const uint8_t>(kept.Bytes).subspan(Offset - kept.Offset, Count);
    if (Offset > Size() || Count > Size() - Offset) throw EReadError();
    TKept kept{Offset, std::vector<uint8_t>(Count)};
    // The range joins FKept only after the read has succeeded, so a read that throws leaves no
    // half-filled range for later calls.
    ReadStored(Offset, kept.Bytes);
    FKept.push_back(std::move(kept));
    return FKept.back().Bytes;
}

std::vector<std::pair<uint64_t, std::span<const uint8_t>>> TContent::Kept() const {
    std::vector<std::pair<uint64_t, std::span<const uint8_t>>> all;
    for (const TKept& kept : FKept) all.emplace_back(kept.Offset, kept.Bytes);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.size() > b.second.size();
    });
    // A range inside one before it is read with that one.
    std::vector<std::pair<uint64_t, std::span<const uint8_t>>> out;
    uint64_t end = 0;
    for (const auto& range : all) {
        // Of [0, 100), [10, 50) and [80, 120) the second is dropped; the third only overlaps and
        // is kept whole.
        const uint64_t to = range.first + range.second.size();
        if (!out.empty() && to <= end) continue;
        out.push_back(range);
        end = std::max(end, to);
    }
    return out;
}

// Copies out of a kept range when one holds the whole request, but keeps nothing new itself: only
// Fetch fills FKept.
void TContent::Read(uint64_t Offset, std::span<uint8_t> Out) const {
    for (const TKept& kept : FKept)
        if (Offset >= kept.Offset && Out.size() <= kept.Bytes.size() &&
            Offset - kept.Offset <= kept.Bytes.size() - Out.size()) {
            auto from = kept.Bytes.begin() + static_cast<std::ptrdiff_t>(Offset - kept.Offset);
            std::copy(from, from + static_cast<std::ptrdiff_t>(Out.size()), Out.begin());
            return;
        }
    if (Offset > Size() || Out.size() > Size() - Offset) throw EReadError();
    ReadStored(Offset, Out);
}

void TSource::ReadStored(uint64_t Offset, std::span<uint8_t> Out) const {
    ReadAt(FFd, Offset, Out);
}

TPieceTable TPieceTable::Whole(const TSource& Old) {
    TPieceTable table(Old);
    table.Copy(0, Old.Size());
    return table;
}

// Each edit needs From <= To <= Old.Size(), since the lengths below are unsigned differences that
// would wrap.
TPieceTable TPieceTable::Edited(const TSource& Old, std::vector<TEdit> Edits) {
    std::sort(Edits.begin(), Edits.end(),
              [](const TEdit& a, const TEdit& b) { return a.From < b.From; });
    TPieceTable table(Old);
    uint64_t cursor = 0;
    std::vector<uint8_t> old;
    for (TEdit& edit : Edits) {
        uint64_t from = edit.From, to = edit.To;
        old.resize(static_cast<std::size_t>(to - from));
        Old.Read(from, old);
        // What the edit leaves as it was at either end stays a copy.
        std::size_t head = 0;
        // Old "abcXdef" replaced by "abcYYdef" gives head 3 and tail 3, so only "X" becomes the
        // literal "YY".
        while (head < old.size() && head < edit.Bytes.size() && old[head] == edit.Bytes[head])
            ++head;
        std::size_t tail = 0;
        // The limits leave out the head so that no byte counts at both ends: for "aa" replaced by
        // "aaa", head is 2, tail stays 0 and one "a" is inserted.
        while (tail < old.size() - head && tail < edit.Bytes.size() - head &&
               old[old.size() - 1 - tail] == edit.Bytes[edit.Bytes.size() - 1 - tail])
            ++tail;
        from += head;
        to -= tail;
        table.Copy(cursor, from - cursor);
        table.Literal(std::vector<uint8_t>(edit.Bytes.begin() + static_cast<std::ptrdiff_t>(head),
                                           edit.Bytes.end() - static_cast<std::ptrdiff_t>(tail)));
        // The matching tail lies after the cursor, so the next Copy takes it together with the
        // untouched bytes that follow, as one piece.
        cursor = to;
    }
    table.Copy(cursor, Old.Size() - cursor);
    return table;
}

void TPieceTable::Copy(uint64_t Offset, uint64_t Length) {
    if (Length == 0) return;
    // A range that continues the last copy extends it: Copy(0, 10) then Copy(10, 5) is one piece
    // of 15. Where depends on this, as it looks for a range within a single piece.
    if (!FPieces.empty() && FPieces.back().Copy &&
        FPieces.back().Offset + FPieces.back().Length == Offset) {
        FPieces.back().Length += Length;
    } else {
        FPieces.push_back({true, Offset, Length, {}});
        FStarts.push_back(FSize);
    }
    FSize += Length;
}

void TPieceTable::Literal(std::vector<uint8_t> Bytes) {
    if (Bytes.empty()) return;
    FSize += Bytes.size();
    if (!FPieces.empty() && !FPieces.back().Copy) {
        TPiece& last = FPieces.back();
        last.Bytes.insert(last.Bytes.end(), Bytes.begin(), Bytes.end());
        last.Length = last.Bytes.size();
        return;
    }
    // Taken before the move empties Bytes; FSize already includes these bytes, so the piece starts
    // at FSize - length.
    const uint64_t length = Bytes.size();
    FPieces.push_back({false, 0, length, std::move(Bytes)});
    FStarts.push_back(FSize - length);
}

std::size_t TPieceTable::ReadSome(uint64_t Offset, std::span<uint8_t> Out) const {
    if (Offset >= FSize) return 0;
    std::size_t done = 0;
    // The piece before the first start beyond Offset holds it: with starts 0, 10 and 25, offset 10
    // gives index 1. There is always such a piece, because the first start is 0 and Offset is
    // below FSize.
    auto at = std::upper_bound(FStarts.begin(), FStarts.end(), Offset);
    std::size_t i = static_cast<std::size_t>(at - FStarts.begin()) - 1;
    while (done < Out.size() && i < FPieces.size()) {
        const TPiece& piece = FPieces[i];
        const uint64_t into = Offset + done - FStarts[i];
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(piece.Length - into, Out.size() - done));
        if (piece.Copy) {
            FOld->Read(piece.Offset + into, Out.subspan(done, n));
        } else {
            auto from = piece.Bytes.begin() + static_cast<std::ptrdiff_t>(into);
            std::copy(from, from + static_cast<std::ptrdiff_t>(n), Out.begin() + done);
        }
        done += n;
        ++i;
    }
    return done;
}

// When several pieces copy the range, the earliest in the new content wins. A piece copying 50
// bytes from old offset 100 to new offset 120 answers Where(110, 20) with 130.
std::optional<uint64_t> TPieceTable::Where(uint64_t Offset, uint64_t Length) const {
    for (std::size_t i = 0; i < FPieces.size(); ++i) {
        const TPiece& piece = FPieces[i];
        if (piece.Copy && Offset >= piece.Offset && Length <= piece.Length &&
            Offset - piece.Offset <= piece.Length - Length)
            return FStarts[i] + (Offset - piece.Offset);
    }
    // The end of the old content maps to the end of the new one even when no piece copies the last
    // old bytes.
    if (Length == 0 && Offset == FOld->Size()) return FSize;
    return std::nullopt;
}

bool TPieceTable::InPlace() const {
    if (FSize != FOld->Size()) return false;
    for (std::size_t i = 0; i < FPieces.size(); ++i)
        if (FPieces[i].Copy && FPieces[i].Offset != FStarts[i]) return false;
    return true;
}

// Must run while the old source still yields the old bytes, so before an in-place write: the
// literals and the old checksum are read from it.
TUndoRecipe TPieceTable::Undo() const {
    // The bytes both contents share at their start and at their end stay out of the recipe.
    std::size_t first = 0;
    uint64_t start = 0;
    while (first < FPieces.size() && FPieces[first].Copy &&
           FPieces[first].Offset == FStarts[first]) {
        start = FStarts[first] + FPieces[first].Length;
        ++first;
    }
    std::size_t last = FPieces.size();
    uint64_t newEnd = FSize, oldEnd = FOld->Size();
    while (last > first) {
        const TPiece& piece = FPieces[last - 1];
        // A copy is shared only if it ends at both ends at once and does not reach back past the
        // shared start. With 10 old bytes, Copy(0, 6) then Copy(4, 6) gives start 6; trimming the
        // second would take oldEnd to 4, so it stays in the region.
        if (!piece.Copy || FStarts[last - 1] + piece.Length != newEnd ||
            piece.Offset + piece.Length != oldEnd || newEnd - piece.Length < start ||
            oldEnd - piece.Length < start)
            break;
        newEnd -= piece.Length;
        oldEnd -= piece.Length;
        --last;
    }

    TUndoRecipe recipe;
    recipe.Start = start;
    recipe.NewSize = newEnd - start;
    recipe.OldSize = oldEnd - start;
    std::vector<uint8_t> chunk;
    for (uint64_t at = start; at < newEnd;) {
        chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(kChunk, newEnd - at)));
        Read(at, chunk);
        recipe.NewCrc = Crc32(chunk, recipe.NewCrc);
        at += chunk.size();
    }
    for (uint64_t at = start; at < oldEnd;) {
        chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(kChunk, oldEnd - at)));
        FOld->Read(at, chunk);
        recipe.OldCrc = Crc32(chunk, recipe.OldCrc);
        at += chunk.size();
    }

    // The old region: where a piece of the new region copied old bytes, they are copied back from
    // it; the rest is given literally.
    struct TSpan {
        uint64_t OldFrom, OldTo, NewAt;  // NewAt: from the region's start
    };
    std::vector<TSpan> copies;
    for (std::size_t i = first; i < last; ++i) {
        const TPiece& piece = FPieces[i];
        if (!piece.Copy) continue;
        // Cut to the old region, as bytes outside it are not restored. In the example above, old
        // bytes [4, 10) become [6, 10) with NewAt 6 + 2 - 6 = 2.
        const uint64_t from = std::max(piece.Offset, start);
        const uint64_t to = std::min(piece.Offset + piece.Length, oldEnd);
        if (from < to) copies.push_back({from, to, FStarts[i] + (from - piece.Offset) - start});
    }
    std::sort(copies.begin(), copies.end(),
              [](const TSpan& a, const TSpan& b) { return a.OldFrom < b.OldFrom; });
    auto literal = [&](uint64_t From, uint64_t To) {
        if (From >= To) return;
        std::vector<uint8_t> bytes(static_cast<std::size_t>(To - From));
        FOld->Read(From, bytes);
        if (!recipe.Pieces.empty() && !recipe.Pieces.back().Copy) {
            TUndoPiece& piece = recipe.Pieces.back();
            piece.Bytes.insert(piece.Bytes.end(), bytes.begin(), bytes.end());
            piece.Length = piece.Bytes.size();
        } else {
            recipe.Pieces.push_back({false, 0, bytes.size(), std::move(bytes)});
        }
    };
    // Each round moves `at` forward, to a copy's end or to the gap's end, so the pieces cover the
    // old region once, in order. With copies [0, 10) and [5, 20) in a region of 30, bytes 0 to 10
    // come from the first, 10 to 20 from the second, and 20 to 30 are literal.
    for (uint64_t at = start; at < oldEnd;) {
        // Of the copies holding `at`, the one reaching furthest; else the next copy's start.
        const TSpan* best = nullptr;
        uint64_t gapEnd = oldEnd;
        for (const TSpan& copy : copies) {
            if (copy.OldFrom <= at && at < copy.OldTo) {
                if (!best || copy.OldTo > best->OldTo) best = &copy;
            } else if (copy.OldFrom > at) {
                gapEnd = std::min(gapEnd, copy.OldFrom);
            }
        }
        if (!best) {
            literal(at, gapEnd);
            at = gapEnd;
            continue;
        }
        const uint64_t newAt = best->NewAt + (at - best->OldFrom);
        if (!recipe.Pieces.empty() && recipe.Pieces.back().Copy &&
            recipe.Pieces.back().Offset + recipe.Pieces.back().Length == newAt)
            recipe.Pieces.back().Length += best->OldTo - at;
        else
            recipe.Pieces.push_back({true, newAt, best->OldTo - at, {}});
        at = best->OldTo;
    }
    return recipe;
}

}  // namespace velmora
