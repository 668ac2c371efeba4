// The tag file reader and tag loading, on files written by the tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "id3v2/TagReader.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"

using namespace velmora;
using velmora::test::TempDir;

namespace {

using Bytes = std::string;
using namespace std::string_literals;

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

Bytes be32(uint32_t v) {
    return bytes({int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF});
}

Bytes syncsafe(uint32_t v) {
    return bytes({int(v >> 21) & 0x7F, int(v >> 14) & 0x7F, int(v >> 7) & 0x7F, int(v) & 0x7F});
}

// A frame to be encoded by `tag`: its size field states `size` when given, else the body's size.
struct Frame {
    Bytes id;
    Bytes body;  // optional bytes and payload, as stored
    uint8_t status = 0;
    uint8_t format = 0;
    std::optional<uint32_t> size;
};

// `flags` is the status byte in the high byte, the format byte in the low byte.
Frame frame(Bytes id, Bytes body, uint16_t flags = 0) {
    return {std::move(id), std::move(body), uint8_t(flags >> 8), uint8_t(flags & 0xFF), {}};
}

Frame sized(Frame f, uint32_t size) {
    f.size = size;
    return f;
}

Bytes encode(int version, const Frame& f) {
    uint32_t size = f.size.value_or(uint32_t(f.body.size()));
    return f.id + (version == 3 ? be32(size) : syncsafe(size)) + bytes({f.status, f.format}) +
           f.body;
}

Bytes header(int version, uint8_t flags, uint32_t size, uint8_t revision = 0) {
    return "ID3" + bytes({version, revision, flags}) + syncsafe(size);
}

Bytes frames(int version, const std::vector<Frame>& list) {
    Bytes out;
    for (const Frame& f : list) out += encode(version, f);
    return out;
}

// A whole tag: header, extended header bytes as given, the frames, `padding` zero bytes.
Bytes tag(int version, const std::vector<Frame>& list, uint8_t flags = 0, const Bytes& ext = {},
          std::size_t padding = 0) {
    Bytes body = ext + frames(version, list) + Bytes(padding, '\0');
    return header(version, flags, uint32_t(body.size())) + body;
}

// Tag-level unsynchronisation as a writer applies it: a 0x00 after every 0xFF that is
// followed by 0x00 or by 0xE0 and above.
Bytes unsynchronise(const Bytes& in) {
    Bytes out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        out += in[i];
        if (uint8_t(in[i]) == 0xFF && i + 1 < in.size() &&
            (uint8_t(in[i + 1]) == 0x00 || uint8_t(in[i + 1]) >= 0xE0))
            out += '\0';
    }
    return out;
}

// Frame-level unsynchronisation as an ID3v2.4 writer applies it to one frame's data: as above,
// and a 0x00 after a final 0xFF (ID3v2.4.0 structure, section 6.1).
Bytes unsynchroniseFrame(const Bytes& in) {
    Bytes out = unsynchronise(in);
    if (!in.empty() && uint8_t(in.back()) == 0xFF) out += '\0';
    return out;
}

// The reader's rule on a whole byte string at once: a 0x00 is dropped when the stored byte
// before it is 0xFF and the stored byte after it is 0x00 or 0xE0 and above. Returns the offsets
// of the dropped zeros.
std::vector<uint32_t> droppedZeros(const Bytes& s) {
    std::vector<uint32_t> dropped;
    for (std::size_t k = 1; k + 1 < s.size(); ++k)
        if (s[k] == '\0' && uint8_t(s[k - 1]) == 0xFF &&
            (s[k + 1] == '\0' || uint8_t(s[k + 1]) >= 0xE0))
            dropped.push_back(uint32_t(k));
    return dropped;
}

Bytes resynchronise(const Bytes& s) {
    Bytes out;
    const std::vector<uint32_t> dropped = droppedZeros(s);
    auto next = dropped.begin();
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (next != dropped.end() && *next == k) {
            ++next;
            continue;
        }
        out += s[k];
    }
    return out;
}

// Bytes rich in 0xFF, 0x00 and bytes of 0xE0 and above.
Bytes noisy(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const uint8_t pool[] = {0xFF, 0xFF, 0x00, 0x00, 0xE0, 0xE5, 0xFE, 0x41, 0x01, 0xDF};
    Bytes out(n, '\0');
    for (char& c : out) c = static_cast<char>(pool[rng() % sizeof pool]);
    return out;
}

Bytes payload(const Tid3v2tag& t, int index) {
    auto data = t.FrameIndex().Data(index).Bytes();
    return Bytes(data.begin(), data.end());
}

Bytes contents(const TMemoryStream& m) {
    return Bytes(m.Bytes().begin(), m.Bytes().end());
}

// A reader over a file holding a 10-byte header and `body`, primed as a load would do it.
struct Rig {
    Tid3v2tag owner;
    TTagReader reader{owner, 0};

    Rig(const TempDir& dir, const Bytes& body, bool unsync, std::optional<uint32_t> tagSize = {}) {
        std::string path = dir.Write("rig.bin", header(3, 0, 0) + body);
        owner.SetUnsynchronised(unsync);
        reader.OpenFile(path);
        reader.SeekFile(10);
        reader.SetTagSize(tagSize.value_or(uint32_t(body.size())));
    }
    Bytes Read(uint32_t n) {
        TMemoryStream m;
        reader.ReadTagBytes(m, n);
        return contents(m);
    }
};

// The chunked reading of a tag in counts only, for a tag body held whole in memory: how many
// stored bytes have come in from the file at each point, and so how many unsynchronisation
// zeros have been taken out of the bytes held. A zero is taken out once its follower is in.
// The bytes delivered are those of the whole-string rule.
class ReferenceReader {
public:
    static constexpr uint32_t kRing = 65536, kBlock = 16384;

