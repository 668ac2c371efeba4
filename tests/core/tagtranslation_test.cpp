/*
 * Checks how the texts in a file's ID3v1 block and ID3v2 tag are replaced through a table read
 * from an ini file. The tag tests build a file byte by byte in a temporary directory, run
 * TranslateTags or TranslateFileTags over it, and compare the bytes left on disk, the log lines
 * and the report with what is expected. The payload tests go one level down and hand frame bodies
 * straight to TranslateTextPayloads. The last tests cover Text8ToUtf8, which turns 8-bit text into
 * UTF-8 for display. The ID3v1 block is handled before the ID3v2 tag, and one Tmp3Tag may serve
 * several files in turn, so order and leftover state are checked too.
 */
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "HeldOpen.h"
#include "Id3v2Builders.h"
#include "MessageOf.h"
#include "OrdinaryUser.h"
#include "TempDir.h"
#include "core/RenamingRun.h"
#include "core/TagTranslation.h"
#include "core/TagTranslationText.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"

using namespace velmora;
using velmora::test::MessageOf;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Keeps the log lines in order, so that a test can compare the whole list and notice a missing,
// extra or misplaced line.
struct VectorSink : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// A field of `width` bytes: `text`, then `fill` bytes.
std::string Field(const std::string& text, std::size_t width, char fill = ' ') {
    // The text must not be longer than the field: the subtraction is unsigned, so a longer text
    // would wrap to a huge count and the string constructor would throw.
    return text + std::string(width - text.size(), fill);
}

// An ID3v1.1 block with zero-filled texts, track 7 and genre 12.
std::string V1(const std::string& title, const std::string& artist, const std::string& album) {
    // The parts add up to 3 + 3*30 + 4 + 28 + 1 + 1 + 1 = 128 bytes. The zero filling matters: a
    // save fills the texts with spaces, so the bytes alone show whether the block was rewritten.
    // Zero bytes are made by count because a literal holding just a zero reads as an empty C
    // string.
    return "TAG" + Field(title, 30, '\0') + Field(artist, 30, '\0') + Field(album, 30, '\0') +
           "1999" + Field("note", 28, '\0') + std::string(1, '\0') + "\x07" + "\x0C";
}

// An ID3v2.3 tag holding one TPE1 frame (ISO-8859-1) and ten bytes of padding.
std::string V2(const std::string& artist) {
    // The zero byte in front of the artist is the frame's encoding byte, so the text is 8-bit and
    // goes through [mp3tag].
    return test::Tag(3, {test::Frame("TPE1", std::string(1, '\0') + artist)}, 0, {}, 10);
}

// [mp3tag]: "a" -> "4", "b" -> "bbb" (a byte that grows), "c" -> "c" (no change).
constexpr const char* kTable = "[mp3tag]\nf97=4\nf98=bbb\nf99=c\n";

// What a test needs for one or more files. The order of the members counts: the table's file is
// written into dir, so dir must be constructed first and destroyed last. The tag object and the
// log live as long as the fixture, so both carry over from one Translate call to the next.
struct Fixture {
    TempDir dir;
    TranslationTable table{dir.Write("tt.ini", kTable)};
    Tmp3Tag tag;
    VectorSink log;
    void Translate(const std::string& name) { TranslateTags(name, tag, &table, log); }
};

}  // namespace

// Covers the length limit of a 30-byte field. With 27 bytes in front, "b" grows to "bbb" and fills
// the field exactly (27 + 3 = 30). With 28 in front the result would be 31 bytes, so the last one
// is cut and "bb" remains.
TEST(TranslateTags, RewritesTheThreeTextsOfAnId3v1Tag) {
    // The texts are listed as artist, title, album, while V1 takes title, artist, album; the call
    // below puts them in the right places.
    struct Case {
        const char* name;
        std::string artist, title, album;
        std::string artistAfter, titleAfter, albumAfter;
    } cases[] = {
        {"one byte mapped", "Xa", "T", "Al", "X4", "T", "Al"},
        {"all three", "a", "a", "a", "4", "4", "4"},
        {"grows to 30 whole", std::string(27, 'x') + "b", "T", "", std::string(27, 'x') + "bbb",
         "T", ""},
        {"grows past 30, cut", std::string(28, 'x') + "b", "T", "", std::string(28, 'x') + "bb",
         "T", ""},
    };
    for (const Case& c : cases) {
        // A new fixture for each case gives an empty log, so exactly one line is expected rather
        // than one more than before.
        Fixture f;
        std::string name = f.dir.Write("song.mp3", "audio" + V1(c.title, c.artist, c.album));
        f.Translate(name);
        EXPECT_EQ(f.log.lines, std::vector<std::string>{"Translating id3 tag v1"}) << c.name;
        std::string bytes = ReadAll(name);
        // The size is asserted before the bytes are cut up: growing texts must not lengthen the
        // block, and substr would throw on a file shorter than the offset.
        ASSERT_EQ(bytes.size(), 5u + 128u) << c.name;
        EXPECT_EQ(bytes.substr(0, 5), "audio");
        // Every field as the component writes it: space-filled, the others as loaded.
        std::string expected = "TAG" + Field(c.titleAfter, 30) + Field(c.artistAfter, 30) +
                               Field(c.albumAfter, 30) + "1999" + Field("note", 28) +
                               std::string(1, '\0') + "\x07" + "\x0C";
        EXPECT_EQ(bytes.substr(5), expected) << c.name;
    }
}

// "c" has a rule that maps it to itself, and the other letters here have no rule, so both ways to
// an unchanged text are covered. What decides about writing is whether the text comes out
// different, not whether a rule matched. The log line appears all the same, since it tells of a
// tag found and not of a tag saved.
TEST(TranslateTags, AnUnchangedTagIsNotWritten) {
    Fixture f;
    std::string name = f.dir.Write("song.mp3", "audio" + V1("ccc", "Cc", "xyz"));
    auto before = fs::last_write_time(name);
    std::string bytes = ReadAll(name);
    f.Translate(name);
    EXPECT_EQ(f.log.lines, std::vector<std::string>{"Translating id3 tag v1"});
    EXPECT_EQ(ReadAll(name), bytes) << "zero filling stays: nothing was written";
    EXPECT_EQ(fs::last_write_time(name), before);
}

