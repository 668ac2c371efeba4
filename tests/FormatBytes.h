#pragma once
// Tiny files of the other formats than MP3, as bytes: FLAC's metadata blocks, Vorbis comments,
// an APEv2 tag after a Monkey's Audio header by hand.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

inline std::string Le(uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += char(v >> (8 * i));
    return out;
}
inline std::string Be(uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += char(v >> (8 * i));
    return out;
}

// Vorbis comment bytes (vendor, fields), without a framing bit.
inline std::string VorbisComment(const std::string& vendor,
                                 const std::vector<std::string>& fields) {
    std::string out = Le(vendor.size(), 4) + vendor + Le(fields.size(), 4);
    for (const std::string& f : fields) out += Le(f.size(), 4) + f;
    return out;
}

namespace flac {
inline std::string Block(int type, const std::string& body, bool last = false) {
    return char(type | (last ? 0x80 : 0)) + Be(body.size(), 3) + body;
}
// One second of 16-bit stereo at 44.1 kHz.
inline std::string StreamInfo() {
    const uint64_t packed =
        (uint64_t{44100} << 44) | (uint64_t{1} << 41) | (uint64_t{15} << 36) | 44100;
    return Block(0, Be(4096, 2) + Be(4096, 2) + Be(0, 3) + Be(0, 3) + Be(packed, 8) +
                        std::string(16, '\x11'));
}
inline std::string Picture(const std::string& data, bool last = false) {
    return Block(6,
                 Be(3, 4) + Be(9, 4) + "image/png" + Be(0, 4) + Be(1, 4) + Be(1, 4) + Be(24, 4) +
                     Be(0, 4) + Be(data.size(), 4) + data,
                 last);
}
inline std::string Padding(std::size_t n, bool last = false) {
    return Block(1, std::string(n, '\0'), last);
}
inline std::string Comment(const std::vector<std::string>& fields, bool last = false) {
    return Block(4, VorbisComment("reference libFLAC 1.4.2", fields), last);
}
// Frames that begin with a frame's sync code; TagLib reads only the metadata.
inline std::string Audio(std::size_t n = 6000) {
    std::string audio = "\xFF\xF8\x69\x18";
    for (std::size_t i = 0; audio.size() < n; ++i) audio += char(i * 7 + 3);
    return audio;
}
}  // namespace flac

namespace ape {
inline std::string Item(const std::string& key, const std::string& value, uint32_t flags = 0) {
    return Le(value.size(), 4) + Le(flags, 4) + key + '\0' + value;
}
inline std::string Frame(uint32_t size, uint32_t count, uint32_t flags) {
    return "APETAGEX" + Le(2000, 4) + Le(size, 4) + Le(count, 4) + Le(flags, 4) +
           std::string(8, '\0');
}
// An APEv2 tag with a header.
inline std::string Tag(const std::vector<std::string>& items, bool header = true) {
    std::string body;
    for (const std::string& i : items) body += i;
    const uint32_t size = static_cast<uint32_t>(body.size() + 32);
    const uint32_t count = static_cast<uint32_t>(items.size());
    return (header ? Frame(size, count, 0xA0000000u) : "") + body +
           Frame(size, count, header ? 0x80000000u : 0);
}
// Monkey's Audio 3.99: descriptor, header, seek table, a frame of made-up bytes.
inline std::string Audio() {
    std::string out = "MAC " + Le(3990, 2) + Le(0, 2) + Le(52, 4) + Le(24, 4) + Le(4, 4) +
                      Le(0, 4) + Le(1000, 4) + Le(0, 4) + Le(0, 4) + std::string(16, '\0');
    out += Le(2000, 2) + Le(0, 2) + Le(73728, 4) + Le(44100, 4) + Le(1, 4) + Le(16, 2) + Le(2, 2) +
           Le(44100, 4);
    out += Le(80, 4);
    for (int i = 0; i < 1000; ++i) out += char(i * 7 + 3);
    return out;
}
inline std::string Id3v1() {
    return "TAG" + std::string(125, 'x');
}
}  // namespace ape

}  // namespace velmora::test
