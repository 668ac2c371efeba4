// The tag writer: which tags it rewrites and how (in place, beside), what it keeps byte for byte,
// what it refuses, and that a write stopped at any point leaves the complete old or new file.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "MessageOf.h"
#include "OrdinaryUser.h"
#include "TempDir.h"
#include "id3v2/LenientReading.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"
#include "platform/UniqueFd.h"

namespace velmora {
namespace {

using test::BigEndian32;
using test::Compress;
using test::EncodeFrame;
using test::Frame;
using test::FrameSpec;
using test::ReadAll;
using test::Syncsafe;
using test::Tag;
using test::TempDir;

// The leading zero byte is the ID3v2 encoding mark for ISO-8859-1, so a text is one byte longer
// than it looks: Text("Kino") is 5 bytes, the size the compressed cases state for it.
std::string Text(const std::string& latin1) {
    return std::string(1, '\0') + latin1;
}

// Starts like an MPEG frame header and ends in "END", 3007 bytes in all, so that a cut, shifted or
// shortened tail shows up when the end of a file is compared with it.
const std::string kAudio = "\xFF\xFB\x90\x64" + std::string(3000, '\x55') + "END";

// Every pair of an item of `as` and an item of `bs`: a table of cases run each way.
template <typename A, typename B, std::size_t N, std::size_t M>
std::vector<std::pair<A, B>> Pairs(const A (&as)[N], const B (&bs)[M]) {
    // The arrays come in by reference, so a braced list works as an argument too: Pairs({false,
    // true}, kBothWays) yields four pairs, with the items of `as` changing slowest.
    std::vector<std::pair<A, B>> out;
    for (const A& a : as)
        for (const B& b : bs) out.emplace_back(a, b);
    return out;
}

// Either `refusal` is filled and `result` is empty, with nothing written, or `refusal` is empty
// and `result` holds what Write returned. A file that changed or is in use is an outcome inside
// `result`, not a refusal.
struct Rewrite {
    std::string refusal;  // of the tag, or of the frame set
    std::optional<TRewriteResult> result;
    // The undo recipe and both starts are taken after Build and before Write; after a refusal they
    // stay empty.
    TUndoRecipe undo;
    std::vector<uint8_t> oldStart, newStart;
};

// How the writer meets the file: it opens the name itself, or reads a file its caller holds
// open, loaded through that same open file.
enum class Through { Name, OpenFile };
constexpr Through kBothWays[] = {Through::Name, Through::OpenFile};

const char* WayName(Through way) {
    return way == Through::Name ? "by name" : "through the open file";
}

// Loads the tag of `path`, gives the frames in `payloads` their new payload and writes.
Rewrite RewriteFile(const std::string& path, const std::map<int, std::string>& payloads,
                    const TRewriteOptions& options = {}, Through way = Through::Name) {
    // The tag and the file are declared before the writer built from them, so the writer is
    // destroyed first. The two optionals let the constructor be picked at run time while the code
    // below works with one writer.
    Tid3v2tag tag;
    std::optional<TFileStream> file;
    std::optional<TTagWriter> held;
    if (way == Through::Name) {
        // The function returns a value, so the fatal ASSERT macros cannot be used here; a failed
        // load is recorded and the run goes on.
        EXPECT_EQ(tag.LoadFromFile(path, 0), 0);
        held.emplace(path, tag);
    } else {
        file.emplace(path, TFileStream::Mode::Read);
        EXPECT_EQ(tag.LoadFromOpenFile(*file, 0), 0);
        held.emplace(*file, file->StatusAtOpen(), tag);
    }
    TTagWriter& writer = *held;
    Rewrite r;
    // Frame numbers start at 1, as in the loop in Frames. The refusal is asked for before a frame
    // gets its payload, and the first one ends the run before Build and Write.
    for (const auto& [index, payload] : payloads) {
        std::string why(TTagWriter::FrameRefusal(tag, index));
        if (!why.empty()) {
            r.refusal = why;
            return r;
        }
        writer.SetPayload(index, std::vector<uint8_t>(payload.begin(), payload.end()));
    }
    // Build works out the new tag without a step on the file that the tests could see; a false
    // return carries its reason in Refusal, and Write is then not reached.
    if (!writer.Build()) {
        r.refusal = writer.Refusal();
        return r;
    }
    r.undo = writer.Undo();
    r.oldStart = writer.OldStart();
    r.newStart = writer.NewStart();
    r.result = writer.Write(options);
    return r;
}

// The payloads of every frame as the reader loads them, and the result.
std::pair<uint16_t, std::vector<std::string>> Frames(const std::string& path) {
    // Loads the file afresh by name, so the tests compare what a later reader would get and not
    // the writer's own view. An entry is the frame ID, a colon and the payload, such as "TPE1:"
    // followed by Text("Kino"); a compressed frame appears with its decoded payload.
    Tid3v2tag tag;
    uint16_t result = tag.LoadFromFile(path, 0);
    std::vector<std::string> frames;
    TFrameIndex& index = tag.FrameIndex();
    for (int i = 1; i <= static_cast<int>(index.Count()); ++i) {
        auto data = index.Data(i).Bytes();
        frames.push_back(index.GetFrameID(i) + ":" + std::string(data.begin(), data.end()));
    }
    return {result, frames};
}

// Tells a write in place from a replaced file: the first keeps the inode number, the second puts
// another inode under the same name.
uint64_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// The payload is 5016 bytes, above 127 on purpose of the size fields: version 2.3 stores that size
// as plain 00 00 13 98, version 2.4 as syncsafe 00 00 27 18, so a mix-up of the two would break
// the load.
const std::string kPicture =
    "APIC" + std::string(1, '\0') + "image/png" + std::string(2, '\0') + std::string(5000, '\xA5');

TEST(TagWriter, RewritesTheFrameAndKeepsEveryOtherByteAndTheAudio) {
    const std::string priv = "owner" + std::string(1, '\0') + "\xFF\x00\xE0";
    const std::string ext3 = BigEndian32(6) + std::string(2, '\0') + BigEndian32(40);
    const std::string ext3crc =
        BigEndian32(10) + "\x80" + std::string(1, '\0') + BigEndian32(40) + BigEndian32(0x12345678);
    const std::string ext4crc = Syncsafe(12) + "\x01\x20" + "\x05" + std::string(5, '\x01');
    struct Case {
        const char* name;
        int version;
        std::string tag;
        std::string payload;  // frame 2's new payload
        bool inPlace;
        std::string expect;  // frame 2 as the reader loads it afterwards
    } cases[] = {
        {"v3 fits the padding", 3,
         Tag(3, {Frame("PRIV", priv), Frame("TPE1", Text("Kino")), Frame("APIC", kPicture)}, 0, {},
             40),
         Text("Kino, Kino"), true, "TPE1:" + Text("Kino, Kino")},
        {"v4 shrinks in place", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", Text("Kinoooo")), Frame("APIC", kPicture)}),
         Text("Kino"), true, "TPE1:" + Text("Kino")},
        {"v4 grows beside", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TIT2", Text("K")), Frame("APIC", kPicture)}),
         Text("Kino"), false, "TIT2:" + Text("Kino")},
        {"v3 grows beside", 3,
         Tag(3, {Frame("PRIV", priv), Frame("TALB", Text("K")), Frame("APIC", kPicture)}, 0, {}, 2),
         Text("Kino"), false, "TALB:" + Text("Kino")},
        {"v3 extended header, padding stated", 3,
         Tag(3, {Frame("PRIV", priv), Frame("TPE1", Text("Kino"))}, 0x40, ext3, 40), Text("Kino!!"),
         true, "TPE1:" + Text("Kino!!")},
        {"v3 extended header grows", 3,
         Tag(3, {Frame("PRIV", priv), Frame("TPE1", Text("K"))}, 0x40,
             ext3.substr(0, 6) + BigEndian32(0)),
         Text("Kino!!"), false, "TPE1:" + Text("Kino!!")},
        {"v3 extended header with CRC", 3,
         Tag(3, {Frame("PRIV", priv), Frame("TPE1", Text("Kino"))}, 0x40, ext3crc, 40), Text("Kin"),
         true, "TPE1:" + Text("Kin")},
        {"v4 extended header with CRC", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", Text("Kino"))}, 0x40, ext4crc, 40), Text("Kin"),
         true, "TPE1:" + Text("Kin")},
        {"v4 footer, no padding", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", Text("Kino"))}, 0x10), Text("Kin"), false,
         "TPE1:" + Text("Kin")},
        {"v4 footer, same size", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", Text("Kino"))}, 0x10), Text("Kinn"), true,
         "TPE1:" + Text("Kinn")},
        {"v3 compressed frame written plain", 3,
         Tag(3,
             {Frame("PRIV", priv), Frame("TPE1", BigEndian32(5) + Compress(Text("Kino")), 0x0080)},
             0, {}, 64),
         Text("Kino"), true, "TPE1:" + Text("Kino")},
        {"v4 compressed, unsynchronised frame written plain", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", Syncsafe(5) + Compress(Text("Kino")), 0x0009)},
             0, {}, 64),
         Text("Kino"), true, "TPE1:" + Text("Kino")},
        {"v4 grouped frame keeps its group", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", "\x07" + Text("Kino"), 0x4040)}, 0, {}, 8),
         Text("Kin"), true, "TPE1:" + Text("Kin")},
        // The reader takes an empty last frame only with padding after it: a new tag that
        // would fill the space to its last byte before such a frame is written beside.
        {"v3 grows to fill the padding, an empty frame last", 3,
         Tag(3, {Frame("PRIV", priv), Frame("TPE1", Text("K")), Frame("TXXX", "")}, 0, {}, 3),
         Text("Kino"), false, "TPE1:" + Text("Kino")},
        {"v4 grows to fill the padding, an empty frame last", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", Text("K")), Frame("TXXX", "")}, 0, {}, 3),
         Text("Kino"), false, "TPE1:" + Text("Kino")},
        {"v4 grows and leaves a byte of padding, an empty frame last", 4,
         Tag(4, {Frame("PRIV", priv), Frame("TPE1", Text("K")), Frame("TXXX", "")}, 0, {}, 4),
         Text("Kino"), true, "TPE1:" + Text("Kino")},
        {"an untouched compressed frame keeps its bytes", 4,
         Tag(4, {Frame("PRIV", Syncsafe(priv.size()) + Compress(priv), 0x0009),
                 Frame("TPE1", Text("K"))}),
         Text("Kino"), false, "TPE1:" + Text("Kino")},
    };
    for (const auto& [c, way] : Pairs(cases, kBothWays)) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(WayName(way));
        TempDir dir;
        const std::string path = dir.Write("song.mp3", c.tag + kAudio);
        const auto before = Frames(path);
        ASSERT_EQ(before.first, 0);
        const uint64_t inode = Inode(path);
        Rewrite r = RewriteFile(path, {{2, c.payload}}, {}, way);
        ASSERT_EQ(r.refusal, "");
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.result->Outcome,
                  c.inPlace ? TRewriteOutcome::WrittenInPlace : TRewriteOutcome::WrittenBeside);
        EXPECT_EQ(Inode(path) == inode, c.inPlace);
        EXPECT_EQ(r.result->Inode, Inode(path));

