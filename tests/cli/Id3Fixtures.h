#pragma once
// Tags as bytes for the command's tests: ID3v1 blocks, and ID3v2 frames and tags in the short
// forms these tests use, laid out by the shared builders (tests/support).

#include <cstdint>
#include <string>

#include "Id3v2Builders.h"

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

// A frame of version 3 or 4 with the format flags `format`.
inline std::string Frame(int version, const std::string& id, const std::string& body,
                         char format = 0) {
    return EncodeFrame(version, test::Frame(id, body, static_cast<uint8_t>(format)));
}

// A tag of no flags holding the frames `frames` as laid out, then `padding` zero bytes.
inline std::string Tag(int version, const std::string& frames, std::size_t padding = 0) {
    return Header(version, 0, static_cast<uint32_t>(frames.size() + padding)) + frames +
           std::string(padding, '\0');
}

inline std::string Deflate(const std::string& plain) {
    return Compress(plain);
}

// The expected hex of bytes, written out here rather than taken from the program.
inline std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) (out += kDigits[b >> 4]) += kDigits[b & 0xF];
    return out;
}

}  // namespace velmora::test
