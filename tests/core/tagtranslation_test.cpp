#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include <gtest/gtest.h>

#include "MessageOf.h"
#include "OrdinaryUser.h"
#include "TempDir.h"
#include "core/RenamingRun.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"

using namespace velmora;
using velmora::test::MessageOf;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct VectorSink : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// A field of `width` bytes: `text`, then `fill` bytes.
std::string Field(const std::string& text, std::size_t width, char fill = ' ') {
    return text + std::string(width - text.size(), fill);
}

// An ID3v1.1 block with zero-filled texts, track 7 and genre 12.
std::string V1(const std::string& title, const std::string& artist, const std::string& album) {
    return "TAG" + Field(title, 30, '\0') + Field(artist, 30, '\0') + Field(album, 30, '\0') +
           "1999" + Field("note", 28, '\0') + std::string(1, '\0') + "\x07" + "\x0C";
}

// An ID3v2.3 tag holding one TPE1 frame (ISO-8859-1) and ten bytes of padding.
std::string V2(const std::string& artist) {
    std::string payload = std::string(1, '\0') + artist;
    std::string frame = "TPE1";
    for (int shift : {24, 16, 8, 0}) frame += char((payload.size() >> shift) & 0xFF);
    frame += std::string(2, '\0') + payload;
    std::size_t size = frame.size() + 10;
    std::string tag = "ID3\x03";
    tag += std::string(2, '\0');
    for (int shift : {21, 14, 7, 0}) tag += char((size >> shift) & 0x7F);
    return tag + frame + std::string(10, '\0');
}

// [mp3tag]: "a" -> "4", "b" -> "bbb" (a byte that grows), "c" -> "c" (no change).
constexpr const char* kTable = "[mp3tag]\nf97=4\nf98=bbb\nf99=c\n";

struct Fixture {
    TempDir dir;
    TranslationTable table{dir.Write("tt.ini", kTable)};
    Tmp3Tag tag;
    VectorSink log;
    void Translate(const std::string& name) { TranslateTags(name, tag, &table, log); }
};

}  // namespace

TEST(TranslateTags, RewritesTheThreeTextsOfAnId3v1Tag) {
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
        Fixture f;
        std::string name = f.dir.Write("song.mp3", "audio" + V1(c.title, c.artist, c.album));
        f.Translate(name);
        EXPECT_EQ(f.log.lines, std::vector<std::string>{"Translating id3 tag v1"}) << c.name;
        std::string bytes = ReadAll(name);
        ASSERT_EQ(bytes.size(), 5u + 128u) << c.name;
        EXPECT_EQ(bytes.substr(0, 5), "audio");
        // Every field as the component writes it: space-filled, the others as loaded.
        std::string expected = "TAG" + Field(c.titleAfter, 30) + Field(c.artistAfter, 30) +
                               Field(c.albumAfter, 30) + "1999" + Field("note", 28) +
                               std::string(1, '\0') + "\x07" + "\x0C";
        EXPECT_EQ(bytes.substr(5), expected) << c.name;
    }
}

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
        f.Translate(name);
        EXPECT_EQ(f.log.lines, c.lines) << c.name;
        EXPECT_EQ(ReadAll(name), c.after) << c.name;
    }
}

TEST(TranslateTags, OneComponentServesFileAfterFile) {
    Fixture f;
    std::string first = f.dir.Write("1.mp3", "audio" + V1("T", "a", "A"));
    std::string second = f.dir.Write("2.mp3", "audio" + V1("T", "c", "A"));
    std::string plain = f.dir.Write("3.txt", std::string(200, 'x'));
    f.Translate(first);
    f.Translate(second);
    f.Translate(plain);
    EXPECT_EQ(ReadAll(second).substr(5 + 33, 1), "c") << "no change of the first file leaks in";
    EXPECT_EQ(ReadAll(plain), std::string(200, 'x'));
}

TEST(TranslateTags, AFileThatCannotBeOpenedEndsWithTheOpenError) {
    Fixture f;
    std::string missing = f.dir / "missing.mp3";
    EXPECT_EQ(MessageOf<EFOpenError>([&] { f.Translate(missing); }), "Cannot open file " + missing);
    EXPECT_TRUE(f.log.lines.empty());
}

TEST(TranslateTags, AReadOnlyFileWhoseTagChangesStopsTheRunUnchanged) {
    Fixture f;
    fs::create_directory(f.dir / "tree");
    std::string name = f.dir.Write("tree/a.mp3", "audio" + V1("T", "a", "A"));
    std::string bytes = ReadAll(name);
    ::chmod(name.c_str(), 0444);
    ASSERT_TRUE(test::GiveToOrdinaryUser(f.dir.Path()));
    bool stopped = test::RunAsOrdinaryUser([&] {
        RenamingRun run(&f.table, f.log,
                        {.Tags = [&](const std::string& file) { f.Translate(file); }});
        std::string message =
            MessageOf<EFOpenError>([&] { run.recurseDirectories(f.dir / "tree"); });
        return message == "Cannot open file a.mp3" &&
               f.log.lines ==
                   std::vector<std::string>{"Renaming to: a.mp3", "Translating id3 tag v1"};
    });
    EXPECT_TRUE(stopped) << "the open error after the v1 line ends the run";
    EXPECT_EQ(ReadAll(name), bytes);
}

TEST(TranslateTagTexts, GivesTheChangedTextsAsStoredAndWritesNothing) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::tuple<std::string, std::string, std::string>> changes;
    } cases[] = {
        {"nothing mapped", "audio" + V1("ccc", "Cc", "xyz"), {}},
        {"artist and album, in the order written",
         "audio" + V1("T", "xa", "ab"),
         {{"Artist", "xa", "x4"}, {"Album", "ab", "4bbb"}}},
        {"title cut to 30",
         "audio" + V1(std::string(28, 'x') + "b", "", ""),
         {{"Title", std::string(28, 'x') + "b", std::string(28, 'x') + "bb"}}},
        {"no ID3v1 tag", V2("aaa") + "audio", {}},
        {"short file", "ab", {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string name = f.dir.Write("song.mp3", c.content);
        std::vector<std::tuple<std::string, std::string, std::string>> got;
        for (const TagTextChange& t : TranslateTagTexts(name, f.tag, &f.table))
            got.emplace_back(std::string(t.Field), t.Old, t.New);
        EXPECT_EQ(got, c.changes) << c.name;
        EXPECT_EQ(ReadAll(name), c.content) << c.name << ": never written";
        EXPECT_TRUE(f.log.lines.empty());
    }
}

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
