// The budget of one load: tags of very many frames and files of decompression bombs are refused
// cleanly, while every tag within the budget loads as before. Figures (memory and time against
// the tag's size) are in bench/id3v2_load_bench.cpp.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "TempDir.h"
#include "id3v2/TagWriter.h"
#include "id3v2/id3v2.h"

using namespace velmora;
using namespace velmora::test;

namespace {

using namespace std::string_literals;

// A zlib stream of `size` zero bytes.
Bytes deflatedZeros(std::size_t size) {
    const std::vector<Bytef> zeros(size, 0);
    uLongf packedSize = compressBound(uLong(size));
    Bytes packed(packedSize, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, zeros.data(),
                        uLong(size), Z_BEST_COMPRESSION),
              Z_OK);
    packed.resize(packedSize);
    return packed;
}

// A version 3 frame compressed with zlib (format flag 0x80, then the 4-byte inflated size).
Bytes compressedFrame(const Bytes& id, const Bytes& packed, uint32_t inflated) {
    return EncodeFrame(3, Frame(id, BigEndian32(inflated) + packed, 0x0080));
}

}  // namespace

TEST(LoadBudget, ATagOfVeryManyFramesIsRefusedAtTheBudget) {
    TempDir dir;
    struct Case {
        int version;
        uint32_t frames;
        uint16_t result;
    };
    // 100,000 frames without payload stay within the budget; 400,000 do not.
    const std::vector<Case> cases = {
        {3, 100'000, kLoadOk},
        {4, 100'000, kLoadOk},
        {3, 400'000, kLoadBudgetExceeded},
        {4, 400'000, kLoadBudgetExceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + ", " + std::to_string(c.frames) + " frames");
        const std::string path = dir.Write("many.mp3", EmptyFrames(c.version, c.frames) + "audio");
        Tid3v2tag t;
        EXPECT_EQ(t.LoadFromFile(path, 0), c.result);
        EXPECT_EQ(t.LoadResult(), c.result);
        EXPECT_TRUE(t.LoadComplete());
        EXPECT_EQ(t.Status(), "Load Complete");
        const TFrameIndex& index = t.FrameIndex();
        if (c.result == kLoadOk) {
            EXPECT_EQ(index.Count(), c.frames);
            EXPECT_EQ(t.PaddingSize(), 10u);
        } else {
            // The frames before the refusal stay, each as it stood in the tag.
            EXPECT_GE(index.Count(), 100'000u);
            EXPECT_LT(index.Count(), c.frames);
            const int last = int(index.Count());
            EXPECT_EQ(index.GetFrameID(last), "TAAA");
            EXPECT_EQ(index.GetPosition(last), int32_t(10 + (last - 1) * 10));
            EXPECT_EQ(index.GetDataSize(last), 0);
        }
    }
}

TEST(LoadBudget, DecompressionBombsShareOneBudgetPerFile) {
    TempDir dir;
    // Six frames of 20 MiB each once inflated: together far beyond what the file's inflating
    // may produce (32 MiB and four times the tag's size, failed attempts included).
    const uint32_t inflated = 20u << 20;
    const Bytes packed = deflatedZeros(inflated);
    Bytes body;
    for (int i = 0; i < 6; ++i) body += compressedFrame("TPE1", packed, inflated);
    body += Bytes(10, '\0');
    const std::string path = dir.Write("bombs.mp3", Header(3, 0, uint32_t(body.size())) + body);

    Tid3v2tag t;
    ASSERT_EQ(t.LoadFromFile(path, 0), kLoadOk);
    TFrameIndex& index = t.FrameIndex();
    ASSERT_EQ(index.Count(), 6u);
    const uint64_t budget = kInflateFixed + kInflatePerTagByte * t.TagSize();
    EXPECT_EQ(index.InflateBudget(), budget);

    std::string text;
    EXPECT_EQ(t.GetTextFrame("TPE1", text), 0);  // inflates the first frame only
    EXPECT_EQ(text, "\0"s);
    std::vector<int32_t> results;
    uint64_t held = 0;
    for (int i = 1; i <= 6; ++i) {
        results.push_back(index.Decompress(i));
        held += uint64_t(index.GetDataSize(i));
    }
    // The second frame fails once it has used up the rest; the others find nothing left.
    EXPECT_EQ(results, (std::vector<int32_t>{-1, 4, 4, 4, 4, 4}));
    EXPECT_EQ(index.InflateBudget(), 0u);
    EXPECT_LE(held, budget + 5 * packed.size());
    for (int i = 2; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(index.StreamCompressed(i)) << "a refused frame stays as loaded";
        EXPECT_EQ(index.GetDataSize(i), int64_t(packed.size()));
    }

    // A new load of the same file has the whole budget again.
    ASSERT_EQ(t.LoadFromFile(path, 0), kLoadOk);
    EXPECT_EQ(t.FrameIndex().InflateBudget(), budget);
    EXPECT_EQ(t.FrameIndex().Decompress(6), 0);
}

TEST(LoadBudget, AnIndexInflatesNoMoreThanItsBudgetInAll) {
    const Bytes packed = deflatedZeros(600);
    TFrameIndex index;
    EXPECT_EQ(index.InflateBudget(), kMaxInflatedSize);
    index.SetInflateBudget(1000);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(index.AddFrame("TPE1"), i);
        index.SetStreamFlags(i, 2, kFormatCompression);
        index.Data(i).WriteBuffer(packed.data(), packed.size());
    }
    EXPECT_EQ(index.Decompress(1), -2);  // 600 bytes, no DataLength stated
    EXPECT_EQ(index.InflateBudget(), 400u);
    EXPECT_EQ(index.Decompress(2), 4);
    EXPECT_EQ(index.InflateBudget(), 0u) << "a failed attempt uses up what it inflated";
    EXPECT_TRUE(index.StreamCompressed(2));
    EXPECT_EQ(index.GetDataSize(2), int64_t(packed.size()));
    index.SetInflateBudget(600);
    EXPECT_EQ(index.Decompress(2), -2);  // exactly the budget is still within it
    EXPECT_EQ(index.InflateBudget(), 0u);
}

TEST(LoadBudget, TheWritersDecodingSharesOneBudgetPerFile) {
    TempDir dir;
    // Four text frames of 20 MiB each once inflated: the writer's decoding of them for a
    // translation may take no more than the load may (32 MiB and four times the tag's size).
    const uint32_t inflated = 20u << 20;
    const Bytes packed = deflatedZeros(inflated);
    Bytes body;
    for (const char* id : {"TPE1", "TPE2", "TIT2", "TALB"})
        body += compressedFrame(id, packed, inflated);
    body += Bytes(10, '\0');
    const std::string path = dir.Write("bombs.mp3", Header(3, 0, uint32_t(body.size())) + body);
    Tid3v2tag t;
    ASSERT_EQ(t.LoadFromFile(path, 0), kLoadOk);
    ASSERT_EQ(t.FrameIndex().Count(), 4u);
    const uint64_t whole = kInflateFixed + kInflatePerTagByte * t.TagSize();
    uint64_t budget = whole;
    std::vector<bool> decoded;
    for (int i = 1; i <= 4; ++i) decoded.push_back(TTagWriter::Payload(t, i, budget).has_value());
    // The first fits; the second fails having used up the rest; the others find nothing left.
    EXPECT_EQ(decoded, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(budget, 0u);
    // A budget of its own for each file: the same tag decodes its first frame again.
    budget = whole;
    EXPECT_TRUE(TTagWriter::Payload(t, 1, budget).has_value());
    EXPECT_EQ(budget, whole - inflated);
}
