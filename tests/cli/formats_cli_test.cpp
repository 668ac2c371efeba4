// velmora-cli with the tags of other formats than MP3: tags shows the four fields of any file,
// rename --tags --dry-run their changes, a run's journal puts them back.

#include <unistd.h>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "FormatBytes.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::string_literals;

namespace {

std::string FlacFile(const std::vector<std::string>& fields, std::size_t padding) {
    // One metadata block has to be marked as the last: the comment block when there is no padding,
    // otherwise the padding block after it. With padding 0 a longer comment has no spare room
    // before the audio.
    return "fLaC" + flac::StreamInfo() + flac::Comment(fields, padding == 0) +
           (padding ? flac::Padding(padding, true) : "") + flac::Audio();
}

}  // namespace

// An ID3v2 tag that only the translation's lenient reading takes shows as the translation reads
// it.
TEST(CliTags, AnId3v2TagReadLenientlyShowsItsTexts) {
    // As the first byte of a text frame's body, 0 stands for the 8-bit encoding; it is not part of
    // the text.
    const std::string nul(1, '\0');
    // A version 2.2 frame has a three-letter ID and a three-byte size, most significant byte
    // first, and no flags. A NUL and "Band" make 5 bytes, so the size is 00 00 05.
    auto v22 = [](const std::string& id, const std::string& body) {
        const auto n = static_cast<uint32_t>(body.size());
        return id + std::string{char(n >> 16), char(n >> 8), char(n)} + body;
    };
    auto tag = [](int version, uint8_t flags, const std::string& body) {
        return Header(version, flags, static_cast<uint32_t>(body.size())) + body;
    };
    // The length is what makes the second case work. The body is 301 bytes, 00 00 01 2D as a plain
    // number, but version 2.4 sizes use 7 bits a byte, which reads the same bytes as 128 + 45 =
    // 173. A strict reader would then look for the next frame in the middle of the title. Below
    // 128 both readings agree and the case would show nothing.
    const std::string title = nul + std::string(300, 't');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> artist, title;
    } cases[] = {
        {"version 2.2",
         tag(2, 0, v22("TP1", nul + "Band") + v22("TT2", nul + "Song")),
         {"Band"},
         {"Song"}},
        {"version 2.4 plain sizes",
         tag(4, 0,
             "TIT2" + BigEndian32(static_cast<uint32_t>(title.size())) + std::string(2, '\0') +
                 title + Frame(4, "TPE1", nul + "Band")),
         {"Band"},
         {title.substr(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string file = d.Write("a.mp3", c.bytes + "audio");
        Outcome o = Cli({"tags", file});
        ASSERT_EQ(o.status, 0) << o.err;
        const Json j = ParseLine(o.out);
        // Stops the test here if the tag was not read, as the lines below index the first element.
        ASSERT_EQ(j["tags"].size(), 1u) << o.out;
        EXPECT_EQ(j["tags"][0]["kind"], "ID3v2");
        EXPECT_EQ(j["tags"][0]["artist"], Json(c.artist));
        EXPECT_EQ(j["tags"][0]["title"], Json(c.title));
    }
}

TEST(CliTags, TheFourFieldsOfAnyFileAsJson) {
    TempDir d;
    const std::string nul(1, '\0');
    // Field names in a Vorbis comment are matched without regard to case, so "title" and "TITLE"
    // are two values of one field, in file order. The album byte 0xC0 is no valid UTF-8.
    const std::string flacFile =
        d.Write("a.flac", FlacFile({"ARTIST=" + ZHE, "title=A", "TITLE=B", "ALBUM=\xC0"}, 10));
    // Has the name of an MP3 file but the content of another format. The NUL splits the item into
    // the two values X and Y.
    const std::string apeFile =
        d.Write("a.mp3", ape::Audio() + ape::Tag({ape::Item("Album Artist", "X\0Y"s)}));
    // The reverse: MP3 content under an .ogg name. The artist frame is UTF-8 with two values split
    // by a NUL; the album frame is 8-bit text, where 0xE1 is "б" in Windows-1251.
    const std::string mp3 = d.Write("b.ogg", Tag(4, Frame(4, "TPE1", "\x03" + ZHE + nul + "Q") +
                                                        Frame(4, "TALB", nul + "Al\xE1")) +
                                                 "audio" + V1("T", "a\xC0", "A"));
    const std::string text = d.Write("c.txt", "text");
    const std::string missing = d / "missing";
    Outcome o = Cli({"tags", flacFile, apeFile, mp3, text, missing});
    EXPECT_EQ(o.status, 1) << "a file could not be read";
    const std::vector<std::string> lines = o.OutLines();
    // The missing file gets its line too, so the index of a line is the index of its argument.
    ASSERT_EQ(lines.size(), 5u) << o.out;
    auto fields = [](const char* kind, Json artist, Json albumArtist, Json title, Json album) {
        return Json{{"kind", kind},
                    {"artist", artist},
                    {"album artist", albumArtist},
                    {"title", title},
                    {"album", album}};
    };
    const Json empty = Json::array();
    // By content, not by name; a value that is no UTF-8 shows as U+FFFD, but 8-bit ID3 text
    // (not UTF-8: Windows-1251) as [mp3tag] reads it.
    EXPECT_EQ(
        ParseLine(lines[0]),
        (Json{{"file", flacFile},
              {"format", "FLAC"},
              {"tags", {fields("Vorbis comment", {ZHE}, empty, {"A", "B"}, {"\xEF\xBF\xBD"})}}}));
    EXPECT_EQ(KeysOf(lines[0]), (std::vector<std::string>{"file", "format", "tags"}));
    EXPECT_EQ(ParseLine(lines[1]),
              (Json{{"file", apeFile},
                    {"format", "Monkey's Audio"},
                    {"tags", {fields("APEv2", empty, {"X", "Y"}, empty, empty)}}}));
    EXPECT_EQ(ParseLine(lines[2]),
              (Json{{"file", mp3},
                    {"format", "MP3"},
                    {"tags",
                     {fields("ID3v1", {"a\xD0\x90"}, empty, {"T"}, {"A"}),
                      fields("ID3v2", {ZHE, "Q"}, empty, empty, {"Al\xD0\xB1"})}}}));
    // A file of no known format is reported as MP3 without tags, and not as an error.
    EXPECT_EQ(ParseLine(lines[3]), (Json{{"file", text}, {"format", "MP3"}, {"tags", empty}}));
    // A file that cannot be opened has an error in place of the format and tags, and does not stop
    // the others from being shown.
    EXPECT_EQ(ParseLine(lines[4]),
              (Json{{"file", missing}, {"error", "Cannot open file " + missing}}));
}

TEST(CliRename, ADryRunWithTagsShowsTheOtherFormatsValuesAndWhatItCannotWrite) {
    Tree t;
    // "Ж" and "Zh" both take 2 bytes, so this comment keeps its length and can be written.
    t.File("a.flac", FlacFile({"ARTIST=" + ZHE, "TITLE=plain"}, 20));
    // "Щ" grows to "Shch", no padding takes it, and a second name would keep the old file.
    t.File("b.flac", FlacFile({"ARTIST=" + SHCHA}, 0));
    // The second name lies outside the tree that is renamed, so the run sees 2 entries and not 3.
    ASSERT_EQ(::link((t / "b.flac").c_str(), (t.dir / "other").c_str()), 0);
    auto before = t.Listing();
    Outcome dry = t.Rename({"--tags", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(t.Listing(), before);
    std::vector<std::string> tags;
    for (const std::string& line : dry.OutLines())
        if (line.rfind("tag\t", 0) == 0) tags.push_back(line);
    // The tab and the new name sit inside the literal given to the path operator, which binds
    // tighter than +. Both files keep their names and still have an entry line.
    const std::vector<std::string> lines = {
        t / "a.flac\ta.flac", t / "b.flac\tb.flac",
        "tag\t" + t / "a.flac" + "\tARTIST\t" + ZHE + "\tZh",
        "tag\t" + t / "b.flac" + "\tARTIST\t" + SHCHA + "\tShch\tnot written: hard-linked file"};
    EXPECT_EQ(Sorted(dry.OutLines()), Sorted(lines));
    // The tag left alone is a notice on standard error, in the conditional in a dry run.
    EXPECT_EQ(dry.err, "velmora-cli: " + t / "b.flac" +
                           ": would be left alone: Vorbis comment: hard-linked file\n"
                           "velmora-cli: 2 entries seen, 0 would be renamed, 2 unchanged, 0 would "
                           "not be renamed, 1 tag would be written (1 of another format), 1 tag "
                           "would be left alone\n");

    Outcome real = t.Rename({"--tags"});
    EXPECT_EQ(real.status, 0) << real.err;
    // The status stays 0 although b.flac was left alone, and the counts equal those of the dry
    // run.
    EXPECT_EQ(real.err, "velmora-cli: " + t / "b.flac" +
                            ": left alone: Vorbis comment: hard-linked file\n"
                            "velmora-cli: 2 entries seen, 0 renamed, 2 unchanged, 0 not renamed, "
                            "1 tag written (1 of another format), 1 tag left alone\n");
    EXPECT_NE(ReadAll(t / "a.flac").find("ARTIST=Zh"), std::string::npos);
    // The reason column reads "not written" in both runs; the conditional is used on standard
    // error alone.
    EXPECT_EQ(Sorted(real.OutLines()), Sorted(lines)) << "the same lines as the dry run";
}

TEST(CliUndo, TheOtherFormatsTagsComeBackByteForByte) {
    Tree t;
    // The three files cover a comment that keeps its length, one that grows without padding to
    // take it, and an APEv2 tag in a file that is no MP3.
    t.File(ZHE + ".flac", FlacFile({"ARTIST=" + ZHE}, 20));
    t.File(SHCHA + ".flac", FlacFile({"ARTIST=" + SHCHA}, 0));  // grows: beside
    t.File(ZHE + ".ape", ape::Audio() + ape::Tag({ape::Item("Title", ZHE)}));
    auto before = t.Listing();
    const std::string journal = t.dir / "journal";
    Outcome run = t.Rename({"--tags", "--journal", journal});
    ASSERT_EQ(run.status, 0) << run.err;
    // None of these tags is an ID3 tag or the APEv2 tag of an MP3 file, so they share one count,
    // worded in the plural from here on.
    EXPECT_NE(run.err.find(", 3 tags written (3 of other formats)\n"), std::string::npos)
        << run.err;
    EXPECT_NE(ReadAll(journal).find("\nregion\t"), std::string::npos);
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err << undo.out;
    EXPECT_EQ(t.Listing(), before) << "every name and every byte back";
    // Two lines a file: its tags, under the name the run gave it, and then its old name. The order
    // between files is left open by sorting.
    EXPECT_EQ(Sorted(undo.OutLines()),
              Sorted({"restored\t" + t / "Zh.flac\ttags", "restored\t" + t / "Shch.flac\ttags",
                      "restored\t" + t / "Zh.ape\ttags",
                      "restored\t" + t / "Zh.flac\t" + t / (ZHE + ".flac"),
                      "restored\t" + t / "Shch.flac\t" + t / (SHCHA + ".flac"),
                      "restored\t" + t / "Zh.ape\t" + t / (ZHE + ".ape")}));
}
