// Ogg Vorbis, Opus and Ogg FLAC. An Ogg stream (RFC 3533) is pages, each with a header (capture
// pattern, flags, granule position, serial and sequence numbers, CRC, lacing values) and a body;
// the lacing values cut the bodies into packets. The codec's header packets come first: Vorbis
// (Vorbis I specification, section 4.2) has identification, comment and setup; Opus (RFC 7845,
// section 5) identification and comment; Ogg FLAC (the FLAC-in-Ogg mapping) a first packet and one
// metadata block per packet, the comment first. The pages after the identification header up to
// the end of the last header packet are laid anew around the new comment, the same number of
// pages with their sequence numbers, so that no page after them changes.

#include <algorithm>
#include <array>

#include "formats/Bytes.h"
#include "formats/FormatWriter.h"
#include "formats/VorbisComment.h"

namespace velmora {

namespace {

constexpr std::size_t kPageHeader = 27;
constexpr std::size_t kMaxSegments = 255;
constexpr std::size_t kMaxHeaderPages = 1024;
constexpr uint8_t kContinued = 0x01, kFirst = 0x02;

// RFC 3533 section 6: the CRC-32 of a page, polynomial 0x04C11DB7, not reflected, starting at 0.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t PageCrc(std::span<const uint8_t> Page) {
    uint32_t crc = 0;
    for (uint8_t b : Page) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

struct TPage {
    uint64_t Offset = 0;
    uint8_t Flags = 0;
    uint32_t Serial = 0;
    uint32_t Sequence = 0;
    std::vector<uint8_t> Lacing;
    uint64_t BodySize = 0;
    uint64_t End() const { return Offset + kPageHeader + Lacing.size() + BodySize; }
};

// How a codec's comment packet is laid out.
struct TCodec {
    std::string_view Signature;  // before the comment
    bool Framing;                // a framing bit ends the comment (Vorbis)
    bool Padding;                // zero bytes may follow the comment as room
};

class TOggWriter final : public TFormatWriter {
public:
    explicit TOggWriter(TAudioFormat Format) : FFormat(Format) {}
    void Parse(const TContent& Content) override;
    std::optional<TPieceTable> Build(const TSource& Old,
                                     const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
                                     std::string& Refusal) const override;

private:
    // The new pages for `Packets` in as many pages as the old region had; nothing when they do
    // not fit.
    std::optional<std::vector<uint8_t>> Pages(
        const std::vector<std::vector<uint8_t>>& Packets) const;

