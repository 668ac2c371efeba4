// MP4: which free atom gives the room (after ilst, meta, udta or moov), the chunk offsets that
// move with what follows moov on a copy beside, QuickTime's meta atom, and what is refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FormatFiles.h"
#include "TempDir.h"

namespace velmora {
namespace {

using namespace test;

// Builds small M4A files atom by atom and checks how RewriteFile changes them when the tag texts
// get shorter or longer. Atom writes a big-endian size that counts its own 8-byte header, the
// other helpers wrap it, and Mp4 joins them into a whole file from a few switches. Build also
// reports where the audio starts, so that a test can look for the audio and its chunk offsets
// again after the rewrite. RewriteFile works on the path itself, so the old bytes are kept in
// memory for comparison and for checking the undo recipe.
std::string Atom(const std::string& type, const std::string& body) {
    return Be(8 + body.size(), 4) + type + body;
}
// A full atom has one byte of version and three of flags before its body, all zero here.
std::string FullAtom(const std::string& type, const std::string& body) {
    return Atom(type, std::string(4, '\0') + body);
}
// In the data atom, type 1 marks the text as UTF-8 and the second word, the locale, stays 0.
std::string Text(const std::string& type, const std::string& utf8) {
    return Atom(type, Atom("data", Be(1, 4) + Be(0, 4) + utf8));
}
// The size is that of the whole atom, header included, so it must be at least 8: below that the
// subtraction wraps around. Free(8) is a bare header.
std::string Free(std::size_t size) {
    return Atom("free", std::string(size - 8, '\0'));
}
// A chunk offset table: stco, or co64 when `wide`.
std::string Offsets(const std::vector<uint64_t>& offsets, bool wide) {
    std::string body = Be(offsets.size(), 4);
    for (uint64_t o : offsets) body += Be(o, wide ? 8 : 4);
    return FullAtom(wide ? "co64" : "stco", body);
}

struct Mp4 {
    bool moovFirst = true;
    bool quickTimeMeta = false;
    bool wide = false;
    // The default 9 matches none of the levels, so a file has no free atom unless a case asks for
    // one.
    std::size_t freeLevel = 9;  // 3: after ilst, 2: after meta, 1: after udta, 0: after moov
    std::size_t freeSize = 64;
    // Adds a moof atom at the end, but only when moov comes first; Build ignores it in the other
    // layout.
    bool fragment = false;

