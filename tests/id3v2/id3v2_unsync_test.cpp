// Loading unsynchronised tags and tags larger than the reader's ring: version 3 undoes it in
// the reader, version 4 marks every frame; where the frames are found either way.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoadTesting.h"

namespace velmora::test {

using namespace std::string_literals;

TEST_F(Id3v2Load, PositionsInAnUnsynchronisedTag) {
    Tid3v2tag t;
    const Bytes pair = ByteList({0xFF, 0x00, 0xE0});
    // Frame sizes count the bytes once unsynchronisation is undone; TPE1 has a group byte.
    const Bytes body = EncodeFrame(3, Sized(Frame("TIT2", "A" + pair), 3)) +
                       EncodeFrame(3, Sized(Frame("TPE1", "\x07" + pair + "B", 0x0020), 4)) +
                       Bytes(10, '\0');
    EXPECT_EQ(Run(t, Header(3, 0x80, uint32_t(body.size())) + body), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_EQ(PayloadOf(t, 1), Bytes("A\xFF\xE0"));
    EXPECT_EQ(PayloadOf(t, 2), Bytes("\xFF\xE0"
                                     "B"));
    EXPECT_EQ(t.FrameIndex().Frame(2).GroupID, 7);
    // Both zeros were taken out in the prime, before the first frame header was read.
    EXPECT_EQ(t.FrameIndex().GetPosition(1), 10 + 2);
    EXPECT_EQ(t.FrameIndex().Frame(1).HeaderSize, 10);
    EXPECT_EQ(t.FrameIndex().GetPosition(2), 10 + 2 + 13);
    EXPECT_EQ(t.FrameIndex().Frame(2).HeaderSize, 11);
    EXPECT_EQ(t.PaddingSize(), 10u);
}
// Beyond the ring the same counting reaches the bytes a refill copied: a position counts every
// zero taken out of the bytes held when the frame's header is read, also of bytes after it.
TEST_F(Id3v2Load, PositionsCountTheZerosTakenOutOfTheBytesHeld) {
    // Each FF E0 of a payload is stored as FF 00 E0; the sizes count it as two bytes.
    auto withPairs = [](std::size_t n, std::initializer_list<std::size_t> pairs) {
        Bytes payload(n, 'A');
        for (std::size_t at : pairs) payload.replace(at, 2, "\xFF\xE0");
        return payload;
    };
    const std::vector<FrameSpec> frames = {
        Frame("PRIV", withPairs(70000, {30000, 68000})),
        Frame("TIT2", "\0Title"s),
        Frame("PRIV", withPairs(100000, {100, 20000, 60000, 99000})),
        Frame("TALB", "\0Last"s),
    };
    const Bytes body = UnsynchroniseTag(EncodeFrames(3, frames) + Bytes(100, '\0'));
    Tid3v2tag t;
    ASSERT_EQ(Run(t, Header(3, 0x80, uint32_t(body.size())) + body), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 4u);
    // Without the zeros the frames stand at 10, 70,020, 70,036 and 170,046. The prime (65,536
    // bytes) holds the first zero, at 30,000 of the first payload; when TIT2's header is read,
    // the first refill has brought the tag up to 114,689 bytes and with them the zeros at 68,000
    // of the first payload and at 100 and 20,000 of the second; when TALB's is read, all six.
    const int32_t positions[] = {11, 70024, 70040, 170052};
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(frames[i - 1].id);
        EXPECT_EQ(t.FrameIndex().GetPosition(i), positions[i - 1]);
        EXPECT_EQ(t.FrameIndex().Frame(i).HeaderSize, 10);
        EXPECT_TRUE(PayloadOf(t, i) == frames[i - 1].body);
    }
    EXPECT_EQ(t.PaddingSize(), 100u);
}

TEST_F(Id3v2Load, LargeTagsComeOutAsWritten) {
    for (int version : {3, 4}) {
        for (bool unsync : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (unsync ? " unsynchronised" : ""));
            std::vector<FrameSpec> list;
            std::size_t sizes[] = {70000, 3, 16384, 0, 65536, 40000, 1, 100000};
            uint32_t seed = 10;
            for (std::size_t n : sizes) list.push_back(Frame("PRIV", Noisy(n, seed++)));
            // Version 3 unsynchronises the whole tag; version 4 each frame, sized as stored.
            std::vector<FrameSpec> written = list;
            if (unsync && version == 4)
                for (FrameSpec& f : written) f.body = Unsynchronise(f.body);
            Bytes body = EncodeFrames(version, written) + Bytes(1000, '\0');
            if (unsync && version == 3) body = UnsynchroniseTag(body);
            Tid3v2tag t;
            ASSERT_EQ(Run(t, Header(version, unsync ? 0x80 : 0, uint32_t(body.size())) + body), 0);
            ASSERT_EQ(t.FrameIndex().Count(), list.size());
            int32_t position = 10;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const int frame = int(i) + 1;
                EXPECT_TRUE(PayloadOf(t, frame) == written[i].body) << "frame " << frame;
                if (version == 4 && unsync) {
                    EXPECT_EQ(t.FrameIndex().GetStreamFlags(frame, 2), kFormatUnsynchronisation);
                    EXPECT_EQ(t.FrameIndex().RemoveUnsynchronisation(frame), 0);
                    EXPECT_TRUE(PayloadOf(t, frame) == list[i].body) << "frame " << frame;
                }
                if (!(unsync && version == 3)) {
                    EXPECT_EQ(t.FrameIndex().GetPosition(frame), position);
                    position += int32_t(10 + written[i].body.size());
                }
            }
            EXPECT_EQ(t.PaddingSize(), 1000u);
            EXPECT_EQ(t.Progress(), 100);
        }
    }
}

