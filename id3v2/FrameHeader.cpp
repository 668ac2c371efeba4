/*
 * Converts one frame header between tag bytes and its fields; the rule table passed in sets the
 * widths and size coding, so both directions must use the same rules.
 */
#include "id3v2/FrameHeader.h"

#include <algorithm>

#include "id3v2/ByteReader.h"
#include "id3v2/ByteWriter.h"
#include "id3v2/Limits.h"
#include "id3v2/VersionRules.h"

namespace velmora {

TFrameHeader TFrameHeader::Parse(TByteReader& In, const TVersionRules& Rules) {
    TFrameHeader header;
    const std::span<const uint8_t> bytes = In.Take(Rules.FrameHeaderSize);
    // Take yields nothing when too few bytes are left: In is then marked failed, its cursor stays
    // put, and the caller gets a default header.
    if (bytes.size() != Rules.FrameHeaderSize) return header;
    TByteReader fields(bytes);
    const std::span<const uint8_t> id = fields.Take(Rules.FrameIDSize);
    // Bounded by both sizes: a 3-letter ID fills the front of the 4-byte field.
    for (std::size_t c = 0; c < id.size() && c < header.ID.size(); ++c)
        header.ID[c] = static_cast<char>(id[c]);
    // Bytes 00 00 01 48 give 1 * 128 + 72 = 200 as syncsafe, but 328 as big-endian.
    header.Size = fields.Size(Rules.SizeCoding, Rules.FrameSizeBytes);
    if (fields.Left() == 2) {
        header.Status = fields.U8();
        header.Format = fields.U8();
    }
    return header;
}

void TFrameHeader::Render(TByteWriter& Out, const TVersionRules& Rules) const {
    for (std::size_t c = 0; c < Rules.FrameIDSize; ++c) Out.U8(static_cast<uint8_t>(ID[c]));
    Out.Size(Rules.SizeCoding, Rules.FrameSizeBytes, Size);
    // The same test as in Parse: 10 - 4 - 4 leaves two flag bytes, 6 - 3 - 3 none.
    if (Rules.FrameHeaderSize - Rules.FrameIDSize - Rules.FrameSizeBytes == 2) {
        Out.U8(Status);
        Out.U8(Format);
    }
}

}  // namespace velmora
