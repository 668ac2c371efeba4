// Loading: the frame loop. Frame headers, IDs, sizes and flags, the optional bytes, the padding
// that ends the loop, and a load that replaces an earlier one or stops on the way.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoadTesting.h"

namespace velmora::test {

using namespace std::string_literals;

// The stated tag size is 16 bytes of frame plus 20 of padding, 36 in all. The ten-byte tag header
// and the audio after the tag are left out of it, so a reader that ran past the stated size would
// show up in the padding count.
TEST_F(Id3v2Load, FramesAndPaddingOfAVersion3Tag) {
    Tid3v2tag t;
    const Bytes file = Tag(3, {Frame("TPE1", Bytes("\0Abcde", 6))}, 0, {}, 20) + "audio";
    EXPECT_EQ(Run(t, file), 0x0000);
    EXPECT_EQ(t.LoadResult(), 0x0000);
    EXPECT_TRUE(t.LoadComplete());
    EXPECT_EQ(t.Status(), "Load Complete");
    EXPECT_EQ(t.Progress(), 100);
    EXPECT_FALSE(t.Modified());
    EXPECT_EQ(t.Version(), 3);
    EXPECT_EQ(t.Revision(), 0);
    EXPECT_EQ(t.Flags(), 0);
    EXPECT_EQ(t.TagSize(), 36u);
    EXPECT_EQ(t.PaddingSize(), 20u);
    EXPECT_EQ(t.ExtHeaderSize(), 0u);
    EXPECT_EQ(t.FileName(), path);
    ASSERT_EQ(t.FrameIndex().Count(), 1u);
    const TFrameRecord& f = t.FrameIndex().Frame(1);
    EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TPE1");
    // Counted from the start of the tag, so the first frame stands right behind the ten-byte tag
    // header. HeaderSize is the bare frame header here because no format flag asks for optional
    // bytes.
    EXPECT_EQ(f.Position, 10);
    EXPECT_EQ(f.HeaderSize, 10);
    EXPECT_EQ(PayloadOf(t, 1), Bytes("\0Abcde", 6));
}

// The loop ends in order either on padding or exactly at the end of a frame. A tail that is
// neither gives 0xFE00 with a padding of 0, yet the load still counts as complete.
TEST_F(Id3v2Load, PaddingDetection) {
    const FrameSpec tit2 = Frame("TIT2", Bytes("\0T", 2));
    struct Case {
        const char* name;
        int version;
        Bytes body;  // after the tag header
        uint16_t result;
        uint32_t padding;
        uint32_t frames;
    };
    // An empty frame is kept when more of the tag follows its header, as in the version 3 case. As
    // the last ten bytes of the tag it is not recorded: nothing is left after the header and no
    // padding was found, hence 0xFE00 and one frame. The MP3e marker counts as padding itself, 4 +
    // 26 = 30.
    const std::vector<Case> cases = {
        {"v4 zeros", 4, EncodeFrames(4, {tit2}) + Bytes(30, '\0'), 0, 30, 1},
        {"v4 MP3e", 4, EncodeFrames(4, {tit2}) + "MP3e" + Bytes(26, 'z'), 0, 30, 1},
        {"v4 short tail of zeros", 4, EncodeFrames(4, {tit2}) + Bytes(5, '\0'), 0, 5, 1},
        {"v4 no padding", 4, EncodeFrames(4, {tit2, tit2}), 0, 0, 2},
        {"v4 ends in a frame header of size 0", 4, EncodeFrames(4, {tit2, Frame("TALB", "")}),
         0xFE00, 0, 1},
        {"v4 ends in a short non-zero tail", 4, EncodeFrames(4, {tit2}) + "TPE", 0xFE00, 0, 1},
        {"v3 size 0 frame in the middle", 3, EncodeFrames(3, {Frame("TALB", ""), tit2}), 0, 0, 2},
        {"empty tag", 4, "", 0, 0, 0},
        {"only padding", 3, Bytes(100, '\0'), 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        // The two bytes added at the end lie outside the stated size, so they must change neither
        // the padding nor the frame count.
        EXPECT_EQ(Run(t, Header(c.version, 0, uint32_t(c.body.size())) + c.body + "\xFF\xFB"),
                  c.result);
        EXPECT_EQ(t.PaddingSize(), c.padding);
        EXPECT_EQ(t.FrameIndex().Count(), c.frames);
        EXPECT_TRUE(t.LoadComplete());
    }
}
TEST_F(Id3v2Load, FrameIDs) {
    Tid3v2tag t;
    // Lower-case letters in an ID are accepted and recorded in upper case, with no warning in the
    // result.
    EXPECT_EQ(Run(t, Tag(3, {Frame("tpe1", Bytes("\0A", 2))})), 0);
    EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TPE1");

    // The space in the third ID stops the loop. The two frames before it stay, the bad one is not
    // recorded, and the valid TPE1 behind it is not reached. This differs from a frame refused for
    // its size, which keeps its record.
    const Bytes file = Tag(4, {Frame("TIT2", "\0T"s), Frame("TALB", "\0L"s), Frame("TP E", "\0X"s),
                               Frame("TPE1", "\0A"s)});
    EXPECT_EQ(Run(t, file), 0x2100);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_EQ(t.FrameIndex().GetFrameID(2), "TALB");
    EXPECT_EQ(PayloadOf(t, 2), Bytes("\0L", 2));
    EXPECT_TRUE(t.LoadComplete());
    EXPECT_EQ(t.LoadResult(), 0x2100);
    // Warnings gathered before stay with the class.
    EXPECT_EQ(Run(t, "ID3" + ByteList({4, 0, 0x01}) + file.substr(6)), 0x2180);
}

TEST_F(Id3v2Load, FrameSizes) {
    const FrameSpec tit2 = Frame("TIT2", Bytes("\0T", 2));
    struct Case {
        const char* name;
        int version;
        std::vector<FrameSpec> frames;
        uint16_t result;
        uint32_t count;
    };
    // TALB holds 3 bytes and claims 4, one more than remains after its header, which is enough for
    // 0xFE00. In the last two cases the size passes that check and the optional bytes are then
    // taken off it: 2 - 4 gives 0xFFFFFFFE and 0 - 1 gives 0xFFFFFFFF, more than can be read. The
    // tit2 behind the grouped frame keeps its header from being the end of the tag, which would
    // give 0xFE00 instead.
    const std::vector<Case> cases = {
        {"v3 size past the tag", 3, {tit2, Sized(Frame("TALB", "abc"), 4)}, 0xFE00, 2},
        {"v4 size past the tag", 4, {tit2, Sized(Frame("TALB", "abc"), 4)}, 0xFE00, 2},
        {"v3 4 GiB size", 3, {Sized(Frame("TALB", "abc"), 0xFFFFFFFF)}, 0xFE00, 1},
        {"v4 largest size", 4, {Sized(Frame("TALB", "abc"), 0x0FFFFFFF)}, 0xFE00, 1},
        // The size bytes of version 4 are not tested for their high bit.
        {"v4 size bytes with high bits", 4, {Sized(Frame("TALB", "abc"), 0xFFFFFFFF)}, 0xFE00, 1},
        // A frame smaller than its optional bytes: the payload count wraps around.
        {"v3 compressed frame of size 2",
         3,
         {tit2, Sized(Frame("TALB", "ab", 0x0080), 2), tit2},
         0x0300,
         2},
        {"v4 grouped frame of size 0",
         4,
         {tit2, Sized(Frame("TALB", "", 0x0040), 0), tit2},
         0x0300,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        EXPECT_EQ(Run(t, Tag(c.version, c.frames)), c.result);
        ASSERT_EQ(t.FrameIndex().Count(), c.count);
        // The refused frame stays, with an empty payload.
        EXPECT_EQ(t.FrameIndex().GetDataSize(int(c.count)), 0);
        // With a single frame, frame 1 is the refused one, so there is no earlier payload to
        // compare.
        if (c.count == 2) {
            EXPECT_EQ(PayloadOf(t, 1), tit2.body);
        }
        // 0xFE00 ends the loop in order and the load finishes. 0x0300 comes from a failed read
        // that abandons the load, so the status stays at its loading text.
        bool completed = c.result != 0x0300;
        EXPECT_EQ(t.LoadComplete(), completed);
        EXPECT_EQ(t.Status(), completed ? "Load Complete" : "Loading tag");
    }
}

TEST_F(Id3v2Load, Version3FrameEndLimit) {
    // A sparse file holding a tag of the largest size: the first frame claims everything.
    Tid3v2tag t;
    // The largest value four bytes of 7 bits can state, 2^28 - 1 = 268,435,455.
    const uint32_t tagSize = 0x0FFFFFFF;
    // The frame claims exactly what remains after its own header, so the check against the tag's
    // remaining bytes passes and the refusal can come from the limit on the frame's end alone.
    Bytes start = Header(3, 0, tagSize) + EncodeFrame(3, Sized(Frame("PRIV", ""), tagSize - 10));
    path = dir.Write("big.mp3", start);
    // Extending the file gives it the full length of the tag without writing 256 MiB, so the
    // refusal is not owed to a short file.
    ASSERT_EQ(::truncate(path.c_str(), off_t{tagSize} + 10), 0);
    // Frame end: 20 + 268,435,445 bytes from the tag start, past 2^28.
    EXPECT_EQ(t.LoadFromFile(path, 0), 0xFE00);
    // 20 + 268,435,445 = 268,435,465, nine bytes past 2^28. The frame keeps its record but gets no
    // payload.
    EXPECT_EQ(t.FrameIndex().Count(), 1u);
    EXPECT_EQ(t.FrameIndex().GetDataSize(1), 0);
}

// Both versions are recorded with the version 4 bit layout. Version 3 status bits move down by
// one, so 0xE0 becomes 0x70. Its format bits map one by one: 0x80 to 0x09 (compression plus data
// length), 0x40 to 0x04 and 0x20 to 0x40, together 0x4D.
TEST_F(Id3v2Load, FlagMappingAndOptionalBytes) {
    struct Case {
        const char* name;
        int version;
        uint16_t flags;  // status << 8 | format, as stored
        Bytes optional;
        uint8_t status, format;  // as recorded
        int32_t dataLength;
        uint8_t encryption, group;
    };
    // The order of the optional bytes depends on the version: length, method, group in version 3,
    // but group, method, length in version 4. The length is plain big-endian in the former and 7
    // bits a byte in the latter. It is kept as a signed number, so 0xFFFFFFFF reads back as -1.
    const std::vector<Case> cases = {
        {"v3 format 0xE0: length, method, group", 3, 0x00E0,
         BigEndian32(0x01020304) + ByteList({0x81, 0x42}), 0x00, 0x4D, 0x01020304, 0x81, 0x42},
        {"v3 compression", 3, 0x0080, BigEndian32(0xFFFFFFFF), 0x00, 0x09, -1, 0, 0},
        {"v3 encryption", 3, 0x0040, ByteList({0x81}), 0x00, 0x04, 0, 0x81, 0},
        {"v3 grouping", 3, 0x0020, ByteList({0x42}), 0x00, 0x40, 0, 0, 0x42},
        {"v3 other format bits dropped", 3, 0x001F, "", 0x00, 0x00, 0, 0, 0},
        {"v3 status 0xE0", 3, 0xE000, "", 0x70, 0x00, 0, 0, 0},
        {"v3 status 0xFF", 3, 0xFF00, "", 0x7F, 0x00, 0, 0, 0},
        {"v4 format 0x45: group, method, length", 4, 0x0045,
         ByteList({0x42, 0x81}) + Syncsafe(0x0ABCDEF), 0x00, 0x45, 0x0ABCDEF, 0x81, 0x42},
        {"v4 data length only", 4, 0x0001, Syncsafe(300), 0x00, 0x01, 300, 0, 0},
        {"v4 compression without data length", 4, 0x0008, "", 0x00, 0x08, 0, 0, 0},
        {"v4 flags as stored", 4, 0x7002, "", 0x70, 0x02, 0, 0, 0},
    };
    const Bytes body("\0Text", 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        // The frame's stated size covers the optional bytes as well as the body; loading has to
        // move them from the payload to the header side.
        const FrameSpec f = Frame("TIT2", c.optional + body, c.flags);
        EXPECT_EQ(Run(t, Tag(c.version, {Frame("TALB", "\0L"s), f}, 0, {}, 10)), 0);
        const TFrameIndex& index = t.FrameIndex();
        ASSERT_EQ(index.Count(), 2u);
        const TFrameRecord& r = index.Frame(2);
        EXPECT_EQ(r.FrameFlags[0], c.status);
        EXPECT_EQ(r.FrameFlags[1], c.format);
        EXPECT_EQ(r.StreamFlags[0], c.status);
        EXPECT_EQ(r.StreamFlags[1], c.format);
        EXPECT_EQ(r.DataLength, c.dataLength);
        EXPECT_EQ(r.EncryptionMethod, c.encryption);
        EXPECT_EQ(r.GroupID, c.group);
        // Ten bytes of tag header, then the TALB frame of 10 + 2 bytes.
        EXPECT_EQ(r.Position, 10 + 12);
        EXPECT_EQ(r.HeaderSize, int32_t(10 + c.optional.size()));
        // The body is no zlib stream, yet the frames flagged as compressed load with result 0 and
        // give it back unchanged: loading does not inflate.
        EXPECT_EQ(PayloadOf(t, 2), body);
        // A freshly loaded record is marked as modified, although the tag as a whole reports that
        // it is not.
        EXPECT_TRUE(r.Modified);
    }
}

// Position and HeaderSize count from the file position less what the ring holds, so in an
TEST_F(Id3v2Load, LaterLoadReplacesTheFrames) {
    // One object takes all three loads, so frames left over from an earlier load would show in the
    // counts.
    Tid3v2tag t;
    ASSERT_EQ(Run(t, Tag(3, {Frame("TIT2", "\0A"s), Frame("TALB", "\0B"s)})), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_EQ(Run(t, Tag(4, {Frame("TPE1", "\0C"s)})), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 1u);
    EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TPE1");
    EXPECT_EQ(Run(t, Header(4, 0, 0)), 0);  // a tag of size 0
    EXPECT_EQ(t.FrameIndex().Count(), 0u);
    EXPECT_EQ(t.TagSize(), 0u);
}
TEST_F(Id3v2Load, EveryWayOutClosesTheFile) {
    // The listing may hold a descriptor of its own while it is counted, but it does so in each
    // count, so comparing two counts stays valid.
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const FrameSpec tit2 = Frame("TIT2", "\0T"s);
    const std::vector<Bytes> files = {
        Tag(4, {tit2}, 0, {}, 10),                                  // 0x0000
        Header(3, 0, 1000),                                         // 0x2000
        Tag(4, {tit2, Sized(Frame("TALB", "abc"), 9)}),             // 0xFE00
        Tag(4, {tit2, Sized(Frame("TALB", "", 0x0040), 0), tit2}),  // 0x0300
        Header(2, 0, 0),                                            // 0x1100
        "ID",                                                       // 0x1000
    };
    const auto before = openFiles();
    for (const Bytes& file : files) {
        Tid3v2tag t;
        Run(t, file);
        // An offset of 1 MiB lies far past the end of these small files, which adds a failure
        // before a tag is even found, on an object that has already loaded once.
        Run(t, file, 1 << 20);  // 0x0800
        // Checked while the tag object is still alive, so a file closed only by its destructor
        // would fail here.
        EXPECT_EQ(openFiles(), before);
    }
}

}  // namespace velmora::test