TEST(TranslateTags, AnId3v2TagThatLoadsIsTranslatedAfterTheId3v1Tag) {
    // The cases without a tag sit just beside a valid one. 127 bytes is one short of an ID3v1
    // block, and the lower-case marker has the full 128 bytes but the wrong letters. For the bad
    // version, substr(4) drops "ID3" and the major version byte, so a 2 replaces the 3 while the
    // frames keep their ID3v2.3 layout.
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
        std::string after;  // the file afterwards
    } cases[] = {
        {"v2 only", V2("aaa") + "audio", {"Translating id3 tag v2"}, V2("444") + "audio"},
        {"v2 and short file", V2("a"), {"Translating id3 tag v2"}, V2("4")},
        {"v2 unchanged", V2("ccc") + "audio", {"Translating id3 tag v2"}, V2("ccc") + "audio"},
        {"both",
         V2("a") + "audio" + V1("a", "a", "a"),
         {"Translating id3 tag v1", "Translating id3 tag v2"},
         // The ID3v1 block as the component saves it: space-filled.
         V2("4") + "audio" + "TAG" + Field("4", 30) + Field("4", 30) + Field("4", 30) + "1999" +
             Field("note", 28) + std::string(1, '\0') + "\x07\x0C"},
        {"neither", "just some text\n", {}, "just some text\n"},
        {"empty", "", {}, ""},
        {"127 bytes", std::string(127, 'T'), {}, std::string(127, 'T')},
        {"lower-case marker", "tag" + std::string(125, ' '), {}, "tag" + std::string(125, ' ')},
        {"bad v2 version", "ID3\x02" + V2("a").substr(4), {}, "ID3\x02" + V2("a").substr(4)},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string name = f.dir.Write("file", c.content);
        // An old time stamp: the ID3v1 save moves it, and the ID3v2 write that follows must
        // take the file as that save left it, not find it changed.
        const struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
        // Both times are set, access first and modification second. It is asserted because without
        // the old stamp the case would no longer cover what it is here for.
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), old, 0), 0);
        f.Translate(name);
        EXPECT_EQ(f.log.lines, c.lines) << c.name;
        EXPECT_EQ(ReadAll(name), c.after) << c.name;
    }
}

// The two tags of one file are translated by one table: an edit of tt.ini saved while the file
// is being translated applies from the next file on.
TEST(TranslateTags, BothTagsOfAFileGoThroughTheSameTable) {
    // Runs the edit at the moment the ID3v1 block is about to be saved, when the first file's
    // ID3v2 tag is still to be written. The other two hooks are pure overhead of the interface and
    // do nothing.
    struct EditingObserver : TagWriteObserver {
        std::function<void()> edit;
        void BeforeId3v1Save(std::string_view, const TFileStream&,
                             std::span<const uint8_t>) override {
            edit();
        }
        void BeforeId3v2Write(std::string_view, uint64_t, uint64_t, const TUndoRecipe&) override {}
        void BeforeFormatWrite(std::string_view, uint64_t, uint64_t, const TUndoRecipe&) override {}
    } observer;
    Fixture f;
    // Overwrites the very file the table was built from; the TranslationTable object itself is not
    // replaced. The new rule gives "55" instead of "4", so the result shows which state of the
    // file was used.
    observer.edit = [&] { f.dir.Write("tt.ini", "[mp3tag]\nf97=55\n"); };
    TagOptions options;
    options.Observer = &observer;
    const std::string first = f.dir.Write("1.mp3", V2("a") + "audio" + V1("a", "a", "a"));
    // Has no ID3v1 block, so the save hook does not run again and the table stays as the first
    // file's edit left it.
    const std::string second = f.dir.Write("2.mp3", V2("a") + "audio");
    TranslateFileTags(first, f.tag, &f.table, f.log, options);
    TranslateFileTags(second, f.tag, &f.table, f.log, options);
    // Reads both tags back through fresh loader objects, so nothing kept in f.tag can colour the
    // result. A file without an ID3v1 block gives an empty second text.
    auto artist = [](const std::string& file) {
        Tid3v2tag v2;
        std::string text;
        EXPECT_EQ(v2.LoadFromFile(file, 0), 0);
        EXPECT_EQ(v2.GetTextFrame("TPE1", text), 0);
        Tmp3Tag v1;
        v1.LoadFromFile(file);
        return std::pair<std::string, std::string>(text, v1.TagPresent() ? v1.Artist() : "");
    };
    using Texts = std::pair<std::string, std::string>;  // the ID3v2 and ID3v1 artists
    // The edit fell between the two tags of this file, yet both show the old rule. Had the table
    // been read again for the ID3v2 tag, the first text would be "55".
    EXPECT_EQ(artist(first), Texts("4", "4"));
    EXPECT_EQ(artist(second), Texts("55", ""));
}

// The three files go through the same Tmp3Tag. The first changes its artist, the second has an
// artist that maps to itself, and the third has no tag, so a text or a "changed" state left over
// from an earlier file would show up in a later one.
TEST(TranslateTags, OneComponentServesFileAfterFile) {
    Fixture f;
    std::string first = f.dir.Write("1.mp3", "audio" + V1("T", "a", "A"));
    std::string second = f.dir.Write("2.mp3", "audio" + V1("T", "c", "A"));
    // 200 bytes are more than enough to hold a 128-byte block, so the file is passed over for want
    // of a marker and not for its size.
    std::string plain = f.dir.Write("3.txt", std::string(200, 'x'));
    f.Translate(first);
    f.Translate(second);
    f.Translate(plain);
    // The artist starts 33 bytes into the block, after the 3-byte marker and the 30-byte title;
    // the 5 are the "audio" in front.
    EXPECT_EQ(ReadAll(second).substr(5 + 33, 1), "c") << "no change of the first file leaks in";
    EXPECT_EQ(ReadAll(plain), std::string(200, 'x'));
}

