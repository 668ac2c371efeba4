#pragma once
// The Vorbis comment (Vorbis I specification, section 5) that FLAC, Ogg Vorbis, Opus and Ogg FLAC
// files hold their tags in: a vendor string and "NAME=value" fields, each after its 32-bit
// little-endian length. Fields keep their order and their bytes; only the values given new
// texts change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/TagValues.h"

namespace velmora {

struct TVorbisComment {
    std::span<const uint8_t> Vendor;
    std::vector<std::span<const uint8_t>> Fields;
    std::size_t End = 0;  // where the bytes after the last field begin (framing bit, padding)
};

// Parses the comment at the start of `Bytes`; nothing when a length runs past their end.
std::optional<TVorbisComment> ParseVorbisComment(std::span<const uint8_t> Bytes);

// The translated values of the comment, in order, appended to `Values`: every field named ARTIST,
// ALBUMARTIST, TITLE or ALBUM (in any case). `Fields` gets the field's index for each. The
// skeleton gets the vendor and every field, a value's text marked (MarkValue) with its index in
// `Values`.
void ReadVorbisValues(const TVorbisComment& Comment, std::vector<TTagValue>& Values,
                      std::vector<std::size_t>& Fields, std::vector<uint8_t>& Skeleton);

// The comment with field Fields[i]'s value replaced by Texts[i] where one is given (indices as
// ReadVorbisValues gave them, from `First` on in Texts), up to the end of its last field.
std::vector<uint8_t> RenderVorbisComment(
    const TVorbisComment& Comment, const std::vector<std::size_t>& Fields, std::size_t First,
    const std::vector<std::optional<std::vector<uint8_t>>>& Texts);

}  // namespace velmora