        const std::string after = ReadAll(path);
        const auto loaded = Frames(path);
        EXPECT_EQ(loaded.first, 0) << "the new tag loads cleanly";
        ASSERT_EQ(loaded.second.size(), before.second.size());
        for (std::size_t i = 0; i < before.second.size(); ++i)
            EXPECT_EQ(loaded.second[i], i == 1 ? c.expect : before.second[i]) << i;
        ASSERT_GE(after.size(), kAudio.size());
        EXPECT_EQ(after.substr(after.size() - kAudio.size()), kAudio);
        EXPECT_EQ(std::string(r.newStart.begin(), r.newStart.end()),
                  after.substr(0, after.size() - kAudio.size()));
        if (c.inPlace) {
            EXPECT_EQ(after.size(), c.tag.size() + kAudio.size());
        }
        // The undo recipe gives the old tag back from the new one: its copies prove every
        // other frame's stored bytes, header included, unchanged in the new tag.
        std::optional<std::vector<uint8_t>> old = ApplyUndo(r.undo, r.newStart);
        ASSERT_TRUE(old);
        EXPECT_EQ(*old, r.oldStart);
        EXPECT_EQ(std::string(old->begin(), old->end()), c.tag);
        if (c.tag[5] & 0x10) {
            EXPECT_EQ(after.substr(after.size() - kAudio.size() - 10, 3), "3DI");
        }
    }
}

