// The tag file reader: the bytes it delivers, unsynchronisation undone on the way, its reads
// beyond the tag and the file, and what each read leaves for the loader to see.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoadTesting.h"
#include "id3v2/TagReader.h"
#include "platform/Exceptions.h"

namespace velmora::test {
namespace {

// A reader over a file holding a 10-byte header and `body`, primed as a load would do it.
struct Rig {
    Tid3v2tag owner;
    TTagReader reader{owner, 0};

    Rig(const TempDir& dir, const Bytes& body, bool unsync, std::optional<uint32_t> tagSize = {}) {
        std::string path = dir.Write("rig.bin", Header(3, 0, 0) + body);
        owner.SetUnsynchronised(unsync);
        reader.OpenFile(path);
        reader.SeekFile(10);
        reader.SetTagSize(tagSize.value_or(uint32_t(body.size())));
    }
    Bytes Read(uint32_t n) {
        TMemoryStream m;
        reader.ReadTagBytes(m, n);
        return Contents(m);
    }
};

}  // namespace

TEST(TagReader, UndoesUnsynchronisationByTheJudgingRules) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes stored;
        Bytes delivered;
    };
    const std::vector<Case> cases = {
        {"pair before E3", ByteList({0x41, 0xFF, 0x00, 0xE3, 0x42}),
         ByteList({0x41, 0xFF, 0xE3, 0x42})},
        {"pair before 00", ByteList({0xFF, 0x00, 0x00, 0x41}), ByteList({0xFF, 0x00, 0x41})},
        {"pair before E0", ByteList({0xFF, 0x00, 0xE0, 0x41}), ByteList({0xFF, 0xE0, 0x41})},
        {"pair before DF stays", ByteList({0xFF, 0x00, 0xDF}), ByteList({0xFF, 0x00, 0xDF})},
        {"pair before 41 stays", ByteList({0xFF, 0x00, 0x41}), ByteList({0xFF, 0x00, 0x41})},
        {"judged on stored bytes", ByteList({0xFF, 0x00, 0xFF, 0x00, 0xE0}),
         ByteList({0xFF, 0xFF, 0xE0})},
        {"final zero stays", ByteList({0x41, 0xFF, 0x00}), ByteList({0x41, 0xFF, 0x00})},
        {"first byte never judged", ByteList({0x00, 0xE0}), ByteList({0x00, 0xE0})},
        {"FE is no sync byte", ByteList({0xFE, 0x00, 0xE0}), ByteList({0xFE, 0x00, 0xE0})},
        {"one byte", ByteList({0x00}), ByteList({0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig on(dir, c.stored, true);
        on.reader.PrimeReader();
        EXPECT_EQ(on.reader.Remaining(), c.delivered.size());
        EXPECT_EQ(on.Read(on.reader.Remaining()), c.delivered);
        Rig off(dir, c.stored, false);
        off.reader.PrimeReader();
        EXPECT_EQ(off.Read(off.reader.Remaining()), c.stored);
    }
}

// Reads the whole tag in pieces of awkward sizes and compares with the rule applied to the whole
// string at once: chunks split at block and ring boundaries, refills, and pairs of any position.
TEST(TagReader, DeliversEveryByteAcrossBlocksAndRefills) {
    TempDir dir;
    const std::vector<uint32_t> pieces = {1, 3, 10, 16383, 16384, 16385, 4, 70000, 9, 32769};
    for (uint32_t size : {0u, 5u, 16384u, 65534u, 65535u, 65536u, 65537u, 65538u, 140001u}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            for (bool unsync : {false, true}) {
                SCOPED_TRACE("size " + std::to_string(size) + " seed " + std::to_string(seed) +
                             (unsync ? " unsync" : ""));
                const Bytes stored = Noisy(size, seed);
                const Bytes expected = unsync ? Resynchronise(stored) : stored;
                Rig rig(dir, stored, unsync);
                rig.reader.PrimeReader();
                Bytes got;
                for (std::size_t i = 0; got.size() < expected.size(); ++i) {
                    uint32_t n = std::min<uint32_t>(pieces[i % pieces.size()],
                                                    uint32_t(expected.size() - got.size()));
                    got += rig.Read(n);
                    if (!rig.reader.FileExhausted()) {
                        ASSERT_GE(rig.reader.FillCount(), 2u);
                    }
                }
                EXPECT_TRUE(got == expected);
                EXPECT_EQ(rig.reader.Remaining(), 0u);
                EXPECT_TRUE(rig.reader.FileExhausted());
            }
        }
    }
}

// What a caller of the reader sees after each read: the bytes, Remaining, and how many bytes
// the reader has copied from the file, which the tag's progress shows. The prime copies 65,536
// bytes; a chunk (which never runs past a block's end) that would leave fewer than 2 bytes held
// first tops the ring up to 65,536. The same whichever way the bytes travel: straight from the
// file without unsynchronisation, through the ring with it. With unsynchronisation, Remaining
// also counts the zeros not yet taken out: a zero goes once the byte after it has been copied.
TEST(TagReader, EachReadLeavesWhatTheBytesCopiedSoFarGive) {
    TempDir dir;
    const Bytes plain(200000, 'x');
    // Pairs in the prime, split by its end, and in each later refill.
    Bytes paired = plain;
    for (std::size_t at : {60000u, 65534u, 100000u, 131070u, 150000u})
        paired.replace(at, 3, ByteList({0xFF, 0x00, 0xE0}));
    struct Step {
        uint32_t read;       // bytes asked
        uint32_t copied;     // bytes of the tag copied from the file afterwards
        uint32_t remaining;  // afterwards
        uint8_t progress;    // of the file's 200,010 bytes (header and tag) copied
    };
    // Copied: the prime's 65,536; in the read of 70,000 from offset 10 the fourth chunk finds
    // 16,384 bytes held and tops the ring up by 49,152; in the read of 40,000 the second chunk
    // does the same; the last read brings the rest.
    const std::vector<Step> steps = {
        {0, 65536, 200000, 32},     {10, 65536, 199990, 32},     {70000, 114688, 129990, 57},
        {1, 114688, 129989, 57},    {16384, 114688, 113605, 57}, {3, 114688, 113602, 57},
        {40000, 163840, 73602, 81}, {16385, 163840, 57217, 81},  {9, 163840, 57208, 81},
        {57208, 200000, 0, 100},
    };
    // The prime takes out the zeros at 60,001 and 65,535 is judged once 65,536 is in; each
    // top-up is one byte larger for each zero taken out of the bytes held.
    const std::vector<Step> pairedSteps = {
        {0, 65536, 199999, 32},     {10, 65536, 199989, 32},     {70000, 114689, 129987, 57},
        {1, 114689, 129986, 57},    {16384, 114689, 113602, 57}, {3, 114689, 113599, 57},
        {40000, 163843, 73597, 81}, {16385, 163843, 57212, 81},  {9, 163843, 57203, 81},
        {57203, 200000, 0, 100},
    };
    struct Case {
        const char* name;
        const Bytes& stored;
        bool unsync;
        const std::vector<Step>& steps;
    };
    const std::vector<Case> cases = {
        {"straight from the file", plain, false, steps},
        {"through the ring", plain, true, steps},
        {"zeros taken out on the way", paired, true, pairedSteps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(dir, c.stored, c.unsync);
        rig.reader.PrimeReader();
        const Bytes expected = c.unsync ? Resynchronise(c.stored) : c.stored;
        std::size_t delivered = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("after reading " + std::to_string(step.read));
            if (step.read > 0) {
                EXPECT_TRUE(rig.Read(step.read) == expected.substr(delivered, step.read));
                delivered += step.read;
            }
            EXPECT_EQ(rig.reader.FilePosition() - 10, int64_t{step.copied});
            EXPECT_EQ(rig.reader.Remaining(), step.remaining);
            EXPECT_EQ(rig.owner.Progress(), step.progress);
        }
        EXPECT_EQ(delivered, expected.size());
    }
}

TEST(TagReader, PairsAtTheEndOfThePrime) {
    TempDir dir;
    const Bytes filler(200000, 'A');
    struct Case {
        const char* name;
        std::size_t at;  // stored offset of the pattern
        Bytes stored;
        Bytes delivered;
        bool unsyncAtEnd;  // the prime's pass ended by taking out a byte
    };
    const std::vector<Case> cases = {
        // FF ends the prime, its 00 is the first byte of the refill.
        {"pair split by the ring end", 65535, ByteList({0xFF, 0x00, 0xE5}), ByteList({0xFF, 0xE5}),
         false},
        // The prime takes out the 00 before its last byte; the refill's first byte is a 00
        // after that 0xFF and must still be judged.
        {"FF 00 FF | 00 E5", 65533, ByteList({0xFF, 0x00, 0xFF, 0x00, 0xE5}),
         ByteList({0xFF, 0xFF, 0xE5}), true},
        // The follower of the byte taken out is never judged, on either side of the refill.
        {"FF 00 00 | 00 E5", 65533, ByteList({0xFF, 0x00, 0x00, 0x00, 0xE5}),
         ByteList({0xFF, 0x00, 0x00, 0xE5}), true},
        {"pair split at a block end", 16383, ByteList({0xFF, 0x00, 0xE0}), ByteList({0xFF, 0xE0}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stored = filler;
        stored.replace(c.at, c.stored.size(), c.stored);
        Rig rig(dir, stored, true);
        rig.reader.PrimeReader();
        EXPECT_EQ(rig.reader.UnsyncAtEnd(), c.unsyncAtEnd);
        Bytes got = rig.Read(uint32_t(stored.size() - (c.stored.size() - c.delivered.size())));
        EXPECT_EQ(got.substr(c.at, c.delivered.size()), c.delivered);
        EXPECT_EQ(got.size() + c.stored.size() - c.delivered.size(), stored.size());
        EXPECT_EQ(rig.reader.Remaining(), 0u);
    }
}

TEST(TagReader, ReadsBeyondRemainingFailAndAppendNothing) {
    TempDir dir;
    for (uint32_t size : {0u, 100u, 70000u}) {
        SCOPED_TRACE(size);
        Rig rig(dir, Bytes(size, 'x'), false);
        rig.reader.PrimeReader();
        TMemoryStream dest;
        dest.WriteBuffer("keep", 4);
        EXPECT_THROW(rig.reader.ReadTagBytes(dest, size + 1), EReadError);
        EXPECT_EQ(Contents(dest), "keep");
        EXPECT_EQ(dest.Position(), 4);
        EXPECT_THROW(rig.reader.ReadTagBytes(dest, 0xFFFFFFFFu), EReadError);
        EXPECT_EQ(rig.reader.ReadTagBytes(dest, size), size);
        EXPECT_EQ(dest.Size(), int64_t{size} + 4);
        EXPECT_EQ(rig.reader.Remaining(), 0u);
    }
}

TEST(TagReader, ShortFileReadFails) {
    TempDir dir;
    // The file ends 30,000 bytes before the tag: the first refill cannot be served.
    Rig rig(dir, Bytes(70000, 'x'), false, 100000);
    rig.reader.PrimeReader();
    TMemoryStream dest;
    EXPECT_EQ(rig.reader.ReadTagBytes(dest, 60000), 60000u);
    EXPECT_THROW(rig.reader.ReadTagBytes(dest, 10000), EReadError);
    EXPECT_EQ(dest.Size(), 60000);
}

TEST(TagReader, FileExhaustedAtTheRingSize) {
    TempDir dir;
    Rig below(dir, Bytes(65535, 'x'), false);
    below.reader.PrimeReader();
    EXPECT_TRUE(below.reader.FileExhausted());
    EXPECT_EQ(below.reader.FillCount(), 65535u);

    Rig full(dir, Bytes(65536, 'x'), false);
    full.reader.PrimeReader();
    EXPECT_FALSE(full.reader.FileExhausted());
    EXPECT_EQ(full.reader.FillCount(), 65536u);
    EXPECT_EQ(full.reader.WritePos(), full.reader.ReadPos());
    // The last chunk of the ring asks for a refill, which copies nothing.
    full.Read(65535);
    EXPECT_TRUE(full.reader.FileExhausted());
    EXPECT_EQ(full.reader.Remaining(), 1u);
}

TEST(TagReader, ProgressCountsBytesCopiedFromTheFile) {
    TempDir dir;
    Rig small(dir, Bytes(1000, 'x'), false);
    small.reader.PrimeReader();
    EXPECT_EQ(small.owner.Progress(), 100);

    Rig large(dir, Bytes(200000, 'x'), false);
    large.reader.PrimeReader();
    EXPECT_EQ(large.owner.Progress(), 32);  // 65,546 of 200,010 bytes
    // The fourth chunk finds 16,384 bytes held and refills the 49,152 free bytes.
    large.Read(65535);
    EXPECT_EQ(large.owner.Progress(), 57);  // 114,698 of 200,010
}

TEST(TagReader, PaddingBlocks) {
    struct Case {
        Bytes block;
        bool padding;
    };
    const std::vector<Case> cases = {
        {Bytes(10, '\0'), true},
        {"", true},
        {Bytes(1, '\0'), true},
        {"MP3e", true},
        {"MP3e\x01\x02zzzzzz", true},
        {"MP3", false},
        {"MP3E", false},
        {"mp3e", false},
        {"TPE1" + Bytes(6, '\0'), false},
        {Bytes(9, '\0') + "\x01", false},
    };
    for (const Case& c : cases) {
        TMemoryStream m;
        m.WriteBuffer(c.block.data(), c.block.size());
        EXPECT_EQ(TTagReader::IsPaddingBlock(m), c.padding) << testing::PrintToString(c.block);
    }
}

}  // namespace velmora::test