// ---- Loading: version 4 unsynchronisation --------------------------------------------------

namespace {

// Fixtures built to ID3v2.4.0 (structure, sections 3.1, 4.1 and 6.1): with header flag 0x80
// every frame is unsynchronised on its own, its size counts the bytes as stored, and a writer
// may or may not also set each frame's own flag 0x02.
struct V4Frame {
    Bytes id;
    Bytes plain;  // the payload before unsynchronisation
};

Bytes V4UnsyncTag(const std::vector<V4Frame>& list, bool frameFlags, std::size_t padding) {
    Bytes body;
    for (const V4Frame& f : list) {
        const Bytes stored = Unsynchronise(f.plain);
        body += f.id + Syncsafe(uint32_t(stored.size())) +
                ByteList({0x00, frameFlags ? 0x02 : 0x00}) + stored;
    }
    body += Bytes(padding, '\0');
    return "ID3"s + ByteList({4, 0, 0x80}) + Syncsafe(uint32_t(body.size())) + body;
}

}  // namespace

TEST_F(Id3v2Load, Version4UnsynchronisationIsEachFramesOwn) {
    // TIT2 in Latin-1 with "ÿé" in it, TPE1 in UTF-16 behind its FF FE byte-order mark,
    // PRIV with pairs of every kind and a final 0xFF.
    const std::vector<V4Frame> list = {
        {"TIT2", "\0Caf\xFF\xE9 X"s},
        {"TPE1",
         "\x01\xFF\xFE"
         "A\0\xFF\0\0\0"s},
        {"PRIV", "me\0\xFF\0\xFF\xFF\xE0\x41\xFF"s},
    };
    for (bool frameFlags : {false, true}) {
        SCOPED_TRACE(frameFlags ? "frame flags set too" : "header flag only");
        Tid3v2tag t;
        ASSERT_EQ(Run(t, V4UnsyncTag(list, frameFlags, 20)), 0);
        EXPECT_TRUE(t.Unsynchronised());
        EXPECT_EQ(t.PaddingSize(), 20u);
        TFrameIndex& index = t.FrameIndex();
        ASSERT_EQ(index.Count(), 3u);
        int32_t position = 10;
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(list[i - 1].id);
            const Bytes stored = Unsynchronise(list[i - 1].plain);
            EXPECT_EQ(index.GetFrameID(i), list[i - 1].id);
            EXPECT_EQ(index.GetPosition(i), position);
            position += int32_t(10 + stored.size());
            EXPECT_EQ(PayloadOf(t, i), stored) << "Data as stored";
            EXPECT_TRUE(index.FrameUnsynchronised(i));
            EXPECT_EQ(index.GetStreamFlags(i, 2), kFormatUnsynchronisation);
        }
        // The stored pairs differ from the plain bytes, so a fixture that needs no undoing
        // cannot pass here.
        EXPECT_NE(PayloadOf(t, 1), list[0].plain);

        std::string text;
        EXPECT_EQ(t.GetTextFrame("TIT2", text), 0);
        EXPECT_EQ(text, "Caf\xFF\xE9 X");
        EXPECT_EQ(t.GetTextFrame("TPE1", text), 0);
        EXPECT_EQ(text, "A\xFF");
        EXPECT_EQ(PayloadOf(t, 2), list[1].plain);
        // Undone once: a second reading decodes the same bytes again.
        EXPECT_EQ(t.GetTextFrame("TIT2", text), 0);
        EXPECT_EQ(text, "Caf\xFF\xE9 X");
        EXPECT_EQ(index.RemoveUnsynchronisation(1), -1);
        EXPECT_EQ(index.RemoveUnsynchronisation(3), 0);
        EXPECT_EQ(PayloadOf(t, 3), list[2].plain);
    }
}

