#pragma once
// The extended header in both layouts (TExtLayout, VersionRules.h): what it states, and where in
// its bytes the values a rewrite sets anew stand (the padding size, the CRC).

#include <cstddef>
#include <cstdint>
#include <span>

#include "id3v2/VersionRules.h"

namespace velmora {

class TByteWriter;

enum class TExtStatus : uint8_t {
    Complete,        // parsed whole
    Short,           // more bytes belong to it (Missing)
    Broken,          // refused before its flags: a version 4 size below 6, or no flag bytes
    FlagDataBroken,  // its flags are read, but their data lies past its end
};

struct TExtendedHeader {
    TExtStatus Status = TExtStatus::Short;
    uint32_t Size = 0;     // as stated: version 3 without the size field, version 4 with it
    uint32_t Missing = 0;  // bytes still to come when Short
    uint8_t Flags = 0;     // the flags the layout knows, in the version 4 layout
    bool UnknownFlags = false;
    uint32_t PaddingSize = 0;  // stated by version 3
    uint32_t CRC = 0;
    uint8_t Restrictions = 0;

    // The header that `Bytes` begins, parsed as far as they go; nothing past its stated end is
    // looked at.
    static TExtendedHeader Parse(std::span<const uint8_t> Bytes, TExtLayout Layout);
    // The bytes the header takes in the tag, once its size and flags are known.
    std::size_t StoredSize() const { return FStored; }
    bool HasCrc() const { return FCrcAt != 0; }
    // Renders `Stored`, the bytes parsed, with the padding size it states (where it states one)
    // and its CRC (where it has one) set to the values given.
    void Render(TByteWriter& Out, std::span<const uint8_t> Stored, uint32_t Padding,
                uint32_t Crc) const;

private:
    static void ParseFixed(std::span<const uint8_t> Bytes, TExtendedHeader& Ext);
    static void ParseFlagData(std::span<const uint8_t> Bytes, TExtendedHeader& Ext);

    std::size_t FStored = 0;
    std::size_t FPaddingAt = 0;  // 0: no padding size
    std::size_t FCrcAt = 0;      // 0: no CRC
    bool FCrcSyncsafe = false;   // five 7-bit groups, else four bytes big-endian
};

}  // namespace velmora
