#pragma once
// Where ID3v2.2.0, ID3v2.3.0 and ID3v2.4.0 differ, one constexpr table per version: the loader's
// frame loop, the lenient reading, the structure types and the tag writer read the table of a
// tag's version and never ask for the version itself. The loader reads versions 3 and 4
// (RulesFor); the translation's lenient reading also 2 and version 4 sizes stored as plain
// numbers (LenientRulesFor).

#include <array>
#include <cstddef>
#include <cstdint>

#include "id3v2/ByteReader.h"
#include "id3v2/Flags.h"
#include "id3v2/Limits.h"

namespace velmora {

// The optional bytes that may follow a frame header.
enum class TOptionalField : uint8_t { GroupID, EncryptionMethod, DataLength };

struct TOptionalBytes {
    TOptionalField Field;
    uint8_t FormatBit;  // the frame's format flag (version 4 layout) that announces them
    uint8_t Count;
};

// The layouts of the extended header (ExtendedHeader.h).
enum class TExtLayout : uint8_t {
    Fixed,     // ID3v2.3.0 section 3.2: size, two flag bytes, padding size, CRC
    FlagData,  // ID3v2.4.0 structure section 3.2: size, flag bytes, each flag's data
    None,      // ID3v2.2.0: none (its header flag 0x40 means a compressed tag)
};

struct TVersionRules {
    uint8_t Version;
    uint8_t FrameIDSize;          // characters of a frame ID
    uint8_t FrameSizeBytes;       // bytes of a frame size
    uint8_t FrameHeaderSize;      // ID, size and (where the version has them) two flag bytes
    bool TagUnsyncWholeBody;      // header flag 0x80: the whole tag body is unsynchronised
    uint8_t RecordedHeaderFlags;  // header flags the version defines
    uint8_t UnknownHeaderFlags;   // header flags that give a warning
    TExtLayout ExtLayout;
    uint8_t RecordedExtFlags;   // extended header flags (version 4 layout) the version defines
    uint32_t ExtHeaderAbove;    // the extended header is read when more bytes remain
    bool PaddingStated;         // the extended header states the padding size
    bool CrcCoversPadding;      // the extended header's CRC covers the padding after the frames
    bool TagUnsyncMarksFrames;  // header flag 0x80 makes every frame unsynchronised
    TSizeCoding SizeCoding;     // frame sizes and data lengths
    uint64_t FrameEndLimit;     // from the tag start; 0 for none beyond the tag
    std::array<uint8_t, 256> StatusMap;  // stored status byte -> version 4 layout
    std::array<uint8_t, 256> FormatMap;  // stored format byte -> version 4 layout
    std::array<TOptionalBytes, 3> OptionalOrder;

