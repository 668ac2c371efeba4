/*
 * Fills one table per character set by decoding byte values through iconv one at a time, so that
 * later conversions are plain lookups. Find lets Load fill or reject a new set and keeps the
 * outcome under a lock; ToUtf16 and FromUtf16 then read the finished table in opposite directions.
 */
#include "platform/ByteCharset.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace velmora {

bool ByteCharset::Load() {
    constexpr const char* kUtf16 =
        std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    iconv_t cd = ::iconv_open(kUtf16, FName.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Each byte on its own: a set where some byte starts a longer sequence, or whose lower half
    // is not ASCII, is not of this kind.
    bool ok = true;
    for (unsigned b = 0; b < 256 && ok; ++b) {
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(b);
        char16_t out[2] = {};
        char* src = &in;
        char* dst = reinterpret_cast<char*>(out);
        std::size_t left = 1, room = sizeof out;
        const std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
        // Exactly one UTF-16 unit must come out: room starts at 4 bytes and has to end at 2, so a
        // surrogate pair, which leaves 0, does not count.
        const bool one = r != static_cast<std::size_t>(-1) && left == 0 && room == 2;
        if (b < 0x80)
            ok = one && out[0] == b;
        else if (!one && errno == EINVAL)
            ok = false;  // the first byte of a longer sequence
        else
            FUpper[b - 0x80] = one && out[0] != 0 ? out[0] : 0;
    }
    ::iconv_close(cd);
    return ok;
}

const ByteCharset* ByteCharset::Find(std::string_view name) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<ByteCharset>, std::less<>> sets;
    std::lock_guard<std::mutex> hold(lock);
    if (auto it = sets.find(name); it != sets.end()) return it->second.get();
    std::unique_ptr<ByteCharset> set(new ByteCharset(std::string(name)));
    if (!set->Load()) set.reset();
    // A failed load is stored as null too, so a rejected name is not tried again. Entries are
    // never erased, which keeps the returned pointers valid.
    return sets.emplace(std::string(name), std::move(set)).first->second.get();
}

std::optional<std::u16string> ByteCharset::ToUtf16(std::string_view bytes) const {
    std::u16string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const char16_t u = Decode(static_cast<uint8_t>(c));
        // 0 marks an undefined upper byte, but the byte 0 itself also decodes to 0 and is
        // accepted.
        if (u == 0 && c != 0) return std::nullopt;
        out += u;
    }
    return out;
}

std::optional<std::string> ByteCharset::FromUtf16(std::u16string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) {
        if (u < 0x80) {
            out += static_cast<char>(u);
            continue;
        }
        // The undefined entries, being 0, cannot match here, since u is at least 0x80. A match at
        // index 5 gives the byte 0x85.
        const auto* at = std::find(FUpper.begin(), FUpper.end(), u);
        if (at == FUpper.end()) return std::nullopt;
        out += static_cast<char>(0x80 + (at - FUpper.begin()));
    }
    return out;
}

}  // namespace velmora