TEST(TranslateTags, AFileThatCannotBeOpenedEndsWithTheOpenError) {
    Fixture f;
    std::string missing = f.dir / "missing.mp3";
    EXPECT_EQ(MessageOf<EFOpenError>([&] { f.Translate(missing); }), "Cannot open file " + missing);
    // The open fails before a tag has been recognised, so no line may announce one.
    EXPECT_TRUE(f.log.lines.empty());
}

// A file swapped for something else between the look at its name and the open has no tags:
// it is passed over without a line and without ending the run; a file gone is still an error.
TEST(TranslateTags, AFileSwappedJustBeforeTheOpenIsPassedOverQuietly) {
    // What takes the file's place in each case. Opening a FIFO for reading with no writer blocks
    // unless the open is non-blocking, so a mistake there would show as a hang. The link's target
    // is relative and resolves inside the same temporary directory, where real.mp3 has a tag that
    // would change if the link were followed.
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> swap;  // false: cannot be made here
        bool passedOver;
    } cases[] = {
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, true},
        {"a link to a tagged file",
         [](const std::string& p) { return ::symlink("real.mp3", p.c_str()) == 0; }, true},
        {"a device (as root)",
         [](const std::string& p) {
             return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         },
         true},
        {"nothing", [](const std::string&) { return true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string tagged = "audio" + V1("T", "a", "A");
        f.dir.Write("real.mp3", tagged);
        const std::string name = f.dir.Write("a.mp3", tagged);
        bool made = true;
        TagOptions options;
        // Runs inside TranslateFileTags just before the open, which makes the race repeatable. A
        // failed ASSERT in here leaves only the lambda, not the test.
        options.BeforeOpen = [&] {
            ASSERT_EQ(::unlink(name.c_str()), 0);
            made = c.swap(name);
        };
        if (c.passedOver) {
            TagReport report;
            EXPECT_NO_THROW(report = TranslateFileTags(name, f.tag, &f.table, f.log, options));
            if (!made) continue;  // mknod needs root
            EXPECT_FALSE(report.V1Present);
            EXPECT_TRUE(f.log.lines.empty());
            EXPECT_EQ(ReadAll(f.dir / "real.mp3"), tagged) << "the link is not followed";
        } else {
            // With nothing put in its place the name is simply gone, and that is reported just as
            // for a file that never existed.
            EXPECT_EQ(MessageOf<EFOpenError>(
                          [&] { TranslateFileTags(name, f.tag, &f.table, f.log, options); }),
                      "Cannot open file " + name);
        }
    }
}

// Reading the file succeeds and the error comes from opening it for the save, which is why the
// "Translating" line is already in the log when the run stops.
TEST(TranslateTags, AReadOnlyFileWhoseTagChangesStopsTheRunUnchanged) {
    Fixture f;
    // The run walks a subdirectory holding just a.mp3, so the table's ini file one level up is not
    // treated as a file to rename.
    fs::create_directory(f.dir / "tree");
    std::string name = f.dir.Write("tree/a.mp3", "audio" + V1("T", "a", "A"));
    std::string bytes = ReadAll(name);
    ::chmod(name.c_str(), 0444);
    ASSERT_TRUE(test::GiveToOrdinaryUser(f.dir.Path()));
    // Permission bits do not hold back root, so mode 0444 can refuse the write only when the run
    // belongs to an ordinary user. The checks made inside come out as a single bool.
    bool stopped = test::RunAsOrdinaryUser([&] {
        // The run calls this for a file it handles and passes on the bare name, so the error
        // message below says "a.mp3" without a directory.
        RenamingRun run(&f.table, f.log, {.Tags = [&](const RunEntry& file) {
            return TranslateFileTags(std::string(file.Name), f.tag, &f.table, f.log, {});
        }});
        std::string message =
            MessageOf<EFOpenError>([&] { run.recurseDirectories(f.dir / "tree"); });
        return message == "Cannot open file a.mp3" &&
               f.log.lines ==
                   std::vector<std::string>{"Renaming to: a.mp3", "Translating id3 tag v1"};
    });
    EXPECT_TRUE(stopped) << "the open error after the v1 line ends the run";
    EXPECT_EQ(ReadAll(name), bytes);
}

