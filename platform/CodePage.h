#pragma once
// Conversion between the system's 8-bit text (the locale's character set; UTF-8 where the locale
// is plain ASCII) and UTF-16.
//
// Names on disk are bytes. A byte that does not decode becomes the lone surrogate U+DC00 + byte
// (U+DC80..U+DCFF for the bytes 0x80..0xFF), and encoding turns such a surrogate back into its
// byte, so every name decodes and encodes back to exactly the bytes it had.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The character set in use, as iconv names it ("UTF-8", "KOI8-R", ...).
const std::string& AnsiCharset();

// Bytes to UTF-16; never fails.
std::u16string AnsiToUtf16(std::string_view text);

// UTF-16 to bytes, exactly; nothing when a character has no byte form in the character set or a
// surrogate stands alone outside U+DC80..U+DCFF.
std::optional<std::string> Utf16ToAnsi(std::u16string_view text);

// UTF-16 to bytes for display: a character the character set lacks becomes a look-alike or "?".
std::string Utf16ToAnsiDisplay(std::u16string_view text);

namespace detail {
// The same conversions through iconv for any character set; the functions above use them for
// every character set but UTF-8.
std::u16string AnsiToUtf16Iconv(std::string_view text);
std::optional<std::string> Utf16ToAnsiIconv(std::u16string_view text);
std::string Utf16ToAnsiDisplayIconv(std::u16string_view text);
}  // namespace detail

}  // namespace velmora
