// Loading against a straightforward reading of the whole tag: generated tags of both versions,
// unsynchronised or not, small and beyond the reader's ring, whole and broken.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoadTesting.h"

namespace velmora::test {

namespace {

// The chunked reading of a tag in counts only, for a tag body held whole in memory: how many
// stored bytes have come in from the file at each point, and so how many unsynchronisation
// zeros have been taken out of the bytes held. A zero is taken out once its follower is in.
// The bytes delivered are those of the whole-string rule.
class ReferenceReader {
public:
    static constexpr uint32_t kRing = 65536, kBlock = 16384;

    ReferenceReader(const Bytes& stored, bool unsync, uint8_t& progress)
        : FTagSize(uint32_t(stored.size())), FProgress(progress) {
        if (unsync) FDropped = DroppedZeros(stored);
        FDelivered = unsync ? Resynchronise(stored) : stored;
    }

    void Prime() {
        FRead = std::min(FTagSize, kRing);
        FExhausted = FTagSize < kRing;
        UpdateProgress();
    }
    // std::nullopt where the reader raises EReadError.
    std::optional<Bytes> Read(uint32_t n) {
        if (n > Remaining()) return std::nullopt;
        const uint32_t from = FDone;
        for (uint32_t left = n; left > 0;) {
            const uint32_t chunk = std::min(left, kBlock - FDone % kBlock);
            if (!FExhausted && FillCount() < chunk + 2) Refill();
            if (FillCount() < chunk) return std::nullopt;
            FDone += chunk;
            left -= chunk;
        }
        if (std::size_t(from) + n > FDelivered.size()) throw std::logic_error("delivered a zero");
        return FDelivered.substr(from, n);
    }
    void UpdateProgress() {
        const double done = double(10 + int64_t{FRead}) / (double(FTagSize) + 10.0) * 100.0;
        FProgress = uint8_t(std::trunc(done));
    }
    void Discard() { FDiscarded = true; }

    uint32_t Remaining() const { return FDiscarded ? 0 : FTagSize - FRead + FillCount(); }
    // Offset from the tag's first byte of the next byte delivered, zeros taken out included.
    int64_t Offset() const { return 10 + int64_t{FDone} + Taken(); }

private:
    uint32_t FillCount() const { return FRead - Taken() - FDone; }
    void Refill() {
        const uint32_t wanted = std::min(kRing - FillCount(), FTagSize - FRead);
        if (wanted > 0) {
            FRead += wanted;
            UpdateProgress();
        }
        if (FRead == FTagSize) FExhausted = true;
    }
    uint32_t Taken() const {
        if (FRead < 2) return 0;
        return uint32_t(std::upper_bound(FDropped.begin(), FDropped.end(), FRead - 2) -
                        FDropped.begin());
    }

