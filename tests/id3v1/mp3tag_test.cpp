/*
 * Checks Tmp3Tag, which keeps an ID3v1 tag as properties and moves it to and from a 128-byte block
 * in a buffer, in a stream or at the end of a file. Block builds such a block by hand, Saved lets
 * the tag build one, and Snapshot copies the readable state, so that tests can compare whole
 * blocks and whole states. Saved also clears TagModified, and several tests call it for that alone
 * just before the change they examine. The tests go from the setters through reading and building
 * a block to streams and files, and state what must stay untouched when an operation fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "MessageOf.h"
#include "OrdinaryUser.h"
#include "TempDir.h"
#include "id3v1/mp3Tag.h"
#include "platform/Exceptions.h"

using namespace velmora;
using velmora::test::MessageOf;
using velmora::test::ReadAll;
using velmora::test::RunAsOrdinaryUser;
using velmora::test::TempDir;

namespace {

using Setter = void (Tmp3Tag::*)(const std::string&);
using Getter = const std::string& (Tmp3Tag::*)() const;

// The span only points into the string, so the string must outlive its use.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A 128-byte block: "TAG", every other byte `fill`, then each part written at its offset.
std::string Block(const std::vector<std::pair<int, std::string>>& parts = {}, char fill = '\0') {
    std::string b(128, fill);
    b.replace(0, 3, "TAG");
    // A later part overwrites an earlier one. A part must end by byte 128, or the block grows: two
    // bytes at 127 would make it 129 long.
    for (const auto& [at, bytes] : parts) b.replace(std::size_t(at), bytes.size(), bytes);
    return b;
}

// The block the tag builds from its properties.
std::string Saved(Tmp3Tag& tag) {
    // Filled with a value unlike a blank or zero, so that a byte SaveToBuffer failed to set shows
    // up in a comparison.
    std::string b(128, '\xEE');
    tag.SaveToBuffer({reinterpret_cast<uint8_t*>(b.data()), b.size()});
    return b;
}

void Load(Tmp3Tag& tag, const std::string& bytes) {
    tag.LoadFromBuffer(Bytes(bytes));
}

// Every value a caller can read, to show that an operation changed nothing.
auto Snapshot(const Tmp3Tag& t) {
    // The genre list is not included; tests that care about its entries look at Genres()
    // themselves.
    return std::make_tuple(t.TagPresent(), t.TagModified(), t.v1Tag(), t.Track(), t.GenreID(),
                           t.Genre(), t.Title(), t.Artist(), t.Album(), t.Year(), t.Comment());
}

// A tag with something in every field and unsaved changes.
Tmp3Tag Filled() {
    // Track 4 selects the v1.1 layout, so v1Tag is False, and genre 17 brings the name "Rock". All
    // texts are below their limits, so nothing is cut.
    Tmp3Tag tag;
    tag.SetTagPresent(true);
    tag.SetTitle("Title");
    tag.SetArtist("Artist");
    tag.SetAlbum("Album");
    tag.SetYear("1999");
    tag.SetComment("Comment");
    tag.SetTrack(4);
    tag.SetGenreID(17);
    return tag;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The component and its writers

TEST(Mp3TagState, StartsEmptyAndTheWindowsStoredValuesChangeNothing) {
    Tmp3Tag tag;
    EXPECT_FALSE(tag.TagPresent());
    EXPECT_FALSE(tag.TagModified());
    EXPECT_FALSE(tag.v1Tag());
    EXPECT_EQ(tag.Track(), 0);
    EXPECT_EQ(tag.GenreID(), 0);
    // Number 0 is a real genre, so even an untouched tag has a genre name.
    EXPECT_EQ(tag.Genre(), "Blues");
    for (Getter get :
         {&Tmp3Tag::Title, &Tmp3Tag::Artist, &Tmp3Tag::Album, &Tmp3Tag::Year, &Tmp3Tag::Comment})
        EXPECT_EQ((tag.*get)(), "");
    // rfind from position 0 can match only at the start, so this tests the beginning of the text.
    EXPECT_EQ(tag.About().rfind("Version 1.0, 2001", 0), 0u) << tag.About();
    // 148 names, 0 to 147, and an empty entry at 148.
    ASSERT_EQ(tag.Genres().Count(), 149);
    // The number attached to each entry stays 0 until a block is loaded, which sets it to the
    // entry's position.
    for (int i = 0; i < 149; ++i) EXPECT_EQ(tag.Genres().Objects(i), 0) << i;

    // The window applies its stored values in this order; each equals what is there already.
    std::vector<std::string> names;
    // Copied first, because the list is cleared before it is filled again.
    for (int i = 0; i < tag.Genres().Count(); ++i) names.push_back(tag.Genres().Strings(i));
    tag.SetTagPresent(false);
    tag.Setv1Tag(false);
    tag.SetTrack(0);
    tag.SetGenreID(0);
    tag.SetGenre("Blues");
    // Clearing and refilling goes to the list directly and not through a setter, so it must not
    // count as a change to the tag.
    tag.Genres().Clear();
    for (const std::string& name : names) tag.Genres().Add(name);
    tag.SetAbout("anything");
    EXPECT_FALSE(tag.TagModified());
}

// Names are compared exactly, odd spellings included: SetGenre finds a number through this very
// text, so a corrected spelling would no longer match.
TEST(Mp3TagGenres, NamesSitAtTheirNumbers) {
    Tmp3Tag tag;
    // One name per row of ten catches a name lost or added anywhere before it.
    const std::pair<int, std::string> cases[] = {
        {0, "Blues"},
        {9, "Metal"},
        {10, "New Age"},
        {12, "Other"},
        {17, "Rock"},
        {20, "Alternative"},
        {30, "Fusion"},
        {40, "AlternRock"},
        {50, "Darkwave"},
        {60, "Top 40"},
        {70, "Trailer"},
        {80, "Folk"},
        {90, "Avantgarde"},
        {94, "Symphonic Rock"},
        {100, "Humour"},
        {110, "Satire"},
        {120, "Duet"},
        {130, "Terror"},
        {136, "Christian Gangs"},
        {140, "Contemporary Ch?"},
        {141, "Cristian Rock"},
        {147, "Synthpop"},
        {148, ""},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(tag.Genres().Strings(id), name) << id;
    // Only entry 148 may be empty, because an empty genre name is looked up like any other and
    // must lead to 148.
    for (int i = 0; i < 148; ++i) EXPECT_FALSE(tag.Genres().Strings(i).empty()) << i;
}

TEST(Mp3TagGenres, ReplacingTheListOrTheAboutTextIsIgnored) {
    Tmp3Tag tag;
    std::string about = tag.About();
    TStringList other;
    other.Add("Only");
    // Assigning a whole list has no effect, while changes made through Genres() do count, as
    // NameIsFoundThroughTheEntriesTags shows.
    tag.SetGenres(other);
    tag.SetAbout("Something else");
    EXPECT_EQ(tag.Genres().Count(), 149);
    EXPECT_EQ(tag.Genres().Strings(0), "Blues");
    EXPECT_EQ(tag.About(), about);
    EXPECT_FALSE(tag.TagModified());
}

// Each case sets a value twice. The first time it must be stored, cut if too long, and marked as a
// change. The second time the cut value equals the stored one, so the comparison must come after
// the cutting: "20245" becomes "2024" and is then no change.
TEST(Mp3TagWriters, TextsAreCutToTheirLimitAndMarkOnlyRealChanges) {
    struct Case {
        const char* name;
        Setter set;
        Getter get;
        bool v1Tag;  // selects the Comment limit
        std::string value;
        std::string stored;
    };
    const std::string s31 = "1234567890123456789012345678901";
    const Case cases[] = {
        {"title of 31 bytes", &Tmp3Tag::SetTitle, &Tmp3Tag::Title, false, s31, s31.substr(0, 30)},
        {"artist of 30 bytes", &Tmp3Tag::SetArtist, &Tmp3Tag::Artist, false, s31.substr(1),
         s31.substr(1)},
        {"album kept with its blanks", &Tmp3Tag::SetAlbum, &Tmp3Tag::Album, false, " a b ",
         " a b "},
        {"year of 5 bytes", &Tmp3Tag::SetYear, &Tmp3Tag::Year, false, "20245", "2024"},
        {"comment, v1.1 layout", &Tmp3Tag::SetComment, &Tmp3Tag::Comment, false, s31.substr(0, 30),
         s31.substr(0, 28)},
        {"comment, v1.0 layout", &Tmp3Tag::SetComment, &Tmp3Tag::Comment, true, s31,
         s31.substr(0, 30)},
        {"bytes above 127 and zero", &Tmp3Tag::SetTitle, &Tmp3Tag::Title, false,
         std::string("\xE9\0x", 3), std::string("\xE9\0x", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tmp3Tag tag;
        // Must come before the text is set, because the layout at that moment decides whether a
        // comment may hold 30 bytes or 28. It can itself mark the tag as modified, which is why
        // the flag is cleared next.
        tag.Setv1Tag(c.v1Tag);
        (void)Saved(tag);  // clears TagModified
        (tag.*c.set)(c.value);
        EXPECT_EQ((tag.*c.get)(), c.stored);
        EXPECT_TRUE(tag.TagModified());

        (void)Saved(tag);
        (tag.*c.set)(c.value);  // the same value again: cut to the same text, so no change
        EXPECT_EQ((tag.*c.get)(), c.stored);
        EXPECT_FALSE(tag.TagModified());
    }
}

TEST(Mp3TagWriters, LetterCaseAloneIsAChange) {
    Tmp3Tag tag;
    tag.SetTitle("abc");
    (void)Saved(tag);
    tag.SetTitle("ABC");
    EXPECT_EQ(tag.Title(), "ABC");
    EXPECT_TRUE(tag.TagModified());
}

// Thirty bytes are allowed under v1.0. Neither change of layout afterwards shortens the stored
// comment; the two extra bytes are lost only when a block is built.
TEST(Mp3TagWriters, CommentLimitAppliesOnlyWhenWritten) {
    Tmp3Tag tag;
    tag.Setv1Tag(true);
    const std::string thirty(30, 'c');
    tag.SetComment(thirty);
    tag.Setv1Tag(false);
    tag.SetTrack(3);
    EXPECT_EQ(tag.Comment(), thirty);
}

TEST(Mp3TagWriters, TrackDecidesTheLayoutAndV1TagLeavesTrackAlone) {
    Tmp3Tag tag;
    // Starts from True, so that the switch to False made by SetTrack is visible.
    tag.Setv1Tag(true);
    (void)Saved(tag);

    tag.SetTrack(5);
    EXPECT_EQ(tag.Track(), 5);
    EXPECT_FALSE(tag.v1Tag());
    EXPECT_TRUE(tag.TagModified());

    (void)Saved(tag);
    // The same number again returns without marking a change.
    tag.SetTrack(5);
    EXPECT_FALSE(tag.TagModified());

    // Track 0 goes the other way and selects v1.0, the layout without a track.
    tag.SetTrack(0);
    EXPECT_TRUE(tag.v1Tag());
    EXPECT_TRUE(tag.TagModified());

    tag.SetTrack(300);  // no range check; only the low 8 bits are ever saved
    EXPECT_EQ(tag.Track(), 300);

    (void)Saved(tag);
    // Track 300 is not 0, so SetTrack has already set v1Tag to False and this call changes
    // nothing.
    tag.Setv1Tag(false);
    EXPECT_FALSE(tag.TagModified()) << "already False";
    tag.Setv1Tag(true);
    EXPECT_TRUE(tag.v1Tag());
    EXPECT_TRUE(tag.TagModified());
    // Setting the layout does not reset the track, so v1Tag True can stand beside a track number.
    // Such a number is not saved.
    EXPECT_EQ(tag.Track(), 300);

    (void)Saved(tag);
    // Whether a tag is present is not part of the block, so setting it leaves nothing to save.
    tag.SetTagPresent(true);
    EXPECT_TRUE(tag.TagPresent());
    EXPECT_FALSE(tag.TagModified());
}

TEST(Mp3TagWriters, GenreIdTakesTheNameAtItsPosition) {
    const std::pair<int32_t, std::string> cases[] = {
        {12, "Other"}, {147, "Synthpop"}, {148, ""}, {141, "Cristian Rock"}};
    for (const auto& [id, name] : cases) {
        Tmp3Tag tag;
        tag.SetGenreID(id);
        EXPECT_EQ(tag.GenreID(), id);
        EXPECT_EQ(tag.Genre(), name);
        EXPECT_TRUE(tag.TagModified());
    }
    Tmp3Tag tag;
    tag.SetGenre("own name");
    // The unknown name has already set the number to -1. Without the early return for an equal
    // value, this would raise as the next test shows.
    tag.SetGenreID(-1);  // already -1: nothing happens, the name stays
    EXPECT_EQ(tag.Genre(), "own name");
}

// The number is stored first, then the name is fetched from the list, which raises, and the
// modified flag would be set only after that. The tag is therefore left with the new number, the
// old name and no mark of a change.
TEST(Mp3TagWriters, GenreIdOutsideTheListRaisesAfterStoringTheNumber) {
    // 149 is the first number past the list, whose last position is 148.
    for (int32_t id : {149, -1, 255}) {
        Tmp3Tag tag;
        tag.SetGenreID(17);
        (void)Saved(tag);
        EXPECT_EQ(MessageOf<EStringListError>([&] { tag.SetGenreID(id); }),
                  "List index out of bounds (" + std::to_string(id) + ")");
        EXPECT_EQ(tag.GenreID(), id);
        EXPECT_EQ(tag.Genre(), "Rock");
        EXPECT_FALSE(tag.TagModified());
    }
}

TEST(Mp3TagWriters, GenreNameIsLookedUpIgnoringCase) {
    struct Case {
        std::string name;
        int32_t id;
    };
    // A name must match whole apart from letter case: the blank at the end of "Rock " makes it
    // unknown, which gives -1. The empty name does match, at entry 148.
    const Case cases[] = {
        {"rock", 17},      {"ROCK & ROLL", 78}, {"contemporary ch?", 140},
        {"Jazz+Funk", 29}, {"Not A Genre", -1}, {"Rock ", -1},
        {"", 148},  // the empty entry
    };
    for (const Case& c : cases) {
        Tmp3Tag tag;
        tag.SetGenre(c.name);
        EXPECT_EQ(tag.Genre(), c.name) << "kept as written";
        EXPECT_EQ(tag.GenreID(), c.id) << c.name;
        EXPECT_TRUE(tag.TagModified()) << c.name;
    }
    Tmp3Tag tag;
    tag.SetGenre("Blues");  // the stored name: nothing happens
    EXPECT_FALSE(tag.TagModified());
    // Two comparisons are at work: the one that detects a change minds letter case, the one that
    // looks up the number does not. So the tag is modified while the number stays 0.
    tag.SetGenre("blues");  // letter case alone is a change
    EXPECT_EQ(tag.GenreID(), 0);
    EXPECT_TRUE(tag.TagModified());
}

TEST(Mp3TagWriters, ClearTagEmptiesTextsAndLeavesFlagsAndTrack) {
    Tmp3Tag tag = Filled();
    // Set against what track 4 implies, so that the checks at the end would notice ClearTag
    // working out either value from the other.
    tag.Setv1Tag(true);
    tag.ClearTag();
    // After clearing, number and name do not belong together: entry 94 is "Symphonic Rock", yet
    // the name is empty. Code that derives one from the other would break this state.
    EXPECT_EQ(tag.GenreID(), 94);
    EXPECT_EQ(tag.Genre(), "") << "not the name of genre 94";
    for (Getter get :
         {&Tmp3Tag::Title, &Tmp3Tag::Artist, &Tmp3Tag::Album, &Tmp3Tag::Year, &Tmp3Tag::Comment})
        EXPECT_EQ((tag.*get)(), "");
    EXPECT_TRUE(tag.TagPresent());
    EXPECT_TRUE(tag.TagModified());
    EXPECT_TRUE(tag.v1Tag());
    EXPECT_EQ(tag.Track(), 4);
}

// ---------------------------------------------------------------------------------------------
// Reading a block

TEST(Mp3TagLoadBuffer, TextFieldsEndAtZeroAndLoseTrailingBlanks) {
    struct Case {
        std::string field;  // the 30 bytes of the title, short ones filled with zero bytes
        std::string expected;
    };
    // The text is cut at the first zero byte, then trailing bytes up to 0x20 are dropped, control
    // characters as well as blanks. So "AB", zero, "CD" gives "AB". Leading blanks stay, and so do
    // 0x7F and the bytes above it; a comparison of signed chars would wrongly take 0xFF for less
    // than a blank.
    const Case cases[] = {
        {"ABC", "ABC"},
        {"ABC" + std::string(27, ' '), "ABC"},
        {"  ABC" + std::string(25, ' '), "  ABC"},
        {std::string("AB\0CD", 5) + std::string(25, ' '), "AB"},
        {"ABC \t\r\n\x01\x1F", "ABC"},
        {"A B\x7F", "A B\x7F"},
        {"\xC3\xA9t\xE9\xFF ", "\xC3\xA9t\xE9\xFF"},
        {std::string(30, ' '), ""},
        {std::string(30, 'x'), std::string(30, 'x')},
    };
    for (const Case& c : cases) {
        Tmp3Tag tag;
        Load(tag, Block({{3, c.field}}));
        EXPECT_TRUE(tag.TagPresent());
        EXPECT_EQ(tag.Title(), c.expected) << c.field;
    }
}

TEST(Mp3TagLoadBuffer, EachFieldComesFromItsOffset) {
    Tmp3Tag tag;
    // The comment fills bytes 97 to 126, so byte 125 is a letter and not zero, which makes this a
    // v1.0 block without a track.
    Load(tag, Block({{3, "Title"},
                     {33, "Artist"},
                     {63, "Album"},
                     {93, "1987"},
                     {97, std::string(30, 'c')},
                     {127, "\x11"}},
                    ' '));
    EXPECT_EQ(tag.Title(), "Title");
    EXPECT_EQ(tag.Artist(), "Artist");
    EXPECT_EQ(tag.Album(), "Album");
    EXPECT_EQ(tag.Year(), "1987");
    EXPECT_EQ(tag.Comment(), std::string(30, 'c')) << "a full comment reads whole";
    EXPECT_TRUE(tag.v1Tag());
    EXPECT_EQ(tag.Track(), 0);
    EXPECT_EQ(tag.GenreID(), 17);
    EXPECT_EQ(tag.Genre(), "Rock");
    EXPECT_FALSE(tag.TagModified());
}

TEST(Mp3TagLoadBuffer, BytesBeforeTheGenreChooseTheLayout) {
    struct Case {
        char b125, b126;
        bool v1Tag;
        int32_t track;
        std::string commentEnd;  // what the comment holds after its 28 letters
    };
    // A track is read only if byte 125 is zero and byte 126 is not. Otherwise both bytes belong to
    // the comment and go through the usual trimming: a blank and 0x07 vanish, "x" and zero leave
    // "x". Byte 0xFF must give track 255, not -1.
    const Case cases[] = {
        {'\0', '\x07', false, 7, ""}, {'\0', '\xFF', false, 255, ""}, {'\0', '\0', true, 0, ""},
        {' ', '\x07', true, 0, ""},   {'x', '\0', true, 0, "x"},      {'x', 'y', true, 0, "xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.b125) << "," << int(c.b126));
        Tmp3Tag tag;
        tag.SetTrack(99);  // loading replaces whatever was there
        Load(tag, Block({{97, std::string(28, 'c')}, {125, {c.b125, c.b126}}}));
        EXPECT_EQ(tag.v1Tag(), c.v1Tag);
        EXPECT_EQ(tag.Track(), c.track);
        EXPECT_EQ(tag.Comment(), std::string(28, 'c') + c.commentEnd);
    }
}

TEST(Mp3TagLoadBuffer, GenreByteGivesNumberAndName) {
    // A number without a name is no error here: 149 and 255 load with an empty name, while
    // SetGenreID raises for the same numbers.
    const std::pair<int, std::string> cases[] = {{0, "Blues"}, {12, "Other"}, {147, "Synthpop"},
                                                 {148, ""},    {149, ""},     {255, ""}};
    for (const auto& [byte, name] : cases) {
        Tmp3Tag tag;
        Load(tag, Block({{127, std::string(1, char(byte))}}));
        EXPECT_EQ(tag.GenreID(), byte);
        EXPECT_EQ(tag.Genre(), name) << byte;
        for (int i = 0; i < tag.Genres().Count(); ++i)
            ASSERT_EQ(tag.Genres().Objects(i), i) << "every entry is tagged with its position";
    }
}

// The load first numbers whatever entries the list holds, then searches for the genre byte among
// those numbers. With three entries, 2 gives "Two" and 3 finds nothing, which leaves the name
// empty but keeps the number.
TEST(Mp3TagLoadBuffer, NameIsFoundThroughTheEntriesTags) {
    Tmp3Tag tag;
    tag.Genres().Clear();
    for (const char* name : {"Zero", "One", "Two"}) tag.Genres().Add(name);
    Load(tag, Block({{127, "\x02"}}));
    EXPECT_EQ(tag.Genre(), "Two");
    Load(tag, Block({{127, "\x03"}}));
    EXPECT_EQ(tag.GenreID(), 3);
    EXPECT_EQ(tag.Genre(), "");
}

TEST(Mp3TagLoadBuffer, WithoutMarkerThereIsNoTagAndLayoutStays) {
    // The marker must be exactly "TAG" in capitals, in the first three bytes of at least 128.
    const std::string noTag[] = {
        "tag" + Block().substr(3),
        std::string("TA\0", 3) + Block().substr(3),
        "xTAG" + Block().substr(4),
        Block().substr(0, 127),  // too short
        "",
    };
    for (const std::string& bytes : noTag) {
        Tmp3Tag tag = Filled();  // Track 4: ID3v1.1 layout, unsaved changes, TagPresent
        Load(tag, bytes);
        // The texts and the genre end up as after ClearTag, and TagModified is reset too, even for
        // a buffer that is too short. Only the layout and the track survive from before.
        EXPECT_FALSE(tag.TagPresent());
        EXPECT_FALSE(tag.TagModified());
        EXPECT_EQ(tag.Title(), "");
        EXPECT_EQ(tag.Comment(), "");
        EXPECT_EQ(tag.Genre(), "");
        EXPECT_EQ(tag.GenreID(), 94);
        EXPECT_FALSE(tag.v1Tag());
        EXPECT_EQ(tag.Track(), 4);
    }
}

// ---------------------------------------------------------------------------------------------
// Building a block

TEST(Mp3TagSaveBuffer, TextsAreFilledWithSpacesToTheirWidth) {
    Tmp3Tag tag;
    // Under v1.0 bytes 125 and 126 belong to the comment and so become blanks; under v1.1 they
    // would be zeros and the comparison with an all-blank block would fail.
    tag.Setv1Tag(true);
    tag.SetTitle("ABC");
    tag.SetYear("99");
    tag.SetGenreID(12);
    const std::string b = Saved(tag);
    EXPECT_EQ(b, Block({{3, "ABC"}, {93, "99"}, {127, "\x0C"}}, ' '));
    EXPECT_EQ(b.substr(3, 30), "ABC" + std::string(27, ' '));
    EXPECT_FALSE(tag.TagModified());
    EXPECT_FALSE(tag.TagPresent()) << "saving does not claim a tag";
}

// Each case changes a fresh tag, saves it, checks the last three bytes and loads the block into a
// second tag. What comes back may differ from what was set, since the block cannot hold everything
// the properties can.
TEST(Mp3TagSaveBuffer, LayoutTrackAndGenreBytes) {
    struct Case {
        const char* name;
        std::function<void(Tmp3Tag&)> set;
        std::string bytes125to127;
        bool v1TagBack;
        int32_t trackBack;
    };
    // Track and genre are saved as their low 8 bits: 257 becomes 1, 256 becomes 0, and genre -1
    // becomes 255. The character ^ is 94, the genre of a cleared tag. A v1.1 tag with track 0 has
    // two zero bytes there and therefore reads back as v1.0.
    const Case cases[] = {
        {"v1.1 with track 3", [](Tmp3Tag& t) { t.SetTrack(3); }, std::string("\0\3\0", 3), false,
         3},
        {"v1.1 with track 0", [](Tmp3Tag&) {}, std::string("\0\0\0", 3), true, 0},
        {"v1.0 drops the track",
         [](Tmp3Tag& t) {
             // The order matters: SetTrack(5) selects v1.1, so v1.0 has to be chosen after it.
             t.SetTrack(5);
             t.Setv1Tag(true);
         },
         std::string("  \0", 3), true, 0},
        {"track 256 saves as 0", [](Tmp3Tag& t) { t.SetTrack(256); }, std::string("\0\0\0", 3),
         true, 0},
        {"track 257 saves as 1", [](Tmp3Tag& t) { t.SetTrack(257); }, std::string("\0\1\0", 3),
         false, 1},
        {"unknown genre saves as 255", [](Tmp3Tag& t) { t.SetGenre("Not A Genre"); },
         std::string("\0\0\xFF", 3), true, 0},
        {"cleared genre saves as 94", [](Tmp3Tag& t) { t.ClearTag(); }, std::string("\0\0^", 3),
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tmp3Tag tag;
        c.set(tag);
        const std::string b = Saved(tag);
        EXPECT_EQ(b.substr(125), c.bytes125to127);
        EXPECT_EQ(b.substr(0, 3), "TAG");

        Tmp3Tag back;
        Load(back, b);
        EXPECT_EQ(back.v1Tag(), c.v1TagBack);
        EXPECT_EQ(back.Track(), c.trackBack);
        // The cast keeps the byte 0xFF at 255; as a signed char it would compare as -1.
        EXPECT_EQ(back.GenreID(), uint8_t(b[127]));
    }
}

TEST(Mp3TagSaveBuffer, LongCommentLosesTwoBytesInTheTrackLayout) {
    Tmp3Tag tag;
    tag.Setv1Tag(true);
    // 26 letters and 4 digits, exactly the 30 bytes that v1.0 can hold.
    const std::string comment = "abcdefghijklmnopqrstuvwxyz1234";
    tag.SetComment(comment);
    EXPECT_EQ(Saved(tag).substr(97, 30), comment);
    // Switches the layout without touching the comment; the next save keeps 28 bytes of it and
    // uses the last two for a zero and the track.
    tag.SetTrack(9);
    const std::string b = Saved(tag);
    EXPECT_EQ(b.substr(97, 30), comment.substr(0, 28) + std::string("\0\x09", 2));
    Tmp3Tag back;
    Load(back, b);
    EXPECT_EQ(back.Comment(), comment.substr(0, 28));
    EXPECT_EQ(back.Track(), 9);
}

TEST(Mp3TagSaveBuffer, RoundTripKeepsEveryField) {
    Tmp3Tag tag = Filled();
    tag.SetGenre("Synthpop");
    Tmp3Tag back;
    Load(back, Saved(tag));
    tag.SetTagPresent(true);
    // Both sides must show TagModified as False: building the block cleared it in one tag, loading
    // cleared it in the other.
    EXPECT_EQ(Snapshot(back), Snapshot(tag));
}

TEST(Mp3TagSaveBuffer, SetsOnlyTheFirst128Bytes) {
    Tmp3Tag tag;
    std::string big(200, '\xAB');
    tag.SaveToBuffer({reinterpret_cast<uint8_t*>(big.data()), big.size()});
    // Saved builds the block a second time, so this also shows that saving does not change the
    // content.
    EXPECT_EQ(big.substr(0, 128), Saved(tag));
    EXPECT_EQ(big.substr(128), std::string(72, '\xAB'));
}

// The size is checked before a byte is written and before TagModified is cleared, so a failed call
// leaves both the buffer and the tag as they were.
TEST(Mp3TagSaveBuffer, SmallBufferRaisesAndWritesNothing) {
    Tmp3Tag tag;
    tag.SetTitle("x");
    std::string small(127, '\xAB');
    try {
        tag.SaveToBuffer({reinterpret_cast<uint8_t*>(small.data()), small.size()});
        ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "TID3v1Tag.Save: Buffer too small");
        // typeid gives the type of the object really thrown, so a class derived from Exception
        // would fail here.
        EXPECT_EQ(typeid(e), typeid(Exception));
    }
    EXPECT_EQ(small, std::string(127, '\xAB'));
    EXPECT_TRUE(tag.TagModified());
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST(Mp3TagStream, TagIsTheLast128OfTheSizeFromThePosition) {
    TMemoryStream m;
    const std::string bytes = "head" + Block({{3, "Inside"}}) + "tail";
    m.WriteBuffer(bytes.data(), bytes.size());
    // The block is looked for at position + size - 128, here 4 + 128 - 128 = 4, and the stream
    // ends up behind it at 132.
    m.SetPosition(4);
    Tmp3Tag tag;
    tag.LoadFromStream(m, 128);
    EXPECT_TRUE(tag.TagPresent());
    EXPECT_EQ(tag.Title(), "Inside");
    EXPECT_EQ(m.Position(), 132);

    m.SetPosition(0);
    tag.LoadFromStream(m, m.Size());  // the last 128 bytes begin with "AG": no tag
    EXPECT_FALSE(tag.TagPresent());
}

TEST(Mp3TagStream, SizeBelowABlockIsNoTagAndKeepsTheRest) {
    // The size must be compared with 128 before anything is subtracted from it: INT64_MIN - 128
    // would overflow.
    for (int64_t size : {int64_t{127}, int64_t{0}, int64_t{-1}, INT64_MIN}) {
        TMemoryStream m;
        const std::string b = Block();
        m.WriteBuffer(b.data(), b.size());
        m.SetPosition(0);
        Tmp3Tag tag = Filled();
        tag.LoadFromStream(m, size);
        EXPECT_FALSE(tag.TagPresent()) << size;
        // Unlike a buffer that is too short, a size that is too small leaves TagModified alone,
        // although the texts are cleared.
        EXPECT_TRUE(tag.TagModified()) << size;
        EXPECT_FALSE(tag.v1Tag());
        EXPECT_EQ(tag.Track(), 4);
        EXPECT_EQ(tag.Title(), "");
        EXPECT_EQ(tag.GenreID(), 94);
        EXPECT_EQ(m.Position(), 0) << "nothing read";
    }
}

TEST(Mp3TagStream, ShortReadRaisesTheReadError) {
    TMemoryStream m;
    const std::string b = Block();
    m.WriteBuffer(b.data(), 100);
    m.SetPosition(0);
    Tmp3Tag tag;
    // A size of 200 puts the block at 72, but the stream ends at 100, so only 28 of the 128 bytes
    // can be read.
    EXPECT_EQ(MessageOf<EReadError>([&] { tag.LoadFromStream(m, 200); }), "Stream read error");
}

TEST(Mp3TagStream, SaveWritesOneBlockAtThePosition) {
    TMemoryStream m;
    m.WriteBuffer("0123456789", 10);
    m.SetPosition(3);
    Tmp3Tag tag;
    tag.SetTitle("T");
    tag.SaveToStream(m);
    const std::string all(reinterpret_cast<const char*>(m.Memory()), m.Length());
    EXPECT_EQ(all, "012" + Saved(tag));
    // 3 + 128 = 131. The block replaces the seven digits from position 3 and extends the stream.
    EXPECT_EQ(m.Position(), 131);
}

TEST(Mp3TagStream, ShortWriteRaisesTheWriteError) {
    TempDir dir;
    const std::string name = dir.Write("f.mp3", "audio");
    // Writing to a file opened only for reading fails with EBADF, which gives a write error
    // without needing a full disk.
    TFileStream readOnly(name, TFileStream::Mode::Read);
    Tmp3Tag tag;
    tag.SetTitle("T");
    EXPECT_EQ(MessageOf<EWriteError>([&] { tag.SaveToStream(readOnly); }),
              std::string("Stream write error: ") + std::strerror(EBADF))
        << "the system's reason follows";
    // A caller can therefore not rely on TagModified after a failed SaveToStream: it is already
    // False although nothing was written.
    EXPECT_FALSE(tag.TagModified()) << "the block was built before the write";
    EXPECT_EQ(ReadAll(name), "audio");
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(Mp3TagFile, LoadAndSaveTouchOnlyTheLast128Bytes) {
    struct Case {
        const char* name;
        std::string before;
        bool tagPresent;
        std::size_t blockAt;  // where the saved block goes
    };
    const std::string audio = "\xFF\xFB\x90\x00 audio frames \x00\x01\x02";
    // A block that begins with "TAG" 128 bytes before the end is overwritten; otherwise the new
    // one is appended. In the last case the file has 129 bytes, so its last 128 begin with "AG"
    // and the new block goes to 129. In the two cases with a damaged marker the old 128 bytes stay
    // and the new block follows them.
    const Case cases[] = {
        {"empty", "", false, 0},
        {"127 bytes", std::string(127, 'a'), false, 127},
        {"exactly a tag", Block({{3, "Old"}}), true, 0},
        {"audio and a tag", audio + Block({{3, "Old"}, {125, std::string("\0\5", 2)}}), true,
         audio.size()},
        {"lower-case marker", audio + "tag" + Block().substr(3), false, audio.size() + 128},
        {"T, A, zero", audio + std::string("TA\0", 3) + Block().substr(3), false,
         audio.size() + 128},
        {"marker not at the block's start", Block() + "x", false, 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string name = dir.Write("song.mp3", c.before);
        Tmp3Tag tag;
        tag.LoadFromFile(name);
        EXPECT_EQ(tag.TagPresent(), c.tagPresent);
        EXPECT_EQ(tag.Title(), c.tagPresent ? "Old" : "");

        tag.SetTitle("New");
        ASSERT_TRUE(tag.TagModified());
        tag.SaveToFile(name);
        EXPECT_FALSE(tag.TagModified());
        EXPECT_EQ(tag.TagPresent(), c.tagPresent) << "saving does not set it";
        // Everything before the block is as it was; the block is exactly what the tag builds.
        EXPECT_EQ(ReadAll(name), c.before.substr(0, c.blockAt) + Saved(tag));

        // A second tag reads the file, so the result does not rest on what the first one
        // remembers.
        Tmp3Tag back;
        back.LoadFromFile(name);
        EXPECT_TRUE(back.TagPresent());
        EXPECT_EQ(back.Title(), "New");
    }
}

TEST(Mp3TagFile, EmptyFileIsNoTagAndKeepsFlagsAndTrack) {
    TempDir dir;
    const std::string name = dir.Write("empty.mp3", "");
    // Starts with a value in every field, so that what the load clears and what it keeps can be
    // told apart.
    Tmp3Tag tag = Filled();
    tag.LoadFromFile(name);
    EXPECT_FALSE(tag.TagPresent());
    EXPECT_EQ(tag.Title(), "");
    EXPECT_EQ(tag.Artist(), "");
    EXPECT_EQ(tag.GenreID(), 94);
    EXPECT_TRUE(tag.TagModified()) << "a file below 128 bytes leaves it";
    EXPECT_FALSE(tag.v1Tag());
    EXPECT_EQ(tag.Track(), 4);
}

// With 500 bytes there is a whole block to read, and not finding the marker clears the texts and
// TagModified, even for the unsaved artist. Layout and track still come from the file loaded
// before, so a tag that is reused for many files must not be asked for its track when TagPresent
// is False.
TEST(Mp3TagFile, FileWithoutTagAfterAV11TagKeepsLayoutAndTrack) {
    TempDir dir;
    const std::string tagged =
        dir.Write("a.mp3", "audio" + Block({{3, "A"}, {125, std::string("\0\x0B", 2)}}));
    const std::string plain = dir.Write("b.mp3", std::string(500, 'x'));
    Tmp3Tag tag;
    tag.LoadFromFile(tagged);
    ASSERT_FALSE(tag.v1Tag());
    ASSERT_EQ(tag.Track(), 11);
    tag.SetArtist("changed");
    tag.LoadFromFile(plain);
    EXPECT_FALSE(tag.TagPresent());
    EXPECT_FALSE(tag.TagModified());
    EXPECT_EQ(tag.Title(), "");
    EXPECT_EQ(tag.Artist(), "");
    EXPECT_FALSE(tag.v1Tag());
    EXPECT_EQ(tag.Track(), 11);
}

TEST(Mp3TagFile, WhatCannotBeOpenedRaisesBeforeAnythingChanges) {
    TempDir dir;
    const std::string content = "audio" + Block({{3, "Target"}});
    const std::string target = dir.Write("target.mp3", content);
    // The names below cover what is not a plain file: a FIFO, a symbolic link, a directory and a
    // device, besides a missing file and an empty name.
    const std::string fifo = dir / "fifo.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir / "link.mp3";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string missing = dir / "missing.mp3";
    ::mkdir((dir / "folder.mp3").c_str(), 0700);

    // A FIFO without a writer would block a plain open; these must all return at once.
    for (const std::string& name :
         {missing, dir / "folder.mp3", fifo, link, std::string("/dev/null"), std::string("")}) {
        SCOPED_TRACE(name);
        Tmp3Tag tag = Filled();
        // Taken before both attempts, since neither the failed load nor the failed save may change
        // anything, TagModified included.
        const auto before = Snapshot(tag);
        EXPECT_EQ(MessageOf<EFOpenError>([&] { tag.LoadFromFile(name); }),
                  "Cannot open file " + name);
        EXPECT_EQ(Snapshot(tag), before);
        EXPECT_EQ(MessageOf<EFOpenError>([&] { tag.SaveToFile(name); }),
                  "Cannot open file " + name);
        EXPECT_EQ(Snapshot(tag), before) << "unsaved changes are still marked";
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "never created";
    EXPECT_EQ(ReadAll(target), content) << "a link is not followed";
}

TEST(Mp3TagFile, ReadOnlyFileLoadsButRefusesTheSave) {
    TempDir dir;
    const std::string content = "audio" + Block({{3, "Old"}});
    const std::string name = dir.Write("ro.mp3", content);
    // The file belongs to whoever runs the check and has no write permission for anyone.
    if (::geteuid() == 0) {
        // Another user must be able to enter the directory, or the load would fail for a reason
        // this test is not about.
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);

    // Reports through its result and stderr instead of EXPECT, so that the one value checked
    // outside carries the verdict.
    const bool ok = RunAsOrdinaryUser([&] {
        Tmp3Tag tag;
        tag.LoadFromFile(name);
        if (!tag.TagPresent() || tag.Title() != "Old") return false;
        tag.SetTitle("New");
        const auto before = Snapshot(tag);
        const std::string message = MessageOf<EFOpenError>([&] { tag.SaveToFile(name); });
        if (message != "Cannot open file " + name || Snapshot(tag) != before) {
            std::fprintf(stderr, "got: %s\n", message.c_str());
            return false;
        }
        return true;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadAll(name), content);
}

// The first size does not fit in a signed 32-bit number. The second would be cut to 1000 in 32
// bits, which is still large enough for a block and would lead to the wrong place without any
// error.
TEST(Mp3TagFile, TagOfAFileOf2GiBAndMoreIsFound) {
    // Sparse files: the gap costs no disk space.
    for (int64_t size : {(int64_t{1} << 31) + 100'000'000, (int64_t{1} << 32) + 1000}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string name = dir / "big.mp3";
        {
            UniqueFd fd(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd);
            // Sets the length without writing data; only the block at size - 128 is then really
            // written.
            ASSERT_EQ(::ftruncate(fd.Get(), size), 0);
            const std::string b = Block({{3, "Far"}, {125, std::string("\0\2", 2)}});
            ASSERT_EQ(::pwrite(fd.Get(), b.data(), b.size(), size - 128), 128);
        }
        Tmp3Tag tag;
        tag.LoadFromFile(name);
        EXPECT_TRUE(tag.TagPresent());
        EXPECT_EQ(tag.Title(), "Far");
        EXPECT_EQ(tag.Track(), 2);

        tag.SetTitle("Near");
        tag.SaveToFile(name);
        // An unchanged size shows that the old block was found and replaced; appending would have
        // added 128 bytes.
        EXPECT_EQ(std::filesystem::file_size(name), uint64_t(size)) << "overwritten in place";
        std::string tail(128, '\0');
        // Reads the end of the file directly, so that a wrong offset shared by load and save
        // cannot hide.
        UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::pread(fd.Get(), tail.data(), 128, size - 128), 128);
        EXPECT_EQ(tail, Saved(tag));
    }
}

// A file counts as writable if at least one write bit is set, whoever holds it: 0464 has only the
// group's and is still saved under root. The permission check of the system alone would not refuse
// root the other modes.
TEST(Mp3TagFile, AFileWithoutAnyWriteBitIsReadOnlyForEveryUserRootIncluded) {
    // Run as whoever runs the suite: under root the system would allow every write.
    struct Case {
        mode_t mode;
        bool saved;
    } cases[] = {{0444, false}, {0400, false}, {0000, false}, {0644, true}, {0464, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const std::string content = "audio" + Block({{3, "Old"}});
        const std::string name = dir.Write("f.mp3", content);
        // Skips 0464 for an ordinary user: the owner has no write bit there, so the system itself
        // refuses the open and the case can only succeed under root.
        if (::geteuid() != 0 && (c.mode & S_IWUSR) == 0 && c.saved) continue;
        Tmp3Tag tag;
        // Loaded before the mode is changed, because an ordinary user could not read the file at
        // mode 0000.
        tag.LoadFromFile(name);
        tag.SetTitle("New");
        ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
        if (c.saved) {
            tag.SaveToLoadedFile(name);
            EXPECT_EQ(ReadAll(name), "audio" + Saved(tag));
            continue;
        }
        const auto before = Snapshot(tag);
        EXPECT_EQ(MessageOf<EFOpenError>([&] { tag.SaveToFile(name); }),
                  "Cannot open file " + name);
        // Opening for a save already refuses the file, so a caller can find out before it has
        // built anything to write.
        EXPECT_EQ(MessageOf<EFOpenError>([&] { Tmp3Tag::OpenForSave(name); }),
                  "Cannot open file " + name);
        EXPECT_EQ(Snapshot(tag), before) << "unsaved changes are still marked";
        ::chmod(name.c_str(), 0600);
        EXPECT_EQ(ReadAll(name), content);
    }
}

// Each case loads a file, changes it behind the tag's back and then saves with SaveToLoadedFile,
// which must compare the file with what was loaded and raise instead of writing.
TEST(Mp3TagFile, AFileChangedBetweenLoadAndSaveIsNotWritten) {
    // What another program may do to the file between the load and the save.
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> change;
        bool written;
    };
    const std::string content = "audio frames" + Block({{3, "Old"}});
    const Case cases[] = {
        {"left alone", [](const std::string&) {}, true},
        {"replaced by a file of the same size and time (an atomic save)",
         [&](const std::string& file) {
             // Keeps the old times so that they can be given to the new file. With the same length
             // and times, what gives it away is that another file now bears the name.
             struct stat st {};
             ::stat(file.c_str(), &st);
             const std::string other = file + ".new";
             // The unnamed stream is closed at the end of this statement, so its data is written
             // before the times are set; a later flush would change them again.
             std::ofstream(other, std::ios::binary) << "AUDIO FRAMES" + Block({{3, "Other"}});
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, other.c_str(), times, 0);
             std::rename(other.c_str(), file.c_str());
         },
         false},
        {"grown", [](const std::string& file) { std::ofstream(file, std::ios::app) << "more"; },
         false},
        {"shrunk",
         [&](const std::string& file) {
             // Four bytes less move the last 128 bytes, so writing at the place found during the
             // load would run past the new end.
             ASSERT_EQ(::truncate(file.c_str(), off_t(content.size() - 4)), 0);
         },
         false},
        {"rewritten in place at the same size",
         [](const std::string& file) {
             // Opening for both reading and writing keeps the content, so the five letters replace
             // the old ones and the size stays the same.
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(0);
             f << "AUDIO";
             // Closed by hand, because a flush after the times are set would bring the present
             // time back.
             f.close();
             // A clock that does not move between the two writes must not hide the change.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         false},
        {"its block rewritten in place, same size and modification time",
         [&](const std::string& file) {
             // The hardest case: the same file, size and modification time as at the load. What
             // still differs is the block's own content, and the status change time, which
             // utimensat cannot put back.
             struct stat st {};
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             {
                 // The inner scope closes the stream before the times are restored.
                 std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(off_t(content.size() - 128));
                 f << Block({{3, "Other"}});
             }
             // Within the clock's grain, or on a file system that keeps no time: as it was.
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string name = dir.Write("f.mp3", content);
        Tmp3Tag tag;
        tag.LoadFromFile(name);
        tag.SetTitle("New");
        c.change(name);
        // Read after the change, so that the failed save is compared with the other program's
        // bytes and not with the original ones.
        const std::string changed = ReadAll(name);
        if (c.written) {
            tag.SaveToLoadedFile(name);
            EXPECT_EQ(ReadAll(name), content.substr(0, content.size() - 128) + Saved(tag));
        } else {
            EXPECT_EQ(MessageOf<EFileChangedError>([&] { tag.SaveToLoadedFile(name); }),
                      "File " + name + " changed since it was read");
            EXPECT_EQ(ReadAll(name), changed) << "not a byte written";
            // The comparison with the loaded file comes before the block is built, so a refused
            // save does not clear the flag as a failed stream write does.
            EXPECT_TRUE(tag.TagModified()) << "the changes are still unsaved";
        }
    }
}

TEST(Mp3TagFile, ASaveWithoutRoomNamesTheSystemsReason) {
    // The file may not grow (a full disk acts alike): appending the block fails.
    TempDir dir;
    const std::string name = dir.Write("f.mp3", "audio without a tag");
    // Empties the output buffers, so that the child does not start with a copy of unwritten text.
    std::fflush(nullptr);
    // The size limit holds for the whole process, and an ordinary user cannot raise a lowered hard
    // limit again, so it is set in a child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends a process that exceeds the limit; when it is ignored, the
        // write returns EFBIG instead.
        std::signal(SIGXFSZ, SIG_IGN);
        // The file has 19 bytes and may reach 20, so one byte of the block can still be stored
        // before a write fails. The error of that later write is the one the message must name.
        const rlimit limit{20, 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        Tmp3Tag tag;
        tag.SetTitle("T");
        const std::string message = MessageOf<EWriteError>([&] { tag.SaveToFile(name); });
        ::_exit(message == std::string("Stream write error: ") + std::strerror(EFBIG) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 0 means the right message, 1 another one, and 2 that the limit could not be set.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Only the first 19 bytes are compared, since a byte of the block may have been added before
    // the failure.
    EXPECT_EQ(ReadAll(name).substr(0, 19), "audio without a tag");
}
