/*
 * Converts the ten-byte tag header between its stored bytes and TTagHeader; parsing and rendering
 * take the fields in the same order, so a change to one side must be matched in the other.
 */
#include "id3v2/TagHeader.h"

#include <cstring>

#include "id3v2/ByteReader.h"
#include "id3v2/ByteWriter.h"
#include "id3v2/Limits.h"

namespace velmora {

namespace {

constexpr uint8_t kHeaderID[] = {'I', 'D', '3'};
constexpr uint8_t kFooterID[] = {'3', 'D', 'I'};

void RenderWith(const TTagHeader& Header, std::span<const uint8_t, 3> ID, TByteWriter& Out) {
    Out.Bytes(ID);
    Out.U8(Header.Version);
    Out.U8(Header.Revision);
    Out.U8(Header.Flags);
    Out.Syncsafe32(Header.Size);
}

}  // namespace

// ID3v2.4.0 structure, section 3.1: "ID3", version and revision below 0xFF, and a syncsafe size
// whose bytes are all below 0x80.
std::optional<TTagHeader> TTagHeader::Parse(TByteReader& In) {
    const std::span<const uint8_t> h = In.Take(kTagHeaderSize);
    // The length test comes first, so the comparison and the indexed bytes stay inside `h`; the
    // flags byte, h[5], is accepted with any value.
    if (h.size() != kTagHeaderSize || std::memcmp(h.data(), kHeaderID, 3) != 0 || h[3] == 0xFF ||
        h[4] == 0xFF || h[6] >= 0x80 || h[7] >= 0x80 || h[8] >= 0x80 || h[9] >= 0x80)
        return std::nullopt;
    TByteReader fields(h.subspan(3));
    TTagHeader header;
    header.Version = fields.U8();
    header.Revision = fields.U8();
    header.Flags = fields.U8();
    // Each size byte carries seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257.
    header.Size = fields.Syncsafe32();
    return header;
}

void TTagHeader::Render(TByteWriter& Out) const {
    RenderWith(*this, kHeaderID, Out);
}

void TTagHeader::RenderFooter(TByteWriter& Out) const {
    RenderWith(*this, kFooterID, Out);
}

}  // namespace velmora
