#include "formats/TagValues.h"

namespace velmora {

namespace {

bool IsHigh(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

void AppendUtf8(std::vector<uint8_t>& Out, char32_t c) {
    if (c < 0x80) {
        Out.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
        Out.push_back(static_cast<uint8_t>(0xC0 | c >> 6));
        Out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        Out.push_back(static_cast<uint8_t>(0xE0 | c >> 12));
        Out.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
        Out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
        Out.push_back(static_cast<uint8_t>(0xF0 | c >> 18));
        Out.push_back(static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F)));
        Out.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
        Out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
}

// Unicode's table 3-7: well-formed UTF-8 only (no overlong forms, no surrogates, nothing beyond
// U+10FFFF).
std::optional<std::u16string> FromUtf8(std::span<const uint8_t> Bytes) {
    std::u16string out;
    out.reserve(Bytes.size());
    for (std::size_t i = 0; i < Bytes.size();) {
        const uint8_t b = Bytes[i];
        std::size_t n = 0;
        char32_t c = 0;
        uint8_t low = 0x80, high = 0xBF;  // the second byte's range
        if (b < 0x80) {
            n = 1;
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            c = b & 0x0F;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            c = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return std::nullopt;
        }
        if (Bytes.size() - i < n) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) {
            const uint8_t t = Bytes[i + k];
            if (k == 1 ? (t < low || t > high) : (t & 0xC0) != 0x80) return std::nullopt;
            c = c << 6 | (t & 0x3F);
        }
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        i += n;
    }
    return out;
}

// UTF-16 to UTF-8; a surrogate that stands alone goes to `Stray`, which appends what stands for
// it or returns false to give up.
template <class Stray>
bool ToUtf8(std::u16string_view Text, std::vector<uint8_t>& Out, Stray&& stray) {
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const char16_t c = Text[i];
        if (IsHigh(c) && i + 1 < Text.size() && IsLow(Text[i + 1])) {
            AppendUtf8(Out,
                       0x10000 + (char32_t(c - 0xD800) << 10 | char32_t(Text[i + 1] - 0xDC00)));
            ++i;
        } else if (IsHigh(c) || IsLow(c)) {
            if (!stray(Out)) return false;
        } else {
            AppendUtf8(Out, c);
        }
    }
    return true;
}

}  // namespace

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
    if (Encoding == TTextEncoding::Utf8) return FromUtf8(Bytes);
    if (Bytes.size() % 2 != 0) return std::nullopt;
    std::u16string out(Bytes.size() / 2, u'\0');
    const bool little = Encoding == TTextEncoding::Utf16LE;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const uint8_t a = Bytes[2 * i], b = Bytes[2 * i + 1];
        out[i] = static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b));
    }
    return out;
}

std::optional<std::vector<uint8_t>> EncodeText(std::u16string_view Text, TTextEncoding Encoding) {
    std::vector<uint8_t> out;
    if (Encoding == TTextEncoding::Utf8) {
        if (!ToUtf8(Text, out, [](std::vector<uint8_t>&) { return false; })) return std::nullopt;
        return out;
    }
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
    std::vector<uint8_t> out;
    ToUtf8(Text, out, [](std::vector<uint8_t>& o) {
        AppendUtf8(o, 0xFFFD);
        return true;
    });
    return std::string(out.begin(), out.end());
}

}  // namespace velmora
