// velmora-cli tag, id3v1 and id3v2: the tag translation of single files, and what the two tag
// readers make of a file, as JSON.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;

// With t.table an artist "a" becomes "4", while "c" and the version 2 title "t" stay the same.
// Files whose tags do not change get a Translating line too; the summary counts only the tags
// written.
TEST(CliTag, TranslatesEachFileAndGoesOnAfterOneItCannotHandle) {
    Tree t;
    std::string changed = t.dir.Write("1.mp3", "audio" + V1("T", "a", "A"));
    std::string same = t.dir.Write("2.mp3", "audio" + V1("T", "c", "A"));
    std::string v2 = t.dir.Write("3.mp3", Tag(4, Frame(4, "TIT2", std::string(1, '\0') + "t")));
    std::string none = t.dir.Write("4.txt", "text");
    std::string sameBytes = ReadAll(same);

    Outcome o = Cli({"tag", "--table", t.table, changed, same, v2, none});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.OutLines(),
              (std::vector<std::string>{changed + ": Translating id3 tag v1",
                                        same + ": Translating id3 tag v1",
                                        v2 + ": Translating id3 tag v2", none + ": no tag"}));
    EXPECT_EQ(o.ErrLines(), std::vector<std::string>{"velmora-cli: 4 files, 1 tag written"});
    // 5 is the length of "audio" before the tag. Within an ID3v1 tag the artist starts at 33,
    // after the 3 bytes of "TAG" and the 30 of the title, and takes 30 bytes.
    EXPECT_EQ(ReadAll(changed).substr(5 + 33, 30), Field("4", 30, ' '));
    EXPECT_EQ(ReadAll(same), sameBytes) << "nothing of the first file leaks into the second";

    // A missing file, a directory and a read-only file whose tag would change are told; the
    // files after each are translated; the status says not all were.
    std::string later = t.dir.Write("5.mp3", "audio" + V1("T", "a", "A"));
    // Its artist "a" would become "4", so the file has to be written. Reading it works, which is
    // why it still gets a Translating line; the failure comes when the change is to be saved.
    std::string readOnly = t.dir.Write("6.mp3", "audio" + V1("T", "a", "A"));
    ::chmod(readOnly.c_str(), 0444);
    std::string readOnlyBytes = ReadAll(readOnly);
    std::string missing = t.dir / "missing.mp3";
    // The file same comes last to show that the run goes on after the read-only one too. Three of
    // the five count as not handled: the missing file, the directory and the read-only file.
    o = Cli({"tag", "--table", t.table, missing, later, t.root, readOnly, same});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.ErrLines(), (std::vector<std::string>{
                                "velmora-cli: Cannot open file " + missing,
                                "velmora-cli: " + t.root + ": is a directory, not a file",
                                "velmora-cli: Cannot open file " + readOnly,
                                "velmora-cli: 5 files, 1 tag written, 3 files not handled"}));
    EXPECT_EQ(o.OutLines(), (std::vector<std::string>{later + ": Translating id3 tag v1",
                                                      readOnly + ": Translating id3 tag v1",
                                                      same + ": Translating id3 tag v1"}));
    EXPECT_EQ(ReadAll(later).substr(5 + 33, 30), Field("4", 30, ' '));
    EXPECT_EQ(ReadAll(readOnly), readOnlyBytes);
    EXPECT_EQ(ReadAll(same), sameBytes);
}

// A tag the translation leaves alone gets a line with its reason, and the summary counts it.
TEST(CliTag, ATagLeftAloneSaysWhy) {
    Tree t;
    // 0x40 in the second flag byte of a version 2.3 frame means encrypted, and the byte 0x80 ahead
    // of the text is the encryption method that such a frame carries.
    std::string encrypted = t.dir.Write(
        "1.mp3", Tag(3, Frame(3, "TPE1", "\x80" + std::string(1, '\0') + "a", 0x40), 10));
    std::string revised = Tag(3, Frame(3, "TPE1", std::string(1, '\0') + "a"), 10);
    // Byte 4 follows "ID3" and the major version. The frame holds an "a" like the one translated
    // in the test above, so the unchanged bytes at the end show that the warning alone keeps the
    // tag from being written.
    revised[4] = 1;  // revision 1: the load warns
    std::string warned = t.dir.Write("2.mp3", revised);
    Outcome o = Cli({"tag", "--table", t.table, encrypted, warned});
    EXPECT_EQ(o.status, 0) << o.err;
    // The Translating line is out before the encrypted frame is reported, whereas a load warning
    // leaves its file with the Left alone line only. Neither is a failure: the status stays 0.
    EXPECT_EQ(o.OutLines(),
              (std::vector<std::string>{
                  encrypted + ": Translating id3 tag v2",
                  encrypted + ": Left alone: id3 tag v2: TPE1: encrypted",
                  warned + ": Left alone: id3 tag v2: load warning 0x0010: revision not 0"}));
    EXPECT_EQ(o.ErrLines(),
              std::vector<std::string>{"velmora-cli: 2 files, 0 tags written, 2 tags left alone"});
    EXPECT_EQ(ReadAll(warned), revised);
}

