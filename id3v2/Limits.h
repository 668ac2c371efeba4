#pragma once
// Sizes and limits of the ID3v2 reader, in one place.

#include <cstdint>

namespace velmora {

// ID3v2.4.0 structure, section 3.1: the tag header and every frame header are 10 bytes.
inline constexpr uint32_t kTagHeaderSize = 10;
inline constexpr uint32_t kFrameHeaderSize = 10;

// The largest size four syncsafe bytes can state (2^28 - 1); also the largest tag body.
inline constexpr uint32_t kMaxSyncsafeSize = 0x0FFFFFFF;

// A version 3 frame must end within this many bytes of the tag start.
inline constexpr uint64_t kV3FrameEndLimit = 0x10000000;

// The largest payload an inflated frame may have: the largest data length the format can state.
inline constexpr uint64_t kMaxInflatedSize = 0x10000000;

// The budget of one load. The frames (their records and payloads) may take at most
// kLoadMemoryFixed + kLoadMemoryPerTagByte x the tag's size; payloads alone never exceed the tag's
// size, so only a tag of very many tiny frames reaches it. A load that would go beyond is refused
// with kLoadBudgetExceeded (ResultCodes.h).
inline constexpr uint64_t kLoadMemoryFixed = 16u << 20;
inline constexpr uint64_t kLoadMemoryPerTagByte = 2;

// Inflating the compressed frames of one loaded tag produces at most kInflateFixed +
// kInflatePerTagByte x the tag's size bytes in all, failed attempts included, so a file of many
// decompression bombs costs no more than one; Decompress fails (4) beyond. An index that no load
// filled has kMaxInflatedSize.
inline constexpr uint64_t kInflateFixed = 32u << 20;
inline constexpr uint64_t kInflatePerTagByte = 4;

// The tag file reader's ring: four blocks of 16,384 bytes.
inline constexpr uint32_t kRingBlockSize = 16384;
inline constexpr uint32_t kRingBlockCount = 4;
inline constexpr uint32_t kRingSize = kRingBlockSize * kRingBlockCount;
inline constexpr uint32_t kRingMask = kRingSize - 1;
static_assert((kRingSize & kRingMask) == 0, "ring positions wrap by masking");

// Bytes the reader keeps in the ring beyond a delivered chunk while the file still has bytes.
inline constexpr uint32_t kRingMargin = 2;

}  // namespace velmora
