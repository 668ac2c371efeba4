/*
 * Checks how the payload of a text frame becomes a Latin-1 string and which result code comes with
 * it. Bare payloads go straight to DecodeText first; then GetTextFrame runs on frames placed by
 * hand in a tag's frame index, and last on tags loaded from files. GetTextFrame finds a frame by
 * ID, refuses it if encrypted, undoes unsynchronisation, then compression, and decodes what is
 * left. The restored bytes replace the stored ones in the index, so a call changes the state that
 * later calls on the same tag see.
 */
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "TempDir.h"
#include "id3v2/Tag.h"
#include "id3v2/TextReading.h"
#include "platform/Streams.h"

namespace velmora {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BigEndian32;
using test::Compress;
using test::Frame;
using test::Syncsafe;
using test::Tag;
using test::Unsynchronise;

// "00 41 42" -> {0x00, 0x41, 0x42}
Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    // Extraction splits on whitespace, so an empty string gives no bytes and the trailing space
    // that HexOf leaves does no harm.
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

std::string Str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

struct DecodeCase {
    const char* payload;
    // 0 is decoded, 2 nothing to decode, 4 a character beyond Latin-1, 5 an unknown encoding byte,
    // 8 text that is refused.
    int result;
    Bytes text;
};

void ExpectDecodes(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        // The filler shows that old content is dropped even when decoding fails.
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
    // The text ends at the first 0x00, which is kept: 41 00 42 gives 41 00. A control character
    // such as 0x09 or 0x1F refuses the whole text and leaves nothing of it, while 0x20 and 0xA0
    // pass.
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
    // The mark sets the byte order and is not part of the text. Unlike in Latin-1, the terminating
    // zero unit is dropped and a final 0xFF is accepted. A mark with no text behind it is a
    // success with empty text, not code 2.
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
    // Encoding 02 reads big-endian and 09 little-endian, so 41 00 under 09 is 0x41. Half a unit at
    // the end is ignored, which makes "02 00" an empty success. Code 4 keeps the characters before
    // the one that does not fit; code 8 keeps none here.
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
    // A pair joins the lead's low bits with the follower's low six: C3 A9 gives 0xC0 + 0x29 =
    // 0xE9, and C2 41 gives 0x80 + 0x01 = 0x81. The Latin-1 rules then apply to the decoded
    // characters, so C0 80 ends the text as a kept 0x00 and C3 BF is refused only at the end.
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
    // Nothing rewinds the stream between this write and the decoding, so the decoder must not
    // count on its caller for that.
    data.WriteBuffer(payload.data(), payload.size());
    std::string text;
    EXPECT_EQ(DecodeText(data, text), 0);
    EXPECT_EQ(text, "AB");
}

// Frames as the loader leaves them, added to a tag one call at a time.
struct TagBuilder {
    Tid3v2tag tag;

    TagBuilder& Frame(const std::string& id, const std::string& payload, uint8_t format = 0) {
        TFrameIndex& frames = tag.FrameIndex();
        const int i = frames.AddFrame(id);
        // The format byte goes into both flag sets. Restoring a payload clears bits in the stream
        // flags, which describe the data as now held.
        frames.SetStreamFlags(i, 2, format);
        frames.SetFrameFlags(i, 2, format);
        const Bytes bytes = Hex(payload);
        frames.Data(i).WriteBuffer(bytes.data(), bytes.size());
        return *this;
    }
};

std::string HexOf(const Bytes& b) {
    std::string out;
    // Two hex digits, a space and the terminator fill the four characters exactly.
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X ", x);
        out += buf;
    }
    return out;
}

constexpr uint8_t Compressed = kFormatCompression | kFormatDataLength;

TEST(GetTextFrame, RefusesIDsThatAreNotTextFrames) {
    TagBuilder b;
    // These frames exist, so code 3 must come from the ID alone; a text ID that is merely absent
    // gives 1.
    b.Frame("TXXX", "00 41 00").Frame("COMM", "00 41 00").Frame("TPE1", "00 41 00");
    for (const char* id : {"TXXX", "COMM", "TIT", "tpe1", "TPE12", "", "XPE1"}) {
        std::string text = "left over";
        EXPECT_EQ(b.tag.GetTextFrame(id, text), 3) << id;
        EXPECT_EQ(text, "") << id;
    }
}