    TAudioFormat FFormat;
    TCodec FCodec{};
    std::vector<TPage> FPages;  // the header region's pages (the first one excluded)
    std::vector<std::vector<uint8_t>> FPackets;  // the region's packets; the comment first
    TVorbisComment FComment;
    std::vector<std::size_t> FFields;
    std::size_t FCommentStart = 0;  // where the comment begins in its packet
    std::vector<uint8_t> FTail;     // what follows the comment in its packet, kept
    bool FPadded = false;           // the packet's tail is zero bytes that may give room
    uint64_t FRegionStart = 0, FRegionEnd = 0;
};

void TOggWriter::Parse(const TContent& Content) {
    auto refuse = [&](const char* why) { FParsed.Refusal = why; };
    const uint64_t size = Content.Size();
    std::size_t wanted = 0;  // header packets, the identification header's included
    uint32_t serial = 0;
    std::vector<uint8_t> packet;
    std::size_t packets = 0;
    uint64_t pos = 0;
    FPages.clear();
    FPackets.clear();
    // Pages up to the end of the last header packet.
    while (packets < wanted || pos == 0) {
        if (FPages.size() > kMaxHeaderPages || size - pos < kPageHeader)
            return refuse("unexpected layout");
        TByteView header(Content.Fetch(pos, kPageHeader));
        TPage page;
        page.Offset = pos;
        if (!header.Expect("OggS") || header.U8() != 0) return refuse("unexpected layout");
        page.Flags = header.U8();
        header.Skip(8);  // granule position
        page.Serial = header.U32LE();
        page.Sequence = header.U32LE();
        header.Skip(4);  // CRC
        const std::size_t segments = header.U8();
        if (size - pos - kPageHeader < segments) return refuse("unexpected layout");
        std::span<const uint8_t> lacing = Content.Fetch(pos + kPageHeader, segments);
        page.Lacing.assign(lacing.begin(), lacing.end());
        for (uint8_t l : lacing) page.BodySize += l;
        if (size - pos - kPageHeader - segments < page.BodySize) return refuse("unexpected layout");
        std::span<const uint8_t> body = Content.Fetch(pos + kPageHeader + segments, page.BodySize);
        if (pos == 0) {
            serial = page.Serial;
            // The identification header alone on the first page.
            if (page.Flags != kFirst ||
                std::count_if(lacing.begin(), lacing.end(), [](uint8_t l) { return l < 255; }) !=
                    1 ||
                lacing.back() == 255)
                return refuse("unexpected layout");
        } else if (page.Serial != serial) {
            return refuse("multiplexed Ogg stream");
        } else if (page.Flags & kFirst) {
            return refuse("unexpected layout");
        }
        std::size_t at = 0;
        for (uint8_t l : lacing) {
            packet.insert(packet.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                          body.begin() + static_cast<std::ptrdiff_t>(at + l));
            at += l;
            if (l == 255) continue;
            if (packets == 0) {
                // The identification header tells how many header packets there are.
                if (FFormat == TAudioFormat::OggFlac) {
                    TByteView id(packet);
                    id.Skip(7);
                    wanted = 1 + id.U16BE();  // 0: not told, which this writer does not guess
                    if (!id.Ok() || wanted == 1) return refuse("unexpected layout");
                } else {
                    wanted = FFormat == TAudioFormat::OggVorbis ? 3 : 2;
                }
                AddToSkeleton(FParsed.Skeleton, packet);
            } else {
                FPackets.push_back(std::move(packet));
            }
            packet.clear();
            ++packets;
            if (packets == wanted && at != body.size()) return refuse("unexpected layout");
        }
        if (pos != 0)
            FPages.push_back(std::move(page));
        else
            FRegionStart = page.End();
        pos = FPages.empty() ? FRegionStart : FPages.back().End();
    }
    if (FPages.empty() || (FPages.front().Flags & kContinued) || !packet.empty())
        return refuse("unexpected layout");
    FRegionEnd = FPages.back().End();

    // The comment packet.
    const std::vector<uint8_t>& comment = FPackets.front();
    switch (FFormat) {
        case TAudioFormat::OggVorbis:
            FCodec = {"\x03vorbis", true, true};
            break;
        case TAudioFormat::OggOpus:
            FCodec = {"OpusTags", false, true};
            break;
        default:
            FCodec = {"", false, false};
            break;
    }
    TByteView view(comment);
    if (FFormat == TAudioFormat::OggFlac) {
        // A metadata block: VORBIS_COMMENT (4), its length the rest of the packet.
        const uint8_t type = view.U8();
        if ((type & 0x7F) != 4 || view.U24BE() != comment.size() - 4)
            return refuse("unexpected layout");
        FCommentStart = 4;
    } else {
        if (!view.Expect(FCodec.Signature)) return refuse("unexpected layout");
        FCommentStart = FCodec.Signature.size();
    }
    std::optional<TVorbisComment> parsed =
        ParseVorbisComment(std::span(comment).subspan(FCommentStart));
    if (!parsed) return refuse("unexpected layout");
    FComment = *parsed;
    std::span<const uint8_t> tail = std::span(comment).subspan(FCommentStart + FComment.End);
    if (FCodec.Framing) {
        if (tail.empty() || !(tail[0] & 1)) return refuse("unexpected layout");
        tail = tail.subspan(1);
    }
    // RFC 7845 section 5.2 lets data follow Opus's comment: room when it is zeros, else kept.
    FPadded =
        FCodec.Padding && std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; });
    FTail.assign(tail.begin(), tail.end());
    std::vector<uint8_t> head(comment.begin(),
                              comment.begin() + static_cast<std::ptrdiff_t>(FCommentStart));
    if (FFormat == TAudioFormat::OggFlac)
        head[1] = head[2] = head[3] = 0;  // the length follows the comment
    AddToSkeleton(FParsed.Skeleton, head);
    ReadVorbisValues(FComment, FParsed.Values, FFields, FParsed.Skeleton);
    if (!FPadded) AddToSkeleton(FParsed.Skeleton, FTail);
    for (std::size_t i = 1; i < FPackets.size(); ++i) AddToSkeleton(FParsed.Skeleton, FPackets[i]);
    FParsed.Audio = {{FRegionEnd, size}};
}

