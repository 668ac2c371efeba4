#pragma once
// Builders of ID3v2 bytes for tests, fuzzers and benchmarks: integers in both codings, frames
// and tags of either version in one line (Tag(4, {Frame("TIT2", body, flags)}, flags)), the
// unsynchronisation a writer applies, zlib streams. Bytes are held in std::string; vector
// overloads serve code that holds them in std::vector<uint8_t>. Independent of the code under
// test: every byte is laid out here by the public documents (ID3v2.3.0, ID3v2.4.0 structure).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::test {

using Bytes = std::string;

// The bytes of `values`, each 0 to 255.
Bytes ByteList(std::initializer_list<int> values);
std::vector<uint8_t> ToVector(const Bytes& bytes);
Bytes ToBytes(std::span<const uint8_t> bytes);

Bytes BigEndian32(uint32_t value);
// Four 7-bit groups, most significant first (ID3v2.4.0 structure, section 6.2).
Bytes Syncsafe(uint32_t value);
// A frame size or data length as `version` stores it: 3 big-endian, 4 syncsafe.
Bytes Size32(int version, uint32_t value);

// A frame to be laid out by Tag or EncodeFrame in the coding of the tag's version.
struct FrameSpec {
    Bytes id;
    Bytes body;  // optional bytes and payload, as stored
    uint8_t status = 0;
    uint8_t format = 0;
    std::optional<uint32_t> size;  // the size stated, when not the body's
};

// `flags` is the status byte in the high byte, the format byte in the low byte, as stored.
FrameSpec Frame(Bytes id, Bytes body, uint16_t flags = 0);
// The frame stating `size` whatever its body holds.
FrameSpec Sized(FrameSpec frame, uint32_t size);
Bytes EncodeFrame(int version, const FrameSpec& frame);
Bytes EncodeFrames(int version, const std::vector<FrameSpec>& frames);

// The 10-byte tag header.
Bytes Header(int version, uint8_t flags, uint32_t size, uint8_t revision = 0);
// A whole tag: header, the extended header bytes as given, the frames, `padding` zero bytes,
// and the footer when a version 4 tag's flags say so.
Bytes Tag(int version, const std::vector<FrameSpec>& frames, uint8_t flags = 0,
          const Bytes& ext = {}, std::size_t padding = 0);

// Frame-level unsynchronisation as an ID3v2.4 writer applies it to one frame's data
// (structure, section 6.1): a 0x00 after every 0xFF that is followed by 0x00, by a byte of
// 0xE0 and above, or by nothing.
Bytes Unsynchronise(const Bytes& plain);
std::vector<uint8_t> Unsynchronise(const std::vector<uint8_t>& plain);
// Tag-level unsynchronisation of a whole version 3 tag body: the same, but a final 0xFF gets
// no 0x00 (the reader never judges the last byte of a tag).
Bytes UnsynchroniseTag(const Bytes& plain);

// A zlib stream of `plain` at the default level.
Bytes Compress(const Bytes& plain);
std::vector<uint8_t> Compress(const std::vector<uint8_t>& plain);
// A zlib stream that inflates to at least `mebibytes` MiB of zeros: one deflated MiB ended by a
// full flush, so it stands alone, repeated. It has no end block and no check value, since the
// bytes past any limit are never looked at.
Bytes Bomb(std::size_t mebibytes);

// `n` bytes rich in 0xFF, 0x00 and bytes of 0xE0 and above, the same for the same seed.
Bytes Noisy(std::size_t n, uint32_t seed);

// A tag of `count` frames without payload, their IDs cycling through `ids` names ("TAAA",
// "TAAB", ...), then 10 bytes of padding.
Bytes EmptyFrames(int version, uint32_t count, uint32_t ids = 1);

}  // namespace velmora::test
