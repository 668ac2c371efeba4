#include "id3v2/FrameHeader.h"

#include <algorithm>

#include "id3v2/ByteReader.h"
#include "id3v2/ByteWriter.h"
#include "id3v2/Limits.h"
#include "id3v2/VersionRules.h"

namespace velmora {

TFrameHeader TFrameHeader::Parse(TByteReader& In, const TVersionRules& Rules) {
    TFrameHeader header;
    if (In.Left() < kFrameHeaderSize) {
        In.Take(kFrameHeaderSize);  // fails the reader
        return header;
    }
    const std::span<const uint8_t> id = In.Take(header.ID.size());
    std::copy(id.begin(), id.end(), header.ID.begin());
    header.Size = In.Size32(Rules.SizeCoding);
    header.Status = In.U8();
    header.Format = In.U8();
    return header;
}

void TFrameHeader::Render(TByteWriter& Out, const TVersionRules& Rules) const {
    for (char c : ID) Out.U8(static_cast<uint8_t>(c));
    Out.Size32(Rules.SizeCoding, Size);
    Out.U8(Status);
    Out.U8(Format);
}

uint8_t TFrameHeader::StatusFlags(const TVersionRules& Rules) const {
    return Rules.StatusMap[Status];
}

uint8_t TFrameHeader::FormatFlags(const TVersionRules& Rules) const {
    return Rules.FormatMap[Format];
}

}  // namespace velmora
