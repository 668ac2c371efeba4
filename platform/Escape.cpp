/*
 * Turns bytes into backslash escapes or hex digits and back. EscapeBytes walks its input once,
 * copying or escaping one byte or one whole UTF-8 character at a time, and UnescapeBytes reverses
 * it, refusing malformed escapes. Both notations share the digit writer AppendHexByte and the
 * digit reader HexValue.
 */
#include "platform/Escape.h"

#include "platform/Utf.h"

namespace velmora {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The byte is unsigned so that the shift yields an index from 0 to 15; 0xC2 becomes "c2".
void AppendHexByte(std::string& out, unsigned char b) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
}

// Two digits are written even for small values, so a literal digit that follows is never taken
// into the escape: byte 0x01 before "2" gives "\x012".
void AppendEscape(std::string& out, unsigned char b) {
    out += "\\x";
    AppendHexByte(out, b);
}

}  // namespace

// Callers test for a negative result before combining digits, as -1 would spoil the byte.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string EscapeBytes(std::string_view bytes, EscapeSet set) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped in either set; otherwise a literal "\t" in the input would come
        // back as a tab.
        if (b == '\\') {
            out += "\\\\";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7F) {
            AppendEscape(out, b);
        } else if (b >= 0x80 && set == EscapeSet::ControlsAndNonUtf8) {
            char32_t cp;
            std::size_t length = DecodeUtf8(bytes, i, cp);
            if (length == 0) {
                // Just this one byte is escaped; decoding starts afresh at the next, so a valid
                // character after a stray byte is kept whole.
                AppendEscape(out, b);
            } else if (cp <= 0x9F) {
                // A C1 control (U+0080 to U+009F, such as U+009B, which a terminal may take for
                // the start of a control sequence): its two bytes, escaped.
                AppendEscape(out, b);
                AppendEscape(out, static_cast<unsigned char>(bytes[i + 1]));
                i += length;
                continue;
            } else {
                out.append(bytes.substr(i, length));
                i += length;
                continue;
            }
        } else {
            out += static_cast<char>(b);
        }
        ++i;
    }
    return out;
}

std::optional<std::string> UnescapeBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A lone backslash at the end of the text has nothing to escape.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x': {
                // The bounds are checked before each digit is read, so a truncated "\x4" fails.
                // For "\x4a" the digits 4 and 10 give 0x4A; i then skips both and the loop steps
                // past them.
                int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
                int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
                if (high < 0 || low < 0) return std::nullopt;
                out += static_cast<char>(high << 4 | low);
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
    out.reserve(out.size() + bytes.size() * 2);
    for (uint8_t b : bytes) AppendHexByte(out, b);
}

std::string ToHex(std::span<const uint8_t> bytes) {
    std::string out;
    AppendHex(out, bytes);
    return out;
}

std::string ToHex(std::string_view bytes) {
    return ToHex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> FromHex(std::string_view hex) {
    // An even length makes hex[i + 1] below valid in each round. Empty input passes and gives an
    // empty string, not a failure.
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

}  // namespace velmora
