#pragma once
// Reading and writing the integers of tag structures. TByteView reads from a span and cannot read
// past its end: a read that would only fails the view (and gives zeros), so a parser checks Ok()
// once after a group of reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

class TByteView {
public:
    explicit TByteView(std::span<const uint8_t> Bytes) : FBytes(Bytes) {}

    bool Ok() const { return FOk; }
    std::size_t Position() const { return FPosition; }
    std::size_t Remaining() const { return FBytes.size() - FPosition; }

    std::span<const uint8_t> Take(std::size_t Count) {
        if (!FOk || Count > Remaining()) {
            FOk = false;
            FPosition = FBytes.size();
            return {};
        }
        std::span<const uint8_t> taken = FBytes.subspan(FPosition, Count);
        FPosition += Count;
        return taken;
    }
    void Skip(std::size_t Count) { Take(Count); }
    uint8_t U8() { return static_cast<uint8_t>(Little(1)); }
    uint16_t U16LE() { return static_cast<uint16_t>(Little(2)); }
    uint32_t U32LE() { return static_cast<uint32_t>(Little(4)); }
    uint64_t U64LE() { return Little(8); }
    uint16_t U16BE() { return static_cast<uint16_t>(Big(2)); }
    uint32_t U24BE() { return static_cast<uint32_t>(Big(3)); }
    uint32_t U32BE() { return static_cast<uint32_t>(Big(4)); }
    uint64_t U64BE() { return Big(8); }
    // Whether the next bytes are `Magic`; they are taken when they are.
    bool Expect(std::string_view Magic) {
        if (Remaining() < Magic.size()) return false;
        for (std::size_t i = 0; i < Magic.size(); ++i)
            if (FBytes[FPosition + i] != static_cast<uint8_t>(Magic[i])) return false;
        FPosition += Magic.size();
        return true;
    }

private:
    uint64_t Little(std::size_t Count) {
        std::span<const uint8_t> b = Take(Count);
        uint64_t v = 0;
        for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
        return v;
    }
    uint64_t Big(std::size_t Count) {
        uint64_t v = 0;
        for (uint8_t b : Take(Count)) v = v << 8 | b;
        return v;
    }

    std::span<const uint8_t> FBytes;
    std::size_t FPosition = 0;
    bool FOk = true;
};

// Overwrites `Count` bytes at `At` with `Value`.
inline void SetLE(std::span<uint8_t> Out, std::size_t At, uint64_t Value, std::size_t Count) {
    for (std::size_t i = 0; i < Count; ++i) Out[At + i] = static_cast<uint8_t>(Value >> (8 * i));
}
inline void SetBE(std::span<uint8_t> Out, std::size_t At, uint64_t Value, std::size_t Count) {
    for (std::size_t i = 0; i < Count; ++i)
        Out[At + i] = static_cast<uint8_t>(Value >> (8 * (Count - 1 - i)));
}
// Grown, then written: vector::insert after small pushes makes GCC 12 at -O3 warn of overflows
// that cannot happen.
inline void PutLE(std::vector<uint8_t>& Out, uint64_t Value, std::size_t Count) {
    const std::size_t at = Out.size();
    Out.resize(at + Count);
    SetLE(Out, at, Value, Count);
}
inline void PutBE(std::vector<uint8_t>& Out, uint64_t Value, std::size_t Count) {
    const std::size_t at = Out.size();
    Out.resize(at + Count);
    SetBE(Out, at, Value, Count);
}
inline void Append(std::vector<uint8_t>& Out, std::span<const uint8_t> Bytes) {
    Out.reserve(Out.size() + Bytes.size());
    Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}
inline void Append(std::vector<uint8_t>& Out, std::string_view Bytes) {
    Append(Out, std::span(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size()));
}

}  // namespace velmora