std::optional<std::vector<uint8_t>> TOggWriter::Pages(
    const std::vector<std::vector<uint8_t>>& Packets) const {
    // RFC 3533 section 6: a packet is laced in values of 255 and a last one below 255.
    std::vector<uint8_t> lacing;
    std::vector<bool> ends;  // whether the lacing value ends a packet
    for (const std::vector<uint8_t>& packet : Packets) {
        std::size_t left = packet.size();
        while (left >= 255) {
            lacing.push_back(255);
            ends.push_back(false);
            left -= 255;
        }
        lacing.push_back(static_cast<uint8_t>(left));
        ends.push_back(true);
    }
    // The old pages' segment counts, the difference taken or given from the last page back.
    std::vector<std::size_t> counts;
    std::size_t total = 0;
    for (const TPage& page : FPages) {
        counts.push_back(page.Lacing.size());
        total += page.Lacing.size();
    }
    for (std::size_t i = counts.size(); i-- > 0 && total != lacing.size();) {
        if (total < lacing.size()) {
            const std::size_t add = std::min(kMaxSegments - counts[i], lacing.size() - total);
            counts[i] += add;
            total += add;
        } else {
            const std::size_t take = std::min(counts[i] - 1, total - lacing.size());
            counts[i] -= take;
            total -= take;
        }
    }
    if (total != lacing.size()) return std::nullopt;

    std::vector<uint8_t> out;
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t>& packet : Packets) Append(bytes, packet);
    std::size_t segment = 0, at = 0;
    bool continued = false;
    for (std::size_t i = 0; i < FPages.size(); ++i) {
        const std::size_t first = segment, last = segment + counts[i];
        bool endsPacket = false;
        std::size_t body = 0;
        for (std::size_t s = first; s < last; ++s) {
            endsPacket = endsPacket || ends[s];
            body += lacing[s];
        }
        const std::size_t start = out.size();
        Append(out, "OggS");
        out.push_back(0);
        out.push_back(
            static_cast<uint8_t>((continued ? kContinued : 0) | (FPages[i].Flags & 0x04)));
        // Section 6: a page on which no packet ends has the granule position -1; header packets
        // have 0.
        PutLE(out, endsPacket ? 0 : ~uint64_t{0}, 8);
        PutLE(out, FPages[i].Serial, 4);
        PutLE(out, FPages[i].Sequence, 4);
        PutLE(out, 0, 4);
        out.push_back(static_cast<uint8_t>(counts[i]));
        out.insert(out.end(), lacing.begin() + static_cast<std::ptrdiff_t>(first),
                   lacing.begin() + static_cast<std::ptrdiff_t>(last));
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + body));
        SetLE(out, start + 22, PageCrc(std::span(out).subspan(start)), 4);
        continued = lacing[last - 1] == 255;
        at += body;
        segment = last;
    }
    return out;
}

std::optional<TPieceTable> TOggWriter::Build(
    const TSource& Old, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
    std::string& Refusal) const {
    const std::vector<uint8_t>& oldPacket = FPackets.front();
    std::vector<uint8_t> packet(oldPacket.begin(),
                                oldPacket.begin() + static_cast<std::ptrdiff_t>(FCommentStart));
    Append(packet, RenderVorbisComment(FComment, FFields, 0, Texts));
    if (FCodec.Framing) packet.push_back(1);
    if (!FPadded) {
        Append(packet, FTail);
    } else if (packet.size() <= oldPacket.size()) {
        packet.resize(oldPacket.size(), 0);  // the padding keeps the packet's length
    } else {
        // Beside anyway: fresh padding, and as much more as puts the audio at its old offset
        // modulo the alignment. The pages' length follows from the packets' lengths alone.
        uint64_t others = 0;
        for (std::size_t i = 1; i < FPackets.size(); ++i)
            others += FPackets[i].size() + FPackets[i].size() / 255 + 1;
        const uint64_t fixed = FRegionStart + kPageHeader * FPages.size() + others;
        uint64_t room = kFreshPadding;
        for (uint64_t length = packet.size() + room;
             (fixed + length + length / 255 + 1) % kAlignment != FRegionEnd % kAlignment &&
             room < kFreshPadding + 2 * kAlignment;
             ++room, ++length) {
        }
        packet.resize(packet.size() + room, 0);
    }
    if (FFormat == TAudioFormat::OggFlac) {
        // The block's length, which the FLAC mapping gives in its header.
        if (packet.size() - 4 >= (uint64_t{1} << 24)) {
            Refusal = "tag too large";
            return std::nullopt;
        }
        SetBE(packet, 1, packet.size() - 4, 3);
    }
    std::vector<std::vector<uint8_t>> packets = FPackets;
    packets.front() = std::move(packet);
    std::optional<std::vector<uint8_t>> pages = Pages(packets);
    if (!pages) {
        Refusal = "tags do not fit their Ogg pages";
        return std::nullopt;
    }
    return TPieceTable::Edited(Old, {{FRegionStart, FRegionEnd, std::move(*pages)}});
}

}  // namespace

std::unique_ptr<TFormatWriter> MakeOggWriter(TAudioFormat Format) {
    return std::make_unique<TOggWriter>(Format);
}

}  // namespace velmora
