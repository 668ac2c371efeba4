#pragma once
// Result codes of loading an ID3v2 tag: the high byte is the outcome class, the low byte
// gathers warning bits. A later class replaces an earlier one; warnings accumulate.

#include <cstdint>

namespace velmora {

inline constexpr uint16_t kLoadOk = 0x0000;
inline constexpr uint16_t kLoadOpenError = 0x0100;        // missing or unopenable file
inline constexpr uint16_t kLoadReadError = 0x0300;        // short read or length past the tag
inline constexpr uint16_t kLoadInOutError = 0x0500;       // EInOutError during the load
inline constexpr uint16_t kLoadOffsetPastEnd = 0x0800;    // start offset not below file size
inline constexpr uint16_t kLoadNoTag = 0x1000;            // no tag header at the offset
inline constexpr uint16_t kLoadBadVersion = 0x1100;       // major version neither 3 nor 4
inline constexpr uint16_t kLoadRevisionRefused = 0x1200;  // revision not 0, not accepted
inline constexpr uint16_t kLoadFileTooShort = 0x2000;     // file ends before the tag
inline constexpr uint16_t kLoadBadFrameID = 0x2100;       // frame ID refused
inline constexpr uint16_t kLoadBudgetExceeded = 0x2200;   // frames need more memory than allowed
inline constexpr uint16_t kLoadBrokenStructure = 0xFE00;  // sizes or headers inconsistent

inline constexpr uint16_t kWarnHeaderFlags = 0x80;  // unknown tag header flags
inline constexpr uint16_t kWarnExtFlags = 0x40;     // unknown extended header flags
inline constexpr uint16_t kWarnRevision = 0x10;     // revision byte not 0
inline constexpr uint16_t kWarnPaddingSize = 0x04;  // stated padding differs from found

// Replaces the outcome class of `result`, keeping its warning bits.
constexpr void SetLoadClass(uint16_t& result, uint16_t loadClass) {
    result = static_cast<uint16_t>((result & 0x00FF) | loadClass);
}

}  // namespace velmora