// A dry run goes through the same translation and reports the same changes as a real one, but
// leaves the bytes alone. New holds the text as it would be stored: 28 letters and "b" would
// become 31 bytes and are reported cut to 30.
TEST(TranslateTags, ADryRunGivesTheChangedTextsAsStoredAndWritesNothing) {
    const std::vector<std::string> v1 = {"Translating id3 tag v1"};
    struct Case {
        const char* name;
        std::string content;
        // Field name, old text and new text. Changed artist comes before changed album; a text
        // that stays the same, such as the title "T", has no entry.
        std::vector<std::tuple<std::string, std::string, std::string>> changes;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing mapped", "audio" + V1("ccc", "Cc", "xyz"), {}, v1},
        {"artist and album, in the order written",
         "audio" + V1("T", "xa", "ab"),
         {{"Artist", "xa", "x4"}, {"Album", "ab", "4bbb"}},
         v1},
        {"title cut to 30",
         "audio" + V1(std::string(28, 'x') + "b", "", ""),
         {{"Title", std::string(28, 'x') + "b", std::string(28, 'x') + "bb"}},
         v1},
        {"no ID3v1 tag", V2("aaa") + "audio", {}, {"Translating id3 tag v2"}},
        {"short file", "ab", {}, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string name = f.dir.Write("song.mp3", c.content);
        std::vector<std::tuple<std::string, std::string, std::string>> got;
        // V1Changes covers the ID3v1 block alone, so the case with just an ID3v2 tag expects no
        // entries although its artist would change.
        TagReport report = TranslateFileTags(name, f.tag, &f.table, f.log, {.DryRun = true});
        for (const TagTextChange& t : report.V1Changes)
            got.emplace_back(std::string(t.Field), t.Old, t.New);
        EXPECT_EQ(got, c.changes) << c.name;
        // In a dry run the flag tells what a real run would do, so it is true exactly when there
        // are changes, even though nothing was saved.
        EXPECT_EQ(report.V1Saved, !c.changes.empty()) << c.name << ": it would be saved";
        EXPECT_EQ(ReadAll(name), c.content) << c.name << ": never written";
        EXPECT_EQ(f.log.lines, c.lines) << c.name << ": the line of each tag only";
    }
}

// The returned bool covers both tags: a rewritten ID3v2 tag alone also gives true. The second
// check ties it to the disk, as the value must agree with whether the bytes differ from before.
TEST(TranslateTags, TellsWhetherItSavedTheTag) {
    struct Case {
        const char* name;
        std::string content;
        bool saved;
    } cases[] = {
        {"changed", "audio" + V1("T", "a", "A"), true},
        {"unchanged", "audio" + V1("T", "c", "A"), false},
        {"ID3v2 only", V2("aaa") + "audio", true},
        {"ID3v2 unchanged", V2("ccc") + "audio", false},
        {"no tag", "plain", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string name = f.dir.Write("song.mp3", c.content);
        EXPECT_EQ(TranslateTags(name, f.tag, &f.table, f.log), c.saved) << c.name;
        EXPECT_EQ(ReadAll(name) != c.content, c.saved) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// ID3v2 text frames

namespace {

// Low byte first: U+0416 becomes 16 04. Characters beyond the first plane need no special care, as
// a u"" literal already holds them as two units. Neither a byte order mark nor a terminator is
// added; the cases write those out where they want them.
std::string U16le(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) (out += char(c & 0xFF)) += char(c >> 8);
    return out;
}
// The same with the high byte first: U+0416 becomes 04 16.
std::string U16be(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) (out += char(c >> 8)) += char(c & 0xFF);
    return out;
}
// The terminator of a UTF-16 string, two zero bytes, made by count because a literal of zeros
// would convert to an empty string.
const std::string kNul2(2, '\0');

}  // namespace

// The first payload byte names the encoding, and the new payload must keep it together with its
// byte order marks, separators and terminator. Old and New are meant for reporting: UTF-16 texts
// appear there as UTF-8, strings of a list are parted by one zero byte, and a final terminator is
// left out. For encoding 0 they hold the bytes as stored.
TEST(TranslateTextPayloads, EachEncodingThroughItsTableKeepingItsForm) {
    TempDir dir;
    // [mp3tag] for 8-bit text (Windows-1251 ZHE is 0xC6), [translate] for Unicode text.
    TranslationTable table(
        dir.Write("tt.ini", "[translate]\nf1046=Zh\nf1065=Shch\nf32=_\n[mp3tag]\nf198=Zh\n"));
    // Where an [id3v2] section exists it replaces [translate] as a whole instead of adding to it.
    // So "Ж Ж" becomes "ZH ZH": the rule for the space in [translate] does not apply. Key 55357 is
    // 0xD83D, the high surrogate of U+1F600. Replacing it with "x" leaves DE00 alone, which New
    // shows as the three bytes ED B8 80.
    TranslationTable withId3v2(dir.Write(
        "id3v2.ini", "[translate]\nf1046=Zh\nf32=_\n[id3v2]\nf1046=ZH\nf55357=x\n[mp3tag]\n"));
    using Outcome = FrameTextTranslation::Outcome;
    struct Case {
        const char* name;
        TranslationTable* table;
        std::string payload;
        Outcome result;
        std::string after;  // the new payload when changed
        std::string old, now;
    } cases[] = {
        {"encoding 0, 1251 bytes", &table, std::string(1, '\0') + "\xC6" + "a", Outcome::Changed,
         std::string(1, '\0') + "Zha", std::string("\xC6") + "a", "Zha"},
        {"encoding 0, list and terminator", &table,
         std::string(1, '\0') + "\xC6" + std::string(1, '\0') + "\xC6\xC6" + std::string(1, '\0'),
         Outcome::Changed,
         std::string(1, '\0') + "Zh" + std::string(1, '\0') + "ZhZh" + std::string(1, '\0'),
         "\xC6" + std::string(1, '\0') + "\xC6\xC6", "Zh" + std::string(1, '\0') + "ZhZh"},
        {"encoding 1, little-endian mark", &table, "\x01\xFF\xFE" + U16le(u"Ж ") + kNul2,
         Outcome::Changed, "\x01\xFF\xFE" + U16le(u"Zh_") + kNul2, "Ж ", "Zh_"},
        {"encoding 1, big-endian mark", &table, "\x01\xFE\xFF" + U16be(u"Щ"), Outcome::Changed,
         "\x01\xFE\xFF" + U16be(u"Shch"), "Щ", "Shch"},
        {"encoding 1, list, a mark each", &table,
         "\x01\xFF\xFE" + U16le(u"Ж") + kNul2 + "\xFE\xFF" + U16be(u"Щ"), Outcome::Changed,
         "\x01\xFF\xFE" + U16le(u"Zh") + kNul2 + "\xFE\xFF" + U16be(u"Shch"),
         "Ж" + std::string(1, '\0') + "Щ", "Zh" + std::string(1, '\0') + "Shch"},
        {"encoding 1 without a mark", &table, "\x01" + U16le(u"Ж"), Outcome::Undecodable, "", "",
         ""},
        {"encoding 2", &table, "\x02" + U16be(u"ЖЖ"), Outcome::Changed, "\x02" + U16be(u"ZhZh"),
         "ЖЖ", "ZhZh"},
        {"encoding 3, beyond the first plane kept", &table, "\x03Ж😀", Outcome::Changed, "\x03Zh😀",
         "Ж😀", "Zh😀"},
        {"encoding 3, invalid UTF-8 left alone", &table, "\x03Ж\xC0", Outcome::Undecodable, "", "",
         ""},
        {"nothing to translate", &table, "\x03Kino", Outcome::Unchanged, "", "Kino", "Kino"},
        {"unknown encoding", &table, "\x05Ж", Outcome::Undecodable, "", "", ""},
        {"[id3v2] instead of [translate]", &withId3v2, "\x03Ж Ж", Outcome::Changed, "\x03ZH ZH",
         "Ж Ж", "ZH ZH"},
        // U+1F600 is the surrogate pair D83D DE00; [id3v2] replaces the high half alone.
        {"a translation UTF-8 cannot hold", &withId3v2, "\x03😀", Outcome::CannotHold, "", "😀",
         "x\xED\xB8\x80"},
        {"nor UTF-16", &withId3v2, "\x01\xFF\xFE" + U16le(u"😀"), Outcome::CannotHold, "", "😀",
         "x\xED\xB8\x80"},
    };
    for (const Case& c : cases) {
        // The span only points into the case's string, which therefore has to outlive the call.
        const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                               c.payload.size());
        // Copied out by value, because the optional holding the results is a temporary that is
        // gone at the end of the statement.
        FrameTextTranslation t = TranslateTextPayloads({payload}, *c.table)->front();
        EXPECT_EQ(t.Result, c.result) << c.name;
        // A new payload exists only for a changed text. For the other outcomes it must be empty,
        // so that there is nothing a caller could write by mistake.
        EXPECT_EQ(std::string(t.Payload.begin(), t.Payload.end()), c.after) << c.name;
        // A payload that could not be decoded has no texts to compare. CannotHold does have them,
        // since the translation was made and only storing it in the encoding is impossible.
        if (c.result != Outcome::Undecodable) {
            EXPECT_EQ(t.Old, c.old) << c.name;
            EXPECT_EQ(t.New, c.now) << c.name;
        }
    }
}

TEST(TranslateTextPayloads, TranslationsBeyondTheLimitAreRefusedAsAWhole) {
    TempDir dir;
    // Each "a" grows to 100 bytes: one frame of 50 of them, another of 3 UTF-16 units.
    TranslationTable table(dir.Write("tt.ini", "[translate]\nf97=" + std::string(100, 'x') +
                                                   "\n[mp3tag]\nf97=" + std::string(100, 'y') +
                                                   "\n"));
    // Encoding 0 goes through [mp3tag] and the UTF-16 frame through [translate]; the two sections
    // use different letters, so a text sent through the wrong one would be noticed.
    const std::string bytes = std::string(1, '\0') + std::string(50, 'a');
    const std::string units = "\x01\xFF\xFE" + U16le(u"aaa");
    const std::vector<std::span<const uint8_t>> payloads = {
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
        {reinterpret_cast<const uint8_t*>(units.data()), units.size()}};
    // 5,000 bytes of 8-bit text and 300 units of two bytes: 5,600 bytes in all.
    struct Case {
        // The limit counts the bytes of the frames together and is itself allowed, so 5600 passes
        // and 5599 does not. At 5599 the first frame alone, with 5000 bytes, would still fit, yet
        // the caller gets no result for it either. At 4999 already the first frame is too much.
        std::size_t limit;
        bool translated;
    } cases[] = {{SIZE_MAX, true}, {5600, true}, {5599, false}, {4999, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        auto t = TranslateTextPayloads(payloads, table, false, c.limit);
        ASSERT_EQ(t.has_value(), c.translated);
        if (!t) continue;
        // Results come back in the order of the payloads, so the index finds the frame again.
        EXPECT_EQ((*t)[0].New, std::string(5000, 'y'));
        EXPECT_EQ((*t)[1].New, std::string(300, 'x'));
    }
}

// The translated frames are TPE1, TPE2, TIT2 and TALB, and a repeated TPE1 counts each time. TCOM
// and TIT3 hold the same mapped letter and must keep it, so picking a frame by its kind alone
// would fail here.
TEST(TranslateTags, EveryOccurrenceOfTheFourFramesAndNothingElse) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", "[mp3tag]\nf97=4\n"));
    auto frame = [](const std::string& id, const std::string& text) {
        return test::Frame(id, std::string(1, '\0') + text);
    };
    // "a" and "4" are equally long, so frame sizes and padding stay the same and the expected file
    // can be built with the same helper.
    auto tag = [](const std::vector<test::FrameSpec>& frames) {
        return test::Tag(4, frames, 0, {}, 16);
    };
    const std::string before =
        tag({frame("TPE1", "a"), frame("TCOM", "a"), frame("TPE1", "aa"), frame("TPE2", "a"),
             frame("TIT2", "a"), frame("TALB", "a"), frame("TIT3", "a")}) +
        "audio";
    const std::string after =
        tag({frame("TPE1", "4"), frame("TCOM", "a"), frame("TPE1", "44"), frame("TPE2", "4"),
             frame("TIT2", "4"), frame("TALB", "4"), frame("TIT3", "a")}) +
        "audio";
    const std::string name = dir.Write("a.mp3", before);
    Tmp3Tag mp3Tag1;
    VectorSink log;
    TagReport report = TranslateFileTags(name, mp3Tag1, &table, log, {});
    EXPECT_TRUE(report.V2Written);
    std::vector<std::string> fields;
    for (const TagTextChange& c : report.V2Changes) fields.emplace_back(c.Field);
    // One entry per changed frame, in the order of the frames in the tag, so TPE1 is listed twice.
    EXPECT_EQ(fields, (std::vector<std::string>{"TPE1", "TPE1", "TPE2", "TIT2", "TALB"}));
    EXPECT_EQ(ReadAll(name), after);
}

// With the Latin-1 option a changed Unicode text that fits in Latin-1 is stored in encoding 0,
// each string and terminator kept; any other text keeps its encoding.
TEST(TranslateTextPayloads, TheLatin1OptionStoresWhatFitsInEncoding0) {
    // Key 1078 turns "ж" into U+00E9, written as two bytes of UTF-8 in the table but as the single
    // byte E9 in encoding 0. The case with U+03C9 has no place in Latin-1, so the whole text stays
    // UTF-8 and not just that character.
    TempDir dir;
    TranslationTable table(dir.Write(
        "tt.ini", "[translate]\nf1046=Zh\nf1065=Shch\nf1078=\xC3\xA9\n[mp3tag]\nf198=Zh\n"));
    using Outcome = FrameTextTranslation::Outcome;
    const std::string nul(1, '\0');
    // In the UTF-16 cases both marks disappear and the two-byte separator or terminator becomes
    // one zero byte. An unchanged text is not converted even though "Kino" would fit, so the
    // option by itself never causes a write. Encoding 0 still goes through [mp3tag].
    struct Case {
        const char* name;
        std::string payload;
        Outcome result;
        std::string after;
    } cases[] = {
        {"UTF-16 with marks, a list",
         "\x01\xFF\xFE" + U16le(u"Ж") + kNul2 + "\xFE\xFF" + U16be(u"Щ"), Outcome::Changed,
         nul + "Zh" + nul + "Shch"},
        {"UTF-16BE with its terminator", "\x02" + U16be(u"Ж") + kNul2, Outcome::Changed,
         nul + "Zh" + nul},
        {"UTF-8 into a Latin-1 letter", "\x03\xD0\x96\xD0\xB6", Outcome::Changed, nul + "Zh\xE9"},
        {"beyond Latin-1: the encoding stays", "\x03\xD0\x96\xCF\x89", Outcome::Changed,
         "\x03Zh\xCF\x89"},
        {"unchanged: the encoding stays", "\x01\xFF\xFE" + U16le(u"Kino"), Outcome::Unchanged, ""},
        {"encoding 0 as it was", nul + "\xC6", Outcome::Changed, nul + "Zh"},
    };
    for (const Case& c : cases) {
        const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                               c.payload.size());
        FrameTextTranslation t = TranslateTextPayloads({payload}, table, true)->front();
        EXPECT_EQ(t.Result, c.result) << c.name;
        EXPECT_EQ(std::string(t.Payload.begin(), t.Payload.end()), c.after) << c.name;
    }
}