// A version 2.4 tag whose frame sizes are plain numbers keeps that coding. A new size whose
// plain bytes are all below 0x80 also reads as a syncsafe number, so readers tell the coding by
// where the frames lead: where that would lead elsewhere (the text holds what looks like a frame
// at the syncsafe reading's end), the frame is not written and the tag stays as it was.
TEST(TagWriter, APlainSizeThatWouldReadAsAnotherIsNotWritten) {
    auto plain = [](const std::string& id, const std::string& body) {
        return id + BigEndian32(static_cast<uint32_t>(body.size())) + std::string(2, '\0') + body;
    };
    // 0x101 bytes: 00 00 01 01 reads as syncsafe 0x81, whose end lies 0x81 bytes into the text.
    std::string lure = Text(std::string(0x100, 'k'));
    const std::string header = "TPE2" + BigEndian32(2) + std::string(2, '\0') + Text("x");
    lure.replace(0x81, header.size(), header);
    struct Case {
        const char* name;
        std::string payload;
        bool written;
    } cases[] = {
        {"a syncsafe reading that leads to a frame in the text", lure, false},
        {"a syncsafe reading that leads nowhere", Text(std::string(0x100, 'k')), true},
        {"0xF0 bytes: 00 00 00 F0 is plain only", Text(std::string(0xEF, 'K')), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // TPE1 of 0xF3 bytes, its size stored plain (0xF3 is no syncsafe byte).
        const std::string frames = plain("TPE1", Text(std::string(0xF2, 'k')));
        const std::string tag = test::Header(4, 0, static_cast<uint32_t>(frames.size() + 64)) +
                                frames + std::string(64, '\0');
        const std::string path = dir.Write("a.mp3", tag + kAudio);
        Rewrite r = RewriteFile(path, {{1, c.payload}});
        EXPECT_EQ(r.refusal, c.written ? "" : "a frame size the tag's plain coding cannot hold");
        if (!c.written) {
            EXPECT_EQ(ReadAll(path), tag + kAudio);
            continue;
        }
        ASSERT_TRUE(r.result);
        TLenientTag read;
        const std::string after = ReadAll(path);
        ASSERT_TRUE(
            read.Read(std::span(reinterpret_cast<const uint8_t*>(after.data()), after.size())));
        EXPECT_EQ(&read.Rules(), &kVersion4PlainSizes);
        ASSERT_EQ(read.Frames().size(), 1u);
        EXPECT_EQ(read.Payload(0), std::vector<uint8_t>(c.payload.begin(), c.payload.end()));
    }
}

TEST(TagWriter, StatedPaddingAndCrcAreSetAnew) {
    TempDir dir;
    // The old header states 3 bytes of padding and a CRC of 0, so values merely copied into the
    // new tag would fail the checks below.
    const std::string ext =
        BigEndian32(10) + "\x80" + std::string(1, '\0') + BigEndian32(3) + BigEndian32(0);
    const std::string path =
        dir.Write("a.mp3", Tag(3, {Frame("TPE1", Text("Kino"))}, 0x40, ext, 3) + kAudio);
    // The longer text outgrows the 3 bytes of padding, so the tag is laid out with a new size and
    // new padding.
    Rewrite r = RewriteFile(path, {{1, Text("Kinoooooo")}});
    ASSERT_TRUE(r.result);
    const std::string after = ReadAll(path);
    const std::string newFrames = EncodeFrame(3, Frame("TPE1", Text("Kinoooooo")));
    // What is left after the audio, the frame and 24 bytes of headers: 10 for the tag header and
    // 14 for the extended one, made of its 4-byte size field and the 10 bytes that field counts.
    uint32_t padding = static_cast<uint32_t>(after.size() - kAudio.size() - 24 - newFrames.size());
    // A tag that has to grow gets at least 1 KiB of spare room, which lets later small edits stay
    // in place.
    EXPECT_GE(padding, 1024u);
    // Offset 16 is the padding size: 10 bytes of tag header, 4 of extended header size and 2 of
    // flags come before it. The CRC follows at offset 20.
    EXPECT_EQ(after.substr(16, 4), BigEndian32(padding));
    // In version 2.3 the CRC covers the frames without the padding, so it is computed over the
    // encoded frame alone.
    EXPECT_EQ(
        after.substr(20, 4),
        BigEndian32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(newFrames.data()),
                                                static_cast<uInt>(newFrames.size())))));
    EXPECT_EQ(Frames(path).first, 0);
}

