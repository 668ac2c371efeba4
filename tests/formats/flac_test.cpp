// FLAC: where the comment's change goes (the padding, a new padding block, a copy beside with
// fresh padding), what stays byte for byte, and the undo back to the old bytes.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FormatFiles.h"
#include "TempDir.h"

namespace velmora {
namespace {

using namespace test;

// Positions matter, since the maps below address values by index: 0 is the first title, 1 the
// artist. The lower-case title is a second value of the same key, as Vorbis comment names ignore
// case.
const std::vector<std::string> kFields = {"TITLE=Группа крови", "ARTIST=Кино",
                                          "REPLAYGAIN_TRACK_GAIN=-6.5 dB", "title=Второе",
                                          "MUSICBRAINZ_ALBUMID=1234-5678"};
// "Кино" is 8 bytes, "Kino" 4: the comment shrinks by 4 when the artist is translated.
const std::map<std::size_t, std::u16string> kShrink = {{1, u"Kino"}};
// The first title grows from 23 bytes (11 Cyrillic letters and a space) to 51, so the comment
// needs 28 more.
const std::map<std::size_t, std::u16string> kGrow = {
    {0, u"Gruppa krovi Gruppa krovi Gruppa krovi Gruppa krovi"}};

// One arrangement of metadata blocks, the new texts by value index, and whether the rewrite must
// fit into the old file.
struct Layout {
    const char* name;
    std::string metadata;  // after "fLaC"
    std::map<std::size_t, std::u16string> texts;
    bool inPlace;
};

// Each metadata string sets the last-block flag on its final block only, as FLAC requires. The
// cases turn on the 4-byte block header: a shrink by 4 just makes room for an empty padding block,
// while "Кино" to "Kino!!!" frees a single byte, which no block can fill. Growing by 28 fails with
// a padding of 10, because even with its header that gives only 14.
std::vector<Layout> Layouts() {
    using namespace flac;
    const std::string picture = Picture(std::string(3000, 'P'));
    const std::string lastPicture = Picture(std::string(3000, 'P'), true);
    return {
        {"padding after the comment takes what the comment gives up",
         StreamInfo() + Comment(kFields) + Padding(100, true), kShrink, true},
        {"padding after the comment gives what it needs",
         StreamInfo() + Comment(kFields) + Padding(100, true), kGrow, true},
        {"a picture between the comment and the padding moves with them",
         StreamInfo() + Comment(kFields) + picture + Padding(200, true), kGrow, true},
        {"padding before the comment", StreamInfo() + Padding(200) + Comment(kFields, true), kGrow,
         true},
        {"the comment last: a shrink leaves a new padding block after it",
         StreamInfo() + Comment(kFields, true), kShrink, true},
        {"padding just large enough goes", StreamInfo() + Comment(kFields) + Padding(0, true),
         kShrink, true},
        {"padding too small: beside, with fresh padding",
         StreamInfo() + Comment(kFields) + Padding(10, true), kGrow, false},
        {"no padding, growing: beside, a new padding block last",
         StreamInfo() + Comment(kFields) + lastPicture, kGrow, false},
        {"no padding, shrinking by less than a block header: beside",
         StreamInfo() + Comment({"ARTIST=Кино"}, true),
         {{0, u"Kino!!!"}},
         false},
    };
}

// Each layout is written, rewritten and checked from several sides: the outcome reported, the
// file's identity and size, the audio bytes, the values TagLib reads, and the old bytes rebuilt
// from the undo recipe.
TEST(FlacTags, TheChangeGoesToThePaddingOrBesideAndEverythingElseStays) {
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        const std::string audio = flac::Audio();
        const std::string old = "fLaC" + layout.metadata + audio;
        const std::string path = dir.Write("a.flac", old);
        std::vector<std::string> before = TagLibProperties(path);
        // Guards the comparison further down: if TagLib could not read the built file, two empty
        // lists would count as equal.
        ASSERT_FALSE(before.empty());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);

        const Rewrite r = RewriteFile(path, layout.texts);
        ASSERT_EQ(r.Refusal, "");
        ASSERT_TRUE(r.Result);
        EXPECT_EQ(r.InPlace, layout.inPlace);
        EXPECT_EQ(r.Result->Outcome, layout.inPlace ? TRewriteOutcome::WrittenInPlace
                                                    : TRewriteOutcome::WrittenBeside);
        const std::string fresh = ReadAll(path);
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        // A write in place keeps the inode, while a copy put in the file's place brings a new one.
        EXPECT_EQ(now.st_ino == st.st_ino, layout.inPlace);
        if (layout.inPlace) {
            // In place, whatever the comment gains or loses is made up by padding, so the length
            // must not move.
            EXPECT_EQ(fresh.size(), old.size());
        } else {
            // Fresh padding, and the audio at its old offset modulo 4096.
            EXPECT_GE(fresh.size(), old.size() + 1024);
            // File size less audio size is the offset at which the audio starts.
            EXPECT_EQ((fresh.size() - audio.size()) % 4096, (old.size() - audio.size()) % 4096);
        }
        EXPECT_TRUE(fresh.substr(fresh.size() - audio.size()) == audio);

