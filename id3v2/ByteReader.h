#pragma once
// A cursor over a span of bytes that never reads past its end. A read beyond the end yields
// 0, leaves the cursor where it is and marks the reader as failed; callers check Ok() once
// after a group of reads. TByteWriter (ByteWriter.h) renders what it reads.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

// How a 32-bit size is stored: big-endian (ID3v2.3.0), or syncsafe, four 7-bit groups
// (ID3v2.4.0 structure, section 6.2).
enum class TSizeCoding : uint8_t { BigEndian, Syncsafe };

class TByteReader {
public:
    explicit TByteReader(std::span<const uint8_t> bytes) : FBytes(bytes) {}

    std::size_t Position() const { return FPos; }
    std::size_t Left() const { return FBytes.size() - FPos; }
    bool Ok() const { return FOk; }

    // Moves to `position`; a position past the end fails.
    void Seek(std::size_t position) {
        if (position > FBytes.size()) {
            FOk = false;
            return;
        }
        FPos = position;
    }
    void Skip(std::size_t count) {
        if (count > Left()) {
            FOk = false;
            return;
        }
        FPos += count;
    }
    uint8_t U8() {
        if (Left() < 1) {
            FOk = false;
            return 0;
        }
        return FBytes[FPos++];
    }
    // The next `count` bytes; none when fewer are left.
    std::span<const uint8_t> Take(std::size_t count) {
        if (count > Left()) {
            FOk = false;
            return {};
        }
        FPos += count;
        return FBytes.subspan(FPos - count, count);
    }
    // Big-endian 32-bit integer.
    uint32_t U32BE() {
        if (Left() < 4) return Fail();
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | FBytes[FPos++];
        return v;
    }
    // `count` bytes as 7-bit groups, most significant first, kept to 32 bits. The high bit of
    // each byte is not masked: callers that require it clear test it themselves.
    uint32_t Groups7(std::size_t count) {
        if (Left() < count) return Fail();
        uint32_t v = 0;
        for (std::size_t i = 0; i < count; ++i) v = (v << 7) + FBytes[FPos++];
        return v;
    }
    uint32_t Syncsafe32() { return Groups7(4); }
    // `count` bytes (at most 4) big-endian.
    uint32_t UBE(std::size_t count) {
        if (Left() < count) return Fail();
        uint32_t v = 0;
        for (std::size_t i = 0; i < count; ++i) v = (v << 8) | FBytes[FPos++];
        return v;
    }
    // A size of `count` bytes in `coding`.
    uint32_t Size(TSizeCoding coding, std::size_t count) {
        return coding == TSizeCoding::BigEndian ? UBE(count) : Groups7(count);
    }
    uint32_t Size32(TSizeCoding coding) {
        return coding == TSizeCoding::BigEndian ? U32BE() : Syncsafe32();
    }

private:
    uint32_t Fail() {
        FOk = false;
        return 0;
    }

    std::span<const uint8_t> FBytes;
    std::size_t FPos = 0;
    bool FOk = true;
};

}  // namespace velmora