    ReferenceReader(const Bytes& stored, bool unsync, uint8_t& progress)
        : FTagSize(uint32_t(stored.size())), FProgress(progress) {
        if (unsync) FDropped = droppedZeros(stored);
        FDelivered = unsync ? resynchronise(stored) : stored;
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

    uint32_t FillCount() const { return FRead - Taken() - FDone; }
    uint32_t Remaining() const { return FDiscarded ? 0 : FTagSize - FRead + FillCount(); }
    uint32_t ReadPos() const { return FDone % kRing; }
    uint32_t WritePos() const { return (FDone + FillCount()) % kRing; }
    bool FileExhausted() const { return FExhausted; }
    // Offset from the tag's first byte of the next byte delivered, zeros taken out included.
    int64_t Offset() const { return 10 + int64_t{FDone} + Taken(); }

private:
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

class Id3v2Load : public ::testing::Test {
protected:
    TempDir dir;
    std::string path;

    uint16_t Run(Tid3v2tag& t, const Bytes& file, int64_t offset = 0) {
        path = dir.Write("tag.mp3", file);
        return t.LoadFromFile(path, offset);
    }
};

}  // namespace

// ---- The tag file reader -------------------------------------------------------------------

TEST(TagReader, UndoesUnsynchronisationByTheJudgingRules) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes stored;
        Bytes delivered;
    };
    const std::vector<Case> cases = {
        {"pair before E3", bytes({0x41, 0xFF, 0x00, 0xE3, 0x42}), bytes({0x41, 0xFF, 0xE3, 0x42})},
        {"pair before 00", bytes({0xFF, 0x00, 0x00, 0x41}), bytes({0xFF, 0x00, 0x41})},
        {"pair before E0", bytes({0xFF, 0x00, 0xE0, 0x41}), bytes({0xFF, 0xE0, 0x41})},
        {"pair before DF stays", bytes({0xFF, 0x00, 0xDF}), bytes({0xFF, 0x00, 0xDF})},
        {"pair before 41 stays", bytes({0xFF, 0x00, 0x41}), bytes({0xFF, 0x00, 0x41})},
        {"judged on stored bytes", bytes({0xFF, 0x00, 0xFF, 0x00, 0xE0}),
         bytes({0xFF, 0xFF, 0xE0})},
        {"final zero stays", bytes({0x41, 0xFF, 0x00}), bytes({0x41, 0xFF, 0x00})},
        {"first byte never judged", bytes({0x00, 0xE0}), bytes({0x00, 0xE0})},
        {"FE is no sync byte", bytes({0xFE, 0x00, 0xE0}), bytes({0xFE, 0x00, 0xE0})},
        {"one byte", bytes({0x00}), bytes({0x00})},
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
                const Bytes stored = noisy(size, seed);
                const Bytes expected = unsync ? resynchronise(stored) : stored;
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

// What a load can see of the reader afterwards (Remaining, the fill count, the ring positions,
// the progress) follows the chunked reading, however the bytes travel from the file.
TEST(TagReader, CountersFollowTheChunkedReading) {
    TempDir dir;
    const std::vector<uint32_t> pieces = {10, 70000, 1, 16384, 3, 40000, 16385, 9, 200000};
    for (uint32_t size : {100u, 65536u, 65537u, 140001u, 300000u}) {
        for (bool unsync : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(size) + (unsync ? " unsync" : ""));
            const Bytes stored = noisy(size, size);
            Rig rig(dir, stored, unsync);
            uint8_t progress = 0;
            ReferenceReader ref(stored, unsync, progress);
            rig.reader.PrimeReader();
            ref.Prime();
            for (std::size_t i = 0; ref.Remaining() > 0; ++i) {
                const uint32_t n = std::min(pieces[i % pieces.size()], ref.Remaining());
                const std::optional<Bytes> want = ref.Read(n);
                if (!want) {
                    // Remaining still counts zeros that a refill takes out.
                    EXPECT_THROW(rig.Read(n), EReadError);
                    EXPECT_EQ(rig.owner.Progress(), progress);
                    break;
                }
                ASSERT_TRUE(rig.Read(n) == *want) << "read " << i;
                ASSERT_EQ(rig.reader.Remaining(), ref.Remaining()) << "read " << i;
                EXPECT_EQ(rig.reader.FillCount(), ref.FillCount());
                EXPECT_EQ(rig.reader.ReadPos(), ref.ReadPos());
                EXPECT_EQ(rig.reader.WritePos(), ref.WritePos());
                EXPECT_EQ(rig.reader.FileExhausted(), ref.FileExhausted());
                EXPECT_EQ(rig.owner.Progress(), progress);
            }
        }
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
        {"pair split by the ring end", 65535, bytes({0xFF, 0x00, 0xE5}), bytes({0xFF, 0xE5}),
         false},
        // The prime takes out the 00 before its last byte; the refill's first byte is a 00
        // after that 0xFF and must still be judged.
        {"FF 00 FF | 00 E5", 65533, bytes({0xFF, 0x00, 0xFF, 0x00, 0xE5}),
         bytes({0xFF, 0xFF, 0xE5}), true},
        // The follower of the byte taken out is never judged, on either side of the refill.
        {"FF 00 00 | 00 E5", 65533, bytes({0xFF, 0x00, 0x00, 0x00, 0xE5}),
         bytes({0xFF, 0x00, 0x00, 0xE5}), true},
        {"pair split at a block end", 16383, bytes({0xFF, 0x00, 0xE0}), bytes({0xFF, 0xE0}), false},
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
        EXPECT_EQ(contents(dest), "keep");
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

// ---- Loading: the header and the file ------------------------------------------------------

TEST_F(Id3v2Load, HeaderTest) {
    const Bytes tpe1 = frames(3, {frame("TPE1", Bytes("\0Artist", 7))});
    struct Case {
        const char* name;
        Bytes file;
        bool acceptRevisions;
        uint16_t result;
        uint8_t version;  // FVersion afterwards
    };
    const std::vector<Case> cases = {
        {"9 bytes", Bytes("ID3\x03\x00\x00\x00\x00\x00", 9), true, 0x1000, 3},
        {"size byte 0x80", "ID3" + bytes({3, 0, 0, 0, 0, 0x80, 0}) + tpe1, true, 0x1000, 3},
        {"high bit in first size byte", "ID3" + bytes({3, 0, 0, 0x80, 0, 0, 17}) + tpe1, true,
         0x1000, 3},
        {"version 0xFF", "ID3" + bytes({0xFF, 0, 0, 0, 0, 0, 17}) + tpe1, true, 0x1000, 3},
        {"revision 0xFF", "ID3" + bytes({3, 0xFF, 0, 0, 0, 0, 17}) + tpe1, true, 0x1000, 3},
        {"not ID3", "ID4" + bytes({3, 0, 0, 0, 0, 0, 17}) + tpe1, true, 0x1000, 3},
        {"version 2", header(2, 0, 17) + tpe1, true, 0x1100, 2},
        {"version 5", header(5, 0, 17) + tpe1, true, 0x1100, 5},
        {"revision accepted",
         header(4, 0, 17, 1) + frames(4, {frame("TPE1", Bytes("\0Artist", 7))}), true, 0x0010, 4},
        {"revision refused", header(4, 0, 17, 1) + tpe1, false, 0x1200, 4},
        {"no revision", header(3, 0, 17) + tpe1, false, 0x0000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        t.SetAcceptRevisions(c.acceptRevisions);
        EXPECT_EQ(Run(t, c.file), c.result);
        EXPECT_EQ(t.Version(), c.version);
        bool loaded = (c.result & 0xFF00) == 0;
        EXPECT_EQ(t.LoadComplete(), loaded);
        EXPECT_EQ(t.Status(), loaded ? "Load Complete" : "Loading tag");
        EXPECT_EQ(t.Progress(), loaded ? 100 : 0);
        EXPECT_EQ(t.LoadResult(), loaded ? c.result : 0);
        EXPECT_EQ(t.FrameIndex().Count(), loaded ? 1u : 0u);
        EXPECT_EQ(t.FileName(), path);
    }
}

TEST_F(Id3v2Load, FileAndOffset) {
    const Bytes file = tag(3, {frame("TIT2", Bytes("\0Title", 6))});
    {
        Tid3v2tag t;
        EXPECT_EQ(Run(t, file, int64_t(file.size())), 0x0800);
        EXPECT_TRUE(t.LoadComplete());  // the tag header was never looked at
        EXPECT_EQ(t.Status(), "");
        EXPECT_EQ(t.FileName(), "");
        EXPECT_EQ(Run(t, file, int64_t(file.size()) + 1000), 0x0800);
        // Only the low 32 bits count: -1 is offset 0xFFFFFFFF.
        EXPECT_EQ(Run(t, file, -1), 0x0800);
        EXPECT_EQ(Run(t, file, (int64_t{1} << 32)), 0x0000);
    }
    {
        Tid3v2tag t;
        EXPECT_EQ(t.LoadFromFile(dir / "missing.mp3", 0), 0x0100);
        EXPECT_EQ(t.LoadFromFile("", 0), 0x0100);
        EXPECT_TRUE(t.LoadComplete());
        EXPECT_EQ(t.FileName(), "");
    }
    {
        // A tag further into the file: positions count from the tag's first byte.
        Tid3v2tag t;
        const Bytes before(300, '\xFF');
        EXPECT_EQ(Run(t, before + file, 300), 0x0000);
        EXPECT_EQ(t.TagOffset(), 300u);
        EXPECT_EQ(t.FrameIndex().GetPosition(1), 10);
        EXPECT_EQ(payload(t, 1), Bytes("\0Title", 6));
        // Fewer than 10 bytes from the offset on.
        EXPECT_EQ(Run(t, before + file, int64_t(before.size() + file.size()) - 9), 0x1000);
        EXPECT_EQ(Run(t, before + file, 1), 0x1000);
    }
}

TEST_F(Id3v2Load, OnlyRegularFilesAreOpened) {
    const std::string good = dir.Write("good.mp3", tag(4, {frame("TIT2", Bytes("\0T", 2))}));
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir / "link.mp3";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub.mp3").c_str(), 0700), 0);
    // A FIFO without a writer would block a plain open: the load must come back at once.
    for (const std::string& name : {fifo, link, dir / "sub.mp3", std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        Tid3v2tag t;
        EXPECT_EQ(t.LoadFromFile(name, 0), 0x0100);
        EXPECT_TRUE(t.ReadOnly());  // not a regular file: the system attribute
        EXPECT_EQ(t.FileName(), "");
        EXPECT_EQ(t.FrameIndex().Count(), 0u);
    }
    Tid3v2tag t;
    EXPECT_EQ(t.LoadFromFile(good, 0), 0x0000);
    EXPECT_FALSE(t.ReadOnly());
}

TEST_F(Id3v2Load, ReadOnlyAttribute) {
    const Bytes file = tag(3, {frame("TIT2", Bytes("\0T", 2))});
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
        ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
        Tid3v2tag t;
        uint16_t result = t.LoadFromFile(name, 0);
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
    Tid3v2tag t;
    t.LoadFromFile(name, 0);
    EXPECT_TRUE(t.ReadOnly());
    ::chmod(name.c_str(), 0644);
    t.LoadFromFile(name, 0);
    EXPECT_FALSE(t.ReadOnly());
}

TEST_F(Id3v2Load, TruncatedTagStopsBeforeTheFrames) {
    Tid3v2tag t;
    ASSERT_EQ(Run(t, tag(3, {frame("TALB", Bytes("\0Old", 4))})), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 1u);
    // The header declares 1,000 bytes; the file holds 500.
    Bytes file = header(3, 0x40, 1000) + Bytes(490, 'x');
    EXPECT_EQ(Run(t, file), 0x2000);
    EXPECT_EQ(t.FrameIndex().Count(), 1u);  // the earlier load's frame stays
    EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TALB");
    EXPECT_EQ(t.TagSize(), 1000u);
    EXPECT_TRUE(t.ExtendedHeader());
    EXPECT_TRUE(t.Modified());  // left by the flag properties
    EXPECT_TRUE(t.LoadComplete());
    EXPECT_EQ(t.LoadResult(), 0x2000);
    EXPECT_EQ(t.Status(), "Load Complete");
}

// ---- Loading: frames, padding and fields ---------------------------------------------------

TEST_F(Id3v2Load, FramesAndPaddingOfAVersion3Tag) {
    Tid3v2tag t;
    const Bytes file = tag(3, {frame("TPE1", Bytes("\0Abcde", 6))}, 0, {}, 20) + "audio";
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
    EXPECT_EQ(f.Position, 10);
    EXPECT_EQ(f.HeaderSize, 10);
    EXPECT_EQ(payload(t, 1), Bytes("\0Abcde", 6));
}

TEST_F(Id3v2Load, PaddingDetection) {
    const Frame tit2 = frame("TIT2", Bytes("\0T", 2));
    struct Case {
        const char* name;
        int version;
        Bytes body;  // after the tag header
        uint16_t result;
        uint32_t padding;
        uint32_t frames;
    };
    const std::vector<Case> cases = {
        {"v4 zeros", 4, frames(4, {tit2}) + Bytes(30, '\0'), 0, 30, 1},
        {"v4 MP3e", 4, frames(4, {tit2}) + "MP3e" + Bytes(26, 'z'), 0, 30, 1},
        {"v4 short tail of zeros", 4, frames(4, {tit2}) + Bytes(5, '\0'), 0, 5, 1},
        {"v4 no padding", 4, frames(4, {tit2, tit2}), 0, 0, 2},
        {"v4 ends in a frame header of size 0", 4, frames(4, {tit2, frame("TALB", "")}), 0xFE00, 0,
         1},
        {"v4 ends in a short non-zero tail", 4, frames(4, {tit2}) + "TPE", 0xFE00, 0, 1},
        {"v3 size 0 frame in the middle", 3, frames(3, {frame("TALB", ""), tit2}), 0, 0, 2},
        {"empty tag", 4, "", 0, 0, 0},
        {"only padding", 3, Bytes(100, '\0'), 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        EXPECT_EQ(Run(t, header(c.version, 0, uint32_t(c.body.size())) + c.body + "\xFF\xFB"),
                  c.result);
        EXPECT_EQ(t.PaddingSize(), c.padding);
        EXPECT_EQ(t.FrameIndex().Count(), c.frames);
        EXPECT_TRUE(t.LoadComplete());
    }
}

TEST_F(Id3v2Load, Version3ExtendedHeader) {
    const Frame tpe1 = frame("TPE1", Bytes("\0Abcde", 6));
    struct Case {
        const char* name;
        Bytes ext;
        std::vector<Frame> frames;
        std::size_t padding;
        uint16_t result;
        uint32_t extSize, paddingSize, crc;
        bool crcPresent;
    };
    const std::vector<Case> cases = {
        {"padding as stated", be32(6) + bytes({0, 0}) + be32(20), {tpe1}, 20, 0, 6, 20, 0, false},
        {"padding stated 16, found 20",
         be32(6) + bytes({0, 0}) + be32(16),
         {tpe1},
         20,
         0x0004,
         6,
         16,
         0,
         false},
        {"padding stated, none found",
         be32(6) + bytes({0, 0}) + be32(16),
         {tpe1},
         0,
         0,
         6,
         16,
         0,
         false},
        {"with CRC",
         be32(10) + bytes({0x80, 0}) + be32(20) + be32(0xDEADBEEF),
         {tpe1},
         20,
         0,
         10,
         20,
         0xDEADBEEF,
         true},
        // The CRC is read only with the size 10; otherwise its bytes are taken for a frame.
        {"CRC flag with size 6", be32(6) + bytes({0x80, 0}) + be32(0), {tpe1}, 0, 0, 6, 0, 0, true},
        {"unknown flag in byte 1",
         be32(6) + bytes({0x01, 0}) + be32(0),
         {tpe1},
         0,
         0x0040,
         6,
         0,
         0,
         false},
        {"unknown flag in byte 2",
         be32(6) + bytes({0, 0x80}) + be32(0),
         {tpe1},
         0,
         0x0040,
         6,
         0,
         0,
         false},
        // Stated padding makes a final frame header of size 0 acceptable.
        {"ends in a frame header of size 0",
         be32(6) + bytes({0, 0}) + be32(4),
         {tpe1, frame("TALB", "")},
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
        Bytes file = tag(3, c.frames, 0x40, c.ext, c.padding);
        EXPECT_EQ(Run(t, file), c.result);
        EXPECT_EQ(t.ExtHeaderSize(), c.extSize);
        EXPECT_EQ(t.PaddingSize(), c.paddingSize);
        EXPECT_EQ(t.CRC(), c.crc);
        EXPECT_EQ(t.CRCPresent(), c.crcPresent);
        EXPECT_FALSE(t.Modified());
        ASSERT_GE(t.FrameIndex().Count(), 1u);
        EXPECT_EQ(t.FrameIndex().GetPosition(1), int32_t(10 + c.ext.size()));
        EXPECT_EQ(payload(t, 1), tpe1.body);
    }
    // The extended header is read only when more than 10 bytes follow the tag header; here its
    // ten bytes are taken for a frame header block that uses up the tag.
    Tid3v2tag t;
    EXPECT_EQ(Run(t, header(3, 0x40, 10) + be32(6) + bytes({0x80, 0}) + be32(0)), 0xFE00);
    EXPECT_EQ(t.ExtHeaderSize(), 0u);
    EXPECT_FALSE(t.CRCPresent());
    EXPECT_EQ(t.FrameIndex().Count(), 0u);
}

TEST_F(Id3v2Load, Version4ExtendedHeader) {
    const Frame tit2 = frame("TIT2", Bytes("\0T", 2));
    struct Case {
        const char* name;
        Bytes ext;
        uint16_t result;
        uint32_t crc;
        uint8_t restrictions;
        uint8_t extFlags;
    };
    const std::vector<Case> cases = {
        {"no flags", syncsafe(6) + bytes({1, 0}), 0, 0, 0, 0},
        {"update", syncsafe(7) + bytes({1, 0x40, 0}), 0, 0, 0, 0x40},
        {"CRC", syncsafe(12) + bytes({1, 0x20, 5, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F}), 0, 0xFFFFFFFF, 0,
         0x20},
        {"CRC kept to 32 bits", syncsafe(12) + bytes({1, 0x20, 5, 0x7F, 0, 0, 0, 1}), 0, 0xF0000001,
         0, 0x20},
        {"restrictions", syncsafe(8) + bytes({1, 0x10, 1, 0xA5}), 0, 0, 0xA5, 0x10},
        {"all three in order", syncsafe(15) + bytes({1, 0x70, 0, 5, 0, 0, 0, 1, 2, 1, 0x3C}), 0,
         0x82, 0x3C, 0x70},
        {"data of flag 0x80 skipped", syncsafe(11) + bytes({1, 0x90, 2, 9, 9, 1, 0x11}), 0x0040, 0,
         0x11, 0x10},
        {"unknown low flag", syncsafe(6) + bytes({1, 0x01}), 0x0040, 0, 0, 0},
        {"two flag bytes", syncsafe(7) + bytes({2, 0x00, 0xFF}), 0x0040, 0, 0, 0},
        {"CRC data length 4", syncsafe(11) + bytes({1, 0x20, 4, 1, 2, 3, 4}), 0xFE00, 0, 0, 0x20},
        {"size below 6", syncsafe(5) + bytes({1}), 0xFE00, 0, 0, 0},
        {"no flag bytes", syncsafe(6) + bytes({0, 0}), 0xFE00, 0, 0, 0},
        // Flag data that would lie past the extended header's stated size.
        {"CRC past the header", syncsafe(8) + bytes({1, 0x20, 5, 1}), 0xFE00, 0, 0, 0x20},
        {"restrictions past the header", syncsafe(7) + bytes({1, 0x10, 1}), 0xFE00, 0, 0, 0x10},
        {"update length byte past the header", syncsafe(6) + bytes({1, 0x40}), 0xFE00, 0, 0, 0x40},
        {"flag bytes past the header", syncsafe(6) + bytes({9, 0x10}), 0xFE00, 0, 0, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        ASSERT_EQ(Run(t, tag(4, {frame("TALB", "old")})), 0);
        EXPECT_EQ(Run(t, tag(4, {tit2}, 0x40, c.ext, 20)), c.result);
        EXPECT_EQ(t.ExtFlags(), c.extFlags);
        EXPECT_TRUE(t.LoadComplete());
        if ((c.result & 0xFF00) == 0xFE00) {
            // The parser stopped inside the extended header: the frames of the earlier
            // load stay, and the flag writes leave the tag modified.
            EXPECT_TRUE(t.Modified());
            ASSERT_EQ(t.FrameIndex().Count(), 1u);
            EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TALB");
            continue;
        }
        EXPECT_EQ(t.ExtHeaderSize(), c.ext.size());
        EXPECT_EQ(t.CRC(), c.crc);
        EXPECT_EQ(t.Restrictions(), c.restrictions);
        EXPECT_EQ(t.PaddingSize(), 20u);
        EXPECT_FALSE(t.Modified());
        ASSERT_EQ(t.FrameIndex().Count(), 1u);
        EXPECT_EQ(t.FrameIndex().GetPosition(1), int32_t(10 + c.ext.size()));
        EXPECT_EQ(payload(t, 1), tit2.body);
    }
    // A later load without an extended header clears its fields.
    Tid3v2tag t;
    Run(t, tag(4, {tit2}, 0x40, syncsafe(15) + bytes({1, 0x70, 0, 5, 0, 0, 0, 1, 2, 1, 0x3C})));
    ASSERT_EQ(t.ExtFlags(), 0x70);
    EXPECT_EQ(Run(t, tag(4, {tit2})), 0);
    EXPECT_EQ(t.ExtFlags(), 0);
    EXPECT_EQ(t.ExtHeaderSize(), 0u);
    EXPECT_EQ(t.CRC(), 0u);
    EXPECT_EQ(t.Restrictions(), 0);
    // An extended header larger than the tag is a read past its end.
    EXPECT_EQ(Run(t, tag(4, {tit2}, 0x40, syncsafe(0x0FFFFFFF) + bytes({1, 0}))), 0x0300);
}

TEST_F(Id3v2Load, HeaderFlags) {
    const Frame tit2 = frame("TIT2", Bytes("\0T", 2));
    struct Case {
        int version;
        uint8_t flags;
        uint16_t result;
        uint8_t recorded;
    };
    const std::vector<Case> cases = {
        {4, 0x01, 0x0080, 0x00}, {3, 0x10, 0x0080, 0x00}, {3, 0x01, 0x0080, 0x00},
        {4, 0x10, 0x0000, 0x10}, {3, 0x20, 0x0000, 0x20}, {4, 0x20, 0x0000, 0x20},
        {4, 0x80, 0x0000, 0x80}, {4, 0x3F, 0x0080, 0x30}, {3, 0x3F, 0x0080, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.flags));
        Tid3v2tag t;
        EXPECT_EQ(Run(t, tag(c.version, {tit2}, c.flags)), c.result);
        EXPECT_EQ(t.Flags(), c.recorded);
        EXPECT_EQ(payload(t, 1), tit2.body);
    }
    // A version 3 load leaves FooterPresent as an earlier load set it.
    Tid3v2tag t;
    Run(t, tag(4, {tit2}, 0x10));
    Run(t, tag(3, {tit2}, 0x00));
    EXPECT_TRUE(t.FooterPresent());
}

TEST_F(Id3v2Load, FrameIDs) {
    Tid3v2tag t;
    EXPECT_EQ(Run(t, tag(3, {frame("tpe1", Bytes("\0A", 2))})), 0);
    EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TPE1");

    const Bytes file = tag(4, {frame("TIT2", "\0T"s), frame("TALB", "\0L"s), frame("TP E", "\0X"s),
                               frame("TPE1", "\0A"s)});
    EXPECT_EQ(Run(t, file), 0x2100);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_EQ(t.FrameIndex().GetFrameID(2), "TALB");
    EXPECT_EQ(payload(t, 2), Bytes("\0L", 2));
    EXPECT_TRUE(t.LoadComplete());
    EXPECT_EQ(t.LoadResult(), 0x2100);
    // Warnings gathered before stay with the class.
    EXPECT_EQ(Run(t, "ID3" + bytes({4, 0, 0x01}) + file.substr(6)), 0x2180);
}

TEST_F(Id3v2Load, FrameSizes) {
    const Frame tit2 = frame("TIT2", Bytes("\0T", 2));
    struct Case {
        const char* name;
        int version;
        std::vector<Frame> frames;
        uint16_t result;
        uint32_t count;
    };
    const std::vector<Case> cases = {
        {"v3 size past the tag", 3, {tit2, sized(frame("TALB", "abc"), 4)}, 0xFE00, 2},
        {"v4 size past the tag", 4, {tit2, sized(frame("TALB", "abc"), 4)}, 0xFE00, 2},
        {"v3 4 GiB size", 3, {sized(frame("TALB", "abc"), 0xFFFFFFFF)}, 0xFE00, 1},
        {"v4 largest size", 4, {sized(frame("TALB", "abc"), 0x0FFFFFFF)}, 0xFE00, 1},
        // The size bytes of version 4 are not tested for their high bit.
        {"v4 size bytes with high bits", 4, {sized(frame("TALB", "abc"), 0xFFFFFFFF)}, 0xFE00, 1},
        // A frame smaller than its optional bytes: the payload count wraps around.
        {"v3 compressed frame of size 2",
         3,
         {tit2, sized(frame("TALB", "ab", 0x0080), 2), tit2},
         0x0300,
         2},
        {"v4 grouped frame of size 0",
         4,
         {tit2, sized(frame("TALB", "", 0x0040), 0), tit2},
         0x0300,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        EXPECT_EQ(Run(t, tag(c.version, c.frames)), c.result);
        ASSERT_EQ(t.FrameIndex().Count(), c.count);
        // The refused frame stays, with an empty payload.
        EXPECT_EQ(t.FrameIndex().GetDataSize(int(c.count)), 0);
        if (c.count == 2) {
            EXPECT_EQ(payload(t, 1), tit2.body);
        }
        bool completed = c.result != 0x0300;
        EXPECT_EQ(t.LoadComplete(), completed);
        EXPECT_EQ(t.Status(), completed ? "Load Complete" : "Loading tag");
    }
}

TEST_F(Id3v2Load, Version3FrameEndLimit) {
    // A sparse file holding a tag of the largest size: the first frame claims everything.
    Tid3v2tag t;
    const uint32_t tagSize = 0x0FFFFFFF;
    Bytes start = header(3, 0, tagSize) + encode(3, sized(frame("PRIV", ""), tagSize - 10));
    path = dir.Write("big.mp3", start);
    ASSERT_EQ(::truncate(path.c_str(), off_t{tagSize} + 10), 0);
    // Frame end: 20 + 268,435,445 bytes from the tag start, past 2^28.
    EXPECT_EQ(t.LoadFromFile(path, 0), 0xFE00);
    EXPECT_EQ(t.FrameIndex().Count(), 1u);
    EXPECT_EQ(t.FrameIndex().GetDataSize(1), 0);
}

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
    const std::vector<Case> cases = {
        {"v3 format 0xE0: length, method, group", 3, 0x00E0, be32(0x01020304) + bytes({0x81, 0x42}),
         0x00, 0x4D, 0x01020304, 0x81, 0x42},
        {"v3 compression", 3, 0x0080, be32(0xFFFFFFFF), 0x00, 0x09, -1, 0, 0},
        {"v3 encryption", 3, 0x0040, bytes({0x81}), 0x00, 0x04, 0, 0x81, 0},
        {"v3 grouping", 3, 0x0020, bytes({0x42}), 0x00, 0x40, 0, 0, 0x42},
        {"v3 other format bits dropped", 3, 0x001F, "", 0x00, 0x00, 0, 0, 0},
        {"v3 status 0xE0", 3, 0xE000, "", 0x70, 0x00, 0, 0, 0},
        {"v3 status 0xFF", 3, 0xFF00, "", 0x7F, 0x00, 0, 0, 0},
        {"v4 format 0x45: group, method, length", 4, 0x0045,
         bytes({0x42, 0x81}) + syncsafe(0x0ABCDEF), 0x00, 0x45, 0x0ABCDEF, 0x81, 0x42},
        {"v4 data length only", 4, 0x0001, syncsafe(300), 0x00, 0x01, 300, 0, 0},
        {"v4 compression without data length", 4, 0x0008, "", 0x00, 0x08, 0, 0, 0},
        {"v4 flags as stored", 4, 0x7002, "", 0x70, 0x02, 0, 0, 0},
    };
    const Bytes body("\0Text", 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tid3v2tag t;
        const Frame f = frame("TIT2", c.optional + body, c.flags);
        EXPECT_EQ(Run(t, tag(c.version, {frame("TALB", "\0L"s), f}, 0, {}, 10)), 0);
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
        EXPECT_EQ(r.Position, 10 + 12);
        EXPECT_EQ(r.HeaderSize, int32_t(10 + c.optional.size()));
        EXPECT_EQ(payload(t, 2), body);
        EXPECT_TRUE(r.Modified);
    }
}

// Position and HeaderSize count from the file position less what the ring holds, so in an
// unsynchronised tag they include every zero taken out of the bytes held.
TEST_F(Id3v2Load, PositionsInAnUnsynchronisedTag) {
    Tid3v2tag t;
    const Bytes pair = bytes({0xFF, 0x00, 0xE0});
    // Frame sizes count the bytes once unsynchronisation is undone; TPE1 has a group byte.
    const Bytes body = encode(3, sized(frame("TIT2", "A" + pair), 3)) +
                       encode(3, sized(frame("TPE1", "\x07" + pair + "B", 0x0020), 4)) +
                       Bytes(10, '\0');
    EXPECT_EQ(Run(t, header(3, 0x80, uint32_t(body.size())) + body), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_EQ(payload(t, 1), Bytes("A\xFF\xE0"));
    EXPECT_EQ(payload(t, 2), Bytes("\xFF\xE0"
                                   "B"));
    EXPECT_EQ(t.FrameIndex().Frame(2).GroupID, 7);
    // Both zeros were taken out in the prime, before the first frame header was read.
    EXPECT_EQ(t.FrameIndex().GetPosition(1), 10 + 2);
    EXPECT_EQ(t.FrameIndex().Frame(1).HeaderSize, 10);
    EXPECT_EQ(t.FrameIndex().GetPosition(2), 10 + 2 + 13);
    EXPECT_EQ(t.FrameIndex().Frame(2).HeaderSize, 11);
    EXPECT_EQ(t.PaddingSize(), 10u);
}

TEST_F(Id3v2Load, LaterLoadReplacesTheFrames) {
    Tid3v2tag t;
    ASSERT_EQ(Run(t, tag(3, {frame("TIT2", "\0A"s), frame("TALB", "\0B"s)})), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_EQ(Run(t, tag(4, {frame("TPE1", "\0C"s)})), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 1u);
    EXPECT_EQ(t.FrameIndex().GetFrameID(1), "TPE1");
    EXPECT_EQ(Run(t, header(4, 0, 0)), 0);  // a tag of size 0
    EXPECT_EQ(t.FrameIndex().Count(), 0u);
    EXPECT_EQ(t.TagSize(), 0u);
}

// ---- Loading: tags larger than the ring ----------------------------------------------------

TEST_F(Id3v2Load, LargeTagsComeOutAsWritten) {
    for (int version : {3, 4}) {
        for (bool unsync : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (unsync ? " unsynchronised" : ""));
            std::vector<Frame> list;
            std::size_t sizes[] = {70000, 3, 16384, 0, 65536, 40000, 1, 100000};
            uint32_t seed = 10;
            for (std::size_t n : sizes) list.push_back(frame("PRIV", noisy(n, seed++)));
            // Version 3 unsynchronises the whole tag; version 4 each frame, sized as stored.
            std::vector<Frame> written = list;
            if (unsync && version == 4)
                for (Frame& f : written) f.body = unsynchroniseFrame(f.body);
            Bytes body = frames(version, written) + Bytes(1000, '\0');
            if (unsync && version == 3) body = unsynchronise(body);
            Tid3v2tag t;
            ASSERT_EQ(Run(t, header(version, unsync ? 0x80 : 0, uint32_t(body.size())) + body), 0);
            ASSERT_EQ(t.FrameIndex().Count(), list.size());
            int32_t position = 10;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const int frame = int(i) + 1;
                EXPECT_TRUE(payload(t, frame) == written[i].body) << "frame " << frame;
                if (version == 4 && unsync) {
                    EXPECT_EQ(t.FrameIndex().GetStreamFlags(frame, 2), kFormatUnsynchronisation);
                    EXPECT_EQ(t.FrameIndex().RemoveUnsynchronisation(frame), 0);
                    EXPECT_TRUE(payload(t, frame) == list[i].body) << "frame " << frame;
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

Bytes v4UnsyncTag(const std::vector<V4Frame>& list, bool frameFlags, std::size_t padding) {
    Bytes body;
    for (const V4Frame& f : list) {
        const Bytes stored = unsynchroniseFrame(f.plain);
        body += f.id + syncsafe(uint32_t(stored.size())) + bytes({0x00, frameFlags ? 0x02 : 0x00}) +
                stored;
    }
    body += Bytes(padding, '\0');
    return "ID3"s + bytes({4, 0, 0x80}) + syncsafe(uint32_t(body.size())) + body;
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
        ASSERT_EQ(Run(t, v4UnsyncTag(list, frameFlags, 20)), 0);
        EXPECT_TRUE(t.Unsynchronised());
        EXPECT_EQ(t.PaddingSize(), 20u);
        TFrameIndex& index = t.FrameIndex();
        ASSERT_EQ(index.Count(), 3u);
        int32_t position = 10;
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(list[i - 1].id);
            const Bytes stored = unsynchroniseFrame(list[i - 1].plain);
            EXPECT_EQ(index.GetFrameID(i), list[i - 1].id);
            EXPECT_EQ(index.GetPosition(i), position);
            position += int32_t(10 + stored.size());
            EXPECT_EQ(payload(t, i), stored) << "Data as stored";
            EXPECT_TRUE(index.FrameUnsynchronised(i));
            EXPECT_EQ(index.GetStreamFlags(i, 2), kFormatUnsynchronisation);
        }
        // The stored pairs differ from the plain bytes, so a fixture that needs no undoing
        // cannot pass here.
        EXPECT_NE(payload(t, 1), list[0].plain);

        std::string text;
        EXPECT_EQ(t.GetTextFrame("TIT2", text), 0);
        EXPECT_EQ(text, "Caf\xFF\xE9 X");
        EXPECT_EQ(t.GetTextFrame("TPE1", text), 0);
        EXPECT_EQ(text, "A\xFF");
        EXPECT_EQ(payload(t, 2), list[1].plain);
        // Undone once: a second reading decodes the same bytes again.
        EXPECT_EQ(t.GetTextFrame("TIT2", text), 0);
        EXPECT_EQ(text, "Caf\xFF\xE9 X");
        EXPECT_EQ(index.RemoveUnsynchronisation(1), -1);
        EXPECT_EQ(index.RemoveUnsynchronisation(3), 0);
        EXPECT_EQ(payload(t, 3), list[2].plain);
    }
}

// Pairs split by the reader's block and ring boundaries, in a tag of more than 64 KiB, with
// frames after them that must still be found where their sizes say.
TEST_F(Id3v2Load, Version4UnsynchronisationAcrossTheRing) {
    const Bytes title = "\0First\xFF\xFF!\0"s;
    // The PRIV data starts after the TIT2 frame and its own header; ring positions are offsets
    // in the tag body.
    const std::size_t dataAt = 10 + unsynchroniseFrame(title).size() + 10;
    Bytes plain(140000, 'A');
    std::size_t zeros = 0;  // zeros the pairs before put in
    for (std::size_t boundary : {16384u, 32768u, 65536u, 81920u, 131072u}) {
        // The stored 0xFF ends one block, its 0x00 begins the next.
        const std::size_t at = boundary - 1 - dataAt - zeros;
        plain[at] = char(0xFF);
        plain[at + 1] = char(0xE7);
        ++zeros;
    }
    plain += noisy(5000, 77);
    const std::vector<V4Frame> list = {
        {"TIT2", title},
        {"PRIV", plain},
        {"TPE1", "\0After\xFF\xE0"s},
        {"TALB", "\0Last"s},
    };
    const Bytes stored = unsynchroniseFrame(plain);
    for (std::size_t boundary : {16384u, 32768u, 65536u, 81920u, 131072u}) {
        ASSERT_EQ(uint8_t(stored[boundary - 1 - dataAt]), 0xFF) << boundary;
        ASSERT_EQ(stored[boundary - dataAt], '\0') << boundary;
    }

    Tid3v2tag t;
    ASSERT_EQ(Run(t, v4UnsyncTag(list, false, 100)), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 4u);
    EXPECT_TRUE(payload(t, 2) == stored);
    EXPECT_EQ(t.FrameIndex().RemoveUnsynchronisation(2), 0);
    EXPECT_TRUE(payload(t, 2) == plain);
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
    const Bytes body = unsynchronise(encode(3, frame("TIT2", plain)) + Bytes(10, '\0'));
    Tid3v2tag t;
    ASSERT_EQ(Run(t, header(3, 0x80, uint32_t(body.size())) + body), 0);
    ASSERT_EQ(t.FrameIndex().Count(), 1u);
    EXPECT_EQ(payload(t, 1), plain);
    EXPECT_EQ(t.FrameIndex().GetStreamFlags(1, 2), 0);
    EXPECT_FALSE(t.FrameIndex().FrameUnsynchronised(1));
}

TEST_F(Id3v2Load, ReadErrorKeepsTheFramesRead) {
    // The size test of the second frame counts bytes the reader has not yet seen; once they
    // come in, their unsynchronisation zeros go, and the payload reaches past the tag's end.
    Bytes pairs;
    for (int i = 0; i < 10; ++i) pairs += bytes({0xFF, 0x00, 0xE0});
    const Bytes stored = Bytes(99970, 'B') + pairs;
    const Bytes body = encode(3, frame("TIT2", Bytes(20000, 'A'))) +
                       encode(3, sized(frame("PRIV", stored), uint32_t(stored.size())));
    Tid3v2tag t;
    EXPECT_EQ(Run(t, header(3, 0x80, uint32_t(body.size())) + body), 0x0300);
    ASSERT_EQ(t.FrameIndex().Count(), 2u);
    EXPECT_TRUE(payload(t, 1) == Bytes(20000, 'A'));
    EXPECT_EQ(t.FrameIndex().GetDataSize(2), 0);
    EXPECT_FALSE(t.LoadComplete());
    EXPECT_EQ(t.Status(), "Loading tag");
    EXPECT_EQ(t.LoadResult(), 0);
}

TEST_F(Id3v2Load, EveryWayOutClosesTheFile) {
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const Frame tit2 = frame("TIT2", "\0T"s);
    const std::vector<Bytes> files = {
        tag(4, {tit2}, 0, {}, 10),                                  // 0x0000
        header(3, 0, 1000),                                         // 0x2000
        tag(4, {tit2, sized(frame("TALB", "abc"), 9)}),             // 0xFE00
        tag(4, {tit2, sized(frame("TALB", "", 0x0040), 0), tit2}),  // 0x0300
        header(2, 0, 0),                                            // 0x1100
        "ID",                                                       // 0x1000
    };
    const auto before = openFiles();
    for (const Bytes& file : files) {
        Tid3v2tag t;
        Run(t, file);
        Run(t, file, 1 << 20);  // 0x0800
        EXPECT_EQ(openFiles(), before);
    }
}

// ---- Loading: against a straightforward reading of the whole tag -------------------------

namespace {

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

uint32_t bigEndian(const Bytes& b, std::size_t at, int shift) {
    uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << shift) + uint8_t(b[i]);
    return v;
}

// The load of a tag as generated below (no extended header; optional bytes only for grouping
// and, in version 4, the data length), read from the whole tag body in memory.
ReferenceLoad referenceLoad(const Bytes& file, uint32_t tagStart) {
    ReferenceLoad out;
    const int version = file[tagStart + 3];
    const uint32_t tagSize = bigEndian(file, tagStart + 6, 7);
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
            uint32_t size = bigEndian(*block, 4, version == 3 ? 8 : 7);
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
                f.dataLength = int32_t(bigEndian(*length, 0, 7));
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

GeneratedTag generateTag(uint32_t seed) {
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
            optional += syncsafe(pick(1u << 28));
        }
        const uint8_t status = pick(4) == 0 ? uint8_t(rng()) : 0;
        // Version 4 unsynchronises each frame's data on its own, sized as stored.
        const Bytes data = noisy(n, rng());
        const bool frameUnsync = unsync && version == 4;
        Frame f = frame(kIDs[pick(std::size(kIDs))],
                        optional + (frameUnsync ? unsynchroniseFrame(data) : data),
                        uint16_t(status << 8 | format));
        const uint32_t broken = pick(12);
        if (broken == 0 && !optional.empty())
            f = sized(f, 0);  // smaller than its optional bytes
        else if (broken == 1 && unsync && version == 3)
            f = sized(f, uint32_t(unsynchronise(f.body).size()));  // counts the zeros put in
        else if (broken == 1 && frameUnsync)
            f = sized(f, uint32_t(optional.size() + data.size()));  // counts before they went in
        else if (i + 1 == count && pick(6) == 0)
            f = sized(f, uint32_t(f.body.size()) + 1 + pick(100));
        body += encode(version, f);
    }
    switch (pick(3)) {
        case 0:
            body += Bytes(pick(2000), '\0');
            break;
        case 1:
            body += "MP3e" + noisy(pick(100), rng());
            break;
    }
    Bytes stored = unsync && version == 3 ? unsynchronise(body) : body;
    Bytes after = "\xFF\xFB" + noisy(pick(3000), rng());
    if (pick(6) == 0) {
        const std::size_t cut = pick(uint32_t(stored.size()) + 1);
        after = stored.substr(cut) + after;
        stored.resize(cut);
    }
    GeneratedTag out;
    out.tagStart = pick(3) == 0 ? pick(500) : 0;
    out.file = noisy(out.tagStart, rng()) +
               header(version, unsync ? 0x80 : 0, uint32_t(stored.size())) + stored + after;
    return out;
}

}  // namespace

TEST_F(Id3v2Load, GeneratedTagsLoadAsAWholeTagReadingGivesThem) {
    std::map<uint16_t, int> results;
    int beyondTheRing = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const GeneratedTag g = generateTag(seed);
        const ReferenceLoad want = referenceLoad(g.file, g.tagStart);
        ++results[want.result];
        if (bigEndian(g.file, g.tagStart + 6, 7) > 65536) ++beyondTheRing;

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
            EXPECT_TRUE(payload(t, int(i) + 1) == w.data);
        }
    }
    // The set reaches every way a load of these tags can end, and beyond the ring.
    for (uint16_t result : {0x0000, 0xFE00, 0x0300}) EXPECT_GT(results[result], 0) << result;
    EXPECT_GT(beyondTheRing, 20);
}
