// The APEv2 tag: its items read and written back with new values, and the tag at the end of an
// MP3 file found, rewritten in place or beside, checked before it replaces the old file, and
// undone by its recipe; on tiny files built here.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "FormatBytes.h"
#include "TempDir.h"
#include "apev2/ApeTag.h"
#include "apev2/Mp3ApeTag.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"

namespace velmora {
namespace {

using namespace test;
using namespace std::string_literals;
namespace fs = std::filesystem;

// The span borrows the string's bytes, so the string must outlive every use of the view. A tag
// parsed from it reads that same memory.
std::span<const uint8_t> Span(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// An owning copy, needed where replacement bytes are handed over as a vector rather than as a
// view.
std::vector<uint8_t> Vec(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string Str(std::span<const uint8_t> b) {
    return {b.begin(), b.end()};
}

// MPEG audio frames' first bytes, then bytes that hold no tag.
std::string Audio(std::size_t n = 3000) {
    // Each filler byte is 13 more than the one before, modulo 256, so neither "TAG" nor "APETAGEX"
    // can turn up by chance and be taken for a tag. The content is the same on each call, which
    // lets tests compare whole files.
    std::string audio = "\xFF\xFB\x90\x64";
    for (std::size_t i = 0; audio.size() < n; ++i) audio += char(i * 13 + 5);
    return audio;
}

// A Lyrics3 v2.00 block: "LYRICSBEGIN" (or `begin`), the fields, their size, "LYRICS200".
std::string Lyrics(const std::string& fields, const std::string& begin = "LYRICSBEGIN") {
    // The size written after the body counts the begin mark and the fields, but neither its own
    // six digits nor the end mark. For "IND0000210" that is 11 + 10 = 21, written "000021".
    const std::string body = begin + fields;
    char size[8];
    std::snprintf(size, sizeof size, "%06zu", body.size());
    return body + size + "LYRICS200";
}

// 3 + 125 = 128 bytes, the fixed length of an ID3v1 block at the end of a file.
const std::string kId3v1 = "TAG" + std::string(125, 'v');

// An APEv1 tag: no header, a footer of version 1000.
std::string ApeV1(const std::string& item) {
    // The footer takes 8 + 4 * 4 + 8 = 32 bytes, and the size field counts the item plus this
    // footer. The item count is fixed at 1, so `item` must hold exactly one item.
    return item + "APETAGEX" + Le(1000, 4) + Le(item.size() + 32, 4) + Le(1, 4) + Le(0, 4) +
           std::string(8, '\0');
}

// One value as the MP3 tag reads it: key, bytes, refusal.
struct Value {
    std::string key, bytes, refusal;
    // Memberwise equality lets a test compare the whole list at once, which also checks the order
    // and the number of values.
    bool operator==(const Value&) const = default;
};
// Found by the test library when a comparison fails, so the message shows key, bytes and refusal
// instead of raw memory.
std::ostream& operator<<(std::ostream& out, const Value& v) {
    return out << v.key << "=" << v.bytes << " (" << v.refusal << ")";
}

struct Opened {
    // Must stay declared before `tag`: members are constructed in declaration order, and the tag
    // is built from the opened stream and its status.
    TFileStream file;
    TMp3ApeTag tag;
    explicit Opened(const std::string& path)
        : file(path, TFileStream::Mode::Read), tag(file, file.StatusAtOpen()) {}
    std::vector<Value> Values() const {
        std::vector<Value> out;
        // One entry per value, not per item: a Title item holding two values parted by a zero byte
        // gives two entries. The position in this list is the index that SetValue takes.
        for (const TMp3ApeTag::TValue& v : tag.Values())
            out.push_back({std::string(kApeTextKeys[v.Key]), Str(v.Bytes), std::string(v.Refusal)});
        return out;
    }
};

// Rendering is checked against a tag built independently with the new value, so sizes, flags,
// order and untouched items are compared byte for byte.
TEST(ApeTag, ItemsAreReadFromABoundedViewAndWrittenBackWithNewValues) {
    for (bool header : {true, false}) {
        SCOPED_TRACE(header ? "header" : "no header");
        const std::string bytes =
            ape::Tag({ape::Item("Title", "Кукушка\0Звезда"s), ape::Item("Year", "1988"),
                      ape::Item("ARTIST", "Кино", 1)},
                     header);
        // The footer is the last 32 bytes, and it tells whether a header precedes the items. It is
        // therefore parsed first and then passed in with the whole tag.
        const TApeFooter footer = *TApeFooter::Parse(Span(bytes).last(32));
        EXPECT_EQ(footer.HasHeader(), header);
        EXPECT_EQ(footer.WholeSize(), bytes.size());
        const TApeTag tag(Span(bytes), footer);
        ASSERT_EQ(tag.Refusal(), "");
        ASSERT_EQ(tag.Items().size(), 3u);
        EXPECT_EQ(Str(tag.Items()[0].Key), "Title");
        EXPECT_EQ(Str(tag.Value(tag.Items()[1])), "1988");
        EXPECT_TRUE(tag.Items()[2].ReadOnly());
        EXPECT_EQ(ApeTextKey(tag.Items()[2].Key), 0u);  // "Artist", whatever its case

        // One slot per item of the tag; an empty slot leaves that item as it was. Here only the
        // Title gets new bytes, so Year and ARTIST must come through unchanged, the read-only flag
        // included.
        std::vector<std::optional<std::vector<uint8_t>>> values(3);
        const std::optional<std::vector<uint8_t>> none;
        // Inside one item the same convention holds per value: the first part is kept and the
        // second replaced, with the zero byte between them preserved.
        const std::vector<std::optional<std::vector<uint8_t>>> second = {none, Vec("Zvezda")};
        values[0] = ReplaceApeValueParts(tag.Value(tag.Items()[0]), second);
        std::vector<std::size_t> starts;
        const std::optional<std::vector<uint8_t>> out = tag.Render(values, &starts);
        ASSERT_TRUE(out);
        const std::string expected =
            ape::Tag({ape::Item("Title", "Кукушка\0Zvezda"s), ape::Item("Year", "1988"),
                      ape::Item("ARTIST", "Кино", 1)},
                     header);
        EXPECT_TRUE(Str(*out) == expected);
        // Offsets count from the start of the tag, so a header shifts them by 32. The new Title
        // item takes 8 + 5 + 1 + 21 = 35 bytes and Year 8 + 4 + 1 + 4 = 17, giving 32, 67, 84 with
        // a header and 0, 35, 52 without.
        const std::size_t first = header ? 32 : 0;
        EXPECT_EQ(starts, (std::vector<std::size_t>{
                              first, first + ape::Item("Title", "Кукушка\0Zvezda"s).size(),
                              first + ape::Item("Title", "Кукушка\0Zvezda"s).size() +
                                  ape::Item("Year", "1988").size()}));
    }
}

TEST(ApeTag, ATagOfAnotherLayoutIsRefused) {
    const std::string item = ape::Item("Artist", "Кино");
    // Each case breaks one rule and keeps the rest consistent. The Artist item is 23 bytes, so
    // with "xx" behind it the footer says 23 + 34 = 57: the size fits the buffer, and only the two
    // bytes left over after the single item are wrong.
    struct Case {
        const char* name;
        std::string bytes;
        const char* refusal;
    } cases[] = {
        {"APEv1", ApeV1(item), "APEv1 tag"},
        {"another version",
         item + "APETAGEX" + Le(3000, 4) + Le(item.size() + 32, 4) + Le(1, 4) + Le(0, 4) +
             std::string(8, '\0'),
         "unexpected layout"},
        {"more items than it holds", item + ape::Frame(item.size() + 32, 2, 0),
         "unexpected layout"},
        {"bytes after the last item", item + "xx" + ape::Frame(item.size() + 34, 1, 0),
         "unexpected layout"},
        {"a value beyond the footer",
         Le(999, 4) + Le(0, 4) + "Artist" + '\0' + "Кино" + ape::Frame(item.size() + 32, 1, 0),
         "unexpected layout"},
        {"a key of one letter",
         ape::Item("A", "x") + ape::Frame(ape::Item("A", "x").size() + 32, 1, 0),
         "unexpected layout"},
        {"a key without its zero byte",
         Le(0, 4) + Le(0, 4) + "Artist" + ape::Frame(8 + 6 + 32, 1, 0), "unexpected layout"},
        {"a footer that says it is the header", item + ape::Frame(item.size() + 32, 1, 0x20000000u),
         "unexpected layout"},
        {"a header that differs from the footer",
         ape::Frame(item.size() + 33, 1, 0xA0000000u) + item +
             ape::Frame(item.size() + 32, 1, 0x80000000u),
         "unexpected layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The footer has to parse in every case, even for version 1000 or 3000; the refusal is
        // expected from the tag as a whole, not from the footer.
        const std::optional<TApeFooter> footer = TApeFooter::Parse(Span(c.bytes).last(32));
        ASSERT_TRUE(footer);
        // A span's last() is undefined for more bytes than it holds, so the size the footer claims
        // is capped at what the buffer has.
        const std::size_t whole =
            static_cast<std::size_t>(std::min<uint64_t>(footer->WholeSize(), c.bytes.size()));
        const TApeTag tag(Span(c.bytes).last(whole), *footer);
        EXPECT_EQ(tag.Refusal(), c.refusal);
        // A refused tag exposes no items, not even those that come before the damage.
        EXPECT_TRUE(tag.Items().empty());
    }
}

TEST(Mp3ApeTag, TheTagIsFoundWhereOtherReadersFindIt) {
    const std::string items = ape::Item("Artist", "Кино");
    const std::vector<Value> artist = {{"Artist", "Кино", ""}};
    const std::string tag = ape::Tag({items});
    struct Case {
        const char* name;
        std::string file;
        // Found and refused are separate answers. A tag behind a Lyrics3v2 block with a wrong
        // beginning is found but refused, while a block whose size is no number hides the tag, so
        // nothing is found and no refusal is given.
        bool found;
        std::string refusal;
        std::vector<Value> values;
    } cases[] = {
        {"at the very end", Audio() + tag, true, "", artist},
        {"at the very end, no header", Audio() + ape::Tag({items}, false), true, "", artist},
        {"before an ID3v1 tag", Audio() + tag + kId3v1, true, "", artist},
        {"before a Lyrics3v2 block before an ID3v1 tag",
         Audio() + tag + Lyrics("IND0000210EAL00004Kino") + kId3v1, true, "", artist},
        {"a Lyrics3v2 block that does not begin where its size says",
         Audio() + tag + Lyrics("IND0000210", "LYRICSBEGAN") + kId3v1,
         true,
         "unexpected Lyrics3v2 block",
         {}},
        {"a Lyrics3v2 size that is no number",
         Audio() + tag + "LYRICSBEGIN0000x1LYRICS200" + kId3v1,
         false,
         "",
         {}},
        {"an APEv1 tag", Audio() + ApeV1(items) + kId3v1, true, "APEv1 tag", {}},
        {"a tag larger than the file",
         Audio(10) + ape::Frame(100000, 1, 0) + kId3v1,
         true,
         "unexpected layout",
         {}},
        {"no tag", Audio() + kId3v1, false, "", {}},
        {"a file shorter than a footer", "ID3", false, "", {}},
        {"a tag before some other block", Audio() + tag + "more" + kId3v1, false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Opened opened(dir.Write("a.mp3", c.file));
        EXPECT_EQ(opened.tag.Found(), c.found);
        EXPECT_EQ(opened.tag.Refusal(), c.refusal);
        EXPECT_EQ(opened.Values(), c.values);
        // The start is 3000 with or without a header, as the header belongs to the tag. Refused
        // cases are left out: one of them has just 10 bytes of audio.
        if (c.found && c.refusal.empty()) {
            EXPECT_EQ(opened.tag.Start(), Audio().size());
        }
    }
}

// Item flags carry read-only in bit 0 and the type in bits 1 and 2, so 1 is read-only text, 2
// binary, 4 an external locator and 6 the reserved type. Year and the cover give no values, both
// Album items are listed, and keys come back in the table's spelling whatever their case in the
// file.
TEST(Mp3ApeTag, TheFourItemsGiveTheirValuesAndWhyTheyCannotChange) {
    TempDir dir;
    const Opened opened(dir.Write(
        "a.mp3",
        Audio() + ape::Tag({ape::Item("Title", "Кукушка\0Звезда"s), ape::Item("Year", "1988"),
                            ape::Item("album artist", "Цой", 1), ape::Item("Album", "x", 2),
                            ape::Item("ARTIST", "link", 4), ape::Item("Album", "", 6),
                            ape::Item("Cover Art (Front)", "c.png\0\x89PNG"s, 2)})));
    ASSERT_EQ(opened.tag.Refusal(), "");
    EXPECT_EQ(opened.Values(), (std::vector<Value>{
                                   {"Title", "Кукушка", ""},
                                   {"Title", "Звезда", ""},
                                   {"Album Artist", "Цой", "read-only item"},
                                   {"Album", "x", "binary item"},
                                   {"Artist", "link", "external locator item"},
                                   {"Album", "", "item of a reserved type"},
                               }));
}

// Opens `path`, gives values new bytes, builds and writes.
struct Written {
    // Empty when the build succeeded. Otherwise it holds the reason, `result` stays empty and the
    // file was not written.
    std::string refusal;
    bool inPlace = false;
    TUndoRecipe undo;
    std::optional<TRewriteResult> result;
    std::vector<uint8_t> newTag;
};
// The map's keys count values, not items: with Year followed by a two-valued Title, index 1 is the
// second title. The file is opened and read anew on each call, so every write starts from what is
// on disk.
Written Write(const std::string& path, const std::map<std::size_t, std::string>& values,
              const TRewriteOptions& options = {}) {
    Opened opened(path);
    Written w;
    for (const auto& [i, bytes] : values) opened.tag.SetValue(i, Vec(bytes));
    // Build comes after all values are set and before the plan, the recipe and the new tag are
    // read. A refusal here ends the run before anything is written.
    if (!opened.tag.Build()) {
        w.refusal = opened.tag.Refusal();
        return w;
    }
    w.inPlace = opened.tag.InPlace();
    w.undo = opened.tag.Undo();
    w.newTag = opened.tag.NewTag();
    w.result = opened.tag.Write(options);
    return w;
}

// Tells an in-place write from a replacement: writing into the file keeps its inode, while a new
// file put under the name brings another one.
ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

struct WriteCase {
    const char* name;
    std::vector<std::string> items;
    bool header;
    std::string before, after;  // the bytes around the tag
    // New bytes by value index, as the Write helper takes them.
    std::map<std::size_t, std::string> values;
    std::vector<std::string> expected;  // the items after
    bool inPlace;
};

// The byte lengths decide the path. "Жанна" and its replacement both take 10 bytes, so the tag
// fits in place; "Звезда" shrinks from 12 bytes to 6 and "Щ" grows from 2 to 12, so those files
// are written beside. Tests pick the last case by its position, so new cases belong at the end.
std::vector<WriteCase> WriteCases() {
    return {
        {"the same size: in place",
         {ape::Item("Artist", "Жанна"), ape::Item("Year", "1988")},
         true,
         Audio(),
         kId3v1,
         {{0, "ZhZhZhZhZh"}},
         {ape::Item("Artist", "ZhZhZhZhZh"), ape::Item("Year", "1988")},
         true},
        {"smaller: beside, no header, the Lyrics3v2 block and the ID3v1 tag kept",
         {ape::Item("Year", "1988"), ape::Item("Title", "Кукушка\0Звезда"s)},
         false,
         Audio(),
         Lyrics("IND0000210") + kId3v1,
         {{1, "Zvezda"}},
         {ape::Item("Year", "1988"), ape::Item("Title", "Кукушка\0Zvezda"s)},
         false},
        {"larger: beside, at the very end",
         {ape::Item("Album", "Щ"), ape::Item("Cover Art (Front)", "c.png\0\x89PNG"s, 2),
          ape::Item("Artist", "Кино", 1)},
         true,
         "ID3\x03" + std::string(6, '\0') + Audio(),
         "",
         {{0, "Shchshchshch"}},
         {ape::Item("Album", "Shchshchshch"), ape::Item("Cover Art (Front)", "c.png\0\x89PNG"s, 2),
          ape::Item("Artist", "Кино", 1)},
         false},
    };
}

TEST(Mp3ApeTag, EveryOtherItemAndByteKeepsItsPlaceAndTheSizesFollow) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string old = c.before + ape::Tag(c.items, c.header) + c.after;
        const std::string path = dir.Write("a.mp3", old);
        const ino_t inode = Inode(path);
        const Written w = Write(path, c.values);
        ASSERT_EQ(w.refusal, "");
        ASSERT_TRUE(w.result);
        EXPECT_EQ(w.inPlace, c.inPlace);
        EXPECT_EQ(w.result->Outcome,
                  c.inPlace ? TRewriteOutcome::WrittenInPlace : TRewriteOutcome::WrittenBeside);
        // Both directions matter: an in-place write must keep the inode, and a write beside must
        // change it.
        EXPECT_EQ(Inode(path) == inode, c.inPlace);
        const std::string fresh = ReadAll(path);
        EXPECT_TRUE(fresh == c.before + ape::Tag(c.expected, c.header) + c.after);

        // The recipe puts the old tag back from the new one; the items that stay are copies.
        std::optional<std::vector<uint8_t>> back = ApplyUndo(w.undo, w.newTag);
        ASSERT_TRUE(back);
        EXPECT_TRUE(Str(*back) == ape::Tag(c.items, c.header));
        EXPECT_EQ(w.undo.Start, c.before.size());
        // The recipe should store only what the new tag cannot supply: 32 bytes each for footer
        // and header, plus the old bytes of each changed item in full. The first case gives 64 +
        // 25 = 89, the second 32 + 41 = 73, the third 64 + 16 = 80.
        uint64_t literal = 0, changed = 32 * (c.header ? 2 : 1);
        for (const TUndoPiece& piece : w.undo.Pieces) literal += piece.Copy ? 0 : piece.Length;
        for (std::size_t i = 0; i < c.items.size(); ++i)
            changed += c.items[i] != c.expected[i] ? c.items[i].size() : 0;
        EXPECT_EQ(literal, changed);
        // The scratch directory started with just the audio file, so a second entry would be a
        // leftover temporary.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++entries;
        EXPECT_EQ(entries, 1u) << "no file left beside";
    }
}

// A type of its own, so that EXPECT_THROW accepts the hook's exception and not another runtime
// error.
struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped") {}
};

// A first run counts the steps without stopping; then the write is repeated once per step and
// interrupted there. What is on disk must equal the old or the new file exactly, never a mixture.
TEST(Mp3ApeTag, AWriteStoppedAtAnyStepLeavesTheCompleteOldOrNewFile) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string old = c.before + ape::Tag(c.items, c.header) + c.after;
        const std::string fresh = c.before + ape::Tag(c.expected, c.header) + c.after;
        const std::string path = dir.Write("a.mp3", old);
        int steps = 0;
        TRewriteOptions count;
        // Both runs need the same chunk size, or the count from the first would not match the
        // steps of the second.
        count.ChunkSize = 512;
        count.Hook = [&](TWriteStep) { ++steps; };
        ASSERT_TRUE(Write(path, c.values, count).result);
        EXPECT_GE(steps, c.inPlace ? 2 : 9);
        for (int stop = 0; stop < steps; ++stop) {
            // Restores the old content, since the previous stop may have left the new file in
            // place.
            dir.Write("a.mp3", old);
            int step = 0;
            TRewriteOptions options;
            options.ChunkSize = 512;
            options.Hook = [&](TWriteStep) {
                // Steps are numbered from 0, so `stop` runs through all counted steps and the
                // exception leaves the write from inside the hook.
                if (step++ == stop) throw Stop();
            };
            EXPECT_THROW(Write(path, c.values, options), Stop);
            const std::string now = ReadAll(path);
            EXPECT_TRUE(now == old || now == fresh) << "stopped at step " << stop;
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++entries;
            EXPECT_EQ(entries, 1u) << "no file left beside, stop " << stop;
        }
    }
}

// The byte at `at` of `path` flipped, its modification time kept.
void Flip(const std::string& path, std::size_t at) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string bytes = ReadAll(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] = char(bytes[at] ^ 0x20);
    // Opening for input as well keeps the file from being truncated, so the size and inode stay
    // the same. The temporary stream closes at the end of this statement, before the times are set
    // back; a later flush would change them again.
    std::ofstream(path, std::ios::binary | std::ios::in)
        .write(bytes.data(), std::streamsize(bytes.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Mp3ApeTag, AFileChangedSinceItWasReadIsNotWritten) {
    // Another program rewrites a byte of the tag or of the blocks after it (at the same size and
    // time) right before the write.
    for (const WriteCase& c : WriteCases()) {
        const std::string tag = ape::Tag(c.items, c.header);
        // 40 bytes before the tag's end lies 8 bytes before the 32-byte footer, inside the last
        // item. The second offset is the first byte of the block that follows the tag.
        for (const auto& [what, at] : {std::pair{"in the tag", c.before.size() + tag.size() - 40},
                                       std::pair{"after the tag", c.before.size() + tag.size()}}) {
            // With nothing behind the tag this offset equals the file's size, and there is no byte
            // to flip.
            if (c.after.empty() && std::string_view(what) == "after the tag") continue;
            SCOPED_TRACE(std::string(c.name) + ", " + what);
            TempDir dir;
            const std::string path = dir.Write("a.mp3", c.before + tag + c.after);
            TRewriteOptions options;
            options.Lease = false;
            // Runs inside the write, after the tag was read and the new one built, so the change
            // falls between reading and committing. Size and modification time stay equal, so they
            // cannot reveal it.
            options.BeforeCommit = [&, at = at](uint64_t) { Flip(path, at); };
            const Written w = Write(path, c.values, options);
            ASSERT_TRUE(w.result);
            EXPECT_EQ(w.result->Outcome, TRewriteOutcome::FileChanged);
            // The file must hold the other program's byte and nothing of the new tag.
            std::string changed = c.before + tag + c.after;
            changed[at] = char(changed[at] ^ 0x20);
            EXPECT_TRUE(ReadAll(path) == changed);
        }
    }
}

TEST(Mp3ApeTag, AFileBesideThatDoesNotHoldWhatWasBuiltDoesNotReplaceTheOld) {
    const WriteCase c = WriteCases()[2];  // written beside: audio, then the tag
    const std::string old = c.before + ape::Tag(c.items, c.header) + c.after;
    // One offset lies in the copied audio, the other 8 bytes before the footer of the new tag, at
    // the first byte of the unchanged artist "Кино". Both are bytes the rewrite should have
    // carried over as they were.
    for (const auto& [what, at] :
         {std::pair{"the audio", std::size_t{100}},
          std::pair{"an item kept",
                    c.before.size() + ape::Tag(c.expected, c.header).size() - 40}}) {
        SCOPED_TRACE(what);
        TempDir dir;
        const std::string path = dir.Write("a.mp3", old);
        // On a file system that makes no file without a name, where the copy can be found by
        // its name while it is written.
        struct Named : FileSystemCalls {
            // Reports that unnamed files are unsupported, which sends the write to a temporary
            // file with a name that the hook below can find.
            int OpenUnnamed(const char*, mode_t) override {
                errno = EOPNOTSUPP;
                return -1;
            }
        } calls;
        // Declared after `calls`, so it is destroyed first and never outlives the object it refers
        // to.
        ReplaceSystemCalls seam(calls);
        TRewriteOptions options;
        // The copy is spoilt once on disk, as a failing disk or another program might.
        options.Hook = [&, at = at](TWriteStep step) {
            // Spoils the copy at this one step, when its bytes are complete; at an earlier step
            // the offset might not exist yet.
            if (step != TWriteStep::TempSynced) return;
            // The prefix test selects the temporary and passes over a.mp3, which must stay intact
            // for the final comparison.
            for (const auto& e : fs::directory_iterator(dir.Path()))
                if (e.path().filename().string().rfind(".velmora-", 0) == 0) Flip(e.path(), at);
        };
        const Written w = Write(path, c.values, options);
        ASSERT_TRUE(w.result);
        EXPECT_EQ(w.result->Outcome, TRewriteOutcome::NotVerified);
        EXPECT_TRUE(ReadAll(path) == old);
    }
}

// Replacing the file would move one name to a new inode and leave the other name on the old
// content. Writing in place changes both names together, so only that path is allowed when a
// second link exists.
TEST(Mp3ApeTag, AHardLinkedFileIsWrittenInPlaceButNeverCopied) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string old = c.before + ape::Tag(c.items, c.header) + c.after;
        const std::string path = dir.Write("a.mp3", old);
        ASSERT_EQ(::link(path.c_str(), (dir / "other").c_str()), 0);
        const Written w = Write(path, c.values);
        // The refusal comes from Build, so for the cases that need a copy nothing has been written
        // by then.
        EXPECT_EQ(w.refusal, c.inPlace ? "" : "hard-linked file");
        EXPECT_EQ(ReadAll(path) == old, !c.inPlace);
        // Holds either way: both names show the new file after an in-place write and the old one
        // after a refusal.
        EXPECT_TRUE(ReadAll(dir / "other") == ReadAll(path));
    }
}

}  // namespace
}  // namespace velmora
