#pragma once
// Tags as bytes for the command's tests: ID3v1 blocks and ID3v2 tags and frames.

#include <zlib.h>

#include <cstdint>
#include <string>

namespace velmora::test {

inline std::string Field(const std::string& text, std::size_t width, char fill = '\0') {
    return text + std::string(width - text.size(), fill);
}

// An ID3v1.1 block: zero-filled texts, year 1999, comment "note", `track`, genre 12.
inline std::string V1(const std::string& title, const std::string& artist, const std::string& album,
                      char track = 7) {
    return "TAG" + Field(title, 30) + Field(artist, 30) + Field(album, 30) + "1999" +
           Field("note", 28) + std::string(1, '\0') + std::string(1, track) + "\x0C";
}

inline std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string Syncsafe(uint32_t v) {
    return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

// A frame of version 3 or 4 (whose size is syncsafe) with the format flags `format`.
inline std::string Frame(int version, const std::string& id, const std::string& body,
                         char format = 0) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return id + (version == 4 ? Syncsafe(n) : Be32(n)) + std::string(1, '\0') +
           std::string(1, format) + body;
}

inline std::string Tag(int version, const std::string& frames, std::size_t padding = 0) {
    return "ID3" + std::string(1, char(version)) + std::string(2, '\0') +
           Syncsafe(static_cast<uint32_t>(frames.size() + padding)) + frames +
           std::string(padding, '\0');
}

inline std::string Deflate(const std::string& plain) {
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    out.resize(size);
    return out;
}

inline std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) (out += kDigits[b >> 4]) += kDigits[b & 0xF];
    return out;
}

}  // namespace velmora::test