TEST(TagWriter, LeavesAloneWhatItCannotRewriteFaithfully) {
    // All of these tags have 10 bytes of padding and the change needs 3, so a refusal cannot come
    // from a lack of room. Tag flag 0x80 is unsynchronisation, frame flag 0x0004 is encryption
    // with a method byte in front, and the read-only bit is 0x1000 in version 2.4 but 0x2000 in
    // 2.3.
    struct Case {
        const char* name;
        std::string tag;
        std::string refusal;
    } cases[] = {
        {"v3 tag-level unsynchronisation", Tag(3, {Frame("TPE1", Text("K"))}, 0x80, {}, 10),
         "unsynchronised tag"},
        {"v4 tag-level unsynchronisation", Tag(4, {Frame("TPE1", Text("K"))}, 0x80, {}, 10),
         "unsynchronised tag"},
        {"encrypted frame", Tag(4, {Frame("TPE1", "\x80" + Text("K"), 0x0004)}, 0, {}, 10),
         "encrypted"},
        {"read-only frame", Tag(4, {Frame("TPE1", Text("K"), 0x1000)}, 0, {}, 10),
         "read-only frame"},
        {"v3 read-only frame", Tag(3, {Frame("TPE1", Text("K"), 0x2000)}, 0, {}, 10),
         "read-only frame"},
    };
    for (const auto& [c, way] : Pairs(cases, kBothWays)) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(WayName(way));
        TempDir dir;
        const std::string path = dir.Write("a.mp3", c.tag + kAudio);
        Rewrite r = RewriteFile(path, {{1, Text("Kino")}}, {}, way);
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_FALSE(r.result);
        // A refusal must come before the file is touched, so the whole content is compared and not
        // just the tag.
        EXPECT_EQ(ReadAll(path), c.tag + kAudio);
    }
}

// Runs a write that stops at its `stop`-th step (never when negative); returns the steps seen.
int StoppedWrite(const std::string& path, const std::string& payload, int stop, Through way) {
    // Counts the hook calls, including the one that throws, so a full run gives the number of
    // places a later run can be stopped at.
    int seen = 0;
    TRewriteOptions options;
    options.ChunkSize = 1000;  // several chunks of audio, several chances to stop
    options.Hook = [&](TWriteStep) {
        // The comparison uses the count before the increment: stop 0 throws at the first step, and
        // -1 matches no step. The exception unwinds through the writer, so its cleanup is under
        // test as well.
        if (seen++ == stop) throw std::runtime_error("power cut");
    };
    try {
        RewriteFile(path, {{1, payload}}, options, way);
    } catch (const std::runtime_error&) {
    }
    return seen;
}