    uint32_t FTagSize;
    uint8_t& FProgress;
    std::vector<uint32_t> FDropped;
    Bytes FDelivered;
    uint32_t FRead = 0;  // stored bytes copied from the file
    uint32_t FDone = 0;  // bytes delivered
    bool FExhausted = false;
    bool FDiscarded = false;
};

struct ReferenceFrame {
    Bytes id;
    int32_t position = 0, headerSize = 0;
    uint8_t status = 0, format = 0;  // as recorded
    int32_t dataLength = 0;
    uint8_t group = 0;
    Bytes data;
};

struct ReferenceLoad {
    uint16_t result = 0;
    bool complete = true;
    uint8_t progress = 0;
    uint32_t padding = 0;
    std::vector<ReferenceFrame> frames;
};

// Four bytes from `at` on, `shift` bits each.
uint32_t SizeAt(const Bytes& b, std::size_t at, int shift) {
    uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << shift) + uint8_t(b[i]);
    return v;
}

// The load of a tag as generated below (no extended header; optional bytes only for grouping
// and, in version 4, the data length), read from the whole tag body in memory.
ReferenceLoad LoadAsAWhole(const Bytes& file, uint32_t tagStart) {
    ReferenceLoad out;
    const int version = file[tagStart + 3];
    const uint32_t tagSize = SizeAt(file, tagStart + 6, 7);
    const bool unsync = (uint8_t(file[tagStart + 5]) & 0x80) != 0;
    // Version 3 undoes unsynchronisation at the tag level; version 4 marks every frame.
    ReferenceReader reader(file.substr(tagStart + 10, tagSize), unsync && version == 3,
                           out.progress);
    reader.Prime();
    auto setClass = [&out](uint16_t c) { out.result = uint16_t((out.result & 0xFF) | c); };

    // False where the reader raises EReadError.
    auto frames = [&]() -> bool {
        while (reader.Remaining() > 0) {
            std::optional<Bytes> block = reader.Read(std::min<uint32_t>(reader.Remaining(), 10));
            if (!block) return false;
            reader.UpdateProgress();
            if (block->compare(0, 4, "MP3e") == 0 ||
                std::all_of(block->begin(), block->end(), [](char c) { return c == 0; })) {
                if (reader.Remaining() > 0) {
                    out.padding = uint32_t(reader.Remaining() + block->size());
                    reader.Discard();
                } else {
                    out.padding = uint32_t(block->size());
                }
            }
            if (reader.Remaining() == 0) {
                if (out.padding == 0) setClass(0xFE00);
                return true;
            }
            ReferenceFrame& f = out.frames.emplace_back();
            for (char c : block->substr(0, 4)) {
                if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
                if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
                    out.frames.pop_back();
                    setClass(0x2100);
                    return true;
                }
                f.id += c;
            }
            uint32_t size = SizeAt(*block, 4, version == 3 ? 8 : 7);
            if (size > reader.Remaining() ||
                (version == 3 && uint64_t(reader.Offset()) + size > 0x10000000)) {
                setClass(0xFE00);
                return true;
            }
            f.position = int32_t(reader.Offset() - 10);
            const uint8_t status = uint8_t((*block)[8]), format = uint8_t((*block)[9]);
            f.status = version == 3 ? uint8_t(status >> 1) : status;
            f.format = version == 3 ? uint8_t((format & 0x20) ? 0x40 : 0) : format;
            if (version == 4 && unsync) f.format |= 0x02;
            if (f.format & 0x40) {
                const std::optional<Bytes> group = reader.Read(1);
                if (!group) return false;
                f.group = uint8_t((*group)[0]);
                size -= 1;
            }
            if (version == 4 && (f.format & 0x01)) {
                const std::optional<Bytes> length = reader.Read(4);
                if (!length) return false;
                f.dataLength = int32_t(SizeAt(*length, 0, 7));
                size -= 4;
            }
            f.headerSize = int32_t(reader.Offset() - f.position);
            const std::optional<Bytes> data = reader.Read(size);
            if (!data) return false;
            f.data = *data;
        }
        return true;
    };
    if (!frames()) {
        out.result = 0x0300;
        out.complete = false;
    } else {
        out.progress = 100;
    }
    return out;
}

// A tag of both versions, unsynchronised or not, with frames small and large (beyond the
// ring), optional bytes, padding of both kinds or none, and sometimes broken: a frame smaller
// than its optional bytes, a frame that counts the zeros unsynchronisation put in, a last frame
// that claims more than the tag holds, or a tag size that cuts the body anywhere. Bytes rich
// in 0xFF, 0x00 and 0xE0 and above everywhere, before the tag and after it too.
struct GeneratedTag {
    Bytes file;
    uint32_t tagStart = 0;
};

