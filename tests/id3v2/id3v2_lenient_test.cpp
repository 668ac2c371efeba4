// The tag translation's lenient reading (TLenientTag) and the writer over it: the shapes the
// loader refuses or cannot copy but players read, read as the peer libraries read them, written
// back with every other frame and the audio kept; and the loader's own results for the same
// bytes, which stay as they were.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "TempDir.h"
#include "id3v2/id3v2.h"
#include "platform/Streams.h"

namespace velmora {
namespace {

using test::Bytes;
using test::Frame;
using test::Header;
using test::TempDir;

// Bytes to follow each tag, 507 in all and none of them zero, so they cannot pass for more
// padding. The closing "END" makes a lost tail show.
const std::string kAudio = "\xFF\xFB\x90\x64" + std::string(500, '\x55') + "END";

// Encoding byte 0 marks Latin-1. It is built with a count because a "\0" literal would convert to
// an empty string.
std::string Text(const std::string& latin1) {
    return std::string(1, '\0') + latin1;
}

// A UTF-16 text with a byte order mark, little-endian: an 0xFF that unsynchronisation guards.
std::string Utf16(const std::string& ascii) {
    std::string out = "\x01\xFF\xFE";
    // Each character becomes its own byte followed by a zero high byte, which is right for ASCII
    // only. "Song" gives 3 + 8 = 11 bytes.
    for (char c : ascii) (out += c) += '\0';
    return out;
}

// ID3v2.2.0 section 3.2: a 3-character ID and a 3-byte size.
Bytes FrameV22(const std::string& id, const Bytes& body) {
    // The size is written with the highest byte first and keeps only its low 24 bits, so a body
    // must stay below 16 MiB.
    const auto n = static_cast<uint32_t>(body.size());
    return id + std::string{char(n >> 16), char(n >> 8), char(n)} + body;
}

// A version 4 frame whose size is stored as a plain number.
Bytes PlainSized(const std::string& id, const Bytes& body, uint16_t flags = 0) {
    // The flags word carries the status byte in its high half and the format byte in its low half.
    return id + test::BigEndian32(static_cast<uint32_t>(body.size())) +
           std::string{char(flags >> 8), char(flags)} + body;
}

Bytes WithHeader(int version, uint8_t flags, const Bytes& body) {
    return Header(version, flags, static_cast<uint32_t>(body.size())) + body;
}

// Room that a rewrite can use up: a title of the old length or shorter fits the tag in place,
// while the 300-character one needs far more than these 20 bytes.
const Bytes kPadding(20, '\0');
// 256 bytes: stored plainly as 00 00 01 00, which read as syncsafe says 128.
const std::string kLongTitle = Text(std::string(255, '-'));

// One tag together with what both readers must make of it. The ids are in tag order, and
// titlePayload is the payload with unsynchronisation already undone.
struct Shape {
    const char* name;
    Bytes tag;
    uint16_t loadResult;  // what the loader gives, unchanged
    std::vector<std::string_view> leniencies;
    std::vector<std::string> ids;
    std::string titleId;       // the frame translated in the tests below
    std::string titlePayload;  // as players read it
};

// The order matters: the last test picks the version 2.4 unsynchronised tag as element 3, so new
// shapes belong at the end.
std::vector<Shape> Shapes() {
    const Bytes v23 = test::EncodeFrame(3, Frame("TIT2", Utf16("Song"))) +
                      test::EncodeFrame(3, Frame("TPE1", Text("Band")));
    const Bytes v24 = test::EncodeFrame(4, Frame("TIT2", Utf16("Song"))) +
                      test::EncodeFrame(4, Frame("TPE1", Text("Band")));
    // The loader's results follow from how it cuts the bytes. With plain sizes it takes 128 of the
    // title's 256 bytes and then meets "----" where a frame ID should be. With the version 4
    // extended header flag, "TIT2" read as a syncsafe size claims over 176 million bytes, far past
    // the tag. A data length takes four bytes, but the PRIV frame holds two.
    return {
        {"version 2.2",
         WithHeader(2, 0,
                    FrameV22("TT2", Utf16("Song")) + FrameV22("TP1", Text("Band")) +
                        FrameV22("COM", "\0engx\0hello") + kPadding),
         kLoadBadVersion,
         {"version 2.2"},
         {"TT2", "TP1", "COM"},
         "TT2",
         Utf16("Song")},
        {"version 2.2, unsynchronised",
         WithHeader(2, 0x80,
                    test::UnsynchroniseTag(FrameV22("TT2", Utf16("Song")) +
                                           FrameV22("TP1", Text("Band"))) +
                        kPadding),
         kLoadBadVersion,
         {"version 2.2", "unsynchronised tag"},
         {"TT2", "TP1"},
         "TT2",
         Utf16("Song")},
        {"version 2.3, unsynchronised",
         WithHeader(3, 0x80, test::UnsynchroniseTag(v23) + kPadding),
         kLoadOk,
         {"unsynchronised tag"},
         {"TIT2", "TPE1"},
         "TIT2",
         Utf16("Song")},
        {"version 2.4, every frame unsynchronised by the header flag",
         WithHeader(4, 0x80,
                    test::EncodeFrame(4, Frame("TIT2", test::Unsynchronise(Utf16("Song")))) +
                        test::EncodeFrame(4, Frame("TPE1", Text("Band"))) + kPadding),
         kLoadOk,
         {},
         {"TIT2", "TPE1"},
         "TIT2",
         Utf16("Song")},
        {"version 2.4, frame sizes as plain numbers",
         WithHeader(4, 0,
                    PlainSized("TIT2", kLongTitle) + PlainSized("TPE1", Text("Band")) + kPadding),
         kLoadBadFrameID,
         {"plain frame sizes"},
         {"TIT2", "TPE1"},
         "TIT2",
         kLongTitle},
        {"an extended header flag without one, version 3",
         WithHeader(3, 0x40, v23 + kPadding),
         kLoadBadFrameID,
         {"extended header flag without one"},
         {"TIT2", "TPE1"},
         "TIT2",
         Utf16("Song")},
        {"an extended header flag without one, version 4",
         WithHeader(4, 0x40, v24 + kPadding),
         kLoadReadError,
         {"extended header flag without one"},
         {"TIT2", "TPE1"},
         "TIT2",
         Utf16("Song")},
        {"a data length flag on a frame too short to hold one",
         WithHeader(4, 0,
                    test::EncodeFrame(4, Frame("PRIV", "ab", 0x0001)) +
                        test::EncodeFrame(4, Frame("TIT2", Utf16("Song"))) + kPadding),
         kLoadReadError,
         {"frame too short for its flags"},
         {"PRIV", "TIT2"},
         "TIT2",
         Utf16("Song")},
    };
}

std::vector<uint8_t> Vec(const std::string& s) {
    return {s.begin(), s.end()};
}

// Gives the zero-based place of the first frame with this ID. The writer counts frames from 1, so
// callers add one before handing it on.
std::optional<std::size_t> FrameNamed(const TLenientTag& tag, const std::string& id) {
    for (std::size_t i = 0; i < tag.Frames().size(); ++i)
        if (tag.Frames()[i].Id() == id) return i;
    return std::nullopt;
}

TEST(LenientReading, ReadsWhatTheLoaderRefusesWhileTheLoaderKeepsItsResults) {
    for (const Shape& s : Shapes()) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        // The loader reads the file while the lenient tag gets the same bytes from memory, so both
        // judge identical input.
        const std::string path = dir.Write("song.mp3", s.tag + kAudio);
        Tid3v2tag loaded;
        // Only the high byte is the result class. The low byte carries warnings, which these
        // shapes are not tested for.
        EXPECT_EQ(loaded.LoadFromFile(path, 0) & 0xFF00, s.loadResult);

        TLenientTag tag;
        ASSERT_TRUE(tag.Read(Vec(s.tag + kAudio))) << tag.Refusal();
        EXPECT_EQ(tag.Leniencies(), s.leniencies);
        std::vector<std::string> ids;
        for (const TLenientFrame& f : tag.Frames()) ids.emplace_back(f.Id());
        EXPECT_EQ(ids, s.ids);
        // Counts the bytes as they stand in the file, padding included and audio excluded. In an
        // unsynchronised tag that includes the inserted zeros.
        EXPECT_EQ(tag.StoredSize(), s.tag.size());
        const std::optional<std::size_t> title = FrameNamed(tag, s.titleId);
        ASSERT_TRUE(title);
        EXPECT_EQ(tag.Payload(*title), Vec(s.titlePayload));
    }
}

TEST(LenientReading, RefusesWhatNoReaderCanTakeFaithfully) {
    // A sound frame opens several of the cases, so that the refusal comes from what follows it. In
    // the last case the header declares 15 bytes of frame and 20 of padding, but the file is cut
    // to 20 bytes, header included.
    const Bytes frame = test::EncodeFrame(3, Frame("TIT2", Text("Song")));
    struct Case {
        const char* name;
        Bytes tag;
        std::string refusal;
    } cases[] = {
        {"no tag", "MP3 data, no tag here at all", "no tag"},
        {"an unknown version", WithHeader(5, 0, frame), "version 2.5"},
        {"a compressed version 2.2 tag", WithHeader(2, 0x40, FrameV22("TT2", Text("a"))),
         "compressed tag"},
        {"a frame past the tag's end",
         WithHeader(3, 0, test::EncodeFrame(3, test::Sized(Frame("TIT2", Text("a")), 100))),
         "frame past the tag's end"},
        {"junk after the frames", WithHeader(3, 0, frame + std::string(4, '\0') + "junk"),
         "bytes after the frames that are no padding"},
        {"a frame ID of other characters", WithHeader(3, 0, frame + "ti-2" + std::string(6, '\0')),
         "frame ID refused"},
        {"a file shorter than its tag", WithHeader(3, 0, frame + kPadding).substr(0, 20),
         "file shorter than its tag"},
    };
    for (const Case& c : cases) {
        TLenientTag tag;
        // Expectations here do not stop the loop, so one wrong case does not hide the others.
        EXPECT_FALSE(tag.Read(Vec(c.tag))) << c.name;
        EXPECT_EQ(tag.Refusal(), c.refusal) << c.name;
    }
}

TEST(LenientReading, EncryptedReadOnlyAndUnreadFramesGetNoNewPayload) {
    // The tag as a whole is readable; the refusals belong to single frames. Flag 0x0004 marks
    // encryption, 0x1000 a read-only frame, 0x0001 a data length that the two bytes "ab" cannot
    // hold, and 0x0008 compression.
    const Bytes tag = WithHeader(
        4, 0,
        test::EncodeFrame(4, Frame("TPE1", "\x01" + Text("x"), 0x0004)) +
            test::EncodeFrame(4, Frame("TIT2", Text("x"), 0x1000)) +
            test::EncodeFrame(4, Frame("TALB", "ab", 0x0001)) +
            test::EncodeFrame(4, Frame("TPE2", test::Compress(Text("Deflated")), 0x0008)) +
            kPadding);
    TLenientTag read;
    ASSERT_TRUE(read.Read(Vec(tag))) << read.Refusal();
    // The frames are addressed by place below, so their number is settled first.
    ASSERT_EQ(read.Frames().size(), 4u);
    EXPECT_EQ(read.FrameRefusal(0), "encrypted");
    EXPECT_EQ(read.FrameRefusal(1), "read-only frame");
    EXPECT_EQ(read.FrameRefusal(2), "frame too short for its flags");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(read.Payload(i)) << i;
    // The frame is compressed but carries no data length flag, so inflating it has to work without
    // a stated size.
    EXPECT_EQ(read.Payload(3), Vec(Text("Deflated"))) << "inflated as players read it";
}

// The body of every frame but `except` as the lenient reading sees it.
std::vector<std::string> OtherFrames(const TLenientTag& tag, const std::string& except) {
    std::vector<std::string> frames;
    for (const TLenientFrame& f : tag.Frames()) {
        if (f.Id() == except) continue;
        const auto from = tag.Body().begin() + static_cast<std::ptrdiff_t>(f.Offset);
        frames.emplace_back(from, from + static_cast<std::ptrdiff_t>(f.Size));
    }
    return frames;
}

// Each shape rewritten with a new title: read back leniently it has the new title, every other
// frame as the reading saw it before, its version, and the audio after it; undone it is the old
// file again. A longer title must grow the tag, so both ways of writing are taken.
TEST(LenientWriting, RewritesEachShapeKeepingEveryOtherFrameAndTheAudio) {
    for (const Shape& s : Shapes()) {
        // "Kino" takes 11 bytes in UTF-16, no more than any old title, so the tag keeps its size.
        // The 300 letters take 603 bytes, more than even the 256-byte title and the padding
        // together provide.
        for (const std::string& title : {std::string("Kino"), std::string(300, 'K')}) {
            SCOPED_TRACE(std::string(s.name) + ", a title of " + std::to_string(title.size()));
            TempDir dir;
            // Written anew for each title, because the rewrite below changes the file.
            const std::string path = dir.Write("song.mp3", s.tag + kAudio);
            TLenientTag before;
            ASSERT_TRUE(before.Read(Vec(s.tag + kAudio)));
            const std::size_t index = *FrameNamed(before, s.titleId);
            const std::vector<uint8_t> payload = Vec(Utf16(title));

            TFileStream file(path, TFileStream::Mode::Read);
            TTagWriter writer(file, file.StatusAtOpen(), before);
            ASSERT_EQ(writer.Refusal(), "");
            // The writer's frame numbers start at 1, while index starts at 0.
            writer.SetPayload(static_cast<int>(index + 1), payload);
            ASSERT_TRUE(writer.Build()) << writer.Refusal();
            // The recipe and the new start are copied after Build and before Write, since both are
            // needed once the file has changed.
            const TUndoRecipe undo = writer.Undo();
            const std::vector<uint8_t> newStart = writer.NewStart();
            const TRewriteResult result = writer.Write({});
            ASSERT_TRUE(result.Outcome == TRewriteOutcome::WrittenInPlace ||
                        result.Outcome == TRewriteOutcome::WrittenBeside);
            // Only "Kino" is shorter than 10 characters, so it must be written in place and the
            // long title beside the old file.
            EXPECT_EQ(result.Outcome == TRewriteOutcome::WrittenInPlace, title.size() < 10);

            // Read again from the disk, so the checks see what was really written and not the
            // writer's own buffers.
            const std::string after = test::ReadAll(path);
            TLenientTag read;
            ASSERT_TRUE(read.Read(Vec(after))) << read.Refusal();
            EXPECT_EQ(read.Header().Version, before.Header().Version);
            EXPECT_EQ(read.Frames().size(), before.Frames().size());
            EXPECT_EQ(read.Payload(*FrameNamed(read, s.titleId)), payload);
            EXPECT_EQ(OtherFrames(read, s.titleId), OtherFrames(before, s.titleId));
            // StoredSize marks where the new tag ends, so this holds only if the audio follows
            // directly and is complete.
            EXPECT_EQ(after.substr(read.StoredSize()), kAudio);
            // Applies where unsynchronisation was undone for the whole tag. If the flag stayed on
            // over plain bytes, a reader would drop zeros that belong to the data.
            if (before.Resynchronised()) {
                EXPECT_EQ(read.Header().Flags & kFlagUnsynchronised, 0)
                    << "written plain, the flag cleared";
            }
            // Rules are told apart by address, not by content. Only the long title can show the
            // coding: sizes below 128 look the same both ways, but 603 is stored plainly as 00 00
            // 02 5B, which read as syncsafe says 347.
            if (&before.Rules() == &kVersion4PlainSizes && title.size() > 100) {
                EXPECT_EQ(&read.Rules(), &kVersion4PlainSizes) << "the tag's own size coding";
            }

            // The recipe needs only the new file's first newStart.size() bytes. What comes back
            // must equal the old tag in length too, even where the tag had grown.
            const std::optional<std::vector<uint8_t>> old = ApplyUndo(
                undo,
                std::vector<uint8_t>(after.begin(),
                                     after.begin() + static_cast<std::ptrdiff_t>(newStart.size())));
            ASSERT_TRUE(old);
            EXPECT_EQ(std::string(old->begin(), old->end()), s.tag);
        }
    }
}

// A version 2.4 tag whose header says every frame is unsynchronised keeps the flag; the new frame
// is unsynchronised and says so itself, so that readers that look only at the frame's flag (as
// TagLib does) read it as those that look at the tag's (as mutagen does).
TEST(LenientWriting, AVersion4UnsynchronisedTagKeepsItsFlagAndTheNewFrameSaysSo) {
    // Element 3 is the version 2.4 shape with header flag 0x80, whose first frame is TIT2.
    const Shape s = Shapes()[3];
    TempDir dir;
    const std::string path = dir.Write("song.mp3", s.tag + kAudio);
    TLenientTag before;
    ASSERT_TRUE(before.Read(Vec(s.tag + kAudio)));
    TFileStream file(path, TFileStream::Mode::Read);
    TTagWriter writer(file, file.StatusAtOpen(), before);
    writer.SetPayload(1, Vec(Utf16("Kino")));
    ASSERT_TRUE(writer.Build());
    const std::vector<uint8_t>& start = writer.NewStart();
    // The header's flag byte follows "ID3" and the two version bytes.
    EXPECT_EQ(start[5], 0x80);
    // The first frame starts after the 10-byte tag header, and its format byte is the last of its
    // own 10 header bytes: 4 for the ID, 4 for the size, then status and format.
    EXPECT_EQ(start[10 + 9], kFormatUnsynchronisation) << "the frame's own flag";
    // The byte order mark FF FE is stored as FF 00 FE, so the 11 bytes of "Kino" become 12. They
    // must start at offset 20, directly after the two headers, with no optional bytes between.
    const std::string unsynced = test::Unsynchronise(Utf16("Kino"));
    EXPECT_EQ(std::string(start.begin() + 20,
                          start.begin() + 20 + static_cast<std::ptrdiff_t>(unsynced.size())),
              unsynced);
}

}  // namespace
}  // namespace velmora
