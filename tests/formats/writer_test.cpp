// What every format's write promises, shown on tiny files built here (FLAC, Monkey's Audio): a
// write stopped at any step leaves the complete old or new file; a file changed meanwhile, a
// read-only file and a hard-linked file that must be copied are not written. And the APEv2 tag's
// own cases.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "FormatFiles.h"
#include "TempDir.h"
#include "platform/Exceptions.h"
#include "platform/UniqueFd.h"

namespace velmora {
namespace {

using namespace test;
using namespace std::string_literals;

// A type of its own lets EXPECT_THROW tell the hook's interruption from an error raised by the
// writer itself.
struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped") {}
};

// One input with the route expected of it. The keys of `texts` are indices into
// TFormatTags::Values(), as RewriteFile takes them; `inPlace` also decides the expected number of
// steps and what a hard link leads to.
struct File {
    const char* name;
    std::string bytes;
    std::map<std::size_t, std::u16string> texts;
    bool inPlace;
};

// The first FLAC file has shorter new texts and padding to spare. In the second, the artist grows
// from 8 to 24 bytes of UTF-8 with no padding to take them. The APE file is expected to be copied
// although its value shrinks from 8 bytes to 4, so a shorter text alone does not mean a write in
// place.
std::vector<File> Files() {
    using namespace flac;
    return {
        {"a.flac",
         "fLaC" + StreamInfo() + Comment({"ARTIST=Кино", "TITLE=Кукушка"}) + Padding(100, true) +
             Audio(),
         {{0, u"Kino"}, {1, u"Kukushka"}},
         true},
        {"b.flac",
         "fLaC" + StreamInfo() + Comment({"ARTIST=Кино"}, true) + Audio(),
         {{0, u"Kino Kino Kino Kino Kino"}},
         false},
        {"c.ape",
         ape::Audio() + ape::Tag({ape::Item("Artist", "Кино")}) + ape::Id3v1(),
         {{0, u"Kino"}},
         false},
    };
}

// An undisturbed write first counts the hook's calls and gives the complete new content; then the
// write is repeated once for each of those calls, throwing there.
TEST(FormatTags, AStoppedWriteLeavesTheCompleteOldOrNewFile) {
    for (const File& f : Files()) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = dir.Write(f.name, f.bytes);
        int steps = 0;
        TRewriteOptions count;
        count.Hook = [&](TWriteStep) { ++steps; };
        // Must equal the chunk size of the stopped runs below, or the steps counted here may not
        // be the steps they go through.
        count.ChunkSize = 256;
        const Rewrite done = RewriteFile(path, f.texts, count);
        ASSERT_EQ(done.Refusal, "");
        EXPECT_EQ(done.InPlace, f.inPlace);
        const std::string fresh = ReadAll(path);
        // If old and new were equal, the check after each stop could not tell a finished write
        // from one that never began.
        ASSERT_NE(fresh, f.bytes);
        // A lower bound, so that the loop below cannot pass by having next to nothing to stop.
        EXPECT_GE(steps, f.inPlace ? 2 : 9);
        for (int stop = 0; stop < steps; ++stop) {
            // The round before may have left the new file, so each one starts from the old bytes
            // again.
            dir.Write(f.name, f.bytes);
            int step = 0;
            TRewriteOptions options;
            options.ChunkSize = 256;
            options.Hook = [&](TWriteStep) {
                // Counted from 0: with `stop` at 2, two calls pass and the third throws.
                if (step++ == stop) throw Stop();
            };
            EXPECT_THROW(RewriteFile(path, f.texts, options), Stop);
            const std::string now = ReadAll(path);
            EXPECT_TRUE(now == f.bytes || now == fresh) << "stopped at step " << stop;
            std::size_t entries = 0;
            for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path()))
                ++entries;
            EXPECT_EQ(entries, 1u) << "no file left beside, stop " << stop;
        }
    }
}

TEST(FormatTags, AFileChangedMeanwhileIsNotWritten) {
    for (const File& f : Files()) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = dir.Write(f.name, f.bytes);
        TRewriteOptions options;
        // Runs after RewriteFile has read the tags and built the new ones, so the writer holds a
        // view of the file that is now out of date.
        options.BeforeCommit = [&](uint64_t) { dir.Write(f.name, f.bytes + "more"); };
        const Rewrite r = RewriteFile(path, f.texts, options);
        ASSERT_TRUE(r.Result);
        EXPECT_EQ(r.Result->Outcome, TRewriteOutcome::FileChanged);
        EXPECT_TRUE(ReadAll(path) == f.bytes + "more");
    }
}