TEST(TranslateTags, TheLatin1OptionFromTheCommandOrTheTable) {
    TempDir dir;
    const std::string rules = "[translate]\nf1046=Zh\n";
    TranslationTable plain(dir.Write("plain.ini", rules));
    TranslationTable keyed(dir.Write("keyed.ini", rules + "[options]\nlatin1tags=1\n"));
    TranslationTable off(dir.Write("off.ini", rules + "[options]\nlatin1tags=0\n"));
    // A missing key counts as off, the same as an explicit 0. These lines check what the table
    // reports; the loop below sets the option directly and uses the table without the key.
    EXPECT_FALSE(plain.Latin1Tags());
    EXPECT_TRUE(keyed.Latin1Tags());
    EXPECT_FALSE(off.Latin1Tags());

    const std::string title =
        test::Tag(3, {test::Frame("TIT2", "\x01\xFF\xFE" + U16le(u"Ж"))}, 0, {}, 10);
    for (bool latin1 : {false, true}) {
        // The file is written anew on each pass, so the second one starts from the untranslated
        // title again.
        const std::string name = dir.Write("a.mp3", title + "audio");
        Tmp3Tag mp3Tag1;
        VectorSink log;
        TagOptions options;
        options.Latin1 = latin1;
        ASSERT_TRUE(TranslateFileTags(name, mp3Tag1, &plain, log, options).V2Written);
        Tid3v2tag tag;
        ASSERT_EQ(tag.LoadFromFile(name, 0), 0);
        // Frames are counted from 1, so this is the tag's one and only frame. In UTF-16 its data
        // grows from 5 to 7 bytes, and in encoding 0 it shrinks to 3.
        const auto data = tag.FrameIndex().Data(1).Bytes();
        EXPECT_EQ(std::string(data.begin(), data.end()),
                  latin1 ? std::string(1, '\0') + "Zh" : "\x01\xFF\xFE" + U16le(u"Zh"))
            << latin1;
    }
}

