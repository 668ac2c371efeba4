// The conversions, with their iconv descriptors' holders (Converter, Converters) private to them.
#include "CodePage.h"

#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

// The names with an explicit byte order keep iconv from writing or expecting a byte order mark, so
// its bytes can be copied straight to and from char16_t.
constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
// A byte b that does not decode becomes the unit 0xDC00 + b, so 0xE9 is kept as 0xDCE9.
// Well-formed UTF-16 has no lone low surrogate, so an escape cannot be mistaken for real text.
constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kEscapeFirst = 0xDC80;
constexpr char16_t kEscapeLast = 0xDCFF;

// One iconv descriptor, reset before each use.
class Converter {
public:
    Converter(const char* to, const char* from) : FCd(::iconv_open(to, from)) {}
    ~Converter() {
        if (Valid()) ::iconv_close(FCd);
    }
    // A copy would close the same descriptor a second time.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open reports failure as -1 cast to iconv_t, not as a null pointer.
    bool Valid() const { return FCd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return FCd; }
    // Null arguments return the descriptor to its initial shift state, dropping whatever an
    // earlier conversion that stopped midway left behind.
    void Reset() const { ::iconv(FCd, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t FCd;
};

std::string DetectCharset() {
    const char* cs = ::nl_langinfo(CODESET);
    std::string name = cs ? cs : "";
    // A plain ASCII locale is treated as UTF-8, so names with bytes above 0x7F can still decode.
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII")
        return "UTF-8";
    return name;
}

// Descriptors per thread: iconv state must not be shared between threads.
struct Converters {
    Converters()
        : decode(kUtf16, AnsiCharset().c_str()),
          encode(AnsiCharset().c_str(), kUtf16),
          display((AnsiCharset() + "//TRANSLIT").c_str(), kUtf16) {}
    Converter decode, encode, display;
};

Converters& ThreadConverters() {
    // Opened at a thread's first conversion and closed when that thread ends.
    thread_local Converters converters;
    return converters;
}

bool IsEscape(char16_t c) {
    return c >= kEscapeFirst && c <= kEscapeLast;
}

// Runs `cd` over `in`, appending to `out`; stops at the first input it cannot convert and returns
// the count of input bytes consumed.
std::size_t Convert(const Converter& cd, const char* in, std::size_t inLen, std::string& out) {
    char* src = const_cast<char*>(in);
    std::size_t left = inLen;
    char buf[1024];
    for (;;) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t r = ::iconv(cd.Get(), &src, &left, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r != static_cast<std::size_t>(-1)) break;
        // E2BIG only means `buf` is full: iconv has advanced `src` and `left`, so the next pass
        // carries on from there. Other errors mean invalid, unconvertible or cut-off input and end
        // the run.
        if (errno != E2BIG) break;
    }
    // Flush any shift state (stateful character sets).
    char* dst = buf;
    std::size_t room = sizeof buf;
    ::iconv(cd.Get(), nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    return inLen - left;
}

void AppendUnits(std::u16string& out, const std::string& raw) {
    std::size_t n = raw.size() / 2;
    std::size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, raw.data(), n * 2);
}

}  // namespace

const std::string& AnsiCharset() {
    // Detected once, at the first call; a later change of locale has no effect.
    static const std::string charset = DetectCharset();
    return charset;
}

namespace {

// `text` through the decoder `cd`, each byte it cannot convert as U+DC00 + byte.
std::u16string DecodeThrough(const Converter& cd, std::string_view text) {
    std::u16string out;
    if (text.empty()) return out;
    std::string raw;
    std::size_t pos = 0;
    while (pos < text.size()) {
        raw.clear();
        if (cd.Valid()) {
            cd.Reset();
            pos += Convert(cd, text.data() + pos, text.size() - pos, raw);
            AppendUnits(out, raw);
        }
        if (pos < text.size()) {
            out.push_back(
                static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(text[pos])));
            ++pos;
        }
    }
    return out;
}

// `text` through the encoder `cd`, exactly: each escaped byte as itself; nothing where a
// character cannot be converted or a surrogate stands alone outside the escapes.
std::optional<std::string> EncodeThrough(const Converter& cd, std::u16string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // The run up to the next escaped byte or stray surrogate goes through iconv whole.
        std::size_t end = i;
        while (end < text.size()) {
            char16_t c = text[end];
            if (IsHighSurrogate(c) && end + 1 < text.size() && IsLowSurrogate(text[end + 1])) {
                end += 2;
                continue;
            }
            if (IsSurrogate(c)) break;
            ++end;
        }
        if (end > i) {
            if (!cd.Valid()) return std::nullopt;
            cd.Reset();
            std::size_t bytes = (end - i) * 2;
            if (Convert(cd, reinterpret_cast<const char*>(text.data() + i), bytes, out) != bytes)
                return std::nullopt;
            i = end;
        }
        if (i < text.size()) {
            if (!IsEscape(text[i])) return std::nullopt;
            out.push_back(static_cast<char>(text[i] - kEscapeBase));
            ++i;
        }
    }
    return out;
}

}  // namespace

