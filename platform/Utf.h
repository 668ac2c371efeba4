#pragma once
// UTF-8 and UTF-16: the one codec of the program. Well-formed UTF-8 is that of Unicode's table
// 3-7 (no overlong forms, no surrogates, nothing beyond U+10FFFF); in UTF-16 a high surrogate
// followed by a low one is one character, any other surrogate stands alone. The functions are
// inline: the names of a run go through them code unit by code unit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

constexpr bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}
constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The length of the well-formed UTF-8 character at `at` of `s` (`at` < its size), with its code
// point in `cp`; 0 when the bytes there form none: a stray or cut sequence, an overlong form, a
// surrogate or a code point beyond U+10FFFF.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t at, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const auto tail = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    const unsigned char b0 = byte(0);
    const std::size_t left = s.size() - at;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !tail(1)) return 0;
        cp = char32_t(b0 & 0x1F) << 6 | (byte(1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !tail(1) || !tail(2)) return 0;
        if ((b0 == 0xE0 && byte(1) < 0xA0) || (b0 == 0xED && byte(1) > 0x9F)) return 0;
        cp = char32_t(b0 & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
        if ((b0 == 0xF0 && byte(1) < 0x90) || (b0 == 0xF4 && byte(1) > 0x8F)) return 0;
        cp = char32_t(b0 & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 |
             char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
        return 4;
    }
    return 0;
}

// Whether `s` is well-formed UTF-8 from its first byte to its last.
inline bool ValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Appends the UTF-8 form of `cp` (at most U+10FFFF). A surrogate gets the three bytes its value
// would have: no UTF-8, but what shows a lone surrogate for what it is.
inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Appends `cp` (at most U+10FFFF) as one code unit, or as a surrogate pair beyond U+FFFF.
inline void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
}

// UTF-16 to UTF-8, appended to `out`. Each surrogate that stands alone goes to `stray(c)`, which
// appends what stands for it and returns true, or returns false to give up (then false).
template <class Stray>
bool EncodeUtf8(std::u16string_view text, std::string& out, Stray&& stray) {
    out.reserve(out.size() + text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(out,
                       0x10000 + (char32_t(c - 0xD800) << 10 | char32_t(text[i + 1] - 0xDC00)));
            ++i;
        } else if (IsSurrogate(c)) {
            if (!stray(c)) return false;
        } else {
            AppendUtf8(out, c);
        }
    }
    return true;
}

// UTF-16 to UTF-8; a surrogate that stands alone gets the three bytes of its value.
std::string Utf16ToUtf8(std::u16string_view text);

// Well-formed UTF-8 to UTF-16; nothing when the bytes are not well-formed UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view bytes);

// Whether every surrogate of `text` stands in a pair: Unicode that UTF-8 and UTF-16 can carry.
bool WellFormedUtf16(std::u16string_view text);

}  // namespace velmora