TEST(TagWriter, AStoppedWriteLeavesTheCompleteOldOrNewFile) {
    for (const auto& [grows, way] : Pairs({false, true}, kBothWays)) {
        SCOPED_TRACE(grows ? "beside" : "in place");
        SCOPED_TRACE(WayName(way));
        TempDir dir;
        // "K" to "Kino" needs 3 more bytes: with no padding that forces a new file, with 100 bytes
        // it is written in place.
        const std::string old =
            Tag(4, {Frame("TPE1", Text("K")), Frame("APIC", kPicture)}, 0, {}, grows ? 0 : 100) +
            kAudio;
        const std::string path = dir.Write("a.mp3", old);
        // One run without a stop gives both the number of steps and the complete new file that the
        // stopped runs are compared with.
        const int steps = StoppedWrite(path, Text("Kino"), -1, way);
        const std::string fresh = ReadAll(path);
        ASSERT_NE(fresh, old);
        // A lower bound guards against a loop that tests next to nothing. The 3007 bytes of audio
        // alone take four chunks of 1000 when copied beside.
        EXPECT_GE(steps, grows ? 9 : 2);
        for (int stop = 0; stop < steps; ++stop) {
            // The old file is put back before each stop, as the previous run may have ended with
            // the new one in place.
            dir.Write("a.mp3", old);
            StoppedWrite(path, Text("Kino"), stop, way);
            const std::string now = ReadAll(path);
            // Which of the two files is there depends on whether the stop came before or after the
            // new bytes took effect; a mixture of both is the failure looked for.
            EXPECT_TRUE(now == old || now == fresh) << "stopped at step " << stop;
            std::size_t entries = 0;
            for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path()))
                ++entries;
            EXPECT_EQ(entries, 1u) << "no file left beside, stop " << stop;
        }
    }
}

TEST(TagWriter, AFileChangedMeanwhileIsNotWritten) {
    for (Through way : kBothWays) {
        SCOPED_TRACE(WayName(way));
        TempDir dir;
        const std::string old = Tag(4, {Frame("TPE1", Text("K"))}) + kAudio;
        const std::string path = dir.Write("a.mp3", old);
        TRewriteOptions options;
        // The hook changes the file after the tag was loaded and the new one built; the added
        // bytes must still be there afterwards, so the writer has to notice them before it
        // commits.
        options.BeforeCommit = [&](uint64_t) { dir.Write("a.mp3", old + "more"); };
        Rewrite r = RewriteFile(path, {{1, Text("Kino")}}, options, way);
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.result->Outcome, TRewriteOutcome::FileChanged);
        EXPECT_EQ(ReadAll(path), old + "more");
    }
}

// Another program's save in place between the load and the write, same size: the writer works
// from the bytes the load read, and must find the file changed rather than write over it.
TEST(TagWriter, ATagRewrittenInPlaceAfterTheLoadIsNotWritten) {
    TempDir dir;
    const std::string old = Tag(4, {Frame("TPE1", Text("K"))}, 0, {}, 20) + kAudio;
    const std::string theirs = Tag(4, {Frame("TPE1", Text("Q"))}, 0, {}, 20) + kAudio;
    const std::string path = dir.Write("a.mp3", old);
    TFileStream file(path, TFileStream::Mode::Read);
    Tid3v2tag tag;
    ASSERT_EQ(tag.LoadFromOpenFile(file, 0), 0);
    TTagWriter writer(file, file.StatusAtOpen(), tag);
    // The same bytes as Text("Kino"), 3 more than the old payload, which the 20 bytes of padding
    // can take.
    writer.SetPayload(1, {0, 'K', 'i', 'n', 'o'});
    ASSERT_TRUE(writer.Build());
    // Asserted because the test is about the in-place path; a writer that chose a new file would
    // take another route to its outcome.
    ASSERT_TRUE(writer.InPlace());
    {
        // The inner scope closes the stream, so its bytes are in the file before the times are set
        // below; a later flush would move the modification time again. The 32 bytes cover the
        // 10-byte header, the 12-byte frame and part of the padding, and the one that differs is
        // the "Q" at offset 21.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.write(theirs.data(), 32);  // the file keeps its inode and size
    }
    // The access time is left alone and the modification time goes 5 seconds ahead, so the change
    // is visible however coarse the file system's clock is.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {file.StatusAtOpen().st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(writer.Write({}).Outcome, TRewriteOutcome::FileChanged);
    EXPECT_EQ(ReadAll(path), theirs);
}

