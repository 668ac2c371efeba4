#pragma once
// Bytes written as text: names and tag texts are bytes, and lines of tab-separated fields need
// them escaped so that every byte string comes back exactly; the journal and the JSON output
// carry bytes in hex.
//
// Backslash escapes: "\\" for a backslash, "\t", "\n", "\r", and "\xNN" (lower-case hex) for the
// other bytes that need it. Hex: two lower-case digits per byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

enum class EscapeSet {
    Controls,            // bytes 0x00 to 0x1F, 0x7F and the backslash; other bytes as they are
    ControlsAndNonUtf8,  // those, every byte that is not part of well-formed UTF-8, and the two
                         // bytes of each C1 control (U+0080 to U+009F)
};

// `bytes` as one field of a line. The default set makes every line UTF-8 whatever the bytes.
std::string EscapeBytes(std::string_view bytes, EscapeSet set = EscapeSet::ControlsAndNonUtf8);

// The bytes that EscapeBytes was given; nothing when a backslash starts no escape of the above.
std::optional<std::string> UnescapeBytes(std::string_view text);

// Appends two hex digits per byte.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);
std::string ToHex(std::span<const uint8_t> bytes);
std::string ToHex(std::string_view bytes);

// The value of the hex digit `c` (of either case), or -1 for any other character.
int HexValue(char c);

// The bytes that hex digits (of either case) stand for; nothing for an odd count of digits or
// anything that is not a hex digit.
std::optional<std::string> FromHex(std::string_view hex);

}  // namespace velmora
