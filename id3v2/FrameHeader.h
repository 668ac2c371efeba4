#pragma once
// The 10-byte frame header, ID3v2.3.0 section 3.3 and ID3v2.4.0 structure section 4.1: the
// frame ID, the size of what follows (optional bytes and payload, as stored) in the version's
// coding, the status and the format flags as stored.

#include <array>
#include <cstdint>

#include "id3v2/VersionRules.h"

namespace velmora {

class TByteReader;
class TByteWriter;

struct TFrameHeader {
    std::array<char, 4> ID{};  // as stored, in whatever case
    uint32_t Size = 0;
    uint8_t Status = 0;
    uint8_t Format = 0;

    // The header at the reader's position; with fewer than 10 bytes left the reader fails and
    // every field is 0.
    static TFrameHeader Parse(TByteReader& In, const TVersionRules& Rules);
    void Render(TByteWriter& Out, const TVersionRules& Rules) const;

    // The flags in the version 4 layout.
    uint8_t StatusFlags(const TVersionRules& Rules) const { return Rules.StatusMap[Status]; }
    uint8_t FormatFlags(const TVersionRules& Rules) const { return Rules.FormatMap[Format]; }
};

}  // namespace velmora
