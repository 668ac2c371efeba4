// FLAC (the format's specification, "METADATA_BLOCK"): metadata blocks after "fLaC", each with a
// header of a last-block bit, a 7-bit type and a 24-bit length; the audio frames follow the last.
// The tags are the VORBIS_COMMENT block; PADDING blocks give room to change it in place.

#include <algorithm>
#include <cstdlib>

#include "formats/Bytes.h"
#include "formats/FormatWriter.h"
#include "formats/VorbisComment.h"

namespace velmora {

namespace {

constexpr uint8_t kStreamInfo = 0, kPadding = 1, kVorbisComment = 4, kInvalid = 127;
constexpr uint64_t kMaxBlockLength = (uint64_t{1} << 24) - 1;
constexpr std::size_t kMaxBlocks = 4096;
// Blocks up to this length are compared byte for byte after a write (a picture above it is
// compared by TagLib; any block that is not laid anew is a copy of the old bytes).
constexpr uint32_t kSkeletonBlock = 4 << 10;

struct TBlock {
    uint8_t Type = 0;
    uint64_t Offset = 0;  // of its header
    uint32_t Length = 0;  // of its body
};

class TFlacWriter final : public TFormatWriter {
public:
    void Parse(const TContent& Content) override;
    std::optional<TPieceTable> Build(const TSource& Old,
                                     const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
                                     std::string& Refusal) const override;

private:
    // A block of the new metadata: an old one's body, or new bytes.
    struct TNewBlock {
        uint8_t Type;
        const TBlock* Old = nullptr;  // its body is kept
        std::vector<uint8_t> Body;
        uint64_t Length() const { return Old ? Old->Length : Body.size(); }
    };
    // Blocks [From, To) of `Blocks`, rendered.
    std::vector<uint8_t> Region(const TSource& Old, const std::vector<TNewBlock>& Blocks,
                                std::size_t From, std::size_t To) const;

