/*
 * Turns byte strings into text without raw tabs or line breaks, and back without loss. EscapeBytes
 * walks its input once, copying most bytes and writing a backslash escape for the others; for
 * ControlsAndNonUtf8 it also asks Utf8Length whether a high byte starts a well-formed sequence.
 * UnescapeBytes needs no EscapeSet, since both sets write the same escapes and differ only in
 * which bytes get one.
 */
#include "cli/ByteEscape.h"

namespace velmora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at `at` (Unicode 15, table 3-7), 0 when none.
std::size_t Utf8Length(std::string_view s, std::size_t at) {
    // Where char is signed, bytes from 0x80 up would compare as negative without this cast.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(at);
    if (b < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 fall through to 0: they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;   // no overlong forms
        if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        // Below 0x90 the four bytes would hold a value under U+10000, which needs three at most.
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of the input is malformed; this test also keeps the reads
    // below in bounds.
    if (at + length > s.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendHex(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

}  // namespace

std::string EscapeBytes(std::string_view bytes, EscapeSet set) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // Without this, a name holding a backslash and an "n" would come back as a line break.
        if (b == '\\') {
            out += "\\\\";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7F) {
            AppendHex(out, b);
        } else if (b >= 0x80 && set == EscapeSet::ControlsAndNonUtf8) {
            std::size_t length = Utf8Length(bytes, i);
            // Only this one byte is escaped and the scan resumes at the next: C3 41 gives "\xc3"
            // and then "A".
            if (length == 0) {
                AppendHex(out, b);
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
                // Both digits must be there, in either case: "\x1f" gives 1 << 4 | 15 = 31, while
                // "\x4" at the end of the text is refused.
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

}  // namespace velmora
