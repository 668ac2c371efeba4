// velmora-cli with the APEv2 tags of MP3 files: tag translates them between the ID3v1 and ID3v2
// tags and says why one is left alone, tags shows them, rename --tags --dry-run their changes,
// the summary counts them, a run's journal puts them back.

#include <gtest/gtest.h>

#include "CliRun.h"
#include "FormatBytes.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::string_literals;

namespace {

// MPEG audio frames' first bytes, then bytes that hold no tag.
std::string Audio() {
    // Neighbouring fill bytes differ by 13 modulo 256, so neither "TAG" nor "ID3" can turn up
    // among them, and a fill byte 0xFF is followed by 0x0C, which does not look like another frame
    // sync.
    std::string audio = "\xFF\xFB\x90\x64";
    for (std::size_t i = 0; audio.size() < 2000; ++i) audio += char(i * 13 + 5);
    return audio;
}

// An MP3 file with all three tags: an ID3v2 tag, the audio, an APEv2 tag, an ID3v1 tag.
std::string ThreeTags(const std::vector<std::string>& items) {
    // The order matters: an ID3v1 tag is the last 128 bytes of a file, so the APEv2 tag goes
    // between the audio and it. The byte 0x03 before the frame's text marks UTF-8 in ID3v2.4. Of
    // the ID3v1 texts the table changes the artist alone, "a" to "4".
    return Tag(4, Frame(4, "TPE1", "\x03" + ZHE), 20) + Audio() + ape::Tag(items) +
           V1("T", "a", "A");
}

}  // namespace

TEST(CliTag, TheApeTagOfAnMp3FileIsTranslatedOrSaysWhyNot) {
    Tree t;
    const std::string three = t.dir.Write("1.mp3", ThreeTags({ape::Item("Artist", SHCHA + ZHE)}));
    // The flag 1 makes the Artist item read-only. That one item keeps its whole tag from being
    // written, and this file has no other tag to translate.
    const std::string readOnly = t.dir.Write(
        "2.mp3", Audio() + ape::Tag({ape::Item("Artist", ZHE, 1), ape::Item("Year", "1988")}));
    const std::string readOnlyBytes = ReadAll(readOnly);
    Outcome o = Cli({"tag", "--table", t.table, three, readOnly});
    // A tag left alone is no failure: the status stays 0, and the reason is a line of its own
    // after the file's "Translating" line.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.OutLines(), (std::vector<std::string>{
                                three + ": Translating id3 tag v1",
                                three + ": Translating APEv2 tags",
                                three + ": Translating id3 tag v2",
                                readOnly + ": Translating APEv2 tags",
                                readOnly + ": Left alone: APEv2: Artist: read-only item",
                            }));
    // The three tags written are those of 1.mp3; the one of 2.mp3 counts as left alone and not as
    // written.
    EXPECT_EQ(o.ErrLines(),
              std::vector<std::string>{"velmora-cli: 2 files, 3 tags written, 1 tag left alone"});
    // Compares a complete tag and not the text alone: the value grows from 4 bytes to 6, from "ЩЖ"
    // to "ShchZh", so a size left as it was in the tag would make the search fail.
    EXPECT_NE(ReadAll(three).find(ape::Tag({ape::Item("Artist", "ShchZh")})), std::string::npos);
    EXPECT_EQ(ReadAll(readOnly), readOnlyBytes);

    // What is shown is what was written: ID3v1, APEv2 and ID3v2, in the order they are handled.
    o = Cli({"tags", three});
    ASSERT_EQ(o.status, 0) << o.err;
    const Json empty = Json::array();
    auto fields = [](const char* kind, Json artist, Json title, Json album) {
        return Json{{"kind", kind},
                    {"artist", artist},
                    {"album artist", Json::array()},
                    {"title", title},
                    {"album", album}};
    };
    EXPECT_EQ(
        ParseLine(o.out),
        (Json{{"file", three},
              {"format", "MP3"},
              {"tags",
               {fields("ID3v1", {"4"}, {"T"}, {"A"}), fields("APEv2", {"ShchZh"}, empty, empty),
                fields("ID3v2", {"Zh"}, empty, empty)}}}));
}