    std::vector<TBlock> FBlocks;
    std::size_t FComment = 0;  // index in FBlocks; FBlocks.size() when there is none
    TVorbisComment FParsedComment;
    std::span<const uint8_t> FCommentRest;  // bytes of the block after the comment's fields
    std::vector<std::size_t> FFields;
    uint64_t FAudioStart = 0;
};

void TFlacWriter::Parse(const TContent& Content) {
    const uint64_t size = Content.Size();
    FComment = 0;
    FBlocks.clear();
    auto refuse = [&] { FParsed.Refusal = "unexpected layout"; };
    if (size < 8 || !TByteView(Content.Fetch(0, 4)).Expect("fLaC")) return refuse();
    uint64_t pos = 4;
    bool last = false;
    while (!last) {
        if (FBlocks.size() == kMaxBlocks || size - pos < 4) return refuse();
        TByteView header(Content.Fetch(pos, 4));
        const uint8_t first = header.U8();
        last = (first & 0x80) != 0;
        const TBlock block{static_cast<uint8_t>(first & 0x7F), pos, header.U24BE()};
        if (block.Type == kInvalid || size - pos - 4 < block.Length) return refuse();
        if (FBlocks.empty() != (block.Type == kStreamInfo)) return refuse();
        FBlocks.push_back(block);
        pos += 4 + block.Length;
    }
    FAudioStart = pos;
    FComment = FBlocks.size();
    for (std::size_t i = 0; i < FBlocks.size(); ++i) {
        const TBlock& block = FBlocks[i];
        if (block.Type == kPadding) continue;
        const uint8_t type = block.Type;
        AddToSkeleton(FParsed.Skeleton, std::span(&type, 1));
        if (block.Type != kVorbisComment) {
            if (block.Length <= kSkeletonBlock)
                AddToSkeleton(FParsed.Skeleton, Content.Fetch(block.Offset + 4, block.Length));
            else
                PutLE(FParsed.Skeleton, block.Length, 8);
            continue;
        }
        // The format allows one comment block: a second one is a file no writer should guess at.
        if (FComment != FBlocks.size()) return refuse();
        FComment = i;
        std::span<const uint8_t> body = Content.Fetch(block.Offset + 4, block.Length);
        std::optional<TVorbisComment> comment = ParseVorbisComment(body);
        if (!comment) return refuse();
        FParsedComment = *comment;
        FCommentRest = body.subspan(comment->End);
        ReadVorbisValues(*comment, FParsed.Values, FFields, FParsed.Skeleton);
        AddToSkeleton(FParsed.Skeleton, FCommentRest);
    }
    FParsed.Audio = {{FAudioStart, size}};
}

std::vector<uint8_t> TFlacWriter::Region(const TSource& Old, const std::vector<TNewBlock>& Blocks,
                                         std::size_t From, std::size_t To) const {
    std::vector<uint8_t> region;
    for (std::size_t i = From; i < To; ++i) {
        const TNewBlock& block = Blocks[i];
        region.push_back(static_cast<uint8_t>(block.Type | (i + 1 == Blocks.size() ? 0x80 : 0)));
        PutBE(region, block.Length(), 3);
        if (block.Old)
            Append(region, Old.Fetch(block.Old->Offset + 4, block.Old->Length));
        else
            Append(region, block.Body);
    }
    return region;
}

std::optional<TPieceTable> TFlacWriter::Build(
    const TSource& Old, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
    std::string& Refusal) const {
    if (FComment == FBlocks.size()) {
        Refusal = "no tags";
        return std::nullopt;
    }
    std::vector<uint8_t> comment = RenderVorbisComment(FParsedComment, FFields, 0, Texts);
    Append(comment, FCommentRest);
    if (comment.size() > kMaxBlockLength) {
        Refusal = "tag too large";
        return std::nullopt;
    }
    const int64_t delta = static_cast<int64_t>(comment.size()) - FBlocks[FComment].Length;

    std::vector<TNewBlock> blocks;
    for (const TBlock& block : FBlocks) blocks.push_back({block.Type, &block, {}});
    blocks[FComment] = {kVorbisComment, nullptr, std::move(comment)};

    // In place, moving as few blocks as may be: a padding block next to the comment gives or
    // takes the difference, or goes when it is exactly as large; else a shrunk comment leaves a
    // new padding block after it; else a padding block further away does, the blocks between
    // moving.
    std::vector<std::size_t> paddings;
    for (std::size_t i = 0; i < FBlocks.size(); ++i)
        if (FBlocks[i].Type == kPadding) paddings.push_back(i);
    const auto distance = [&](std::size_t i) { return i > FComment ? i - FComment : FComment - i; };
    std::sort(paddings.begin(), paddings.end(),
              [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
    bool inPlace = delta == 0;
    auto absorb = [&](std::size_t p) {
        const int64_t length = static_cast<int64_t>(FBlocks[p].Length) - delta;
        if (length >= 0 && static_cast<uint64_t>(length) <= kMaxBlockLength) {
            blocks[p] = {kPadding, nullptr, std::vector<uint8_t>(static_cast<std::size_t>(length))};
            inPlace = true;
        } else if (length == -4) {
            blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(p));
            inPlace = true;
        }
    };
    for (std::size_t p : paddings)
        if (!inPlace && distance(p) == 1) absorb(p);
    if (!inPlace && delta <= -4) {
        blocks.insert(
            blocks.begin() + static_cast<std::ptrdiff_t>(FComment) + 1,
            {kPadding, nullptr, std::vector<uint8_t>(static_cast<std::size_t>(-delta - 4))});
        inPlace = true;
    }
    for (std::size_t p : paddings)
        if (!inPlace) absorb(p);
    if (inPlace) {
        // Only the blocks from the first that changes to the last are laid anew: a block that
        // keeps its body and whether it is last, at either end, stays where it is.
        auto same = [&](std::size_t New, std::size_t Was) {
            return blocks[New].Old == &FBlocks[Was] &&
                   (New + 1 == blocks.size()) == (Was + 1 == FBlocks.size());
        };
        std::size_t first = 0;
        while (first < blocks.size() && first < FBlocks.size() && same(first, first)) ++first;
        std::size_t newEnd = blocks.size(), oldEnd = FBlocks.size();
        while (newEnd > first && oldEnd > first && same(newEnd - 1, oldEnd - 1)) --newEnd, --oldEnd;
        if (first == oldEnd) return TPieceTable::Whole(Old);
        const TBlock& last = FBlocks[oldEnd - 1];
        return TPieceTable::Edited(Old, {{FBlocks[first].Offset, last.Offset + 4 + last.Length,
                                          Region(Old, blocks, first, newEnd)}});
    }

    // Beside: the first padding block, or a new last one, takes fresh room.
    std::size_t padding =
        paddings.empty() ? blocks.size() : *std::min_element(paddings.begin(), paddings.end());
    if (padding == blocks.size()) blocks.push_back({kPadding, nullptr, {}});
    uint64_t without = 4;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        without += 4 + (i == padding ? 0 : blocks[i].Length());
    const uint64_t room = FreshPadding(FAudioStart, without);
    blocks[padding] = {kPadding, nullptr, std::vector<uint8_t>(static_cast<std::size_t>(room))};

    TPieceTable table(Old);
    table.Copy(0, 4);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const TNewBlock& block = blocks[i];
        std::vector<uint8_t> header{
            static_cast<uint8_t>(block.Type | (i + 1 == blocks.size() ? 0x80 : 0))};
        PutBE(header, block.Length(), 3);
        table.Literal(std::move(header));
        if (block.Old)
            table.Copy(block.Old->Offset + 4, block.Old->Length);
        else
            table.Literal(block.Body);
    }
    table.Copy(FAudioStart, Old.Size() - FAudioStart);
    return table;
}

}  // namespace

std::unique_ptr<TFormatWriter> MakeFlacWriter() {
    return std::make_unique<TFlacWriter>();
}

}  // namespace velmora