std::u16string detail::AnsiToUtf16Iconv(std::string_view text) {
    return DecodeThrough(ThreadConverters().decode, text);
}

std::optional<std::string> detail::Utf16ToAnsiIconv(std::u16string_view text) {
    return EncodeThrough(ThreadConverters().encode, text);
}

std::string detail::Utf16ToAnsiDisplayIconv(std::u16string_view text) {
    std::string out;
    const Converter& cd = ThreadConverters().display;
    std::size_t i = 0;
    while (i < text.size()) {
        if (cd.Valid()) {
            cd.Reset();
            std::size_t bytes = (text.size() - i) * 2;
            // Convert counts bytes; halved, they are UTF-16 units.
            i += Convert(cd, reinterpret_cast<const char*>(text.data() + i), bytes, out) / 2;
        }
        if (i < text.size()) {
            out.push_back('?');
            // A pair that failed whole stands for one character.
            i += (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]))
                     ? 2
                     : 1;
        }
    }
    return out;
}

// UTF-8, the character set of nearly every system, is converted here directly: the same results
// as iconv gives (a differential test holds the two together) at a fraction of the cost per name.
namespace {

bool IsUtf8() {
    static const bool utf8 = AnsiCharset() == "UTF-8";
    return utf8;
}

}  // namespace

namespace {

// UTF-8 to UTF-16, each byte that is no part of a well-formed character as U+DC00 + byte.
std::u16string DecodeUtf8Escaped(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = DecodeUtf8(text, i, cp);
        if (n == 0) {
            out += static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        AppendUtf16(out, cp);
        i += n;
    }
    return out;
}

// UTF-16 to UTF-8, each escape as its byte; nothing for another lone surrogate.
std::optional<std::string> EncodeUtf8Escaped(std::u16string_view text) {
    std::string out;
    bool ok = EncodeUtf8(text, out, [&](char16_t c) {
        if (!IsEscape(c)) return false;
        out += static_cast<char>(c - kEscapeBase);
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

std::u16string AnsiToUtf16(std::string_view text) {
    if (!IsUtf8()) return detail::AnsiToUtf16Iconv(text);
    return DecodeUtf8Escaped(text);
}

std::optional<std::string> Utf16ToAnsi(std::u16string_view text) {
    if (!IsUtf8()) return detail::Utf16ToAnsiIconv(text);
    return EncodeUtf8Escaped(text);
}

std::string Utf16ToAnsiDisplay(std::u16string_view text) {
    if (!IsUtf8()) return detail::Utf16ToAnsiDisplayIconv(text);
    std::string out;
    // Unlike in Utf16ToAnsi, escapes also become '?', so the result suits display but not finding
    // a file again.
    EncodeUtf8(text, out, [&](char16_t) {
        out += '?';
        return true;
    });
    return out;
}

bool KnownCharset(const std::string& name) {
    // A name with "/" would be read as iconv's options ("cp1251//TRANSLIT"): not a set's name.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    return Converter(kUtf16, name.c_str()).Valid() && Converter(name.c_str(), kUtf16).Valid();
}

struct NameCodec::Converters {
    explicit Converters(const std::string& charset)
        : decode(kUtf16, charset.c_str()), encode(charset.c_str(), kUtf16) {}
    Converter decode, encode;
};

NameCodec::NameCodec(std::string charset, bool given)
    : FCharset(std::move(charset)), FGiven(given) {
    if (FCharset.empty()) return;
    FConverters = std::make_unique<Converters>(FCharset);
    if (FConverters->decode.Valid() && FConverters->encode.Valid()) return;
    if (given) throw Exception("unknown character set '" + FCharset + "'");
    // A locale whose character set iconv cannot convert: its names keep their bytes.
    FConverters.reset();
    FCharset.clear();
}

NameCodec::NameCodec(NameCodec&&) noexcept = default;
NameCodec& NameCodec::operator=(NameCodec&&) noexcept = default;
NameCodec::~NameCodec() = default;

NameCodec NameCodec::Locale() {
    return NameCodec(IsUtf8() ? std::string() : AnsiCharset(), false);
}

NameCodec NameCodec::From(const std::string& charset) {
    if (!KnownCharset(charset)) throw Exception("unknown character set '" + charset + "'");
    return NameCodec(charset, true);
}

std::u16string NameCodec::Decode(std::string_view name) const {
    if (!FConverters || ValidUtf8(name)) return DecodeUtf8Escaped(name);
    return DecodeThrough(FConverters->decode, name);
}

std::optional<std::string> NameCodec::Encode(std::u16string_view text) {
    return EncodeUtf8Escaped(text);
}

std::optional<std::string> NameCodec::EncodeLegacy(std::u16string_view text) const {
    if (!FConverters) return std::nullopt;
    return EncodeThrough(FConverters->encode, text);
}

const NameCodec& LocaleNames() {
    thread_local const NameCodec names = NameCodec::Locale();
    return names;
}

}  // namespace velmora