TEST(GetTextFrame, FindsTheFirstFrameWithText) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> frames;  // ID, payload
        int result;
        Bytes text;
    };
    // The search moves on only past a frame that decodes to empty text with code 0. Any other code
    // ends it, even if a good frame follows: an empty payload before "00 41" gives 2, not the text
    // A.
    const std::vector<Case> cases = {
        {"no frames", {}, 1, {}},
        {"no frame with the ID", {{"TIT2", "00 41"}}, 1, {}},
        {"IDs match exactly", {{"TPE2", "00 41"}, {"TPE1", "00 42"}}, 0, {0x42}},
        {"latin-1 keeps its 0x00", {{"TPE1", "00 41 42 00"}}, 0, {0x41, 0x42, 0x00}},
        {"empty UTF-16 text, nothing later", {{"TPE1", "01 FF FE 00 00"}}, 1, {}},
        {"empty UTF-16 text, then a text",
         {{"TPE1", "01 FF FE 00 00"}, {"TPE1", "02 00 43"}},
         0,
         {0x43}},
        {"the first frame with text wins", {{"TPE1", "03 41"}, {"TPE1", "03 42"}}, 0, {0x41}},
        {"an empty payload ends the search", {{"TPE1", ""}, {"TPE1", "00 41"}}, 2, {}},
        {"only the encoding byte", {{"TPE1", "00"}}, 2, {}},
        {"a decoding failure ends the search", {{"TPE1", "05 41"}, {"TPE1", "00 41"}}, 5, {}},
        {"invalid text", {{"TPE1", "00 41 09 42"}}, 8, {}},
        {"beyond Latin-1 keeps what came before", {{"TPE1", "02 00 41 01 00"}}, 4, {0x41}},
        {"cut-off UTF-8 pair", {{"TPE1", "03 41 C3"}}, 8, {0x41}},
    };
    for (const auto& c : cases) {
        TagBuilder b;
        for (const auto& [id, payload] : c.frames) b.Frame(id, payload);
        std::string text = "left over";
        EXPECT_EQ(b.tag.GetTextFrame("TPE1", text), c.result) << c.name;
        EXPECT_EQ(text, Str(c.text)) << c.name;
    }
}

TEST(GetTextFrame, RefusesAnEncryptedFrameBeforeDecoding) {
    TagBuilder b;
    // The readable second frame must not be reached: code 9 ends the search as well.
    b.Frame("TPE1", "00 41 42", kFormatEncryption).Frame("TPE1", "00 43");
    std::string text;
    EXPECT_EQ(b.tag.GetTextFrame("TPE1", text), 9);
    EXPECT_EQ(text, "");
}

TEST(GetTextFrame, RestoresUnsynchronisedAndCompressedPayloadsInPlace) {
    const Bytes compressed = Compress(Hex("00 41 FF E0 42 00"));
    TagBuilder b;
    // The payloads are given without a size prefix: the compressed one is the bare zlib stream,
    // whereas in the version 3 and 4 files built further down a size stands before it.
    b.Frame("TPE1", "00 41 FF 00 E0", kFormatUnsynchronisation)
        .Frame("TIT2", HexOf(compressed), Compressed)
        .Frame("TALB", "00 41 FF 00", kFormatUnsynchronisation);
    struct Case {
        const char* id;
        int result;
        Bytes text;
        Bytes restored;
    };
    const Case cases[] = {
        // The 0xFF refusal concerns only the last character.
        {"TPE1", 0, {0x41, 0xFF, 0xE0}, {0x00, 0x41, 0xFF, 0xE0}},
        {"TIT2", 0, {0x41, 0xFF, 0xE0, 0x42, 0x00}, {0x00, 0x41, 0xFF, 0xE0, 0x42, 0x00}},
        // A final 0xFF 0x00 loses its 0x00, leaving a text that ends in 0xFF.
        {"TALB", 8, {}, {0x00, 0x41, 0xFF}},
    };
    TFrameIndex& frames = b.tag.FrameIndex();
    for (int round = 0; round < 2; ++round) {  // the second call decodes the restored bytes
        for (int i = 0; i < 3; ++i) {
            const Case& c = cases[i];
            std::string text = "left over";
            EXPECT_EQ(b.tag.GetTextFrame(c.id, text), c.result) << c.id;
            EXPECT_EQ(text, Str(c.text)) << c.id;
            // Frame numbers start at 1 and follow the order of adding, which is also the order of
            // the cases.
            const auto data = frames.Data(i + 1).Bytes();
            EXPECT_EQ(Bytes(data.begin(), data.end()), c.restored) << c.id;
            // If these bits stayed set, the next call would try to restore plain bytes again.
            EXPECT_EQ(
                frames.GetStreamFlags(i + 1, 2) & (kFormatCompression | kFormatUnsynchronisation),
                0);
        }
    }
}