TEST(CliId3v1, OneObjectPerFileAsTheReaderLeavesIt) {
    TempDir d;
    // The byte C6 at the end of the title is not valid UTF-8; as hex, the reader's bytes can be
    // shown in JSON exactly as they are.
    std::string v11 = d.Write("v11.mp3", "audio" + V1("Title \xC6", "Artist", "Album", 7));
    std::string none = d.Write("none.mp3", std::string(200, 'x'));
    std::string missing = d / "missing.mp3";
    // The unreadable file stands in the middle: its error must take its place in the output and
    // not keep the third file from being read.
    Outcome o = Cli({"id3v1", v11, missing, none});
    EXPECT_EQ(o.status, 1) << "a file could not be read";
    std::vector<std::string> lines = o.OutLines();
    ASSERT_EQ(lines.size(), 3u) << o.out;
    Json a = ParseLine(lines[0]);
    EXPECT_EQ(a.dump(), Json({{"file", v11},
                              {"present", true},
                              {"v1tag", false},
                              {"track", 7},
                              {"genre_id", 12},
                              {"genre", "Other"},
                              {"title_hex", Hex("Title \xC6")},
                              {"artist_hex", Hex("Artist")},
                              {"album_hex", Hex("Album")},
                              {"year_hex", Hex("1999")},
                              {"comment_hex", Hex("note")}})
                            .dump());
    EXPECT_EQ(KeysOf(lines[0]),
              (std::vector<std::string>{"file", "present", "v1tag", "track", "genre_id", "genre",
                                        "title_hex", "artist_hex", "album_hex", "year_hex",
                                        "comment_hex"}));
    Json b = ParseLine(lines[1]);
    EXPECT_EQ(b, Json({{"file", missing}, {"error", "Cannot open file " + missing}}));
    // 200 times "x" has no "TAG" 128 bytes before the end, so this is the reader's state without a
    // tag: track 0 and no genre name, not the 7 and "Other" of the first file.
    Json c = ParseLine(lines[2]);
    EXPECT_EQ(c["present"], false);
    EXPECT_EQ(c["track"], 0) << "a fresh reader: nothing of the first file shows";
    EXPECT_EQ(c["genre_id"], 94);
    EXPECT_EQ(c["genre"], "");
    EXPECT_EQ(c["title_hex"], "");
}

