#pragma once
// The four fields the translation changes, their values as a format writer finds them, and the
// encodings their texts are stored in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class TTagField : uint8_t { Artist, AlbumArtist, Title, Album };
inline constexpr std::size_t kTagFields = 4;

// "artist", "album artist", "title", "album".
std::string_view FieldName(TTagField Field);

enum class TTextEncoding : uint8_t { Utf8, Utf16LE, Utf16BE };

// One value of one of the four fields, in the order the file holds them.
struct TTagValue {
    TTagField Field;
    std::string_view Key;  // the field's name in the format: "ARTIST", "©ART", "Author", ...
    std::u16string Text;   // as stored, decoded
    // False for a value the program cannot translate and store back exactly (bytes that are no
    // text in its encoding, a read-only item): it is left as it is.
    bool Readable = true;
    TTextEncoding Encoding = TTextEncoding::Utf8;
};

// Text as stored in `Encoding`: nothing for UTF-8 that is not well-formed.
std::optional<std::u16string> DecodeText(std::span<const uint8_t> Bytes, TTextEncoding Encoding);
// Text to be stored in `Encoding`: nothing when UTF-8 cannot carry it (a surrogate that stands
// alone).
std::optional<std::vector<uint8_t>> EncodeText(std::u16string_view Text, TTextEncoding Encoding);
// UTF-8 for display and the JSON of the tags command; a surrogate that stands alone becomes
// U+FFFD.
std::string DisplayText(std::u16string_view Text);

}  // namespace velmora
