/*
 * Tells a file's audio format from its first bytes and gives the names of the format and of its
 * tags. DetectFormat compares magic bytes at fixed places; an Ogg page needs a second look, which
 * OggCodec takes at the packet behind the page header. Nothing is kept between calls, and content
 * that matches no test is None.
 */
#include "formats/Format.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

// The size test runs first, so std::equal stays inside Bytes: with 6 bytes, At 4 and a magic of
// four, 6 >= 8 fails and the answer is false.
bool StartsWith(std::span<const uint8_t> Bytes, std::size_t At, std::string_view Magic) {
    return Bytes.size() >= At + Magic.size() &&
           std::equal(Magic.begin(), Magic.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(At),
                      [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

// ASF specification 3.1: the Header Object's GUID, 75B22630-668E-11CF-A6D9-00AA0062CE6C, as stored.
constexpr std::array<uint8_t, 16> kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// RFC 3533 section 6: the first page of a logical stream holds the codec's first header packet
// alone; its first bytes name the codec.
TAudioFormat OggCodec(std::span<const uint8_t> Head) {
    if (Head.size() < 27) return TAudioFormat::None;
    const std::size_t segments = Head[26];
    std::size_t packet = 0;
    // The lacing values add up to the page body's size, which is the packet's length because the
    // packet stands alone there. One segment of value 30 gives packet 30 and body 28. The sum
    // comes from the table, so it can exceed the bytes Head holds.
    for (std::size_t i = 0; i < segments && 27 + i < Head.size(); ++i) packet += Head[27 + i];
    const std::size_t body = 27 + segments;
    if (StartsWith(Head, body, "\x01vorbis") && packet >= 30) return TAudioFormat::OggVorbis;
    if (StartsWith(Head, body, "OpusHead") && packet >= 19) return TAudioFormat::OggOpus;
    if (StartsWith(Head, body,
                   "\x7F"
                   "FLAC") &&
        packet >= 51)
        return TAudioFormat::OggFlac;
    return TAudioFormat::None;
}

}  // namespace

TAudioFormat DetectFormat(std::span<const uint8_t> Head) {
    if (StartsWith(Head, 0, "fLaC")) return TAudioFormat::Flac;
    // The answer is final: an Ogg stream of another codec is None and skips the tests below.
    if (StartsWith(Head, 0, "OggS")) return OggCodec(Head);
    // The first four bytes are the box's size, which varies, so the magic is looked for at 4.
    if (StartsWith(Head, 4, "ftyp")) return TAudioFormat::Mp4;
    if (Head.size() >= kAsfHeader.size() &&
        std::equal(kAsfHeader.begin(), kAsfHeader.end(), Head.begin()))
        return TAudioFormat::Asf;
    if (StartsWith(Head, 0, "MAC ")) return TAudioFormat::MonkeysAudio;
    if (StartsWith(Head, 0, "wvpk")) return TAudioFormat::WavPack;
    return TAudioFormat::None;
}

std::string_view FormatName(TAudioFormat Format) {
    switch (Format) {
        case TAudioFormat::Flac:
            return "FLAC";
        case TAudioFormat::OggVorbis:
            return "Ogg Vorbis";
        case TAudioFormat::OggOpus:
            return "Opus";
        case TAudioFormat::OggFlac:
            return "Ogg FLAC";
        case TAudioFormat::Mp4:
            return "MP4";
        case TAudioFormat::Asf:
            return "WMA";
        case TAudioFormat::MonkeysAudio:
            return "Monkey's Audio";
        case TAudioFormat::WavPack:
            return "WavPack";
        case TAudioFormat::None:
            break;
    }
    return {};
}

std::string_view TagsName(TAudioFormat Format) {
    switch (Format) {
        case TAudioFormat::Flac:
        case TAudioFormat::OggVorbis:
        case TAudioFormat::OggOpus:
        case TAudioFormat::OggFlac:
            return "Vorbis comment";
        case TAudioFormat::Mp4:
            return "MP4";
        case TAudioFormat::Asf:
            return "ASF";
        case TAudioFormat::MonkeysAudio:
        case TAudioFormat::WavPack:
            return "APEv2";
        case TAudioFormat::None:
            break;
    }
    return {};
}

}  // namespace velmora