TEST(CliId3v2, HeaderFramesAndTextsOfATag) {
    TempDir d;
    // A text frame's payload begins with its encoding byte, 0 for Latin-1, which the sizes below
    // include: "First" gives 6. A literal with zero bytes inside is passed with its length, as it
    // would otherwise end at the first one.
    std::string frames = Frame(3, "TIT2", std::string(1, '\0') + "First") +
                         Frame(3, "TPE1", std::string(1, '\0') + "Band") +
                         Frame(3, "COMM", std::string("\0eng\0note", 9)) +
                         Frame(3, "TIT2", std::string(1, '\0') + "Second") +
                         Frame(3, "TCON", std::string(1, '\0'));
    std::string file = d.Write("song.mp3", Tag(3, frames, 20) + "audio");
    Outcome o = Cli({"id3v2", file});
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.OutLines().size(), 1u);
    Json j = ParseLine(o.out);
    EXPECT_EQ(KeysOf(o.out),
              (std::vector<std::string>{"file", "result", "version", "revision", "flags",
                                        "tag_size", "ext_flags", "ext_header_size", "padding_size",
                                        "crc", "restrictions", "read_only", "load_complete",
                                        "progress", "status", "frames", "texts"}));
    EXPECT_EQ(j["file"], file);
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(j["version"], 3);
    EXPECT_EQ(j["revision"], 0);
    EXPECT_EQ(j["flags"], 0);
    // The ten bytes of the tag header are not counted: five frame headers of 10 and payloads of 28
    // make 78, and with 20 of padding the size is 98.
    EXPECT_EQ(j["tag_size"], frames.size() + 20);
    EXPECT_EQ(j["padding_size"], 20);
    EXPECT_EQ(j["load_complete"], true);
    EXPECT_EQ(j["progress"], 100);
    EXPECT_EQ(j["status"], "Load Complete");
    ASSERT_EQ(j["frames"].size(), 5u);
    const int sizes[] = {6, 5, 9, 7, 1};
    const char* ids[] = {"TIT2", "TPE1", "COMM", "TIT2", "TCON"};
    // Positions count from the start of the file: the first frame follows the 10-byte tag header,
    // each next one the header and payload before it, which gives 10, 26, 41, 60 and 77.
    int position = 10;
    for (int i = 0; i < 5; ++i) {
        const Json& f = j["frames"][i];
        EXPECT_EQ(f["id"], ids[i]);
        EXPECT_EQ(f["position"], position) << i;
        EXPECT_EQ(f["header_size"], 10);
        EXPECT_EQ(f["frame_flags"], Json::array({0, 0}));
        EXPECT_EQ(f["stream_flags"], Json::array({0, 0}));
        EXPECT_EQ(f["size"], sizes[i]);
        EXPECT_FALSE(f.contains("data_hex")) << "only with --payload";
        position += 10 + sizes[i];
    }
    // One entry per ID: the second TIT2 is left out, and so is COMM, which is no text frame. TCON
    // has only its encoding byte and is listed with code 2 and empty texts.
    EXPECT_EQ(j["texts"],
              Json::parse(R"([{"id":"TIT2","code":0,"text_hex":"4669727374","text":"First"},
                                          {"id":"TPE1","code":0,"text_hex":"42616e64","text":"Band"},
                                          {"id":"TCON","code":2,"text_hex":"","text":""}])"));
}

TEST(CliId3v2, PayloadsRestoredWithTheirCodes) {
    TempDir d;
    std::string plain = std::string(1, '\0') + "Deflated album name";
    // Frame-level unsynchronisation (version 4): "x" FF E0 "y" is stored as "x" FF 00 E0 "y".
    std::string frames =
        Frame(4, "TIT2", std::string("\0x\xFF\x00\xE0y", 6), 0x02) +
        Frame(4, "TALB", Syncsafe(uint32_t(plain.size())) + Deflate(plain), 0x08 | 0x01) +
        Frame(4, "TPE1", std::string(1, '\0') + "Plain");
    std::string file = d.Write("song.mp3", Tag(4, frames));
    Outcome o = Cli({"id3v2", "--payload", file});
    EXPECT_EQ(o.status, 0) << o.err;
    Json j = ParseLine(o.out);
    ASSERT_EQ(j["frames"].size(), 3u) << o.out;
    const Json& unsync = j["frames"][0];
    EXPECT_EQ(unsync["frame_flags"], Json::array({0, 0x02}));
    EXPECT_EQ(unsync["stream_flags"], Json::array({0, 0x02})) << "as loaded";
    // The size is that of the stored payload, while data_hex shows the 5 bytes left once the
    // inserted 00 is taken out.
    EXPECT_EQ(unsync["size"], 6);
    EXPECT_EQ(unsync["unsync_result"], 0);
    // -1 stands for a step the frame did not need, 0 for one that worked. This frame takes only
    // the first step, the packed one only the second, the plain one neither.
    EXPECT_EQ(unsync["decompress_result"], -1);
    EXPECT_EQ(unsync["data_hex"], "0078ffe079");
    EXPECT_NE(o.out.find("\"size\":6,\"unsync_result\":0,\"decompress_result\":-1,\"data_hex\":"),
              std::string::npos)
        << "the payload keys after the others";
    const Json& packed = j["frames"][1];
    EXPECT_EQ(packed["frame_flags"], Json::array({0, 0x09}));
    EXPECT_EQ(packed["header_size"], 14);
    EXPECT_EQ(packed["data_length"], plain.size());
    EXPECT_EQ(packed["unsync_result"], -1);
    EXPECT_EQ(packed["decompress_result"], 0);
    EXPECT_EQ(packed["data_hex"], Hex(plain));
    EXPECT_EQ(j["frames"][2]["unsync_result"], -1);
    EXPECT_EQ(j["frames"][2]["decompress_result"], -1);
    EXPECT_EQ(
        j["texts"][0],
        Json({{"id", "TIT2"}, {"code", 0}, {"text_hex", "78ffe079"}, {"text", "x\u00FF\u00E0y"}}));
    EXPECT_EQ(j["texts"][1]["text_hex"], Hex("Deflated album name"));
    EXPECT_EQ(j["texts"][1]["text"], "Deflated album name") << "inflated before it is shown";
}