    // Whether a tag with these header flags ends in a footer.
    constexpr bool HasFooter(uint8_t Flags) const {
        return (Flags & RecordedHeaderFlags & kFlagFooterPresent) != 0;
    }
    // The stored format bits that stand for any of `Mapped` (version 4 layout).
    constexpr uint8_t StoredFormatBits(uint8_t Mapped) const {
        uint8_t bits = 0;
        for (std::size_t bit = 1; bit < FormatMap.size(); bit <<= 1)
            if (FormatMap[bit] & Mapped) bits = static_cast<uint8_t>(bits | bit);
        return bits;
    }
};

namespace rules_detail {

constexpr std::array<uint8_t, 256> IdentityMap() {
    std::array<uint8_t, 256> map{};
    for (std::size_t b = 0; b < map.size(); ++b) map[b] = static_cast<uint8_t>(b);
    return map;
}

// ID3v2.3.0 section 3.3.1: status flags 0x80, 0x40, 0x20 are 0x40, 0x20, 0x10 in version 4.
constexpr std::array<uint8_t, 256> V3StatusMap() {
    std::array<uint8_t, 256> map{};
    for (std::size_t b = 0; b < map.size(); ++b) map[b] = static_cast<uint8_t>(b >> 1);
    return map;
}

// ID3v2.3.0 section 3.3.1: other format bits are dropped. A compressed version 3 frame always
// carries its 4-byte decompressed size, so compression also sets the data length indicator.
constexpr std::array<uint8_t, 256> V3FormatMap() {
    std::array<uint8_t, 256> map{};
    for (std::size_t b = 0; b < map.size(); ++b) {
        uint8_t v = 0;
        if (b & kV3FormatGrouping) v |= kFormatGrouping;
        if (b & kV3FormatCompression) v |= kFormatCompression | kFormatDataLength;
        if (b & kV3FormatEncryption) v |= kFormatEncryption;
        map[b] = v;
    }
    return map;
}

}  // namespace rules_detail

// ID3v2.2.0 section 3.2: 3-character IDs, 3-byte sizes, no frame flags; so nothing optional.
inline constexpr TVersionRules kVersion2{
    .Version = 2,
    .FrameIDSize = 3,
    .FrameSizeBytes = 3,
    .FrameHeaderSize = 6,
    .TagUnsyncWholeBody = true,
    .RecordedHeaderFlags = kFlagUnsynchronised | kFlagExtendedHeader,
    .UnknownHeaderFlags = 0x3F,
    .ExtLayout = TExtLayout::None,
    .RecordedExtFlags = 0,
    .ExtHeaderAbove = 0,
    .PaddingStated = false,
    .CrcCoversPadding = false,
    .TagUnsyncMarksFrames = false,
    .SizeCoding = TSizeCoding::BigEndian,
    .FrameEndLimit = 0,
    .StatusMap = {},
    .FormatMap = {},
    .OptionalOrder = {{{TOptionalField::DataLength, kFormatCompression, 4},
                       {TOptionalField::EncryptionMethod, kFormatEncryption, 1},
                       {TOptionalField::GroupID, kFormatGrouping, 1}}},
};

inline constexpr TVersionRules kVersion3{
    .Version = 3,
    .FrameIDSize = 4,
    .FrameSizeBytes = 4,
    .FrameHeaderSize = 10,
    .TagUnsyncWholeBody = true,
    .RecordedHeaderFlags = kFlagUnsynchronised | kFlagExtendedHeader | kFlagExperimental,
    .UnknownHeaderFlags = 0x1F,
    .ExtLayout = TExtLayout::Fixed,
    .RecordedExtFlags = kExtFlagCRCPresent,
    .ExtHeaderAbove = 10,
    .PaddingStated = true,
    // ID3v2.3.0 section 3.2: the CRC is calculated before unsynchronisation on the frames alone.
    .CrcCoversPadding = false,
    .TagUnsyncMarksFrames = false,
    .SizeCoding = TSizeCoding::BigEndian,
    .FrameEndLimit = kV3FrameEndLimit,
    .StatusMap = rules_detail::V3StatusMap(),
    .FormatMap = rules_detail::V3FormatMap(),
    .OptionalOrder = {{{TOptionalField::DataLength, kFormatCompression, 4},
                       {TOptionalField::EncryptionMethod, kFormatEncryption, 1},
                       {TOptionalField::GroupID, kFormatGrouping, 1}}},
};

inline constexpr TVersionRules kVersion4{
    .Version = 4,
    .FrameIDSize = 4,
    .FrameSizeBytes = 4,
    .FrameHeaderSize = 10,
    .TagUnsyncWholeBody = false,
    .RecordedHeaderFlags =
        kFlagUnsynchronised | kFlagExtendedHeader | kFlagExperimental | kFlagFooterPresent,
    .UnknownHeaderFlags = 0x0F,
    .ExtLayout = TExtLayout::FlagData,
    .RecordedExtFlags = kExtFlagIsUpdate | kExtFlagCRCPresent | kExtFlagHasRestrictions,
    .ExtHeaderAbove = 6,
    .PaddingStated = false,
    // ID3v2.4.0 structure section 3.2: the CRC covers everything after the extended header up
    // to the footer, padding included.
    .CrcCoversPadding = true,
    // ID3v2.4.0 structure, section 6.1: the header flag states that every frame is
    // unsynchronised, each on its own and sized as stored.
    .TagUnsyncMarksFrames = true,
    .SizeCoding = TSizeCoding::Syncsafe,
    .FrameEndLimit = 0,
    .StatusMap = rules_detail::IdentityMap(),
    .FormatMap = rules_detail::IdentityMap(),
    .OptionalOrder = {{{TOptionalField::GroupID, kFormatGrouping, 1},
                       {TOptionalField::EncryptionMethod, kFormatEncryption, 1},
                       {TOptionalField::DataLength, kFormatDataLength, 4}}},
};

// A well-known fault of some writers: version 4 tags whose frame sizes are plain 32-bit numbers,
// as in version 3. Read as both peer libraries read them, and written back the same way.
inline constexpr TVersionRules kVersion4PlainSizes = [] {
    TVersionRules rules = kVersion4;
    rules.SizeCoding = TSizeCoding::BigEndian;
    return rules;
}();

// The rules of a major version; nothing for a version other than 3 and 4.
constexpr const TVersionRules* RulesFor(uint8_t Version) {
    if (Version == kVersion3.Version) return &kVersion3;
    if (Version == kVersion4.Version) return &kVersion4;
    return nullptr;
}

// The rules the translation's lenient reading knows for a major version: 2 besides 3 and 4.
constexpr const TVersionRules* LenientRulesFor(uint8_t Version) {
    if (Version == kVersion2.Version) return &kVersion2;
    return RulesFor(Version);
}

static_assert(kVersion3.StoredFormatBits(kFormatCompression | kFormatUnsynchronisation |
                                         kFormatDataLength) == kV3FormatCompression);
static_assert(kVersion3.StoredFormatBits(kFormatGrouping) == kV3FormatGrouping);
static_assert(kVersion4.StoredFormatBits(kFormatGrouping) == kFormatGrouping);

}  // namespace velmora
