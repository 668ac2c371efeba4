#pragma once
// Names and tag texts are bytes; lines of tab-separated fields need them escaped so that every
// byte string comes back exactly. Backslash escapes: "\\" for a backslash, "\t", "\n", "\r", and
// "\xNN" (lower-case hex) for the other bytes that need it.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class EscapeSet {
    Controls,            // bytes 0x00 to 0x1F, 0x7F and the backslash; other bytes as they are
    ControlsAndNonUtf8,  // those, and every byte that is not part of well-formed UTF-8
};

std::string EscapeBytes(std::string_view bytes, EscapeSet set);

// The bytes that EscapeBytes was given; nothing when a backslash starts no escape of the above.
std::optional<std::string> UnescapeBytes(std::string_view text);

}  // namespace velmora
