#include "id3v2/FrameHeader.h"

#include <algorithm>

#include "id3v2/ByteReader.h"
#include "id3v2/ByteWriter.h"
#include "id3v2/Limits.h"
#include "id3v2/VersionRules.h"

namespace velmora {

TFrameHeader TFrameHeader::Parse(TByteReader& In, const TVersionRules& Rules) {
    TFrameHeader header;
    const std::span<const uint8_t> bytes = In.Take(kFrameHeaderSize);
    if (bytes.size() != kFrameHeaderSize) return header;
    std::copy_n(bytes.begin(), header.ID.size(), header.ID.begin());
    TByteReader size(bytes.subspan(header.ID.size(), 4));
    header.Size = size.Size32(Rules.SizeCoding);
    header.Status = bytes[8];
    header.Format = bytes[9];
    return header;
}

void TFrameHeader::Render(TByteWriter& Out, const TVersionRules& Rules) const {
    for (char c : ID) Out.U8(static_cast<uint8_t>(c));
    Out.Size32(Rules.SizeCoding, Size);
    Out.U8(Status);
    Out.U8(Format);
}

}  // namespace velmora