// Every tag the translation finds but leaves alone has its reason in the report; a file with no
// tag has none.
TEST(TranslateTags, ATagLeftAloneSaysWhy) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    // U+1F600 is D83D DE00: replacing the high half alone leaves a low surrogate on its own.
    TranslationTable surrogate(dir.Write("id3v2.ini", "[id3v2]\nf55357=x\n"));
    auto text = [](const std::string& t) { return std::string(1, '\0') + t; };
    // Encoded without a tag header, so that the cases can put one with an odd revision or with
    // stray bytes after the frames in front of it.
    const std::string frame = test::EncodeFrame(3, test::Frame("TPE1", text("a")));
    // The log line and the reason are separate matters. A tag that loads but cannot be changed
    // gets both, while one that does not load or loads with a warning gets a reason and no line.
    // In the encrypted frame, flag 0x0040 announces encryption and the byte 0x80 before the text
    // is the method byte that goes with it. The stray bytes make 4 + 4 + 6 = 14, which the header
    // counts as part of the tag.
    struct Case {
        const char* name;
        TranslationTable* table;
        std::string content;
        std::vector<std::string> lines;
        std::string reason;
    } cases[] = {
        {"a load that warns",
         &table,
         test::Header(3, 0, static_cast<uint32_t>(frame.size() + 10), 1) + frame +
             std::string(10, '\0'),
         {},
         "load warning 0x0010: revision not 0"},
        {"an encrypted frame",
         &table,
         test::Tag(3, {test::Frame("TPE1", "\x80" + text("a"), 0x0040)}, 0, {}, 10),
         {"Translating id3 tag v2"},
         "TPE1: encrypted"},
        {"a text its encoding cannot hold",
         &surrogate,
         test::Tag(3, {test::Frame("TPE1", "\x01\xFF\xFE" + U16le(u"😀"))}, 0, {}, 10),
         {"Translating id3 tag v2"},
         "a text its encoding cannot hold"},
        {"a tag no reader takes",
         &table,
         test::Header(3, 0, static_cast<uint32_t>(frame.size() + 14)) + frame +
             std::string(4, '\0') + "junk" + std::string(6, '\0'),
         {},
         "tag not read: bytes after the frames that are no padding"},
        {"nothing to change",
         &table,
         test::Tag(3, {test::Frame("TPE1", text("c"))}, 0, {}, 10),
         {"Translating id3 tag v2"},
         ""},
        {"no tag at all", &table, "just audio", {}, ""},
    };
    for (const Case& c : cases) {
        const std::string name = dir.Write("a.mp3", c.content + "audio");
        Tmp3Tag mp3Tag1;
        VectorSink log;
        const TagReport report = TranslateFileTags(name, mp3Tag1, c.table, log, {});
        EXPECT_EQ(log.lines, c.lines) << c.name;
        // A tag whose text simply comes out the same has an empty reason, just like a file without
        // a tag, and so adds nothing to LeftAlone().
        EXPECT_EQ(report.V2NotWritten, c.reason) << c.name;
        EXPECT_EQ(report.LeftAlone().size(), c.reason.empty() ? 0u : 1u) << c.name;
        EXPECT_FALSE(report.V2Written) << c.name;
        EXPECT_EQ(ReadAll(name), c.content + "audio") << c.name;
    }
}

