#pragma once
// The flag bits of ID3v2 tags, both versions, in one place. The tag object and the frame index
// hold flags in the version 4 layout; the version 3 bits are read through the rule tables
// (VersionRules.h), which map them.

#include <cstdint>

namespace velmora {

// Tag header flags (FFlags), ID3v2.4.0 structure section 3.1; version 3 has the first three.
inline constexpr uint8_t kFlagUnsynchronised = 0x80;
inline constexpr uint8_t kFlagExtendedHeader = 0x40;
inline constexpr uint8_t kFlagExperimental = 0x20;
inline constexpr uint8_t kFlagFooterPresent = 0x10;

// Extended header flags (FExtFlags) in the version 4 layout, ID3v2.4.0 structure section 3.2.
inline constexpr uint8_t kExtFlagIsUpdate = 0x40;
inline constexpr uint8_t kExtFlagCRCPresent = 0x20;
inline constexpr uint8_t kExtFlagHasRestrictions = 0x10;
// ID3v2.3.0 section 3.2: the first flag byte's CRC bit; the second byte has none.
inline constexpr uint8_t kV3ExtFlagCRCPresent = 0x80;

// Frame flag bits in the version 4 layout, ID3v2.4.0 structure section 4.1.
inline constexpr uint8_t kStatusTagAlterPreservation = 0x40;
inline constexpr uint8_t kStatusFileAlterPreservation = 0x20;
inline constexpr uint8_t kStatusReadOnly = 0x10;
inline constexpr uint8_t kFormatGrouping = 0x40;
inline constexpr uint8_t kFormatCompression = 0x08;
inline constexpr uint8_t kFormatEncryption = 0x04;
inline constexpr uint8_t kFormatUnsynchronisation = 0x02;
inline constexpr uint8_t kFormatDataLength = 0x01;

// ID3v2.3.0 section 3.3.1: the format flags of a version 3 frame. Its status flags are those of
// version 4 one bit higher.
inline constexpr uint8_t kV3FormatCompression = 0x80;
inline constexpr uint8_t kV3FormatEncryption = 0x40;
inline constexpr uint8_t kV3FormatGrouping = 0x20;

}  // namespace velmora