// Pairs split by the reader's block and ring boundaries, in a tag of more than 64 KiB, with
// frames after them that must still be found where their sizes say.
TEST_F(Id3v2Load, Version4UnsynchronisationAcrossTheRing) {
    const Bytes title = "\0First\xFF\xFF!\0"s;
    // The PRIV data starts after the TIT2 frame and its own header; ring positions are offsets
    // in the tag body.
    const std::size_t dataAt = 10 + Unsynchronise(title).size() + 10;
    Bytes plain(140000, 'A');
    std::size_t zeros = 0;  // zeros the pairs before put in
    for (std::size_t boundary : {16384u, 32768u, 65536u, 81920u, 131072u}) {
        // The stored 0xFF ends one block, its 0x00 begins the next.
        const std::size_t at = boundary - 1 - dataAt - zeros;
        plain[at] = char(0xFF);
        plain[at + 1] = char(0xE7);
        ++zeros;
    }
    plain += Noisy(5000, 77);
    const std::vector<V4Frame> list = {
        {"TIT2", title},
        {"PRIV", plain},
        {"TPE1", "\0After\xFF\xE0"s},
        {"TALB", "\0Last"s},
    };
    const Bytes stored = Unsynchronise(plain);
    for (std::size_t boundary : {16384u, 32768u, 65536u, 81920u, 131072u}) {
        ASSERT_EQ(uint8_t(stored[boundary - 1 - dataAt]), 0xFF) << boundary;
        ASSERT_EQ(stored[boundary - dataAt], '\0') << boundary;
    }

    Tid3v2tag t;
    ASSERT_EQ(Run(t, V4UnsyncTag(list, false, 100)), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 4u);
    EXPECT_TRUE(PayloadOf(t, 2) == stored);
    EXPECT_EQ(t.FrameIndex().RemoveUnsynchronisation(2), 0);
    EXPECT_TRUE(PayloadOf(t, 2) == plain);
    std::string text;
    EXPECT_EQ(t.GetTextFrame("TIT2", text), 0);
    EXPECT_EQ(text, "First\xFF\xFF!"s + '\0');
    EXPECT_EQ(t.GetTextFrame("TPE1", text), 0);
    EXPECT_EQ(text, "After\xFF\xE0");
    EXPECT_EQ(t.GetTextFrame("TALB", text), 0);
    EXPECT_EQ(text, "Last");
    EXPECT_EQ(t.PaddingSize(), 100u);
}

// Version 3 keeps the tag-level reading: the zeros go before the frames are cut, and the
// frames carry no flag of their own.
TEST_F(Id3v2Load, Version3UnsynchronisationStaysTagLevel) {
    const Bytes plain = "\0Caf\xFF\xE9"s;
    const Bytes body = UnsynchroniseTag(EncodeFrame(3, Frame("TIT2", plain)) + Bytes(10, '\0'));
    Tid3v2tag t;
    ASSERT_EQ(Run(t, Header(3, 0x80, uint32_t(body.size())) + body), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 1u);
    EXPECT_EQ(PayloadOf(t, 1), plain);
    EXPECT_EQ(t.FrameIndex().GetStreamFlags(1, 2), 0);
    EXPECT_FALSE(t.FrameIndex().FrameUnsynchronised(1));
}

TEST_F(Id3v2Load, ReadErrorKeepsTheFramesRead) {
    // The size test of the second frame counts bytes the reader has not yet seen; once they
    // come in, their unsynchronisation zeros go, and the payload reaches past the tag's end.
    Bytes pairs;
    for (int i = 0; i < 10; ++i) pairs += ByteList({0xFF, 0x00, 0xE0});
    const Bytes stored = Bytes(99970, 'B') + pairs;
    const Bytes body = EncodeFrame(3, Frame("TIT2", Bytes(20000, 'A'))) +
                       EncodeFrame(3, Sized(Frame("PRIV", stored), uint32_t(stored.size())));
    Tid3v2tag t;
    EXPECT_EQ(Run(t, Header(3, 0x80, uint32_t(body.size())) + body), 0x0300);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_TRUE(PayloadOf(t, 1) == Bytes(20000, 'A'));
    EXPECT_EQ(t.FrameIndex().GetDataSize(2), 0);
    EXPECT_FALSE(t.LoadComplete());
    EXPECT_EQ(t.Status(), "Loading tag");
    EXPECT_EQ(t.LoadResult(), 0);
}

}  // namespace velmora::test