// A load through an open file keeps the tag's bytes for its writer where one read brought them;
// the writer reads the file itself where not, and the result is the same.
TEST(TagWriter, TheLoadKeepsTheStoredTagWhereOneReadBroughtIt) {
    // The payload comes to 75016 bytes, the size that puts its tag among those the load does not
    // keep.
    const FrameSpec big = Frame("APIC", kPicture + std::string(70000, '\x5A'));
    struct Case {
        const char* name;
        std::string tag;
        bool kept;  // up to the end of the padding (a footer is not kept)
    } cases[] = {
        {"a small tag with padding", Tag(4, {Frame("TPE1", Text("K"))}, 0, {}, 100), true},
        {"version 3", Tag(3, {Frame("TPE1", Text("K"))}, 0, {}, 7), true},
        {"a footer is left to the writer", Tag(4, {Frame("TPE1", Text("K"))}, 0x10), true},
        {"a tag above the ring", Tag(4, {Frame("TPE1", Text("K")), big}), false},
        {"version 3 tag-level unsynchronisation", Tag(3, {Frame("TPE1", Text("K"))}, 0x80, {}, 10),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Write("a.mp3", c.tag + kAudio);
        TFileStream file(path, TFileStream::Mode::Read);
        Tid3v2tag tag;
        ASSERT_EQ(tag.LoadFromOpenFile(file, 0), 0);
        const std::vector<uint8_t>& kept = tag.StoredTag();
        // A footer is the last 10 bytes of the tag, so the kept bytes are expected to end that
        // much earlier.
        const std::size_t footer = c.tag[5] & 0x10 ? 10 : 0;
        EXPECT_EQ(std::string(kept.begin(), kept.end()),
                  c.kept ? c.tag.substr(0, c.tag.size() - footer) : "");
        Tid3v2tag byName;
        ASSERT_EQ(byName.LoadFromFile(path, 0), 0);
        EXPECT_TRUE(byName.StoredTag().empty()) << "a load by name keeps nothing";
        // No payload is set and Build is not called: the refusal and the old start must be there
        // as soon as the writer is constructed.
        TTagWriter writer(file, file.StatusAtOpen(), tag);
        if (c.tag[5] & 0x80) {
            EXPECT_EQ(writer.Refusal(), "unsynchronised tag");
        } else {
            EXPECT_EQ(writer.Refusal(), "");
            // Compared with the whole tag, footer included, so the writer has to supply from the
            // file whatever the load did not keep.
            EXPECT_EQ(std::string(writer.OldStart().begin(), writer.OldStart().end()), c.tag);
        }
    }
}

TEST(TagWriter, AFileSavedUnderTheNameInTheLastMomentComesBackUntouched) {
    // Another program's atomic save lands between the last check and the step that puts the
    // new file in place: its file must stay under the name, and nothing be left beside.
    TempDir dir;
    const std::string old = Tag(4, {Frame("TPE1", Text("K"))}) + kAudio;
    const std::string theirs = Tag(4, {Frame("TPE1", Text("Theirs"))}) + kAudio;
    const std::string path = dir.Write("a.mp3", old);
    TRewriteOptions options;
    // Acts at the one step after the writer's check. The rename puts another inode under the name
    // while the old file keeps its bytes, so looking at the old open file would not reveal the
    // change.
    options.Hook = [&](TWriteStep step) {
        if (step != TWriteStep::Checked) return;
        dir.Write("saved.tmp", theirs);
        ASSERT_EQ(::rename((dir / "saved.tmp").c_str(), path.c_str()), 0);
    };
    Rewrite r = RewriteFile(path, {{1, Text("Kino")}}, options);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->Outcome, TRewriteOutcome::FileChanged);
    EXPECT_EQ(ReadAll(path), theirs);
    // The rename has used up saved.tmp, so a second entry could only be a file the writer left
    // behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(TagWriter, AHardLinkedFileThatMustGrowIsNotWritten) {
    TempDir dir;
    const std::string old = Tag(4, {Frame("TPE1", Text("K"))}) + kAudio;
    const std::string path = dir.Write("a.mp3", old);
    // Replacing the file would put a new inode under a.mp3 and leave b.mp3 with the old one,
    // splitting two names that belonged together; so growth is declined with an outcome of its
    // own.
    ASSERT_EQ(::link(path.c_str(), (dir / "b.mp3").c_str()), 0);
    Rewrite r = RewriteFile(path, {{1, Text("Kino")}});
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->Outcome, TRewriteOutcome::HardLinked);
    EXPECT_EQ(ReadAll(path), old);
}

