#pragma once
// Renders bytes at the end of a vector, in the codings TByteReader (ByteReader.h) reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "id3v2/ByteReader.h"

namespace velmora {

class TByteWriter {
public:
    explicit TByteWriter(std::vector<uint8_t>& Out) : FOut(Out) {}

    // Bytes written so far, counting what the vector held before.
    std::size_t Size() const { return FOut.size(); }

    void U8(uint8_t Value) { FOut.push_back(Value); }
    void Bytes(std::span<const uint8_t> Bytes) {
        FOut.insert(FOut.end(), Bytes.begin(), Bytes.end());
    }
    void Zeros(std::size_t Count) { FOut.resize(FOut.size() + Count, 0); }
    // Big-endian 32-bit integer.
    void U32BE(uint32_t Value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            FOut.push_back(static_cast<uint8_t>(Value >> shift));
    }
    // `Count` 7-bit groups of `Value`, most significant first; the bits above them are dropped.
    void Groups7(std::size_t Count, uint64_t Value) {
        for (std::size_t i = Count; i-- > 0;)
            FOut.push_back(static_cast<uint8_t>((Value >> (7 * i)) & 0x7F));
    }
    void Syncsafe32(uint32_t Value) { Groups7(4, Value); }
    // `Count` bytes big-endian, or `Count` 7-bit groups.
    void Size(TSizeCoding Coding, std::size_t Count, uint32_t Value) {
        if (Coding == TSizeCoding::Syncsafe) return Groups7(Count, Value);
        for (std::size_t i = Count; i-- > 0;)
            FOut.push_back(static_cast<uint8_t>(Value >> (8 * i)));
    }
    void Size32(TSizeCoding Coding, uint32_t Value) {
        if (Coding == TSizeCoding::BigEndian)
            U32BE(Value);
        else
            Syncsafe32(Value);
    }

private:
    std::vector<uint8_t>& FOut;
};

}  // namespace velmora
