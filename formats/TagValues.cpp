/*
 * Converts tag text between stored bytes and UTF-16, and names the fields for people. DecodeText
 * and EncodeText return nothing when a conversion fails, while DisplayText puts in replacement
 * characters and is therefore for showing, not for storing.
 */
#include "formats/TagValues.h"

#include "platform/Utf.h"

namespace velmora {

std::string_view FieldName(TTagField Field) {
    switch (Field) {
        case TTagField::Artist:
            return "artist";
        case TTagField::AlbumArtist:
            return "album artist";
        case TTagField::Title:
            return "title";
        case TTagField::Album:
            return "album";
    }
    return {};
}

std::optional<std::u16string> DecodeText(std::span<const uint8_t> Bytes, TTextEncoding Encoding) {
    if (Encoding == TTextEncoding::Utf8)
        return Utf8ToUtf16(
            std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
    // UTF-16 needs two bytes a unit, so an odd count is refused rather than cut.
    if (Bytes.size() % 2 != 0) return std::nullopt;
    std::u16string out(Bytes.size() / 2, u'\0');
    const bool little = Encoding == TTextEncoding::Utf16LE;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const uint8_t a = Bytes[2 * i], b = Bytes[2 * i + 1];
        // Bytes 41 00 give 0x0041 as little-endian and 0x4100 as big-endian.
        out[i] = static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b));
    }
    return out;
}

std::optional<std::vector<uint8_t>> EncodeText(std::u16string_view Text, TTextEncoding Encoding) {
    std::vector<uint8_t> out;
    if (Encoding == TTextEncoding::Utf8) {
        std::string utf8;
        if (!EncodeUtf8(Text, utf8, [](char16_t) { return false; })) return std::nullopt;
        return std::vector<uint8_t>(utf8.begin(), utf8.end());
    }
    // Units are written as they stand, without a byte order mark and without a check for unpaired
    // surrogates.
    const bool little = Encoding == TTextEncoding::Utf16LE;
    out.reserve(Text.size() * 2);
    for (char16_t c : Text) {
        const uint8_t high = static_cast<uint8_t>(c >> 8), low = static_cast<uint8_t>(c);
        out.push_back(little ? low : high);
        out.push_back(little ? high : low);
    }
    return out;
}

std::string DisplayText(std::u16string_view Text) {
    std::string out;
    // Answering true after appending U+FFFD lets the conversion go on; EncodeText answers false.
    EncodeUtf8(Text, out, [&out](char16_t) {
        AppendUtf8(out, 0xFFFD);
        return true;
    });
    return out;
}

}  // namespace velmora
