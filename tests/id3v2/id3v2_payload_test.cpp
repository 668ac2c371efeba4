/*
 * Checks how a stored frame payload is turned back into plain bytes, first through the free
 * functions that work on raw buffers, then through the TFrameIndex methods that apply them to one
 * frame. Inputs are built with real zlib streams and an unsynchronising writer, so each round trip
 * can be compared byte for byte. The stream flags record what is still to be undone and lose a bit
 * as each step succeeds, while the frame flags stay as loaded. Unsynchronisation has to be undone
 * before inflating. InflateBuffer reports a broken stream by throwing, whereas Decompress turns
 * that into a return code.
 */
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "id3v2/FrameIndex.h"
#include "id3v2/PayloadDecoding.h"
#include "platform/Exceptions.h"

namespace velmora {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Bomb;
using test::ToVector;
using test::Unsynchronise;

// A zlib-wrapped stream of `plain`, optionally with a preset dictionary.
Bytes Deflate(const Bytes& plain, const std::string& dictionary = {}) {
    // Zeroed fields leave the allocator hooks null, which makes zlib use its default allocator.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    // The dictionary has to be set after deflateInit and before the first deflate call. The stream
    // header then announces it, and inflating stops to ask for it.
    if (!dictionary.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    // deflateBound needs an initialised stream and gives an upper bound on the output, so a single
    // Z_FINISH call can reach Z_STREAM_END.
    Bytes out(deflateBound(&z, plain.size()) + 64);
    z.next_in = const_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Repeatable pseudo-random bytes: the same n and seed give the same result. Each byte is taken
// from bits 16 to 23 because the low bits of such a generator repeat after very short cycles. With
// seed 1 the first state is 1103527590, which shifted right by 16 is 16838, so the first byte is
// 0xC6.
Bytes Pattern(std::size_t n, uint32_t seed = 1) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// Reduces the outcome to a string, so tables can compare error texts directly. The marker for
// success differs from an empty message, which some codes do carry. An exception of another type
// passes through and fails the test.
std::string InflateError(const Bytes& input, std::size_t limit = kMaxInflatedSize) {
    try {
        InflateBuffer(input.data(), input.size(), limit);
    } catch (const EZDecompressionError& e) {
        return e.Message();
    }
    return "<no error>";
}

TEST(CheckInflate, PassesNonNegativeCodesAndRaisesTheTableText) {
    EXPECT_EQ(CheckInflate(0), 0);
    EXPECT_EQ(CheckInflate(1), 1);
    EXPECT_EQ(CheckInflate(2), 2);
    struct Case {
        int code;
        const char* text;
    };
    // Codes below -6 have no text, yet they must still raise.
    const Case cases[] = {{-1, "file error"},
                          {-2, "stream error"},
                          {-3, "data error"},
                          {-4, "insufficient memory"},
                          {-5, "buffer error"},
                          {-6, "incompatible version"},
                          {-7, ""},
                          {-8, ""},
                          {-1000, ""}};
    for (const auto& c : cases) {
        try {
            CheckInflate(c.code);
            // Records the failure without throwing, so the remaining codes are still checked.
            ADD_FAILURE() << "no exception for " << c.code;
        } catch (const EZDecompressionError& e) {
            EXPECT_EQ(e.Message(), c.text) << c.code;
            // Callers may catch the family as EZLibError or as the platform's base class.
            EXPECT_NE(dynamic_cast<const EZLibError*>(&e), nullptr);
            EXPECT_NE(dynamic_cast<const Exception*>(&e), nullptr);
        }
    }
    // Code 2 has a text although CheckInflate lets it pass, so a caller that cannot supply a
    // dictionary has to refuse it on its own.
    EXPECT_EQ(ZLibMessage(2), "need dictionary");
    EXPECT_EQ(ZLibMessage(1), "stream end");
    EXPECT_EQ(ZLibMessage(0), "");
}

TEST(InflateBuffer, RestoresTheExactBytes) {
    const std::vector<Bytes> plains = {
        {},
        {0x41},
        Pattern(300),
        Pattern(70000),          // barely compressible: output grows past its first buffer
        Bytes(5'000'000, 0x20),  // ratio about 1000: many doublings
    };
    for (const auto& plain : plains) {
        const Bytes packed = Deflate(plain);
        const TInflatedBuffer out = InflateBuffer(packed.data(), packed.size());
        // Must stop the test on a mismatch: the comparison below reads plain.size() bytes from the
        // output and would run past a shorter buffer.
        ASSERT_EQ(out.Length, plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.Bytes().begin()));
    }
}

// The two main texts separate two kinds of damage. Input that is valid as far as it goes but ends
// too early gives "buffer error"; input that contradicts the format or its check value gives "data
// error".
TEST(InflateBuffer, RefusesBrokenStreamsWithZlibsText) {
    const Bytes good = Deflate(Pattern(1000));
    Bytes badCheck = good;
    badCheck.back() ^= 0x01;                         // Adler-32 no longer matches
    Bytes rawDeflate(good.begin() + 2, good.end());  // no zlib header
    struct Case {
        const char* name;
        Bytes input;
        const char* text;
    };
    const Case cases[] = {
        {"garbage", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "data error"},
        {"empty payload", {}, "buffer error"},
        {"cut in the middle", Bytes(good.begin(), good.begin() + good.size() / 2), "buffer error"},
        {"header only", {0x78, 0x9C}, "buffer error"},
        {"bad check value", badCheck, "data error"},
        {"raw deflate, no zlib wrapper", rawDeflate, "data error"},
        {"preset dictionary", Deflate(Pattern(500), "dictionary words"), "need dictionary"},
    };
    for (const auto& c : cases) EXPECT_EQ(InflateError(c.input), c.text) << c.name;
}

TEST(InflateBuffer, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
    const Bytes plain = Pattern(10'000);
    const Bytes packed = Deflate(plain);
    EXPECT_EQ(InflateBuffer(packed.data(), packed.size(), 10'000).Length, 10'000u);
    EXPECT_EQ(InflateError(packed, 9'999), "insufficient memory");
    EXPECT_EQ(InflateError(packed, 300), "insufficient memory");
    // A stream cut off right at the limit is still a broken stream, not a bomb.
    const Bytes cut(packed.begin(), packed.end() - 4);
    // The 4 bytes removed are the Adler-32 trailer, so all 10,000 bytes can be produced and yet
    // the stream has no end. Reaching the limit must therefore not be taken as proof of excess
    // output.
    EXPECT_EQ(InflateError(cut, 10'000), "buffer error");
}

// On Linux ru_maxrss is in KiB. It is the peak of the whole process and does not fall again, so
// memory used by tests that ran earlier counts too.
long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(InflateBuffer, RefusesABombWithoutInflatingItAll) {
    // About 2 MB that would inflate to 2 GiB.
    const Bytes bomb = ToVector(Bomb(2048));
    ASSERT_LT(bomb.size(), 4u << 20);
    EXPECT_EQ(InflateError(bomb), "insufficient memory");
    // Never more than the limit is held; the rest of 1 GiB is room for the test itself and a
    // sanitizer's shadow and quarantine.
    EXPECT_LT(PeakResidentKiB(), 1L << 20);
}

// A 0x00 after 0xFF goes if the next stored byte is 0x00 or at least 0xE0, or if no byte follows.
// Neighbours are read as stored, not as already shortened: in FF 00 00 00 the second byte goes,
// but the third follows a stored 00 and stays, giving FF 00 00.
TEST(RemoveUnsyncBytes, DropsTheInsertedZerosJudgedOnTheStoredBytes) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one byte", {0xFF}, {0xFF}},
        {"pair before E0", {0xFF, 0x00, 0xE0}, {0xFF, 0xE0}},
        {"pair before FF", {0x41, 0xFF, 0x00, 0xFF}, {0x41, 0xFF, 0xFF}},
        {"pair before 00", {0xFF, 0x00, 0x00}, {0xFF, 0x00}},
        {"pair before 41 stays", {0xFF, 0x00, 0x41}, {0xFF, 0x00, 0x41}},
        {"threshold is E0, not F0 or 80",
         {0xFF, 0x00, 0xDF, 0xFF, 0x00, 0x80},
         {0xFF, 0x00, 0xDF, 0xFF, 0x00, 0x80}},
        {"two pairs back to back", {0xFF, 0x00, 0xFF, 0x00, 0xE0}, {0xFF, 0xFF, 0xE0}},
        {"a zero after a removed zero stays", {0xFF, 0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00}},
        {"first byte never dropped", {0x00, 0xE0}, {0x00, 0xE0}},
        {"00 not after FF", {0xFE, 0x00, 0xE0}, {0xFE, 0x00, 0xE0}},
        // A writer appends 0x00 to a frame that ends in 0xFF: that 0x00 goes.
        {"final FF 00", {0x41, 0xFF, 0x00}, {0x41, 0xFF}},
        {"only FF 00", {0xFF, 0x00}, {0xFF}},
        {"final FF 00 after a pair", {0xFF, 0x00, 0xFF, 0x00}, {0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Bytes b = c.in;
        const std::size_t kept = RemoveUnsyncBytes(b);
        // The result is the number of bytes to keep at the front; trimming the rest is left to the
        // caller.
        b.resize(kept);
        EXPECT_EQ(b, c.out) << c.name;
    }
}

TEST(RemoveUnsyncBytes, UndoesWhatAnUnsynchronisingWriterDid) {
    const Bytes plain = [] {
        Bytes b = Pattern(20'000, 7);
        // Puts 0xFF at 4,000 positions. About 33 in 256 random followers are 0x00 or at least
        // 0xE0, so roughly 500 zeros get inserted, which leaves room above the 400 demanded below.
        for (std::size_t i = 0; i < b.size(); i += 5) b[i] = 0xFF;
        b.back() = 0xFF;
        return b;
    }();
    Bytes stored = Unsynchronise(plain);
    ASSERT_GT(stored.size(), plain.size() + 400);
    stored.resize(RemoveUnsyncBytes(stored));
    EXPECT_EQ(stored, plain);
}

// Appends a frame as the loader leaves it: flags in both pairs, the stated length, the payload.
int AddFrame(TFrameIndex& index, uint8_t format, const Bytes& payload, int32_t dataLength = 0) {
    // Indices start at 1, so the first frame added to an empty index gets 1.
    const int i = index.AddFrame("TIT2");
    index.SetStreamFlags(i, 2, format);
    index.SetFrameFlags(i, 2, format);
    index.SetDataLength(i, dataLength);
    index.Data(i).WriteBuffer(payload.data(), payload.size());
    return i;
}

Bytes DataOf(const TFrameIndex& index, int i) {
    const auto bytes = index.Data(i).Bytes();
    return Bytes(bytes.begin(), bytes.end());
}

constexpr uint8_t Compressed = kFormatCompression | kFormatDataLength;

// The result tells whether the flag was set, not whether bytes were dropped: 0 after a pass, -1
// when there was nothing to undo. Clearing the flag is what protects the data, since FF 00 FF 00
// E0 becomes FF FF E0 and a restored payload may itself contain pairs that a second pass would
// shorten.
TEST(RemoveUnsynchronisation, RestoresTheFrameOnceAndClearsItsFlag) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {{0xFF, 0x00, 0xE0}, {0xFF, 0xE0}},
        {{0xFF, 0x00, 0x41}, {0xFF, 0x00, 0x41}},  // nothing to drop, still 0
        {{0xFF, 0x00, 0xFF, 0x00, 0xE0}, {0xFF, 0xFF, 0xE0}},
        {{0x00, 0x41, 0xFF, 0x00}, {0x00, 0x41, 0xFF}},
        {{}, {}},
        {{0xFF}, {0xFF}},
    };
    for (const auto& c : cases) {
        TFrameIndex index;
        const int i = AddFrame(index, kFormatUnsynchronisation | kFormatGrouping, c.in);
        EXPECT_EQ(index.RemoveUnsynchronisation(i), 0);
        EXPECT_EQ(DataOf(index, i), c.out);
        EXPECT_EQ(index.GetDataSize(i), static_cast<int64_t>(c.out.size()));
        EXPECT_EQ(index.GetStreamFlags(i, 2), kFormatGrouping);
        EXPECT_TRUE(index.FrameUnsynchronised(i));  // the loaded flags stay as loaded
        // A second call finds nothing to undo and leaves the bytes alone.
        EXPECT_EQ(index.RemoveUnsynchronisation(i), -1);
        EXPECT_EQ(DataOf(index, i), c.out);
    }
}

TEST(RemoveUnsynchronisation, LeavesAFrameWithoutTheFlagAlone) {
    TFrameIndex index;
    // These bytes would shrink if they were judged without looking at the flag.
    const int i = AddFrame(index, Compressed, {0xFF, 0x00, 0xE0});
    EXPECT_EQ(index.RemoveUnsynchronisation(i), -1);
    EXPECT_EQ(DataOf(index, i), (Bytes{0xFF, 0x00, 0xE0}));
    EXPECT_EQ(index.GetStreamFlags(i, 2), Compressed);
}

TEST(FramePayloadOperations, CheckTheIndex) {
    TFrameIndex index;
    AddFrame(index, kFormatUnsynchronisation | Compressed, {0x01});
    // With one frame in the index, 1 is the sole valid value; 0 and 2 are its nearest neighbours.
    for (int bad : {0, 2, -1}) {
        for (auto op : {&TFrameIndex::RemoveUnsynchronisation, &TFrameIndex::Decompress}) {
            try {
                (index.*op)(bad);
                ADD_FAILURE() << "no error for index " << bad;
            } catch (const ERangeError& e) {
                EXPECT_EQ(e.Message(), "Array range out of bounds.");
            }
        }
    }
    EXPECT_EQ(DataOf(index, 1), Bytes{0x01});
}

// The order shows in the combined cases: unsynchronisation is tested first and gives 2, then
// encryption gives 1, and last a missing compression flag gives -1. An encrypted frame that is not
// compressed thus reports 1, not -1.
TEST(Decompress, RefusesWhatItMustNotInflateInThatOrder) {
    struct Case {
        uint8_t format;
        int32_t result;
    };
    const Case cases[] = {
        {0, -1},
        {kFormatGrouping | kFormatDataLength, -1},
        {Compressed | kFormatEncryption, 1},
        {kFormatEncryption, 1},
        {Compressed | kFormatUnsynchronisation, 2},
        {kFormatUnsynchronisation, 2},  // not compressed but unsynchronised: 2, not -1
        {Compressed | kFormatUnsynchronisation | kFormatEncryption, 2},
    };
    // The payload is a valid stream and the stated length of 100 is right, so the flags alone can
    // cause a refusal.
    const Bytes packed = Deflate(Pattern(100));
    for (const auto& c : cases) {
        TFrameIndex index;
        const int i = AddFrame(index, c.format, packed, 100);
        // The cast prints the flags as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(index.Decompress(i), c.result) << int(c.format);
        EXPECT_EQ(DataOf(index, i), packed);
        EXPECT_EQ(index.GetStreamFlags(i, 2), c.format);
        EXPECT_EQ(index.Frame(i).DataLength, 100);
    }
}

// A result of -2 is a warning, not a failure: the payload is replaced just as with 0. The stated
// length is reset to 0 either way, and the compression bit is cleared while the data length bit
// stays.
TEST(Decompress, ReplacesThePayloadAndReportsALengthMismatch) {
    const Bytes plain = Pattern(3000);
    const Bytes packed = Deflate(plain);
    struct Case {
        int32_t dataLength;
        int32_t result;
    };
    for (const Case c : {Case{3000, 0}, Case{0, -2}, Case{2999, -2}, Case{-1, -2}}) {
        TFrameIndex index;
        const int i = AddFrame(index, Compressed | kFormatGrouping, packed, c.dataLength);
        EXPECT_EQ(index.Decompress(i), c.result) << c.dataLength;
        EXPECT_EQ(DataOf(index, i), plain);
        EXPECT_EQ(index.Frame(i).DataLength, 0);
        EXPECT_EQ(index.GetStreamFlags(i, 2), kFormatDataLength | kFormatGrouping);
        EXPECT_TRUE(index.StreamCompressed(i) == false && index.FrameCompressed(i));
        EXPECT_EQ(index.Decompress(i), -1);  // already inflated
        EXPECT_EQ(DataOf(index, i), plain);
    }
}

// The frame may change only after inflating has fully succeeded, so on result 4 the payload, flags
// and stated length are all as before. Bomb counts in MiB: 300 of them are 314,572,800 bytes,
// above the limit of 268,435,456.
TEST(Decompress, LeavesTheFrameUntouchedWhenInflatingFails) {
    const Bytes good = Deflate(Pattern(1000));
    const std::vector<Bytes> broken = {
        {0x12, 0x34, 0x56, 0x78, 0x9A},             // garbage
        {},                                         // empty payload
        Bytes(good.begin(), good.begin() + 40),     // cut off
        Deflate(Pattern(500), "dictionary words"),  // asks for a dictionary
        ToVector(Bomb(300)),                        // inflates past 2^28 bytes
    };
    for (const auto& payload : broken) {
        TFrameIndex index;
        const int i = AddFrame(index, Compressed, payload, 1000);
        EXPECT_EQ(index.Decompress(i), 4) << payload.size();
        EXPECT_EQ(DataOf(index, i), payload);
        EXPECT_EQ(index.GetStreamFlags(i, 2), Compressed);
        EXPECT_EQ(index.Frame(i).DataLength, 1000);
    }
}

TEST(Decompress, RestoresAFrameThatIsBothUnsynchronisedAndCompressed) {
    // Compressed data is full of 0xFF followed by 0x00 or 0xE0 and above.
    const Bytes plain = Pattern(50'000, 3);
    const Bytes packed = Deflate(plain);
    const Bytes stored = Unsynchronise(packed);
    // Without at least one inserted zero the test would prove nothing about the order of the two
    // steps.
    ASSERT_NE(stored, packed);
    TFrameIndex index;
    const int i = AddFrame(index, Compressed | kFormatUnsynchronisation, stored, 50'000);
    // The writer compressed first and unsynchronised last, so the steps are undone in reverse.
    // Decompress answers 2 until RemoveUnsynchronisation has cleared its flag, and the same call
    // then succeeds.
    EXPECT_EQ(index.Decompress(i), 2);
    EXPECT_EQ(index.RemoveUnsynchronisation(i), 0);
    EXPECT_EQ(DataOf(index, i), packed);
    EXPECT_EQ(index.Decompress(i), 0);
    EXPECT_EQ(DataOf(index, i), plain);
    EXPECT_EQ(index.GetStreamFlags(i, 2), kFormatDataLength);
}

}  // namespace
}  // namespace velmora