// A file another program writes (a download in progress) keeps both its tags, whether the file
// system grants leases or not, and a dry run says so too; one it only reads is written.
TEST(TranslateTags, AFileAnotherProgramWritesKeepsItsTags) {
    // Stands in for a file system without leases: taking one fails with errno set, as the system
    // call would do it. Giving one up is passed through, since that is not what is being tested.
    struct NoLeases : FileSystemCalls {
        int SetLease(int fd, int type) override {
            if (type == F_UNLCK) return FileSystemCalls::SetLease(fd, type);
            errno = EINVAL;
            return -1;
        }
    };
    const std::string content = V2("a") + "audio" + V1("T", "a", "A");
    for (bool leases : {true, false}) {
        for (bool dryRun : {false, true}) {
            for (int held : {O_WRONLY, O_RDONLY}) {
                SCOPED_TRACE(leases ? "leases" : "no leases");
                SCOPED_TRACE(dryRun ? "dry run" : "run");
                SCOPED_TRACE(held == O_WRONLY ? "a writer" : "a reader");
                TempDir dir;
                TranslationTable table(
                    dir.Write("tt.ini", std::string(kTable) + "[translate]\nf97=4\n"));
                const std::string name = dir.Write("a.mp3", content);
                // Keeps the file open for the rest of the pass; it has to be open before the
                // translation starts and stay so until the checks are done.
                test::HeldOpen other(name, held);
                ASSERT_TRUE(other.Held());
                NoLeases calls;
                // Declared after calls, so it is destroyed first and the replacement is never left
                // pointing at an object that is gone. It stays empty when the real calls are to be
                // used.
                std::optional<ReplaceSystemCalls> seam;
                if (!leases) seam.emplace(calls);
                Tmp3Tag mp3Tag1;
                VectorSink log;
                TagOptions options;
                options.DryRun = dryRun;
                const TagReport report = TranslateFileTags(name, mp3Tag1, &table, log, options);
                // With just a reader both flags are true in the dry run too, where they mean that
                // the tags would be written.
                const bool writes = held == O_RDONLY;
                EXPECT_EQ(report.V1Saved, writes);
                EXPECT_EQ(report.V2Written, writes);
                const std::string why = writes ? "" : "in use by another program";
                EXPECT_EQ(report.V1NotWritten, why);
                EXPECT_EQ(report.V2NotWritten, why);
                EXPECT_EQ(report.LeftAlone().size(), writes ? 0u : 2u);
                // The first entry may be looked at only when there is one. The ID3v1 block comes
                // first, as in the order of the work.
                if (!writes) {
                    EXPECT_EQ(report.LeftAlone()[0].Kind, kId3v1Kind);
                }
                // The bytes change in one combination alone: a real run with no other writer.
                EXPECT_EQ(ReadAll(name) == content, dryRun || !writes);
            }
        }
    }
}

// The shapes only the lenient reading takes are translated and written in their own form.
TEST(TranslateTags, TagsOnlyTheLenientReadingTakesAreTranslatedInTheirOwnForm) {
    auto text = [](const std::string& t) { return std::string(1, '\0') + t; };
    // A version 2.2 frame has a three-letter ID and a three-byte size, high byte first, and no
    // flags.
    auto v22 = [](const std::string& id, const std::string& body) {
        const auto n = static_cast<uint32_t>(body.size());
        return id + std::string{char(n >> 16), char(n >> 8), char(n)} + body;
    };
    // A version 2.4 frame whose size is stored as a plain number, where the standard asks for
    // seven bits per byte.
    auto plain = [](const std::string& id, const std::string& body) {
        return id + test::BigEndian32(static_cast<uint32_t>(body.size())) + std::string(2, '\0') +
               body;
    };
    auto tag = [](int version, uint8_t flags, const std::string& body) {
        return test::Header(version, flags, static_cast<uint32_t>(body.size())) + body;
    };
    // 256 bytes, stored plain as 00 00 01 00, also read as syncsafe 128: the frame must not lead
    // on there, so the text holds no frame ID at that place after its translation either.
    const std::string pad(10, '\0'), a255(255, 'a'),
        album = std::string(127, 'a') + "cccc" + std::string(124, 'a'),
        translated = std::string(127, '4') + "cccc" + std::string(124, '4');
    // In each case before and after have the same total length, so the audio behind the tag keeps
    // its place. TCM and TCOM show that frames of other kinds are left alone in these shapes as
    // well.
    struct Case {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"version 2.2", tag(2, 0, v22("TP1", text("aa")) + v22("TCM", text("a")) + pad),
         tag(2, 0, v22("TP1", text("44")) + v22("TCM", text("a")) + pad)},
        {"version 2.3, unsynchronised: written plain",
         tag(3, 0x80,
             test::UnsynchroniseTag(test::EncodeFrame(3, test::Frame("PRIV", "x\xFF\xE0")) +
                                    test::EncodeFrame(3, test::Frame("TIT2", text("a")))) +
                 pad),
         // One 0x00 fewer in PRIV: the padding grows by one.
         tag(3, 0,
             test::EncodeFrame(3, test::Frame("PRIV", "x\xFF\xE0")) +
                 test::EncodeFrame(3, test::Frame("TIT2", text("4"))) + pad + '\0')},
        {"version 2.4 with plain sizes",
         tag(4, 0, plain("TALB", text(album)) + plain("TCOM", text(a255)) + pad),
         tag(4, 0, plain("TALB", text(translated)) + plain("TCOM", text(a255)) + pad)},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TranslationTable table(dir.Write("tt.ini", kTable));
        const std::string name = dir.Write("a.mp3", c.before + "audio");
        Tmp3Tag mp3Tag1;
        VectorSink log;
        const TagReport report = TranslateFileTags(name, mp3Tag1, &table, log, {});
        EXPECT_EQ(log.lines, std::vector<std::string>{"Translating id3 tag v2"}) << c.name;
        EXPECT_TRUE(report.V2Written) << c.name << ": " << report.V2NotWritten;
        EXPECT_EQ(ReadAll(name), c.after + "audio") << c.name;
    }
}