        // TagLib reads the new texts, and everything else as before.
        std::vector<std::string> expected = before;
        // Only the changed value is replaced, at the position where TagLib listed it, so the
        // comparison also covers the order, the untouched values and the length in milliseconds.
        for (const auto& [i, text] : layout.texts) {
            // Enough for these layouts, whose maps change nothing but an artist or a title.
            const std::string key = r.Values[i].Key == "ARTIST" ? "ARTIST=" : "TITLE=";
            std::string oldText = DisplayText(r.Values[i].Text);
            auto at = std::find(expected.begin(), expected.end(), key + oldText);
            ASSERT_NE(at, expected.end());
            *at = key + DisplayText(text);
        }
        EXPECT_EQ(TagLibProperties(path), expected);
        // The recipe must rebuild the whole old file after either kind of write.
        EXPECT_TRUE(Undone(fresh, r.Undo) == old);
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using namespace test;

// Files whose block structure does not hold together are refused at Build and stay as they are.
TEST(FlacTags, LeavesAloneWhatItCannotRewriteFaithfully) {
    using namespace flac;
    const std::string audio = Audio();
    // The last two cases lie about a length at different levels. One has a block header announcing
    // 100000 bytes with nothing behind it; the other has a correct block length, but a field
    // inside claims 99 bytes where 8 follow.
    struct Case {
        const char* name;
        std::string file;
        std::string refusal;
    } cases[] = {
        {"two comment blocks",
         "fLaC" + StreamInfo() + Comment({"ARTIST=Кино"}) + Comment({"TITLE=Кино"}, true) + audio,
         "unexpected layout"},
        {"no STREAMINFO first",
         "fLaC" + Comment({"ARTIST=Кино"}) + StreamInfo() + Padding(10, true) + audio,
         "unexpected layout"},
        {"a block beyond the end",
         "fLaC" + StreamInfo() + Comment({"ARTIST=Кино"}) + Block(1, "", true).substr(0, 1) +
             Be(100000, 3),
         "unexpected layout"},
        {"a comment whose lengths run beyond its block",
         "fLaC" + StreamInfo() +
             Block(4, Le(5, 4) + "vendo" + Le(1, 4) + Le(99, 4) + "ARTIST=x", true) + audio,
         "unexpected layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Write("a.flac", c.file);
        // No new texts are given, so the refusal can come only from the layout. RewriteFile
        // returns before Write in that case.
        const Rewrite r = RewriteFile(path, {});
        EXPECT_EQ(r.Refusal, c.refusal);
        EXPECT_TRUE(ReadAll(path) == c.file);
    }
}

TEST(FlacTags, AValueThatIsNoUtf8StaysAndTheOthersAreWritten) {
    using namespace flac;
    TempDir dir;
    // C0 AF is an overlong form, which UTF-8 forbids, so the first artist cannot be decoded.
    const std::string old = "fLaC" + StreamInfo() + Comment({"ARTIST=\xC0\xAF", "ARTIST=Кино"}) +
                            Padding(64, true) + Audio();
    const std::string path = dir.Write("a.flac", old);
    TFileStream file(path, TFileStream::Mode::Read);
    TFormatTags tags(file, file.StatusAtOpen(), TAudioFormat::Flac);
    // The undecodable value is still listed and keeps its index, so the good one is number 1.
    ASSERT_EQ(tags.Values().size(), 2u);
    EXPECT_FALSE(tags.Values()[0].Readable);
    EXPECT_FALSE(tags.SetText(0, u"x"));
    EXPECT_FALSE(tags.SetText(1, std::u16string(1, char16_t(0xD800))));  // UTF-8 cannot carry it
    // A refused SetText leaves no trace: after two of them there is still nothing to write.
    EXPECT_FALSE(tags.Changed());
    EXPECT_TRUE(tags.SetText(1, u"Kino"));
    ASSERT_TRUE(tags.Build()) << tags.Refusal();
    // "Kino" is 4 bytes shorter than "Кино", and the padding block takes them up.
    EXPECT_TRUE(tags.InPlace());
    EXPECT_EQ(tags.Write({}).Outcome, TRewriteOutcome::WrittenInPlace);
    const std::string fresh = ReadAll(path);
    // The undecodable bytes must come through the rebuilt comment exactly as they were, not
    // dropped or replaced.
    EXPECT_NE(fresh.find("ARTIST=\xC0\xAF"), std::string::npos);
    EXPECT_NE(fresh.find("ARTIST=Kino"), std::string::npos);
}

}  // namespace
}  // namespace velmora