// Another program's save of the same size within the tags, its modification time given back as a
// file system of coarse or no times would leave it: the bytes the writer read are read again
// right before the write, so nothing of it is lost.
TEST(FormatTags, ASameSizeRewriteOfTheTagsBytesReadIsSeen) {
    for (const File& f : Files()) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = dir.Write(f.name, f.bytes);
        std::string theirs = f.bytes;
        // Finds the second letter of the key, "ARTIST" in FLAC and "Artist" in APE.
        std::size_t key = theirs.find("RTIST");
        if (key == std::string::npos) key = theirs.find("rtist");
        ASSERT_NE(key, std::string::npos);
        theirs[key] = 'X';  // the key of a field: its value then belongs to no field read
        TRewriteOptions options;
        options.BeforeCommit = [&](uint64_t) {
            // Taken before the byte is written, since the write itself moves the modification time
            // that is given back below.
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::pwrite(fd.Get(), &theirs[key], 1, static_cast<off_t>(key)), 1);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::futimens(fd.Get(), times), 0);
        };
        const Rewrite r = RewriteFile(path, f.texts, options);
        ASSERT_TRUE(r.Result);
        EXPECT_EQ(r.Result->Outcome, TRewriteOutcome::FileChanged);
        EXPECT_TRUE(ReadAll(path) == theirs);
    }
}

TEST(FormatTags, AReadOnlyFileRaisesTheOpenErrorAndStaysAsItWas) {
    for (const File& f : Files()) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = dir.Write(f.name, f.bytes);
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        // Reading is still permitted, so the error comes from the writing side. Replacing a
        // directory entry needs no write permission on the file, yet the files that would be
        // copied must raise it too.
        EXPECT_THROW(RewriteFile(path, f.texts), EFOpenError);
        EXPECT_TRUE(ReadAll(path) == f.bytes);
    }
}

TEST(FormatTags, AHardLinkedFileIsWrittenInPlaceButNeverCopied) {
    for (const File& f : Files()) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = dir.Write(f.name, f.bytes);
        // Both names share one inode: a write in place shows under both, while a replaced file
        // would leave "other" with the old bytes.
        ASSERT_EQ(::link(path.c_str(), (dir / "other").c_str()), 0);
        const Rewrite r = RewriteFile(path, f.texts);
        // A copy is refused before anything is written, so that a dry run tells it too.
        EXPECT_EQ(r.Refusal, f.inPlace ? "" : "hard-linked file");
        // RewriteFile returns before Write when Build refuses, which leaves the result empty.
        EXPECT_EQ(r.Result.has_value(), f.inPlace);
        if (r.Result) {
            EXPECT_EQ(r.Result->Outcome, TRewriteOutcome::WrittenInPlace);
        }
        EXPECT_EQ(ReadAll(path) == f.bytes, !f.inPlace);
        EXPECT_TRUE(ReadAll(dir / "other") == ReadAll(path));
    }
}

TEST(ApeTags, ItemsKeepTheirBytesAndOrderTheFourFieldsTheirValues) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        bool header;
        // Indices count values, not items: in the first case the title's two values are 0 and 1,
        // "Year" has none and the album artist is 2. A read-only item still takes its index, so
        // the album of the last case is 1.
        std::map<std::size_t, std::u16string> texts;
        std::vector<std::string> expected;  // the items after
    } cases[] = {
        {"values of a list, keys in any case",
         {ape::Item("TITLE", "Группа крови\0Второе"s), ape::Item("Year", "1988"),
          ape::Item("album artist", "Цой")},
         true,
         {{0, u"Gruppa krovi"}, {1, u"Vtoroe"}, {2, u"Tsoi"}},
         {ape::Item("TITLE", "Gruppa krovi\0Vtoroe"s), ape::Item("Year", "1988"),
          ape::Item("album artist", "Tsoi")}},
        {"one value of a list, no header",
         {ape::Item("Artist", "Кино\0Цой"s)},
         false,
         {{1, u"Tsoi"}},
         {ape::Item("Artist", "Кино\0Tsoi"s)}},
        {"a read-only item stays",
         {ape::Item("Artist", "Кино", 1), ape::Item("Album", "Альбом")},
         true,
         {{1, u"Al'bom"}},
         {ape::Item("Artist", "Кино", 1), ape::Item("Album", "Al'bom")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string audio = ape::Audio();
        const std::string path =
            dir.Write("a.ape", audio + ape::Tag(c.items, c.header) + ape::Id3v1());
        const Rewrite r = RewriteFile(path, c.texts);
        ASSERT_EQ(r.Refusal, "");
        // Comparing the whole file also covers the audio before the tag, the ID3v1 tag after it
        // and the tag's own size fields.
        EXPECT_TRUE(ReadAll(path) == audio + ape::Tag(c.expected, c.header) + ape::Id3v1());
    }
}

TEST(ApeTags, ARefusedTagStaysAsItIs) {
    TempDir dir;
    const std::string v1 = ape::Audio() + ape::Item("Artist", "Кино") + "APETAGEX" + Le(1000, 4) +
                           Le(32 + 16, 4) + Le(1, 4) + Le(0, 4) + std::string(8, '\0');
    const std::string path = dir.Write("a.ape", v1);
    // No new texts are needed: RewriteFile calls Build in any case, and the refusal comes from
    // there.
    EXPECT_EQ(RewriteFile(path, {}).Refusal, "APEv1 tag");
    EXPECT_TRUE(ReadAll(path) == v1);
}

}  // namespace
}  // namespace velmora
