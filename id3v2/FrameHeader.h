#pragma once
// The frame header, ID3v2.3.0 section 3.3 and ID3v2.4.0 structure section 4.1 (10 bytes), and
// ID3v2.2.0 section 3.2 (6 bytes: no flags): the frame ID, the size of what follows (optional
// bytes and payload, as stored) in the version's coding, the status and the format flags as
// stored. The rule table of the version says which.

#include <array>
#include <cstdint>

#include "id3v2/VersionRules.h"

namespace velmora {

class TByteReader;
class TByteWriter;

struct TFrameHeader {
    std::array<char, 4> ID{};  // as stored, in whatever case; a 3-character ID ends in 0
    uint32_t Size = 0;
    uint8_t Status = 0;
    uint8_t Format = 0;

    // The header at the reader's position; with fewer bytes left than a header takes, the reader
    // fails and every field is 0.
    static TFrameHeader Parse(TByteReader& In, const TVersionRules& Rules);
    void Render(TByteWriter& Out, const TVersionRules& Rules) const;

    // The flags in the version 4 layout.
    uint8_t StatusFlags(const TVersionRules& Rules) const { return Rules.StatusMap[Status]; }
    uint8_t FormatFlags(const TVersionRules& Rules) const { return Rules.FormatMap[Format]; }
};

}  // namespace velmora
