// The structures the reader and the writer share: each parses from a bounded byte reader and
// renders back to the bytes it came from, in the layout of its version.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "id3v2/ByteReader.h"
#include "id3v2/ByteWriter.h"
#include "id3v2/ExtendedHeader.h"
#include "id3v2/FrameHeader.h"
#include "id3v2/TagHeader.h"
#include "id3v2/VersionRules.h"

namespace velmora::test {
namespace {

// Borrows the characters as unsigned bytes without copying them, so the string must outlive
// whatever reads the span. A temporary passed here lasts only to the end of its full expression.
std::span<const uint8_t> View(const Bytes& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

template <typename Render>
Bytes Rendered(Render render) {
    std::vector<uint8_t> out;
    TByteWriter writer(out);
    render(writer);
    return ToBytes(out);
}

TEST(TagHeader, ParsesWhatItRendersAndRefusesWhatIsNoHeader) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool header;
    };
    // Header takes version, flags, size and an optional revision. 0x0FFFFFFF is the largest size
    // that fits, since four bytes of seven bits hold 28 bits; a size byte of 0x80 uses the eighth
    // bit and is refused.
    const std::vector<Case> cases = {
        {"version 3", Header(3, 0x40, 1000), true},
        {"version 4 with a revision", Header(4, 0x10, 0x0FFFFFFF, 1), true},
        {"any version", Header(2, 0, 17), true},
        {"nine bytes", Header(3, 0, 17).substr(0, 9), false},
        {"not ID3", "ID4" + Header(3, 0, 17).substr(3), false},
        {"version 0xFF", Header(0xFF, 0, 17), false},
        {"revision 0xFF", Header(3, 0, 17, 0xFF), false},
        {"a size byte with its high bit", Header(3, 0, 17).substr(0, 9) + '\x80', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TByteReader in(View(c.bytes));
        const std::optional<TTagHeader> header = TTagHeader::Parse(in);
        ASSERT_EQ(header.has_value(), c.header);
        if (!header) continue;
        EXPECT_EQ(in.Position(), 10u);
        EXPECT_EQ(Rendered([&](TByteWriter& out) { header->Render(out); }), c.bytes);
        // A footer is the same ten bytes with the identifier reversed, so only the first three
        // differ.
        EXPECT_EQ(Rendered([&](TByteWriter& out) { header->RenderFooter(out); }),
                  "3DI" + c.bytes.substr(3));
    }
    const Bytes bytes = Header(4, 0x80, 0x0FFFFFFF, 1);
    TByteReader in(View(bytes));
    const TTagHeader header = *TTagHeader::Parse(in);
    EXPECT_EQ(header.Version, 4);
    EXPECT_EQ(header.Revision, 1);
    EXPECT_EQ(header.Flags, 0x80);
    EXPECT_EQ(header.Size, 0x0FFFFFFFu);
}

TEST(FrameHeader, EachVersionCodesItsSizeAndMapsItsFlags) {
    struct Case {
        int version;
        uint16_t flags;          // status << 8 | format, as stored
        uint8_t status, format;  // in the version 4 layout
    };
    // Version 3 status 0xE0 shifts right by one to 0x70. In its format byte 0x80 becomes
    // compression with data length (0x08 + 0x01), 0x40 becomes encryption 0x04 and 0x20 becomes
    // grouping 0x40, together 0x4D. The low bits 0x1F map to nothing.
    const std::vector<Case> cases = {
        {3, 0xE0E0, 0x70, 0x4D},
        {3, 0x001F, 0x00, 0x00},
        {4, 0x7045, 0x70, 0x45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const TVersionRules& rules = *RulesFor(uint8_t(c.version));
        // 200,000 takes three bytes either way, and differs in them.
        const Bytes stored = EncodeFrame(c.version, Sized(Frame("tpe1", "", c.flags), 200000));
        TByteReader in(View(stored));
        const TFrameHeader header = TFrameHeader::Parse(in, rules);
        EXPECT_TRUE(in.Ok());
        EXPECT_EQ(std::string(header.ID.data(), 4), "tpe1");
        // Version 3 stores this as 00 03 0D 40, version 4 with seven bits a byte as 00 0C 1A 40.
        EXPECT_EQ(header.Size, 200000u);
        EXPECT_EQ(header.StatusFlags(rules), c.status);
        EXPECT_EQ(header.FormatFlags(rules), c.format);
        // Rendering must give back the stored flags, not the mapped ones: 0x001F maps to zero yet
        // has to return as 0x001F.
        EXPECT_EQ(Rendered([&](TByteWriter& out) { header.Render(out, rules); }), stored);
    }
    // Seven bytes fall short of the ten-byte header. Although the whole ID is there, the failed
    // parse leaves both ID and size zeroed.
    const Bytes seven("TIT2\0\0\0", 7);
    TByteReader in(View(seven));
    const TFrameHeader header = TFrameHeader::Parse(in, kVersion4);
    EXPECT_FALSE(in.Ok());
    EXPECT_EQ(header.Size, 0u);
    EXPECT_EQ(header.ID[0], '\0');
}

// The extended header goes back as it was read, with the padding size it states (version 3) and
// its CRC set anew where it has them.
TEST(ExtendedHeader, RendersNewPaddingAndCrcInTheirPlaces) {
    // The version 3 size leaves out its own four bytes, so 6 means ten bytes stored; the 15 of
    // version 4 counts them.
    const Bytes v3 = BigEndian32(6) + ByteList({0, 0}) + BigEndian32(40);
    const Bytes v3crc = BigEndian32(10) + ByteList({0x80, 0}) + BigEndian32(40) + BigEndian32(7);
    // Update (no data), then the CRC's five bytes, then restrictions.
    const Bytes v4 = Syncsafe(15) + ByteList({1, 0x70, 0, 5, 1, 2, 3, 4, 5, 1, 0x3C});
    struct Case {
        const char* name;
        TExtLayout layout;
        Bytes stored;
        uint32_t size, crc;
        uint8_t flags;
        Bytes rendered;  // with padding 0x01020304 and CRC 0xF1234567
    };
    // The version 4 CRC is spread over five bytes of seven bits: 1, 2, 3, 4, 5 read as 0x1040C205,
    // and 0xF1234567 is written as 0F 09 0D 0A 67. It starts at offset 8, behind size, flag count,
    // flags, the update's zero length and its own length byte. This layout has no padding field,
    // so the padding argument leaves no trace.
    const std::vector<Case> cases = {
        {"version 3", TExtLayout::Fixed, v3, 6, 0, 0, v3.substr(0, 6) + BigEndian32(0x01020304)},
        {"version 3 with CRC", TExtLayout::Fixed, v3crc, 10, 7, kExtFlagCRCPresent,
         v3crc.substr(0, 6) + BigEndian32(0x01020304) + BigEndian32(0xF1234567)},
        {"version 4", TExtLayout::FlagData, v4, 15, 0x1040C205, 0x70,
         v4.substr(0, 8) + ByteList({0x0F, 0x09, 0x0D, 0x0A, 0x67}) + v4.substr(13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TExtendedHeader ext = TExtendedHeader::Parse(View(c.stored), c.layout);
        EXPECT_EQ(ext.Status, TExtStatus::Complete);
        EXPECT_EQ(ext.Size, c.size);
        EXPECT_EQ(ext.CRC, c.crc);
        EXPECT_EQ(ext.Flags, c.flags);
        EXPECT_EQ(ext.StoredSize(), c.stored.size());
        EXPECT_EQ(Rendered([&](TByteWriter& out) {
                      ext.Render(out, View(c.stored), 0x01020304, 0xF1234567);
                  }),
                  c.rendered);
        // Fewer bytes than it has: what is missing, or a refusal from what is there.
        for (std::size_t cut : {std::size_t{0}, std::size_t{3}, c.stored.size() - 1}) {
            const TExtendedHeader part =
                TExtendedHeader::Parse(View(c.stored.substr(0, cut)), c.layout);
            EXPECT_EQ(part.Status, TExtStatus::Short) << cut;
            EXPECT_GT(part.Missing, 0u) << cut;
            // Asking for more than the header lacks would read past it: with three of ten bytes
            // present, Missing may be 1 to 7.
            EXPECT_LE(part.Missing, c.stored.size() - cut) << cut;
        }
    }
    // Four size bytes, a flag count and one flag byte already make 6, so a stated size of 5 is
    // refused outright.
    const Bytes tooSmall = Syncsafe(5) + ByteList({1});
    EXPECT_EQ(TExtendedHeader::Parse(View(tooSmall), TExtLayout::FlagData).Status,
              TExtStatus::Broken);
    // All eight stated bytes are present, so this is not Short: the CRC announces five data bytes
    // and only one is left.
    const Bytes crcPastTheEnd = Syncsafe(8) + ByteList({1, 0x20, 5, 1});
    EXPECT_EQ(TExtendedHeader::Parse(View(crcPastTheEnd), TExtLayout::FlagData).Status,
              TExtStatus::FlagDataBroken);
}

}  // namespace
}  // namespace velmora::test
