#pragma once
// A character set of one byte per character whose lower half is ASCII (Windows-1251, KOI8-R,
// CP866, ...), as a table of its upper 128 bytes read once from iconv: text in such a set
// (a playlist written on another system) converts character by character, without a descriptor
// per call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class ByteCharset {
public:
    // The set iconv knows by `name` when it is one of that kind; null otherwise. Each set is read
    // once and lives as long as the program.
    static const ByteCharset* Find(std::string_view name);

    // The name it was found by.
    const std::string& Name() const { return FName; }
    // The character of `byte`; 0 for a byte of the upper half the set leaves undefined.
    char16_t Decode(uint8_t byte) const { return byte < 0x80 ? byte : FUpper[byte - 0x80]; }
    // Bytes to UTF-16; nothing when a byte has no character.
    std::optional<std::u16string> ToUtf16(std::string_view bytes) const;
    // UTF-16 to bytes; nothing when a character has no byte in the set.
    std::optional<std::string> FromUtf16(std::u16string_view text) const;

private:
    explicit ByteCharset(std::string name) : FName(std::move(name)) {}
    // Reads the table; false when the set is not of this kind.
    bool Load();

    std::string FName;
    std::array<char16_t, 128> FUpper{};
};

}  // namespace velmora