TEST(GetTextFrame, DecodesAPayloadThatStaysCompressedAsItIs) {
    TagBuilder b;
    b.Frame("TPE1", "00 41 42", Compressed)  // not a zlib stream
        .Frame("TIT2", "", Compressed);
    std::string text;
    EXPECT_EQ(b.tag.GetTextFrame("TPE1", text), 0);
    EXPECT_EQ(text, "AB");
    // Failed inflation leaves both data and flag alone, so the bytes are still marked as
    // compressed though they were decoded as text.
    EXPECT_TRUE(b.tag.FrameIndex().StreamCompressed(1));
    EXPECT_EQ(b.tag.GetTextFrame("TIT2", text), 2);
}

TEST(GetTextFrame, AnUnsynchronisedCompressedFrameIsRestoredInTheRightOrder) {
    // Latin-1 text of varied characters compresses to bytes with many 0xFF pairs to escape.
    Bytes payload = {0x00};
    uint32_t seed = 5;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The remainder runs from 0 to 0xDE, so characters lie in 0x20 to 0xFE: no control
        // character, early 0x00 or 0xFF can disturb the Latin-1 decoding.
        payload.push_back(static_cast<uint8_t>(0x20 + (seed >> 16) % 0xDF));
    }
    payload.push_back(0x00);
    const Bytes compressed = Compress(payload);
    const Bytes stored = Unsynchronise(compressed);
    // Without growth there would be nothing to escape, and the test would pass even if
    // unsynchronisation were never undone.
    ASSERT_GT(stored.size(), compressed.size());
    TagBuilder b;
    // Unsynchronisation was applied last, so it has to be undone first; the inserted zeros would
    // corrupt the zlib stream.
    b.Frame("TCOP", HexOf(stored), Compressed | kFormatUnsynchronisation);
    std::string text;
    EXPECT_EQ(b.tag.GetTextFrame("TCOP", text), 0);
    EXPECT_EQ(text, Str(Bytes(payload.begin() + 1, payload.end())));
}

TEST(GetTextFrame, ReadsTheFramesOfLoadedFilesInBothVersions) {
    const Bytes text = Hex("00 43 6F 6D 70 72 65 73 73 65 64 20 FF E0 00");
    const Bytes packed = Compress(text);
    const uint32_t n = static_cast<uint32_t>(text.size());
    // Version 3: compression 0x80 with its 4-byte size, encryption 0x40 with its method byte.
    const std::string v3 = Tag(3,
                               {Frame("TIT2", BigEndian32(n) + Str(packed), 0x0080),
                                Frame("TPE1", "\x81" + Str(Hex("00 41 00")), 0x0040)},
                               0, {}, 64);
    // Version 4: compression, unsynchronisation and data length; a plain unsynchronised frame.
    const std::string v4 = Tag(4,
                               {Frame("TIT2", Syncsafe(n) + Str(Unsynchronise(packed)), 0x000B),
                                Frame("TALB", Str(Hex("00 41 FF 00 E0")), 0x0002)},
                               0, {}, 64);
    test::TempDir dir;
    struct Case {
        // Only a reference, so the file strings must outlive the table.
        const std::string& file;
        const char* id;
        int result;
        Bytes text;
    };
    // Drops the encoding byte but keeps the final 0x00, as Latin-1 decoding does.
    const Bytes compressedText(text.begin() + 1, text.end());
    const Case cases[] = {
        {v3, "TIT2", 0, compressedText},
        {v3, "TPE1", 9, {}},
        {v4, "TIT2", 0, compressedText},
        {v4, "TALB", 0, {0x41, 0xFF, 0xE0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string path = dir.Write("tag.mp3", c.file);
        Tid3v2tag tag;
        ASSERT_EQ(tag.LoadFromFile(path, 0), 0);
        std::string decoded;
        EXPECT_EQ(tag.GetTextFrame(c.id, decoded), c.result);
        EXPECT_EQ(decoded, Str(c.text));
    }
    // The stated size is the decompressed size: inflating the loaded frame reports no mismatch.
    for (const std::string* file : {&v3, &v4}) {
        // A fresh tag is needed, since GetTextFrame would already have inflated the frame.
        Tid3v2tag tag;
        ASSERT_EQ(tag.LoadFromFile(dir.Write("tag.mp3", *file), 0), 0);
        TFrameIndex& frames = tag.FrameIndex();
        // Must come before Decompress for the version 4 file. The version 3 frame has nothing to
        // undo, so the result is not checked.
        frames.RemoveUnsynchronisation(1);
        EXPECT_EQ(frames.Decompress(1), 0);
    }
}

}  // namespace
}  // namespace velmora
