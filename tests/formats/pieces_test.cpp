// The module's building blocks: telling a format by content, the piece table (reads, in place or
// not, the undo recipe) and the Vorbis comment.

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "formats/Format.h"
#include "formats/PieceTable.h"
#include "formats/VorbisComment.h"
#include "platform/UniqueFd.h"

namespace velmora {
namespace {

using test::TempDir;

// Checks format detection, the piece table and the Vorbis comment on byte strings built by hand,
// with no encoder involved. The piece table tests write the old content to a temporary file, read
// the new content through the table and splice the undo recipe's result back in to get the old
// bytes again. The Vorbis tests parse a built comment, replace some values, and compare the
// rendered bytes with a comment built the same way. Offsets in the edits are counted in the old
// content.
std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Least significant byte first, four bytes whatever the value: 300 gives 2C 01 00 00.
std::string Le32(uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// An Ogg page with one packet of `body`, the first of its stream.
std::string OggPage(const std::string& body) {
    // What is not set below stays zero, the checksum included.
    std::string page(26, '\0');  // RFC 3533 section 6: the header up to the segment count
    page.replace(0, 4, "OggS");
    page[5] = 0x02;   // first page of the stream
    page[14] = 0x01;  // serial number 1
    // A packet ends at the first lacing value under 255, so a length that is a multiple of 255
    // needs a closing 0: 300 bytes give 255, 45; 255 give 255, 0; an empty body gives a single 0.
    // The segment count is one byte, so a body may have at most 65024 bytes.
    std::string lacing;
    std::size_t left = body.size();
    do {
        lacing += char(std::min<std::size_t>(left, 255));
        left -= std::min<std::size_t>(left, 255);
    } while (lacing.back() == char(255));
    return page + char(lacing.size()) + lacing + body;
}

TEST(DetectFormat, TellsTheFormatByTheFirstBytes) {
    // These heads have the full length of each codec's first packet: 30 bytes for Vorbis, 19 for
    // Opus, 51 for FLAC in Ogg. The Vorbis case cut short has only the first 7 and must not be
    // recognised.
    const std::string vorbisHead = "\x01vorbis" + std::string(23, '\0');
    const std::string opusHead = "OpusHead" + std::string(11, '\0');
    // The length is given because the literal has zero bytes inside, and it is split so that the
    // hex escapes do not swallow the F and f that follow.
    const std::string oggFlacHead = std::string(
                                        "\x7F"
                                        "FLAC\x01\x00\x00\x01"
                                        "fLaC",
                                        13) +
                                    std::string(38, '\0');
    const std::string asf =
        std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
    // An Ogg page alone is not enough: Speex in the same container gives None, so the first packet
    // decides.
    struct Case {
        const char* name;
        std::string head;
        TAudioFormat format;
    } cases[] = {
        {"FLAC", "fLaC\x00\x00\x00\x22", TAudioFormat::Flac},
        {"Ogg Vorbis", OggPage(vorbisHead), TAudioFormat::OggVorbis},
        {"Opus", OggPage(opusHead), TAudioFormat::OggOpus},
        {"Ogg FLAC", OggPage(oggFlacHead), TAudioFormat::OggFlac},
        {"Speex in Ogg", OggPage("Speex   " + std::string(72, '\0')), TAudioFormat::None},
        {"a Vorbis header cut short", OggPage("\x01vorbis"), TAudioFormat::None},
        {"M4A",
         std::string("\0\0\0\x20"
                     "ftypM4A ",
                     12),
         TAudioFormat::Mp4},
        {"M4B",
         std::string("\0\0\0\x20"
                     "ftypM4B ",
                     12),
         TAudioFormat::Mp4},
        {"WMA", asf + std::string(14, '\0'), TAudioFormat::Asf},
        {"Monkey's Audio", "MAC \x96\x0f", TAudioFormat::MonkeysAudio},
        {"WavPack", "wvpk\x20\x00\x00\x00", TAudioFormat::WavPack},
        {"MP3 with an ID3v2 tag", "ID3\x04\0\0\0\0\0\0", TAudioFormat::None},
        {"FLAC after an ID3v2 tag", "ID3\x04\0\0\0\0\0\0fLaC", TAudioFormat::None},
        {"MP3 frames", "\xFF\xFB\x90\x64", TAudioFormat::None},
        {"empty", "", TAudioFormat::None},
        {"fLaC not at the start", " fLaC", TAudioFormat::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            DetectFormat(std::span(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size())),
            c.format);
    }
}

// TSource is given only the descriptor's number, so the tests declare this before the source and
// the table, and it is destroyed after them.
struct OpenFile {
    explicit OpenFile(const std::string& path) : Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    UniqueFd Fd;
};

// One call from offset 0 must fill the whole buffer, however many pieces the content is made of.
std::string ReadNew(const TPieceTable& table) {
    std::string out(table.Size(), '\0');
    EXPECT_EQ(table.ReadSome(0, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())),
              out.size());
    return out;
}

// The recipe applied to the new content gives the old one back.
std::string Undone(const TPieceTable& table, const std::string& fresh) {
    // The recipe speaks of one region of the new content, NewSize bytes from Start. ApplyUndo sees
    // only that region; what lies before and after it is taken over unchanged.
    const TUndoRecipe recipe = table.Undo();
    std::vector<uint8_t> region(
        fresh.begin() + static_cast<std::ptrdiff_t>(recipe.Start),
        fresh.begin() + static_cast<std::ptrdiff_t>(recipe.Start + recipe.NewSize));
    std::optional<std::vector<uint8_t>> old = ApplyUndo(recipe, region);
    // A text that equals no old content, so the comparison in the test fails and shows why.
    if (!old) return "(the recipe does not apply)";
    return fresh.substr(0, recipe.Start) + std::string(old->begin(), old->end()) +
           fresh.substr(recipe.Start + recipe.NewSize);
}

TEST(PieceTable, EditsReadBackInPlaceOrNotAndUndoToTheOldBytes) {
    // The value Kino stands at 13 to 17, the comment and padding without their outer brackets at 5
    // to 28, the audio from 29, and the end is at 40. An edit gives start, end (exclusive) and the
    // new bytes; equal start and end insert.
    const std::string old = "fLaC[comment=Kino][pad......]AUDIO-AUDIO";
    struct Case {
        const char* name;
        std::vector<TEdit> edits;
        std::string expected;
        bool inPlace;
        // Bytes equal at either end of an edit are not written, but equal ones in the middle are.
        // Growing into the padding replaces 23 bytes, of which the first 12 and the last 1 are the
        // same, which leaves 10. For fLaC to FLAC only the final C drops out, so the unchanged L
        // counts and the result is 3. Cases not in place leave this at 0, as it is not checked for
        // them.
        std::size_t literalBytes;  // what a write in place writes at most
    } cases[] = {
        {"one value, the same size",
         {{13, 17, Bytes("KINO")}},
         "fLaC[comment=KINO][pad......]AUDIO-AUDIO",
         true,
         3},
        {"an edit that changes only its middle",
         {{5, 28, Bytes("comment=Kin0][pad......")}},
         "fLaC[comment=Kin0][pad......]AUDIO-AUDIO",
         true,
         1},
        {"the comment grows into the padding",
         {{5, 28, Bytes("comment=Kino Kino][pad.")}},
         "fLaC[comment=Kino Kino][pad.]AUDIO-AUDIO",
         true,
         10},
        {"the comment shrinks, the audio moves",
         {{13, 17, Bytes("K")}},
         "fLaC[comment=K][pad......]AUDIO-AUDIO",
         false,
         0},
        {"bytes inserted at the end", {{40, 40, Bytes("APETAGEX")}}, old + "APETAGEX", false, 0},
        {"two edits",
         {{0, 4, Bytes("FLAC")}, {36, 37, Bytes("o")}},
         "FLAC[comment=Kino][pad......]AUDIO-AoDIO",
         true,
         3 + 1},
        {"nothing", {}, old, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OpenFile file(dir.Write("a.flac", old));
        TSource source(file.Fd.Get(), old.size());
        const TPieceTable table = TPieceTable::Edited(source, c.edits);
        EXPECT_EQ(ReadNew(table), c.expected);
        EXPECT_EQ(table.Size(), c.expected.size());
        EXPECT_EQ(table.InPlace(), c.inPlace);
        if (c.inPlace) {
            std::size_t literal = 0;
            // Copy pieces refer to old bytes that already stand in the file, so only the literal
            // ones count.
            for (const TPiece& p : table.Pieces()) literal += p.Copy ? 0 : p.Bytes.size();
            EXPECT_EQ(literal, c.literalBytes);
        }
        EXPECT_EQ(Undone(table, c.expected), old);
    }
}

TEST(PieceTable, TheRecipeKeepsOnlyWhatTheNewBytesLack) {
    // The audio moves by the comment's growth: it is no part of the recipe; the moved picture is
    // copied back from where it went; only the old comment is given literally.
    const std::string picture(300, 'P');
    const std::string old = "fLaC[c=Kino]" + picture + std::string(5000, 'A');
    TempDir dir;
    OpenFile file(dir.Write("a.flac", old));
    TSource source(file.Fd.Get(), old.size());
    // The new text begins with the whole old one, so what remains is an insertion of 5 bytes at
    // 11. Undoing it means dropping those 5 bytes, hence an OldSize of 0.
    const TPieceTable table = TPieceTable::Edited(source, {{5, 11, Bytes("c=Kino Kino")}});
    const TUndoRecipe recipe = table.Undo();
    EXPECT_EQ(recipe.Start, 11u);
    EXPECT_EQ(recipe.NewSize, 5u);
    EXPECT_EQ(recipe.OldSize, 0u);
    EXPECT_EQ(Undone(table, ReadNew(table)), old);

    // A literal that moves the picture: the picture comes back as a copy.
    TPieceTable moved(source);
    // Built by hand instead of through Edited, with the unchanged start of the comment inside the
    // literal. Copy takes an offset and a length, where an edit takes an offset and an end.
    moved.Copy(0, 5);
    moved.Literal(Bytes("c=Kino Kino]"));
    moved.Copy(12, old.size() - 12);
    const TUndoRecipe back = moved.Undo();
    std::size_t literal = 0;
    for (const TUndoPiece& p : back.Pieces) literal += p.Copy ? 0 : p.Bytes.size();
    // 7 is the length of the old comment with its closing bracket, the only old bytes the table
    // does not copy. A literal picture would add 300.
    EXPECT_LE(literal, 7u);
    EXPECT_EQ(Undone(moved, ReadNew(moved)), old);
}

TEST(PieceTable, WhereTellsTheNewPlaceOfOldBytes) {
    const std::string old = "head-tags-AUDIO";
    TempDir dir;
    OpenFile file(dir.Write("a.ogg", old));
    TSource source(file.Fd.Get(), old.size());
    // Four bytes become five, so what follows the edit moves by one: AUDIO goes from 10 to 11,
    // while the bytes before 5 stay.
    const TPieceTable table = TPieceTable::Edited(source, {{5, 9, Bytes("TAGS+")}});
    EXPECT_EQ(table.Where(10, 5), std::optional<uint64_t>(11));
    EXPECT_EQ(table.Where(0, 5), std::optional<uint64_t>(0));
    EXPECT_EQ(table.Where(4, 3), std::nullopt);  // across the edit
}

// Vendor and fields each have their length in front, with the field count between them. The
// framing byte that ends the comment packet in Ogg Vorbis is not added here.
std::string Comment(const std::string& vendor, const std::vector<std::string>& fields) {
    std::string out = Le32(static_cast<uint32_t>(vendor.size())) + vendor +
                      Le32(static_cast<uint32_t>(fields.size()));
    for (const std::string& f : fields) out += Le32(static_cast<uint32_t>(f.size())) + f;
    return out;
}

TEST(VorbisComment, ReadsTheFourFieldsInOrderAndRendersOnlyTheChangedValues) {
    // Keys match whatever their case, and a repeated one gives a value each time. ARTISTS only
    // begins like a field's name and must not match; an entry without an equals sign is kept but
    // gives no value.
    const std::string bytes =
        Comment("libFLAC", {"title=Группа крови", "ZETA=последний", "ARTIST=Кино", "Artist=Второй",
                            "ALBUMARTIST=Цой", "album=\xFF\xFE", "ARTISTS=не поле", "noequals"}) +
        "\x01";
    const std::vector<uint8_t> data = Bytes(bytes);
    std::optional<TVorbisComment> comment = ParseVorbisComment(data);
    ASSERT_TRUE(comment);
    // End stops before the framing byte appended above.
    EXPECT_EQ(comment->End, bytes.size() - 1);
    std::vector<TTagValue> values;
    std::vector<std::size_t> fields;
    std::vector<uint8_t> skeleton;
    ReadVorbisValues(*comment, values, fields, skeleton);
    ASSERT_EQ(values.size(), 5u);
    // Maps each value to its place among all the fields: value 1 is field 2, because ZETA at 1 is
    // not one of the four.
    EXPECT_EQ(fields, (std::vector<std::size_t>{0, 2, 3, 4, 5}));
    EXPECT_EQ(values[0].Field, TTagField::Title);
    EXPECT_EQ(values[0].Text, u"Группа крови");
    EXPECT_EQ(values[1].Field, TTagField::Artist);
    EXPECT_EQ(values[2].Text, u"Второй");
    EXPECT_EQ(values[3].Field, TTagField::AlbumArtist);
    EXPECT_FALSE(values[4].Readable);  // not UTF-8

    // Indexed by value, not by field. An entry left empty keeps the old bytes, which is how the
    // album that is not UTF-8 comes through unchanged.
    std::vector<std::optional<std::vector<uint8_t>>> texts(values.size());
    texts[1] = Bytes("Kino");
    texts[2] = Bytes("Vtoroi");
    const std::vector<uint8_t> rendered = RenderVorbisComment(*comment, fields, 0, texts);
    EXPECT_EQ(
        std::string(rendered.begin(), rendered.end()),
        Comment("libFLAC", {"title=Группа крови", "ZETA=последний", "ARTIST=Kino", "Artist=Vtoroi",
                            "ALBUMARTIST=Цой", "album=\xFF\xFE", "ARTISTS=не поле", "noequals"}));
    // The skeleton does not see the texts, only where they stand.
    std::optional<TVorbisComment> again = ParseVorbisComment(rendered);
    ASSERT_TRUE(again);
    std::vector<TTagValue> newValues;
    std::vector<std::size_t> newFields;
    std::vector<uint8_t> newSkeleton;
    ReadVorbisValues(*again, newValues, newFields, newSkeleton);
    EXPECT_EQ(newSkeleton, skeleton);
}

TEST(VorbisComment, RefusesLengthsBeyondTheBytes) {
    // In turn: a vendor of 100 bytes where 3 follow, a field count cut after 2 of its 4 bytes, a
    // million fields with one byte left, and a field of 9 bytes where 3 follow.
    for (const std::string& bytes :
         {Le32(100) + "abc", Comment("v", {}).substr(0, 7), Le32(1) + "v" + Le32(1000000) + "x",
          Le32(1) + "v" + Le32(1) + Le32(9) + "abc"}) {
        const std::vector<uint8_t> data = Bytes(bytes);
        EXPECT_FALSE(ParseVorbisComment(data)) << bytes.size();
    }
}

}  // namespace
}  // namespace velmora