TEST(CliRename, ADryRunShowsTheApeChangesAndTheRunsJournalPutsThemBack) {
    Tree t;
    // The Title item holds two values with a NUL between them. The s suffix keeps that NUL: a
    // plain "\0" literal would add nothing and join the two values into one.
    t.File(ZHE + ".mp3",
           ThreeTags({ape::Item("Title", ZHE + "\0"s + SHCHA), ape::Item("Year", "1")}));
    t.File("b.mp3", Audio() + ape::Tag({ape::Item("Album", SHCHA, 1)}));
    const auto before = t.Listing();
    Outcome dry = t.Rename({"--tags", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(t.Listing(), before);
    std::vector<std::string> tags;
    for (const std::string& line : dry.OutLines())
        if (line.rfind("tag\t", 0) == 0) tags.push_back(line);
    // The file by the name the run will give it.
    const std::string zhe = t / (ZHE + ".mp3"), renamed = t / "Zh.mp3", b = t / "b.mp3";
    // A line stands for one value, while the summary counts tags: the two Title values give two
    // lines but one APEv2 tag written. A value that would not be written has the reason as a
    // further column. Both sides are sorted, so the order of the lines is not checked.
    EXPECT_EQ(Sorted(tags), Sorted({
                                "tag\t" + renamed + "\tArtist\ta\t4",
                                "tag\t" + renamed + "\tAPEv2 Title\t" + ZHE + "\tZh",
                                "tag\t" + renamed + "\tAPEv2 Title\t" + SHCHA + "\tShch",
                                "tag\t" + renamed + "\tTPE1\t" + ZHE + "\tZh",
                                "tag\t" + b + "\tAPEv2 Album\t" + SHCHA + "\tShch\tread-only item",
                            }));
    EXPECT_EQ(dry.err, "velmora-cli: " + b +
                           ": would be left alone: APEv2: Album: read-only item\n"
                           "velmora-cli: 2 entries seen, 1 would be renamed, 1 unchanged, 0 would "
                           "not be renamed, 3 tags would be written (1 ID3v1, 1 ID3v2, 1 APEv2), 1 "
                           "tag would be left alone\n");

    const std::string journal = t.dir / "journal";
    Outcome run = t.Rename({"--tags", "--journal", journal});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "velmora-cli: " + b + ": left alone: APEv2: Album: read-only item\n" +
                           "velmora-cli: 2 entries seen, 1 renamed, 1 unchanged, 0 not renamed, 3 "
                           "tags written (1 ID3v1, 1 ID3v2, 1 APEv2), 1 tag left alone\n");
    // The NUL between the two values survives the translation, and the Year item keeps its place
    // and text.
    EXPECT_NE(ReadAll(t / "Zh.mp3")
                  .find(ape::Tag({ape::Item("Title", "Zh\0Shch"s), ape::Item("Year", "1")})),
              std::string::npos);
    // The newline before the word ties the match to the start of a journal line.
    EXPECT_NE(ReadAll(journal).find("\nregion\t"), std::string::npos);
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err << undo.out;
    EXPECT_EQ(t.Listing(), before) << "every name and every byte back";
    // The tag lines name the file Zh.mp3, the name it has until its old one is restored. The
    // fourth line gives that old name as a full path.
    EXPECT_EQ(Sorted(undo.OutLines()), Sorted({"restored\t" + t / "Zh.mp3" + "\tid3v1 tag",
                                               "restored\t" + t / "Zh.mp3" + "\ttags",
                                               "restored\t" + t / "Zh.mp3" + "\tid3v2 tag",
                                               "restored\t" + t / "Zh.mp3" + "\t" + zhe}));
}
