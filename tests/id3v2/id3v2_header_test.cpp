// Loading: the tag header and the file it stands in, the header flags and the extended header
// of both versions.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoadTesting.h"

namespace velmora::test {

using namespace std::string_literals;

// Each row spoils one header field or sets one header property, loads the file into a fresh object
// and compares the returned code with the state the object shows afterwards. A rejected header
// leaves the object in its loading state, with nothing in the frame index.
TEST_F(Id3v2Load, HeaderTest) {
    // The explicit length 7 keeps the leading zero byte, at which a plain C string would end. The
    // encoded frame is 10 header bytes plus 7 payload bytes, which is the 17 that the headers
    // below declare.
    const Bytes tpe1 = EncodeFrames(3, {Frame("TPE1", Bytes("\0Artist", 7))});
    struct Case {
        const char* name;
        Bytes file;
        bool acceptRevisions;
        uint16_t result;
        uint8_t version;  // FVersion afterwards
    };
    // The tag size is four bytes of seven bits each, so a size byte of 0x80 or more rejects the
    // header. Rows with 0x1000 expect version 3, the value a new object starts with, even where
    // the file says 0xFF: the version is not taken over from such a header. Versions 2 and 5 are
    // well formed but unsupported; they give 0x1100 and are recorded.
    const std::vector<Case> cases = {
        {"9 bytes", Bytes("ID3\x03\x00\x00\x00\x00\x00", 9), true, 0x1000, 3},
        {"size byte 0x80", "ID3" + ByteList({3, 0, 0, 0, 0, 0x80, 0}) + tpe1, true, 0x1000, 3},
        {"high bit in first size byte", "ID3" + ByteList({3, 0, 0, 0x80, 0, 0, 17}) + tpe1, true,
         0x1000, 3},
        {"version 0xFF", "ID3" + ByteList({0xFF, 0, 0, 0, 0, 0, 17}) + tpe1, true, 0x1000, 3},
        {"revision 0xFF", "ID3" + ByteList({3, 0xFF, 0, 0, 0, 0, 17}) + tpe1, true, 0x1000, 3},
        {"not ID3", "ID4" + ByteList({3, 0, 0, 0, 0, 0, 17}) + tpe1, true, 0x1000, 3},
        {"version 2", Header(2, 0, 17) + tpe1, true, 0x1100, 2},
        {"version 5", Header(5, 0, 17) + tpe1, true, 0x1100, 5},
        {"revision accepted",
         Header(4, 0, 17, 1) + EncodeFrames(4, {Frame("TPE1", Bytes("\0Artist", 7))}), true, 0x0010,
         4},
        {"revision refused", Header(4, 0, 17, 1) + tpe1, false, 0x1200, 4},
        {"no revision", Header(3, 0, 17) + tpe1, false, 0x0000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        t.SetAcceptRevisions(c.acceptRevisions);
        EXPECT_EQ(Run(t, c.file), c.result);
        EXPECT_EQ(t.Version(), c.version);
        // A code in the high byte means the header was refused, while the low byte carries remarks
        // that do not stop the load: 0x0010 for an accepted revision still counts as loaded. This
        // shortcut fits header failures only, since later failures such as 0x2000 do end with
        // LoadComplete true.
        bool loaded = (c.result & 0xFF00) == 0;
        EXPECT_EQ(t.LoadComplete(), loaded);
        EXPECT_EQ(t.Status(), loaded ? "Load Complete" : "Loading tag");
        EXPECT_EQ(t.Progress(), loaded ? 100 : 0);
        // After a refused header the code is found only in the return value; LoadResult still
        // reads 0.
        EXPECT_EQ(t.LoadResult(), loaded ? c.result : 0);
        EXPECT_EQ(t.FrameIndex().Count(), loaded ? 1u : 0u);
        // The name is recorded once the file has been opened, so it is there even when the header
        // is refused.
        EXPECT_EQ(t.FileName(), path);
    }
}

// Failures that come before the header is read leave a new object idle, unlike the header failures
// above, which leave it in the loading state.
TEST_F(Id3v2Load, FileAndOffset) {
    const Bytes file = Tag(3, {Frame("TIT2", Bytes("\0Title", 6))});
    {
        Tid3v2tag t;
        // An offset equal to the file size is already out of range, because no byte follows it.
        EXPECT_EQ(Run(t, file, int64_t(file.size())), 0x0800);
        EXPECT_TRUE(t.LoadComplete());  // the tag header was never looked at
        EXPECT_EQ(t.Status(), "");
        EXPECT_EQ(t.FileName(), "");
        EXPECT_EQ(Run(t, file, int64_t(file.size()) + 1000), 0x0800);
        // Only the low 32 bits count: -1 is offset 0xFFFFFFFF.
        EXPECT_EQ(Run(t, file, -1), 0x0800);
        // The low 32 bits of 2^32 are zero, so this reads the tag at the start of the file.
        EXPECT_EQ(Run(t, file, (int64_t{1} << 32)), 0x0000);
    }
    {
        Tid3v2tag t;
        // A missing file and an empty name give the same code, and neither name is recorded.
        EXPECT_EQ(t.LoadFromFile(dir / "missing.mp3", 0), 0x0100);
        EXPECT_EQ(t.LoadFromFile("", 0), 0x0100);
        EXPECT_TRUE(t.LoadComplete());
        EXPECT_EQ(t.FileName(), "");
    }
    {
        // A tag further into the file: positions count from the tag's first byte.
        Tid3v2tag t;
        // The filler contains no "ID3", so a load succeeds only when the offset hits the tag
        // exactly.
        const Bytes before(300, '\xFF');
        EXPECT_EQ(Run(t, before + file, 300), 0x0000);
        // TagOffset holds the place in the file, 300, while the frame position stays 10 and not
        // 310; a file position is the sum of both.
        EXPECT_EQ(t.TagOffset(), 300u);
        EXPECT_EQ(t.FrameIndex().GetPosition(1), 10);
        EXPECT_EQ(PayloadOf(t, 1), Bytes("\0Title", 6));
        // Fewer than 10 bytes from the offset on.
        EXPECT_EQ(Run(t, before + file, int64_t(before.size() + file.size()) - 9), 0x1000);
        // The ten bytes from offset 1 on are all 0xFF. The load does not search forward to the tag
        // at 300.
        EXPECT_EQ(Run(t, before + file, 1), 0x1000);
    }
}

TEST_F(Id3v2Load, OnlyRegularFilesAreOpened) {
    const std::string good = dir.Write("good.mp3", Tag(4, {Frame("TIT2", Bytes("\0T", 2))}));
    const std::string fifo = dir / "fifo";
    // The setup steps must succeed before the loop runs: a path that was not created would also
    // give 0x0100 and so hide the failed setup.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir / "link.mp3";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub.mp3").c_str(), 0700), 0);
    // A FIFO without a writer would block a plain open: the load must come back at once.
    for (const std::string& name : {fifo, link, dir / "sub.mp3", std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        Tid3v2tag t;
        // The code is the same as for a missing file, so callers can't tell the two apart by it;
        // the attribute below is set although nothing was opened.
        EXPECT_EQ(t.LoadFromFile(name, 0), 0x0100);
        EXPECT_TRUE(t.ReadOnly());  // not a regular file: the system attribute
        EXPECT_EQ(t.FileName(), "");
        EXPECT_EQ(t.FrameIndex().Count(), 0u);
    }
    Tid3v2tag t;
    // The link's target loads when named directly, so the refusal above is due to the link and not
    // to the content.
    EXPECT_EQ(t.LoadFromFile(good, 0), 0x0000);
    EXPECT_FALSE(t.ReadOnly());
}

// The owner's write bit decides: 0200 has it and is writable, while 0066 lacks it and counts as
// read-only although group and others may write. A name with a leading dot counts as read-only
// whatever the mode.
TEST_F(Id3v2Load, ReadOnlyAttribute) {
    const Bytes file = Tag(3, {Frame("TIT2", Bytes("\0T", 2))});
    struct Case {
        const char* name;
        mode_t mode;
        bool readOnly;
    };
    const std::vector<Case> cases = {
        {"song.mp3", 0644, false}, {"song.mp3", 0444, true}, {"song.mp3", 0200, false},
        {".song.mp3", 0644, true}, {"song.mp3", 0066, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mode));
        const std::string name = dir.Write(c.name, file);
        // The mode is set after writing, because the owner could not write a file that already had
        // mode 0444. The mode is put back and the file removed at the end of the round, since the
        // rows share a name.
        ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
        Tid3v2tag t;
        uint16_t result = t.LoadFromFile(name, 0);
        // This is checked whether or not the file could be read: the attribute comes from the mode
        // and the name, not from a successful load.
        EXPECT_EQ(t.ReadOnly(), c.readOnly);
        // Loading needs read permission only (root reads anything).
        if (c.mode & 0400 || ::geteuid() == 0) {
            EXPECT_EQ(result, 0x0000);
        }
        ::chmod(name.c_str(), 0644);
        ::unlink(name.c_str());
    }
    // A later load of a writable file clears the attribute.
    const std::string name = dir.Write("ro.mp3", file);
    ::chmod(name.c_str(), 0444);
    // One object serves both loads, so a stale attribute from the first would show in the second.
    Tid3v2tag t;
    t.LoadFromFile(name, 0);
    EXPECT_TRUE(t.ReadOnly());
    ::chmod(name.c_str(), 0644);
    t.LoadFromFile(name, 0);
    EXPECT_FALSE(t.ReadOnly());
}

TEST_F(Id3v2Load, TruncatedTagStopsBeforeTheFrames) {
    Tid3v2tag t;
    // The first load puts a frame in the index, so that the second can show whether it was
    // cleared.
    ASSERT_EQ(Run(t, Tag(3, {Frame("TALB", Bytes("\0Old", 4))})), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 1u);
    // The header declares 1,000 bytes; the file holds 500.
    Bytes file = Header(3, 0x40, 1000) + Bytes(490, 'x');
    // The file would need 10 + 1000 bytes. The shortage is noticed after the header fields are
    // stored but before the index is emptied, so the object then holds the new header beside the
    // old frames.
    EXPECT_EQ(Run(t, file), 0x2000);
    EXPECT_EQ(t.FrameIndex().Count(), 1u);  // the earlier load's frame stays
    EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TALB");
    EXPECT_EQ(t.TagSize(), 1000u);
    EXPECT_TRUE(t.ExtendedHeader());
    EXPECT_TRUE(t.Modified());  // left by the flag properties
    EXPECT_TRUE(t.LoadComplete());
    // Unlike a refused header, this failure is kept in LoadResult and the load counts as complete,
    // so LoadComplete alone does not tell that the frames were read.
    EXPECT_EQ(t.LoadResult(), 0x2000);
    EXPECT_EQ(t.Status(), "Load Complete");
}
// In version 3 the size field leaves out its own four bytes: size 6 makes a block of 10 bytes and
// size 10, with the CRC, one of 14. The first frame therefore starts at 20 or 24.
TEST_F(Id3v2Load, Version3ExtendedHeader) {
    const FrameSpec tpe1 = Frame("TPE1", Bytes("\0Abcde", 6));
    struct Case {
        const char* name;
        Bytes ext;
        std::vector<FrameSpec> frames;
        std::size_t padding;
        uint16_t result;
        uint32_t extSize, paddingSize, crc;
        bool crcPresent;
    };
    // Stated and found padding are compared only when some padding is found: 16 against 20 gives
    // the remark 0x0004, 16 against none gives nothing. Unknown flags give 0x0040 and the frames
    // are still read.
    const std::vector<Case> cases = {
        {"padding as stated",
         BigEndian32(6) + ByteList({0, 0}) + BigEndian32(20),
         {tpe1},
         20,
         0,
         6,
         20,
         0,
         false},
        {"padding stated 16, found 20",
         BigEndian32(6) + ByteList({0, 0}) + BigEndian32(16),
         {tpe1},
         20,
         0x0004,
         6,
         16,
         0,
         false},
        {"padding stated, none found",
         BigEndian32(6) + ByteList({0, 0}) + BigEndian32(16),
         {tpe1},
         0,
         0,
         6,
         16,
         0,
         false},
        {"with CRC",
         BigEndian32(10) + ByteList({0x80, 0}) + BigEndian32(20) + BigEndian32(0xDEADBEEF),
         {tpe1},
         20,
         0,
         10,
         20,
         0xDEADBEEF,
         true},
        // The CRC is read only with the size 10; otherwise its bytes are taken for a frame.
        {"CRC flag with size 6",
         BigEndian32(6) + ByteList({0x80, 0}) + BigEndian32(0),
         {tpe1},
         0,
         0,
         6,
         0,
         0,
         true},
        {"unknown flag in byte 1",
         BigEndian32(6) + ByteList({0x01, 0}) + BigEndian32(0),
         {tpe1},
         0,
         0x0040,
         6,
         0,
         0,
         false},
        {"unknown flag in byte 2",
         BigEndian32(6) + ByteList({0, 0x80}) + BigEndian32(0),
         {tpe1},
         0,
         0x0040,
         6,
         0,
         0,
         false},
        // Stated padding makes a final frame header of size 0 acceptable.
        {"ends in a frame header of size 0",
         BigEndian32(6) + ByteList({0, 0}) + BigEndian32(4),
         {tpe1, Frame("TALB", "")},
         0,
         0,
         6,
         4,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        Bytes file = Tag(3, c.frames, 0x40, c.ext, c.padding);
        EXPECT_EQ(Run(t, file), c.result);
        EXPECT_EQ(t.ExtHeaderSize(), c.extSize);
        // PaddingSize reports the stated number, not the found one: 16 in the row where 20 bytes
        // follow the frames.
        EXPECT_EQ(t.PaddingSize(), c.paddingSize);
        EXPECT_EQ(t.CRC(), c.crc);
        // Version 3 marks the CRC with 0x80 and version 4 with 0x20, yet both show through this
        // property.
        EXPECT_EQ(t.CRCPresent(), c.crcPresent);
        EXPECT_FALSE(t.Modified());
        // The checks below use frame 1, and an index outside the range raises, so the row stops
        // here if there is none.
        ASSERT_GE(t.FrameIndex().Count(), 1u);
        EXPECT_EQ(t.FrameIndex().GetPosition(1), int32_t(10 + c.ext.size()));
        EXPECT_EQ(PayloadOf(t, 1), tpe1.body);
    }
    // The extended header is read only when more than 10 bytes follow the tag header; here its
    // ten bytes are taken for a frame header block that uses up the tag.
    Tid3v2tag t;
    EXPECT_EQ(Run(t, Header(3, 0x40, 10) + BigEndian32(6) + ByteList({0x80, 0}) + BigEndian32(0)),
              0xFE00);
    // Size 0 and no CRC flag show that the block was not parsed as an extended header, although
    // flag 0x40 was set and its bytes would have formed one.
    EXPECT_EQ(t.ExtHeaderSize(), 0u);
    EXPECT_FALSE(t.CRCPresent());
    EXPECT_EQ(t.FrameIndex().Count(), 0u);
}

// In version 4 the size is syncsafe and counts itself: 6 is four size bytes, the count of flag
// bytes and one flag byte. The data of each set flag follows in the order 0x80, 0x40, 0x20, 0x10,
// with a length byte in front.
TEST_F(Id3v2Load, Version4ExtendedHeader) {
    const FrameSpec tit2 = Frame("TIT2", Bytes("\0T", 2));
    struct Case {
        const char* name;
        Bytes ext;
        uint16_t result;
        uint32_t crc;
        uint8_t restrictions;
        uint8_t extFlags;
    };
    // The CRC is five bytes of seven bits: 0, 0, 0, 1, 2 gives 1 * 128 + 2 = 0x82. With 0x7F in
    // front the value needs 35 bits, and the low 32 remain, 0xF0000001. Flag 0x80 is unknown, but
    // its length byte 2 lets the parser step over 9, 9 and reach the restrictions byte 0x11.
    const std::vector<Case> cases = {
        {"no flags", Syncsafe(6) + ByteList({1, 0}), 0, 0, 0, 0},
        {"update", Syncsafe(7) + ByteList({1, 0x40, 0}), 0, 0, 0, 0x40},
        {"CRC", Syncsafe(12) + ByteList({1, 0x20, 5, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F}), 0, 0xFFFFFFFF,
         0, 0x20},
        {"CRC kept to 32 bits", Syncsafe(12) + ByteList({1, 0x20, 5, 0x7F, 0, 0, 0, 1}), 0,
         0xF0000001, 0, 0x20},
        {"restrictions", Syncsafe(8) + ByteList({1, 0x10, 1, 0xA5}), 0, 0, 0xA5, 0x10},
        {"all three in order", Syncsafe(15) + ByteList({1, 0x70, 0, 5, 0, 0, 0, 1, 2, 1, 0x3C}), 0,
         0x82, 0x3C, 0x70},
        {"data of flag 0x80 skipped", Syncsafe(11) + ByteList({1, 0x90, 2, 9, 9, 1, 0x11}), 0x0040,
         0, 0x11, 0x10},
        {"unknown low flag", Syncsafe(6) + ByteList({1, 0x01}), 0x0040, 0, 0, 0},
        {"two flag bytes", Syncsafe(7) + ByteList({2, 0x00, 0xFF}), 0x0040, 0, 0, 0},
        {"CRC data length 4", Syncsafe(11) + ByteList({1, 0x20, 4, 1, 2, 3, 4}), 0xFE00, 0, 0,
         0x20},
        {"size below 6", Syncsafe(5) + ByteList({1}), 0xFE00, 0, 0, 0},
        {"no flag bytes", Syncsafe(6) + ByteList({0, 0}), 0xFE00, 0, 0, 0},
        // Flag data that would lie past the extended header's stated size.
        {"CRC past the header", Syncsafe(8) + ByteList({1, 0x20, 5, 1}), 0xFE00, 0, 0, 0x20},
        {"restrictions past the header", Syncsafe(7) + ByteList({1, 0x10, 1}), 0xFE00, 0, 0, 0x10},
        {"update length byte past the header", Syncsafe(6) + ByteList({1, 0x40}), 0xFE00, 0, 0,
         0x40},
        {"flag bytes past the header", Syncsafe(6) + ByteList({9, 0x10}), 0xFE00, 0, 0, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        ASSERT_EQ(Run(t, Tag(4, {Frame("TALB", "old")})), 0);
        EXPECT_EQ(Run(t, Tag(4, {tit2}, 0x40, c.ext, 20)), c.result);
        // The flags are compared in the failing rows too, as the known bits are stored before
        // their data is checked. Unknown bits are dropped, so 0x90 is recorded as 0x10.
        EXPECT_EQ(t.ExtFlags(), c.extFlags);
        EXPECT_TRUE(t.LoadComplete());
        if ((c.result & 0xFF00) == 0xFE00) {
            // The parser stopped inside the extended header: the frames of the earlier
            // load stay, and the flag writes leave the tag modified.
            EXPECT_TRUE(t.Modified());
            ASSERT_EQ(t.FrameIndex().Count(), 1u);
            EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TALB");
            // The CRC and restrictions columns of the failing rows are not compared.
            continue;
        }
        EXPECT_EQ(t.ExtHeaderSize(), c.ext.size());
        EXPECT_EQ(t.CRC(), c.crc);
        EXPECT_EQ(t.Restrictions(), c.restrictions);
        // This extended header states no padding, so the number is the one found behind the
        // frames, unlike in version 3.
        EXPECT_EQ(t.PaddingSize(), 20u);
        EXPECT_FALSE(t.Modified());
        ASSERT_EQ(t.FrameIndex().Count(), 1u);
        EXPECT_EQ(t.FrameIndex().GetPosition(1), int32_t(10 + c.ext.size()));
        EXPECT_EQ(PayloadOf(t, 1), tit2.body);
    }
    // A later load without an extended header clears its fields.
    Tid3v2tag t;
    // All three flags are set, so each field except the padding has a value other than zero to be
    // cleared.
    Run(t, Tag(4, {tit2}, 0x40, Syncsafe(15) + ByteList({1, 0x70, 0, 5, 0, 0, 0, 1, 2, 1, 0x3C})));
    ASSERT_EQ(t.ExtFlags(), 0x70);
    EXPECT_EQ(Run(t, Tag(4, {tit2})), 0);
    EXPECT_EQ(t.ExtFlags(), 0);
    EXPECT_EQ(t.ExtHeaderSize(), 0u);
    EXPECT_EQ(t.CRC(), 0u);
    EXPECT_EQ(t.Restrictions(), 0);
    // An extended header larger than the tag is a read past its end.
    EXPECT_EQ(Run(t, Tag(4, {tit2}, 0x40, Syncsafe(0x0FFFFFFF) + ByteList({1, 0}))), 0x0300);
}

TEST_F(Id3v2Load, HeaderFlags) {
    const FrameSpec tit2 = Frame("TIT2", Bytes("\0T", 2));
    struct Case {
        int version;
        uint8_t flags;
        uint16_t result;
        uint8_t recorded;
    };
    // Bit 0x10 is known in version 4 only: 0x3F is recorded as 0x30 there and as 0x20 in version
    // 3. Bits that are dropped give the remark 0x0080 without stopping the load.
    const std::vector<Case> cases = {
        {4, 0x01, 0x0080, 0x00}, {3, 0x10, 0x0080, 0x00}, {3, 0x01, 0x0080, 0x00},
        {4, 0x10, 0x0000, 0x10}, {3, 0x20, 0x0000, 0x20}, {4, 0x20, 0x0000, 0x20},
        {4, 0x80, 0x0000, 0x80}, {4, 0x3F, 0x0080, 0x30}, {3, 0x3F, 0x0080, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.flags));
        // A new object for each row matters: after the version 4 row with 0x3F, a shared one would
        // carry bit 0x10 into the version 3 row, which would then read 0x30 and not 0x20.
        Tid3v2tag t;
        EXPECT_EQ(Run(t, Tag(c.version, {tit2}, c.flags)), c.result);
        EXPECT_EQ(t.Flags(), c.recorded);
        // The payload has no 0xFF byte, so undoing the unsynchronisation for flag 0x80 leaves it
        // as it is.
        EXPECT_EQ(PayloadOf(t, 1), tit2.body);
    }
    // A version 3 load leaves FooterPresent as an earlier load set it.
    Tid3v2tag t;
    Run(t, Tag(4, {tit2}, 0x10));
    Run(t, Tag(3, {tit2}, 0x00));
    // The second tag's flag byte is 0, so the bit can only come from the first load.
    EXPECT_TRUE(t.FooterPresent());
}

}  // namespace velmora::test