// A change says whether its texts are 8-bit text (ID3v1, ID3v2 encoding 0), which is shown
// through the code page, or UTF-8.
TEST(TranslateTags, EachChangeTellsWhetherItsTextsAreEightBit) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", "[mp3tag]\nf97=4\n[translate]\nf97=4\n"));
    // The literals are split because a hex escape takes in all hex digits that follow: "\x03a"
    // would be one character. The UTF-16 text holds a zero byte, so its length of 5 is given:
    // encoding, two mark bytes and one unit.
    const std::string tag = test::Tag(4,
                                      {test::Frame("TPE1", std::string(1, '\0') + "a"),
                                       test::Frame("TIT2",
                                                   "\x03"
                                                   "a"),
                                       test::Frame("TALB", std::string("\x01\xFF\xFE"
                                                                       "a\0",
                                                                       5))},
                                      0, {}, 16);
    const std::string name = dir.Write("a.mp3", tag + "audio" + V1("a", "", ""));
    Tmp3Tag mp3Tag1;
    VectorSink log;
    // A dry run is enough, as the changes are reported without a write. The table maps "a" in both
    // sections, so the 8-bit and the Unicode texts all change and appear in the list.
    TagReport report = TranslateFileTags(name, mp3Tag1, &table, log, {.DryRun = true});
    std::vector<std::tuple<std::string, std::string, bool>> got;
    // ID3v1 entries are named by field, ID3v2 ones by frame ID, which keeps them apart in one
    // list.
    for (const auto* changes : {&report.V1Changes, &report.V2Changes})
        for (const TagTextChange& c : *changes) got.emplace_back(c.Field, c.Old, c.EightBit);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, bool>>{{"Title", "a", true},
                                                                            {"TPE1", "a", true},
                                                                            {"TIT2", "a", false},
                                                                            {"TALB", "a", false}}));
}

// Shown as [mp3tag] reads it; the test runs in the C locale, which counts as UTF-8.
TEST(Text8ToUtf8, ReadsUtf8AsItIsAndAnyOtherTextInWindows1251) {
    // The choice is made for the text as a whole. In D0 9A CA the first two bytes are valid UTF-8
    // but CA lacks its second byte, so the three are read as Windows-1251 and give three letters.
    // Where that code page has no character, the byte is passed through, so the result need not be
    // valid UTF-8.
    struct Case {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"ASCII", "Kino 1987", "Kino 1987"},
        {"UTF-8, as newer taggers write", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE",
         "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE"},
        {"Windows-1251", "\xCA\xE8\xED\xEE \xB8\xA8",
         "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE \xD1\x91\xD0\x81"},
        {"a text that is not UTF-8 throughout: Windows-1251 throughout", "\xD0\x9A\xCA",
         "\xD0\xA0\xD1\x99\xD0\x9A"},
        {"0x98, no character in Windows-1251: the byte", "a\x98\xC0", "a\x98\xD0\x90"},
        {"controls stay for the escaping", "a\tb", "a\tb"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Text8ToUtf8(c.text), c.shown) << c.name;
}

// Every byte of Windows-1251 as glibc's iconv reads it.
TEST(Text8ToUtf8, AgreesWithIconvOnEveryByteOfWindows1251) {
    // Failure is reported as the value -1 cast to iconv_t, not as null, and such a descriptor must
    // not be used, hence the ASSERT.
    iconv_t cd = ::iconv_open("UTF-8", "CP1251");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // A single byte from 0x80 up is never valid UTF-8 by itself, so each one takes the
    // Windows-1251 path. The counter is an int because an 8-bit one could not go past 0xFF to end
    // the loop.
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in[1] = {static_cast<char>(b)};
        char out[8];
        char* src = in;
        char* dst = out;
        std::size_t inLeft = 1, outLeft = sizeof out;
        // iconv moves src and dst forward and counts the two lengths down, so they are set up anew
        // for each byte, and dst - out is the length of the result. A byte without a character
        // makes it return -1 cast to size_t.
        const bool converts = ::iconv(cd, &src, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1);
        const std::string shown = Text8ToUtf8(std::string(1, in[0]));
        if (converts)
            EXPECT_EQ(shown, std::string(out, static_cast<std::size_t>(dst - out))) << b;
        else
            EXPECT_EQ(shown, std::string(1, in[0])) << b << ": no character, the byte itself";
    }
    ::iconv_close(cd);
}