TEST(CliId3v2, OffsetsResultCodesAndAFreshReaderPerFile) {
    TempDir d;
    std::string tag = Tag(4, Frame(4, "TIT2", std::string(1, '\0') + "t"));
    // Five bytes of junk put the tag at offset 5, where --offset 5 looks in both files of the run.
    std::string shifted = d.Write("shifted.mp3", "junk!" + tag);
    std::string plain = d.Write("plain.mp3", std::string(100, 'x'));
    std::string missing = d / "missing.mp3";
    Outcome o = Cli({"id3v2", "--offset", "5", shifted, plain});
    EXPECT_EQ(o.status, 0) << "whatever the result codes";
    std::vector<std::string> lines = o.OutLines();
    ASSERT_EQ(lines.size(), 2u) << o.out;
    Json a = ParseLine(lines[0]), b = ParseLine(lines[1]);
    EXPECT_EQ(a["result"], 0);
    EXPECT_EQ(a["version"], 4);
    EXPECT_EQ(a["frames"].size(), 1u);
    EXPECT_EQ(b["result"], 0x1000) << "no tag at offset 5";
    EXPECT_EQ(b["version"], 3) << "a fresh reader: the first file's version does not show";
    EXPECT_EQ(b["frames"], Json::array());
    // Without the option the reader looks at offset 0, where this file has junk. The line after it
    // checks the spelling with "=".
    EXPECT_EQ(ParseLine(Cli({"id3v2", shifted}).out)["result"], 0x1000);
    EXPECT_EQ(ParseLine(Cli({"id3v2", "--offset=5", shifted}).out)["result"], 0);
}

// The reader takes the offset's low 32 bits: what 32 bits cannot hold is refused, not wrapped.
TEST(CliId3v2, AnOffsetBeyond32BitsIsAUsageError) {
    TempDir d;
    std::string tag = Tag(4, Frame(4, "TIT2", std::string(1, '\0') + "t"));
    std::string file = d.Write("song.mp3", tag);
    // The first is 2^32, the second one below -2^31. The last, 2^40, has 32 zero low bits and
    // would find the tag at offset 0 if it were cut.
    for (const char* offset :
         {"4294967296", "-2147483649", "9223372036854775807", "1099511627776"}) {
        Outcome o = Cli({"id3v2", "--offset", offset, file});
        EXPECT_EQ(o.status, 2) << offset;
        EXPECT_TRUE(o.out.empty()) << offset;
        EXPECT_NE(o.err.find("--offset"), std::string::npos) << offset << o.err;
    }
    // 2^32 would wrap to 0 and find the tag; the largest offsets, -1 among them, lie past the end.
    for (const char* offset : {"-1", "4294967295", "-2147483648"}) {
        Outcome o = Cli({"id3v2", "--offset", offset, file});
        EXPECT_EQ(o.status, 0) << offset << o.err;
        EXPECT_EQ(ParseLine(o.out)["result"], 0x0800) << offset;
    }
}