    // The file; `audioAt` gets the audio's offset.
    std::string Build(std::size_t& audioAt) const {
        const std::string audio(3000, '\x5A');
        // The order fixes the indexes the tests use: value 0 is the artist, value 1 the title. The
        // encoder name is not one of the four fields. The literals are split after the hex escape
        // because the A of ART would otherwise be read as another hex digit.
        const std::string ilst = Atom("ilst", Text("\xA9"
                                                   "ART",
                                                   "Кино") +
                                                  Text("\xA9"
                                                       "nam",
                                                       "Группа крови") +
                                                  Text("\xA9"
                                                       "too",
                                                       "Lavf"));
        const std::string hdlr =
            FullAtom("hdlr", std::string(4, '\0') + "mdir" + std::string(12, '\0') + '\0');
        const std::string metaBody = hdlr + ilst + (freeLevel == 3 ? Free(freeSize) : "");
        // QuickTime's form has no version and flags, so its first child starts 8 bytes into meta
        // instead of 12.
        const std::string meta =
            quickTimeMeta ? Atom("meta", metaBody) : FullAtom("meta", metaBody);
        const std::string udta = Atom("udta", meta + (freeLevel == 2 ? Free(freeSize) : ""));
        const std::string ftyp = Atom("ftyp", "M4A " + Be(0, 4) + "M4A isom");
        // Three chunks of 1000 bytes cover the 3000 bytes of audio. The offsets have a fixed
        // width, so the size of moov does not depend on their values.
        auto moovWith = [&](uint64_t chunk) {
            const std::string stbl =
                Atom("stbl", Offsets({chunk, chunk + 1000, chunk + 2000}, wide));
            const std::string trak = Atom("trak", Atom("mdia", Atom("minf", stbl)));
            return Atom("moov", FullAtom("mvhd", std::string(96, '\0')) + trak + udta +
                                    (freeLevel == 1 ? Free(freeSize) : ""));
        };
        const std::string after = freeLevel == 0 ? Free(freeSize) : "";
        const std::string mdatHeader = Be(8 + audio.size(), 4) + "mdat";
        if (moovFirst) {
            // With moov first, its size decides where the audio starts, and moov must hold that
            // very offset. It is built once with 0 to measure it, then again with the real value.
            const std::size_t moovSize = moovWith(0).size();
            audioAt = ftyp.size() + moovSize + after.size() + mdatHeader.size();
            std::string file = ftyp + moovWith(audioAt) + after + mdatHeader + audio;
            if (fragment) file += Atom("moof", Atom("mfhd", std::string(8, '\0')));
            return file;
        }
        // Nothing that varies stands before the audio here: 24 bytes of ftyp and 8 of mdat header
        // put it at 32.
        audioAt = ftyp.size() + mdatHeader.size();
        return ftyp + mdatHeader + audio + moovWith(audioAt) + after;
    }
};

// The chunk offsets of the file, from its (only) table.
std::vector<uint64_t> ChunkOffsets(const std::string& file, bool wide) {
    // The match is at the type, so the first offset lies 12 bytes on: 4 of type, 4 of version and
    // flags, 4 of count.
    const std::size_t at = file.find(wide ? "co64" : "stco");
    std::vector<uint64_t> offsets;
    const std::size_t width = wide ? 8 : 4;
    for (std::size_t i = 0; i < 3; ++i) {
        uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k)
            v = v << 8 | static_cast<uint8_t>(file[at + 12 + i * width + k]);
        offsets.push_back(v);
    }
    return offsets;
}

// In UTF-8 the artist goes from 8 bytes to 4 and the title from 23 to 12. The 15 bytes saved are
// enough for a free atom, which needs 8.
const std::map<std::size_t, std::u16string> kShorter = {{0, u"Kino"}, {1, u"Gruppa krovi"}};
// 59 bytes instead of 8, so 51 more: a free atom of 64 can give them and still keep 13 for itself,
// one of 16 cannot.
const std::map<std::size_t, std::u16string> kLonger = {
    {0, u"Kino Kino Kino Kino Kino Kino Kino Kino Kino Kino Kino Kino"}};

TEST(Mp4Tags, AFreeAtomAfterIlstMetaUdtaOrMoovGivesTheRoom) {
    // In the case with an 8-byte free atom the new text, four letters and four spaces, takes 8
    // bytes like the old Cyrillic one, so the atom has nothing to give up.
    struct Case {
        const char* name;
        Mp4 file;
        std::map<std::size_t, std::u16string> texts;
        bool inPlace;
    } cases[] = {
        {"free after ilst", {.freeLevel = 3}, kLonger, true},
        {"free after meta", {.freeLevel = 2}, kLonger, true},
        {"free after udta", {.freeLevel = 1}, kLonger, true},
        {"free after moov", {.freeLevel = 0}, kLonger, true},
        {"free after moov, moov last", {.moovFirst = false, .freeLevel = 0}, kLonger, true},
        {"a free atom exactly as large goes",
         {.freeLevel = 2, .freeSize = 8},
         {{0, u"Kino    "}},
         true},
        {"no free atom, shorter: a new one after ilst", {}, kShorter, true},
        {"QuickTime's meta without version",
         {.quickTimeMeta = true, .freeLevel = 3},
         kShorter,
         true},
        {"too small a free atom: beside", {.freeLevel = 3, .freeSize = 16}, kLonger, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::size_t audioAt = 0;
        const std::string old = c.file.Build(audioAt);
        const std::string path = dir.Write("a.m4a", old);
        const Rewrite r = RewriteFile(path, c.texts);
        ASSERT_EQ(r.Refusal, "");
        ASSERT_TRUE(r.Result);
        EXPECT_EQ(r.InPlace, c.inPlace);
        const std::string fresh = ReadAll(path);
        if (c.inPlace) {
            // In place means that neither the file's size nor the audio's position changes.
            EXPECT_EQ(fresh.size(), old.size());
            EXPECT_TRUE(fresh.compare(audioAt, 3000, std::string(3000, '\x5A')) == 0);
        }
        EXPECT_TRUE(Undone(fresh, r.Undo) == old);
    }
}

TEST(Mp4Tags, AMoovThatGrowsBesideMovesTheChunkOffsetsIntoWhatFollowsIt) {
    for (bool wide : {false, true}) {
        for (bool moovFirst : {true, false}) {
            SCOPED_TRACE(std::string(wide ? "co64" : "stco") +
                         (moovFirst ? ", moov first" : ", moov last"));
            TempDir dir;
            std::size_t audioAt = 0;
            // No free atom here, so the longer artist cannot fit and a copy beside is forced.
            const Mp4 file{.moovFirst = moovFirst, .wide = wide};
            const std::string old = file.Build(audioAt);
            const std::string path = dir.Write("a.m4a", old);
            const Rewrite r = RewriteFile(path, kLonger);
            ASSERT_EQ(r.Refusal, "");
            ASSERT_FALSE(r.InPlace);
            const std::string fresh = ReadAll(path);
            // With moov last the audio stands before everything that grows, so its offset and the
            // table's values must stay as they were.
            const std::size_t newAt = moovFirst ? fresh.find(std::string(3000, '\x5A')) : audioAt;
            ASSERT_NE(newAt, std::string::npos);
            // The audio moved by a multiple of 4096 (the room makes it so), the offsets with it.
            EXPECT_EQ((newAt - audioAt) % 4096, 0u);
            EXPECT_EQ(ChunkOffsets(fresh, wide),
                      (std::vector<uint64_t>{newAt, newAt + 1000, newAt + 2000}));
            EXPECT_TRUE(Undone(fresh, r.Undo) == old);
        }
    }
}

TEST(Mp4Tags, AFragmentedFileThatMustGrowIsLeftAlone) {
    TempDir dir;
    std::size_t audioAt = 0;
    const std::string old = Mp4{.fragment = true}.Build(audioAt);
    const std::string path = dir.Write("a.m4a", old);
    // The refusal must leave the file untouched, since the second rewrite below starts from the
    // same bytes. That one shortens the texts, so nothing has to move.
    EXPECT_EQ(RewriteFile(path, kLonger).Refusal, "fragmented MP4 that must grow");
    EXPECT_TRUE(ReadAll(path) == old);
    // In place it may be written.
    EXPECT_EQ(RewriteFile(path, kShorter).Refusal, "");
}

}  // namespace
}  // namespace velmora
