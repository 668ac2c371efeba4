#pragma once
// Conversion between the system's 8-bit text (the locale's character set; UTF-8 where the locale
// is plain ASCII) and UTF-16.
//
// Names on disk are bytes. A byte that does not decode becomes the lone surrogate U+DC00 + byte
// (U+DC80..U+DCFF for the bytes 0x80..0xFF), and encoding turns such a surrogate back into its
// byte, so every name decodes and encodes back to exactly the bytes it had.

#include <memory>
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

// Whether iconv knows the character set `name` ("cp1251", "KOI8-R", "cp866", ...).
bool KnownCharset(const std::string& name);

// How the names on disk read as text. A name that is valid UTF-8 is UTF-8, in every locale (as
// the desktop's programs read it); any other name is read in a legacy character set: the one
// given (--names-from), else the locale's when that is not UTF-8; with neither, its bytes that
// are not UTF-8 stay as they are. A byte that does not decode is U+DC00 + byte, so that every
// name reads and writes back to the bytes it had. Not for use by two threads at once.
class NameCodec {
public:
    // Names as the locale reads them: not UTF-8 ones in its character set, unless that is UTF-8.
    static NameCodec Locale();
    // Names that are not UTF-8 read in `charset`; raises Exception when iconv knows no such set.
    static NameCodec From(const std::string& charset);

    NameCodec(NameCodec&&) noexcept;
    NameCodec& operator=(NameCodec&&) noexcept;
    ~NameCodec();

    // The text of the name `name`.
    std::u16string Decode(std::string_view name) const;
    // The bytes on disk of a name's text: UTF-8, each of U+DC80..U+DCFF as the byte it stands
    // for; nothing when a surrogate stands alone outside that range.
    static std::optional<std::string> Encode(std::u16string_view text);
    // The text in the legacy character set, exactly (escaped bytes as themselves); nothing when
    // there is no legacy character set or it lacks a character of the text.
    std::optional<std::string> EncodeLegacy(std::u16string_view text) const;

    // The character set names that are not UTF-8 are read in; empty where they keep their bytes.
    const std::string& Charset() const { return FCharset; }
    // Whether that character set was given, rather than taken from the locale.
    bool Given() const { return FGiven; }

private:
    struct Converters;
    NameCodec(std::string charset, bool given);

    std::string FCharset;
    bool FGiven;
    std::unique_ptr<Converters> FConverters;  // none without a legacy character set
};

// The locale's NameCodec, one per thread.
const NameCodec& LocaleNames();

namespace detail {
// The same conversions through iconv for any character set; the functions above use them for
// every character set but UTF-8.
std::u16string AnsiToUtf16Iconv(std::string_view text);
std::optional<std::string> Utf16ToAnsiIconv(std::u16string_view text);
std::string Utf16ToAnsiDisplayIconv(std::u16string_view text);
}  // namespace detail

}  // namespace velmora