GeneratedTag GenerateTag(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&rng](uint32_t n) { return uint32_t(rng() % n); };
    static const uint32_t kSizes[] = {0,     1,     2,     9,      10,    11,    16373,
                                      16374, 16383, 16384, 16385,  32766, 49150, 65525,
                                      65535, 65536, 65537, 100000, 131072};
    static const char* const kIDs[] = {"TIT2", "TPE1", "PRIV", "APIC", "txxx", "COMM"};
    const int version = pick(2) ? 4 : 3;
    const bool unsync = pick(2) == 1;

    Bytes body;
    const uint32_t count = 1 + pick(8);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = pick(3) == 0 ? kSizes[pick(std::size(kSizes))] : pick(3000);
        Bytes optional;
        uint8_t format = 0;
        if (pick(4) == 0) {
            format |= version == 3 ? 0x20 : 0x40;
            optional += char(rng());
        }
        if (version == 4 && pick(4) == 0) {
            format |= 0x01;
            optional += Syncsafe(pick(1u << 28));
        }
        const uint8_t status = pick(4) == 0 ? uint8_t(rng()) : 0;
        // Version 4 unsynchronises each frame's data on its own, sized as stored.
        const Bytes data = Noisy(n, rng());
        const bool frameUnsync = unsync && version == 4;
        FrameSpec f = Frame(kIDs[pick(std::size(kIDs))],
                            optional + (frameUnsync ? Unsynchronise(data) : data),
                            uint16_t(status << 8 | format));
        const uint32_t broken = pick(12);
        if (broken == 0 && !optional.empty())
            f = Sized(f, 0);  // smaller than its optional bytes
        else if (broken == 1 && unsync && version == 3)
            f = Sized(f, uint32_t(UnsynchroniseTag(f.body).size()));  // counts the zeros put in
        else if (broken == 1 && frameUnsync)
            f = Sized(f, uint32_t(optional.size() + data.size()));  // counts before they went in
        else if (i + 1 == count && pick(6) == 0)
            f = Sized(f, uint32_t(f.body.size()) + 1 + pick(100));
        body += EncodeFrame(version, f);
    }
    switch (pick(3)) {
        case 0:
            body += Bytes(pick(2000), '\0');
            break;
        case 1:
            body += "MP3e" + Noisy(pick(100), rng());
            break;
    }
    Bytes stored = unsync && version == 3 ? UnsynchroniseTag(body) : body;
    Bytes after = "\xFF\xFB" + Noisy(pick(3000), rng());
    if (pick(6) == 0) {
        const std::size_t cut = pick(uint32_t(stored.size()) + 1);
        after = stored.substr(cut) + after;
        stored.resize(cut);
    }
    GeneratedTag out;
    out.tagStart = pick(3) == 0 ? pick(500) : 0;
    out.file = Noisy(out.tagStart, rng()) +
               Header(version, unsync ? 0x80 : 0, uint32_t(stored.size())) + stored + after;
    return out;
}

}  // namespace

TEST_F(Id3v2Load, GeneratedTagsLoadAsAWholeTagReadingGivesThem) {
    std::map<uint16_t, int> results;
    int beyondTheRing = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const GeneratedTag g = GenerateTag(seed);
        const ReferenceLoad want = LoadAsAWhole(g.file, g.tagStart);
        ++results[want.result];
        if (SizeAt(g.file, g.tagStart + 6, 7) > 65536) ++beyondTheRing;

        Tid3v2tag t;
        ASSERT_EQ(Run(t, g.file, g.tagStart), want.result);
        EXPECT_EQ(t.LoadComplete(), want.complete);
        EXPECT_EQ(t.Status(), want.complete ? "Load Complete" : "Loading tag");
        EXPECT_EQ(t.LoadResult(), want.complete ? want.result : 0);
        EXPECT_EQ(t.Progress(), want.progress);
        EXPECT_EQ(t.PaddingSize(), want.padding);
        EXPECT_FALSE(t.Modified());
        EXPECT_FALSE(t.ReadOnly());
        EXPECT_EQ(t.TagOffset(), g.tagStart);
        const TFrameIndex& index = t.FrameIndex();
        ASSERT_EQ(index.Count(), want.frames.size());
        for (std::size_t i = 0; i < want.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            const ReferenceFrame& w = want.frames[i];
            const TFrameRecord& r = index.Frame(int(i) + 1);
            EXPECT_EQ(index.GetFrameID(int(i) + 1), w.id);
            EXPECT_EQ(r.Position, w.position);
            EXPECT_EQ(r.HeaderSize, w.headerSize);
            EXPECT_EQ(r.FrameFlags[0], w.status);
            EXPECT_EQ(r.FrameFlags[1], w.format);
            EXPECT_EQ(r.StreamFlags[0], w.status);
            EXPECT_EQ(r.StreamFlags[1], w.format);
            EXPECT_EQ(r.DataLength, w.dataLength);
            EXPECT_EQ(r.GroupID, w.group);
            EXPECT_EQ(r.EncryptionMethod, 0);
            EXPECT_TRUE(PayloadOf(t, int(i) + 1) == w.data);
        }
    }
    // The set reaches every way a load of these tags can end, and beyond the ring.
    for (uint16_t result : {0x0000, 0xFE00, 0x0300}) EXPECT_GT(results[result], 0) << result;
    EXPECT_GT(beyondTheRing, 20);
}

}  // namespace velmora::test