TEST(TagWriter, AFileWrittenBesideKeepsItsPermissionsAndAttributes) {
    TempDir dir;
    const std::string path = dir.Write("a.mp3", Tag(3, {Frame("TPE1", Text("K"))}) + kAudio);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // File systems without user attributes fail this call; the test then checks the permissions
    // alone.
    const bool attributes = ::setxattr(path.c_str(), "user.velmora", "kept", 4, 0) == 0;
    Rewrite r = RewriteFile(path, {{1, Text("Kino")}});
    ASSERT_TRUE(r.result);
    ASSERT_EQ(r.result->Outcome, TRewriteOutcome::WrittenBeside);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (attributes) {  // where the file system has user attributes
        // The attribute is stored as 4 bytes without a terminator; the zeroed buffer supplies one
        // for the string comparison.
        char value[8] = {};
        EXPECT_EQ(::getxattr(path.c_str(), "user.velmora", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
}

TEST(TagWriter, AFileWithoutWriteBitsIsReadOnlyForEveryUserRootIncluded) {
    // Run as whoever runs the tests: under root the permission bits alone must refuse it.
    for (bool grows : {false, true}) {
        TempDir dir;
        const std::string old = Tag(3, {Frame("TPE1", Text("K"))}, 0, {}, grows ? 0 : 20) + kAudio;
        const std::string path = dir.Write("a.mp3", old);
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        // Root may open a 0444 file for writing, so a failing open cannot be relied on here; the
        // writer has to look at the mode and raise the same error.
        EXPECT_EQ(test::MessageOf<EFOpenError>([&] {
                      RewriteFile(path, {{1, Text("Kino")}});
                  }),
                  "Cannot open file " + path)
            << (grows ? "beside" : "in place");
        EXPECT_EQ(ReadAll(path), old);
    }
}

TEST(TagWriter, AReadOnlyFileRaisesTheOpenErrorAndStaysAsItWas) {
    for (bool grows : {false, true}) {
        TempDir dir;
        const std::string old = Tag(4, {Frame("TPE1", Text("K"))}, 0, {}, grows ? 0 : 20) + kAudio;
        const std::string path = dir.Write("a.mp3", old);
        ::chmod(path.c_str(), 0444);
        // Handed over after the file was written and its mode set, so the ordinary user works on a
        // file prepared like the one above.
        ASSERT_TRUE(test::GiveToOrdinaryUser(dir.Path()));
        EXPECT_TRUE(test::RunAsOrdinaryUser([&] {
            return test::MessageOf<EFOpenError>([&] {
                       RewriteFile(path, {{1, Text("Kino")}});
                   }) == "Cannot open file " + path;
        })) << (grows ? "beside" : "in place");
        EXPECT_EQ(ReadAll(path), old);
    }
}

// Rewrites the first bytes of `path` in place with `bytes`, as another program's save would,
// and gives it back the modification time it had: its status then looks as it was read.
void RewriteKeepingStatus(const std::string& path, const std::string& bytes) {
    // The open does not truncate, so inode and size stay as they are while `bytes` is no longer
    // than the file. The times are set after the write, which would otherwise move them; the
    // status change time cannot be set back and still advances.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.Get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd.Get(), times), 0);
}

// Whether the file system of the temporary folders grants this process a lease on its files.
bool LeasesGranted() {
    TempDir dir;
    // A read lease needs a descriptor opened read-only. Any failure, of the open or of the lease,
    // counts as not granted, and the probe file goes with its folder.
    UniqueFd fd(::open(dir.Write("probe", "x").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fcntl(fd.Get(), F_SETLEASE, F_RDLCK) != 0) return false;
    ::fcntl(fd.Get(), F_SETLEASE, F_UNLCK);
    return true;
}

// Between the load and the write another program acts on the file: the write happens only on
// the bytes it read, never into a file someone holds open for writing, and never past a
// write bit taken away meanwhile.
TEST(TagWriter, WritesOnlyWhatItReadIntoAFileNoOneElseWrites) {
    enum class Other { SameSizeRewrite, HeldOpenForWriting, MadeReadOnly };
    struct Case {
        const char* name;
        Other other;
        // Opening a file for writing changes neither its bytes nor its times, so without a lease
        // there is nothing to notice; that case is run with leases only.
        bool needsLease;
        TRewriteOutcome outcome;  // when no error is raised
    } cases[] = {
        {"tag rewritten in place, same size and time", Other::SameSizeRewrite, false,
         TRewriteOutcome::FileChanged},
        {"held open for writing (a download)", Other::HeldOpenForWriting, true,
         TRewriteOutcome::InUse},
        {"made read-only", Other::MadeReadOnly, false, TRewriteOutcome::FileChanged},
    };
    for (const Case& c : cases) {
        for (const auto& [grows, way] : Pairs({false, true}, kBothWays)) {
            for (bool lease : {true, false}) {
                if (c.needsLease && !lease) continue;
                SCOPED_TRACE(c.name);
                SCOPED_TRACE(grows ? "beside" : "in place");
                SCOPED_TRACE(WayName(way));
                SCOPED_TRACE(lease ? "with leases" : "without leases");
                // GTEST_SKIP returns from the whole test, not just from this turn of the loops.
                if (c.needsLease && !LeasesGranted())
                    GTEST_SKIP() << "the file system of the temporary folder grants no lease";
                TempDir dir;
                const int padding = grows ? 0 : 20;
                const std::string old = Tag(4, {Frame("TPE1", Text("K"))}, 0, {}, padding) + kAudio;
                // One letter differs from `old` and the length is the same, so size and
                // modification time give no hint.
                const std::string theirs =
                    Tag(4, {Frame("TPE1", Text("Q"))}, 0, {}, padding) + kAudio;
                const std::string path = dir.Write("a.mp3", old);
                // Lives outside the hook so that the descriptor stays open while Write goes on.
                UniqueFd held;
                TRewriteOptions options;
                options.Lease = lease;
                options.BeforeCommit = [&](uint64_t) {
                    switch (c.other) {
                        case Other::SameSizeRewrite:
                            // Without padding the tag is 22 bytes, so the 32 bytes reach 10 into
                            // the audio; that part is the same in both files and the result is
                            // still exactly `theirs`.
                            RewriteKeepingStatus(path, theirs.substr(0, 32));
                            break;
                        case Other::HeldOpenForWriting:
                            held.Reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                            ASSERT_TRUE(held);
                            break;
                        case Other::MadeReadOnly:
                            ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
                            break;
                    }
                };
                std::optional<Rewrite> r;
                const std::string error = test::MessageOf<EFOpenError>([&] {
                    r = RewriteFile(path, {{1, Text("Kino")}}, options, way);
                });
                const std::string now = ReadAll(path);
                // Here the write throws, so `r` stays empty and the checks on the outcome do not
                // apply.
                if (c.other == Other::MadeReadOnly) {
                    EXPECT_EQ(error, "Cannot open file " + path);
                    EXPECT_EQ(now, old);
                    continue;
                }
                ASSERT_TRUE(r && r->result) << error;
                EXPECT_EQ(r->result->Outcome, c.outcome);
                // The other program's bytes must survive where it wrote some; where it merely
                // holds the file open, the old content must.
                EXPECT_EQ(now, c.other == Other::SameSizeRewrite ? theirs : old);
                std::size_t entries = 0;
                for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path()))
                    ++entries;
                EXPECT_EQ(entries, 1u) << "nothing left beside";
            }
        }
    }
}

// The lease is held while the rest is copied beside: a program that opens the file for writing
// then is held back, and the write leaves the file to it.
TEST(TagWriter, AWriterOpeningTheFileWhileItIsCopiedGetsItUntouched) {
    for (Through way : kBothWays) {
        SCOPED_TRACE(WayName(way));
        if (!LeasesGranted()) GTEST_SKIP() << "the temporary folder grants no lease";
        TempDir dir;
        const std::string old = Tag(4, {Frame("TPE1", Text("K"))}) + kAudio;
        const std::string path = dir.Write("a.mp3", old);
        TRewriteOptions options;
        options.ChunkSize = 1000;
        // 0 means not tried yet, 1 that the open was turned away by the lease, -1 that it got
        // through or failed otherwise. Any value but 0 keeps later chunks from trying again.
        int refused = 0;
        options.Hook = [&](TWriteStep step) {
            if (step != TWriteStep::RestChunkCopied || refused) return;
            // Not held back here: the test is its own other program.
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            // With O_NONBLOCK the open fails at once with EWOULDBLOCK instead of waiting, yet the
            // kernel still tells the lease holder, so this one attempt is enough to make the
            // writer give way.
            refused = !fd && errno == EWOULDBLOCK ? 1 : -1;
        };
        Rewrite r = RewriteFile(path, {{1, Text("Kino")}}, options, way);
        EXPECT_EQ(refused, 1) << "the open for writing meets the lease";
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.result->Outcome, TRewriteOutcome::InUse);
        EXPECT_EQ(ReadAll(path), old);
    }
}

// The file beside takes the mode and owner the old file has right before the exchange.
TEST(TagWriter, AFileWrittenBesideTakesTheModeItHasAtTheExchange) {
    for (Through way : kBothWays) {
        SCOPED_TRACE(WayName(way));
        TempDir dir;
        const std::string path = dir.Write("a.mp3", Tag(3, {Frame("TPE1", Text("K"))}) + kAudio);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        TRewriteOptions options;
        // The mode changes from 0640 to 0604 just before the commit, so a mode copied earlier
        // would be out of date. The write still goes through: unlike the loss of the write bits,
        // this change is carried over and not treated as a changed file.
        options.BeforeCommit = [&](uint64_t) { ASSERT_EQ(::chmod(path.c_str(), 0604), 0); };
        Rewrite r = RewriteFile(path, {{1, Text("Kino")}}, options, way);
        ASSERT_TRUE(r.result);
        ASSERT_EQ(r.result->Outcome, TRewriteOutcome::WrittenBeside);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
    }
}

}  // namespace
}  // namespace velmora