// The texts are those GetTextFrame gives per ID, however the frames of the IDs interleave.
TEST(CliId3v2, TextsFollowTheTextReadingOfEachID) {
    TempDir d;
    const std::string emptyUtf16("\x01\xFF\xFE\0\0", 5);  // yields no text: the search goes on
    // TIT2 passes over the empty text, takes "Second" and does not get to "Third". TALB has
    // nothing after its empty text and ends with code 1. TPE1 stops at the unknown encoding 5,
    // although a readable frame follows. The escape \x05 stands apart from "bad" because b, a and
    // d are hex digits and would join it.
    std::string frames = Frame(4, "TIT2", emptyUtf16) +
                         Frame(4, "TXXX", std::string("\0desc\0value", 11)) +
                         Frame(4, "TALB", emptyUtf16) +
                         Frame(4, "TPE1",
                               "\x05"
                               "bad") +
                         Frame(4, "TIT2", std::string(1, '\0') + "Second") +
                         Frame(4, "TPE1", std::string(1, '\0') + "never read") +
                         Frame(4, "TIT2", std::string(1, '\0') + "Third");
    std::string file = d.Write("song.mp3", Tag(4, frames, 10));
    Outcome o = Cli({"id3v2", file});
    EXPECT_EQ(o.status, 0) << o.err;
    Json j = ParseLine(o.out);
    EXPECT_EQ(j["frames"].size(), 7u);
    EXPECT_EQ(j["texts"],
              Json::parse(R"([{"id":"TIT2","code":0,"text_hex":"5365636f6e64","text":"Second"},
                                          {"id":"TXXX","code":3,"text_hex":"","text":""},
                                          {"id":"TALB","code":1,"text_hex":"","text":""},
                                          {"id":"TPE1","code":5,"text_hex":"","text":""}])"));
}

// `text` is the whole text as UTF-8 whatever the encoding, also where the 8-bit reading stops at
// a character beyond 0xFF: Cyrillic can be read in a terminal.
TEST(CliId3v2, TextIsTheWholeTextAsUtf8InEveryEncoding) {
    // textHex is the 8-bit reading, which ends with code 4 at what it cannot give as one byte;
    // text goes on to the end. In the UTF-16BE case "A" and "К" give 41 and stop, while text has
    // both.
    struct Case {
        const char* name;
        std::string payload;
        int code;
        std::string textHex;
        std::string text;
    };
    const std::string kino = "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE";  // "Кино" in UTF-8
    // In the lists, text keeps the strings with one NUL between them and drops the last
    // terminator, while the 8-bit reading ends with the first string. The lone byte C4 lacks its
    // second byte and becomes U+FFFD, EF BF BD in UTF-8. Encoding 5 yields neither reading.
    const Case cases[] = {
        {"Latin-1", std::string("\0Caf\xE9", 5), 0, "436166e9", "Caf\xC3\xA9"},
        {"UTF-8", "\x03" + kino, 4, "", kino},
        {"UTF-16 with BOM, little-endian",
         std::string("\x01\xFF\xFE\x1A\x04\x38\x04\x3D\x04\x3E\x04", 11), 4, "", kino},
        {"UTF-16 with BOM, big-endian",
         std::string("\x01\xFE\xFF\x04\x1A\x04\x38\x04\x3D\x04\x3E", 11), 4, "", kino},
        {"UTF-16BE",
         std::string("\x02\x00"
                     "A\x04\x1A",
                     5),
         4, "41", "A\xD0\x9A"},
        {"a list, terminators dropped",
         std::string("\x03"
                     "A\0B\0",
                     5),
         0, "4100", std::string("A\0B", 3)},
        {"UTF-16 list, a BOM per string",
         std::string("\x01\xFF\xFE"
                     "A\0\0\0\xFE\xFF\0B",
                     11),
         0, "41", std::string("A\0B", 3)},
        {"bytes that are no UTF-8",
         "\x03"
         "A\xC4",
         4, "41", "A\xEF\xBF\xBD"},
        {"an unknown encoding",
         "\x05"
         "bad",
         5, "", ""},
    };
    for (const Case& c : cases) {
        // Names the case in each failure message below. A failed ASSERT_EQ leaves the whole test,
        // so the cases after it do not run.
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string file = d.Write("song.mp3", Tag(4, Frame(4, "TPE1", c.payload)));
        Outcome o = Cli({"id3v2", file});
        ASSERT_EQ(o.status, 0) << o.err;
        const Json j = ParseLine(o.out);
        EXPECT_EQ(j["texts"][0]["code"], c.code);
        EXPECT_EQ(j["texts"][0]["text_hex"], c.textHex);
        EXPECT_EQ(j["texts"][0]["text"], c.text);
    }
}
