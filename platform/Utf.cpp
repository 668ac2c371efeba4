/*
 * Converts whole strings by stepping through the header's single-character functions: lone
 * surrogates survive on the way to UTF-8, while ill-formed UTF-8 gives nothing.
 */
#include "platform/Utf.h"

namespace velmora {

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    EncodeUtf8(text, out, [&out](char16_t c) {
        AppendUtf8(out, c);
        return true;
    });
    return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    // Enough room: no UTF-8 character has fewer bytes than UTF-16 units; four bytes give two
    // units.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t n = DecodeUtf8(bytes, i, cp);
        if (n == 0) return std::nullopt;
        AppendUtf16(out, cp);
        i += n;
    }
    return out;
}

bool WellFormedUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]))
            ++i;
        else if (IsSurrogate(text[i]))
            return false;
    }
    return true;
}

}  // namespace velmora
