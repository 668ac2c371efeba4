#pragma once
// The audio formats whose tags the program translates besides MP3, told by their content.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

enum class TAudioFormat : uint8_t {
    None,  // anything else, MP3 among them
    Flac,
    OggVorbis,
    OggOpus,
    OggFlac,
    Mp4,  // MP4, M4A, M4B
    Asf,  // WMA
    MonkeysAudio,
    WavPack,
};

// How many of a file's first bytes DetectFormat looks at (at most).
inline constexpr std::size_t kDetectBytes = 512;

// The format of a file by its first bytes (fewer than kDetectBytes for a short file); never by its
// name. A file that begins with an ID3v2 tag is None, whatever follows the tag.
TAudioFormat DetectFormat(std::span<const uint8_t> Head);

// The format's name for users: "FLAC", "Ogg Vorbis", "Opus", "Ogg FLAC", "MP4", "WMA",
// "Monkey's Audio", "WavPack"; empty for None.
std::string_view FormatName(TAudioFormat Format);

// The name of the tags the format holds: "Vorbis comment", "MP4", "ASF", "APEv2"; empty for
// None.
std::string_view TagsName(TAudioFormat Format);

}  // namespace velmora
