#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "id3v2/TextReading.h"
#include "platform/Streams.h"

namespace velmora {
namespace {

using Bytes = std::vector<uint8_t>;

// "00 41 42" -> {0x00, 0x41, 0x42}
Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

std::string Str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

struct DecodeCase {
    const char* payload;
    int result;
    Bytes text;
};

void ExpectDecodes(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        std::string text = "left over";
        EXPECT_EQ(DecodeText(Hex(c.payload), text), c.result) << c.payload;
        EXPECT_EQ(text, Str(c.text)) << c.payload;
    }
}

TEST(DecodeText, EncodingAndEmptyPayload) {
    ExpectDecodes({
        {"", 2, {}},
        {"00", 2, {}},
        {"03", 2, {}},
        {"05 41 42", 5, {}},
        {"04 41 42", 5, {}},
        {"FF 41", 5, {}},
        {"09", 2, {}},
    });
}

TEST(DecodeText, Latin1) {
    ExpectDecodes({
        {"00 41 42 00", 0, {0x41, 0x42, 0x00}},
        {"00 41 42", 0, {0x41, 0x42}},
        {"00 41 00 42", 0, {0x41, 0x00}},
        {"00 41 09 42", 8, {}},
        {"00 41 1F", 8, {}},
        {"00 41 42 FF", 8, {}},
        {"00 41 FF E0", 0, {0x41, 0xFF, 0xE0}},  // only a final 0xFF is refused
        {"00 E9 A0 20", 0, {0xE9, 0xA0, 0x20}},
        {"00 00", 0, {0x00}},
    });
}

TEST(DecodeText, Utf16WithByteOrderMark) {
    ExpectDecodes({
        {"01 FF FE 41 00 42 00 00 00", 0, {0x41, 0x42}},
        {"01 FE FF 00 41 00 42", 0, {0x41, 0x42}},
        {"01 FF FE E9 00 FF 00", 0, {0xE9, 0xFF}},
        {"01 41 00 42 00", 8, {}},  // no byte-order mark
        {"01 FF", 8, {}},
        {"01 FE", 8, {}},
        {"01 FF FE", 0, {}},
        {"01 FF FE 00 00", 0, {}},
        {"01 FF FE 41 00 42", 0, {0x41}},     // cut in the middle of a unit
        {"01 FE FF 00 41 0A 00", 4, {0x41}},  // big-endian 0x0A00, beyond Latin-1
        {"01 FE FF 00 41 00 0A", 8, {}},
    });
}

TEST(DecodeText, Utf16WithoutByteOrderMark) {
    ExpectDecodes({
        {"02 00 41 01 00 00 42", 4, {0x41}},
        {"02 00 41 00 09", 8, {}},
        {"02 00 41 00 42 00 00 00 43", 0, {0x41, 0x42}},
        {"02 00", 0, {}},
        {"09 41 00 42 00", 0, {0x41, 0x42}},
        {"09 41 00 00 01", 4, {0x41}},
        {"09 41 00 1F 00", 8, {}},
        {"09 41 00 42", 0, {0x41}},
        // No byte-order mark is looked for: FF FE is the character U+FEFF, beyond Latin-1.
        {"09 FF FE 41 00", 4, {}},
    });
}

TEST(DecodeText, Utf8) {
    ExpectDecodes({
        {"03 41 C3 A9 00", 0, {0x41, 0xE9, 0x00}},
        {"03 41 C4 80", 4, {0x41}},
        {"03 41 E2 82 AC", 4, {0x41}},
        {"03 41 C3", 8, {0x41}},  // a pair cut off by the end keeps what came before
        {"03 C3", 8, {}},
        {"03 41 A1", 0, {0x41, 0x21}},  // stray continuation: its low six bits
        {"03 41 81 42", 8, {}},         // ... which can be a control character
        {"03 41 80 42", 0, {0x41, 0x00}},
        {"03 C3 BF", 8, {}},  // a final 0xFF
        {"03 C3 BF 41", 0, {0xFF, 0x41}},
        {"03 C2 41", 0, {0x81}},  // the follower's top bits are not tested
        {"03 C0 80 41", 0, {0x00}},
        {"03 41 0A 42", 8, {}},
    });
}

TEST(DecodeText, ReadsTheWholeStreamWhateverItsPosition) {
    TMemoryStream data;
    const Bytes payload = Hex("00 41 42");
    data.WriteBuffer(payload.data(), payload.size());
    std::string text;
    EXPECT_EQ(DecodeText(data, text), 0);
    EXPECT_EQ(text, "AB");
}

}  // namespace
}  // namespace velmora
