// The atomic replace of a file by pieces: which piece lists are written in place and which beside,
// the bytes that result, what is refused, and that a write stopped at any step leaves the
// complete old or new file. (The replace of a file's start is tested with its one user, the ID3v2
// tag writer.)

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/Exceptions.h"
#include "platform/FileRewrite.h"
#include "platform/UndoRecipe.h"

namespace velmora {
namespace {

using test::ReadAll;
using test::TempDir;

TPiece Copy(uint64_t offset, uint64_t length) {
    return {true, offset, length, {}};
}
TPiece Literal(const std::string& bytes) {
    return {false, 0, bytes.size(), {bytes.begin(), bytes.end()}};
}

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped") {}
};

// Writes `pieces` over `path`; with `stopAt` >= 0 the write is stopped at that step. Returns the
// number of steps seen.
int Replace(const std::string& path, const std::vector<TPiece>& pieces, TRewriteResult* result,
            int stopAt = -1) {
    TRewriteFile file = OpenForRewrite(path);
    TRewriteOptions options;
    options.ChunkSize = 4;
    int steps = 0;
    options.Hook = [&](TWriteStep) {
        if (steps++ == stopAt) throw Stop();
    };
    try {
        TRewriteResult r = ReplaceFilePieces(file, pieces, options);
        if (result) *result = r;
    } catch (const Stop&) {
    }
    return steps;
}

const std::string kOld = "HEADER--tags-tags--padding.....AUDIO-AUDIO-AUDIO";

TEST(ReplaceFilePieces, WritesInPlaceOnlyWhereEveryCopyKeepsItsOffset) {
    struct Case {
        const char* name;
        std::vector<TPiece> pieces;
        std::string expected;
        bool inPlace;
    } cases[] = {
        {"a literal over the same bytes' place",
         {Copy(0, 8), Literal("TAGS"), Copy(12, 36)},
         "HEADER--TAGS-tags--padding.....AUDIO-AUDIO-AUDIO",
         true},
        {"two literals with a copy between",
         {Copy(0, 8), Literal("T"), Copy(9, 10), Literal("xx"), Copy(21, 27)},
         "HEADER--Tags-tags--xxdding.....AUDIO-AUDIO-AUDIO",
         true},
        {"nothing but copies, each at its place", {Copy(0, 20), Copy(20, 28)}, kOld, true},
        {"the tags grow into the padding",
         {Copy(0, 8), Literal("tags-tags-tags-"), Literal("pad....."), Copy(31, 17)},
         "HEADER--tags-tags-tags-pad.....AUDIO-AUDIO-AUDIO",
         true},
        {"the audio moves",
         {Copy(0, 8), Literal("t"), Copy(31, 17)},
         "HEADER--tAUDIO-AUDIO-AUDIO",
         false},
        {"the same size, a copy elsewhere",
         {Copy(31, 17), Copy(19, 12), Copy(0, 19)},
         "AUDIO-AUDIO-AUDIOpadding.....HEADER--tags-tags--",
         false},
        {"the file grows at its end", {Copy(0, 48), Literal("APETAG")}, kOld + "APETAG", false},
        {"the file shrinks at its end", {Copy(0, 31)}, kOld.substr(0, 31), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Write("a.flac", kOld);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        TRewriteResult result{TRewriteOutcome::FileChanged, 0};
        Replace(path, c.pieces, &result);
        EXPECT_EQ(ReadAll(path), c.expected);
        EXPECT_EQ(result.Outcome,
                  c.inPlace ? TRewriteOutcome::WrittenInPlace : TRewriteOutcome::WrittenBeside);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
        EXPECT_EQ(result.Inode, static_cast<uint64_t>(after.st_ino));
    }
}

TEST(ReplaceFilePieces, AStoppedWriteLeavesTheCompleteOldOrNewFile) {
    const std::vector<std::vector<TPiece>> lists = {
        {Copy(0, 8), Literal("T"), Copy(9, 10), Literal("xx"), Copy(21, 27)},
        {Copy(0, 8), Literal("tags"), Copy(31, 17)},
        {Literal("NEW"), Copy(8, 10), Literal("NEWER"), Copy(31, 17)},
    };
    for (const std::vector<TPiece>& pieces : lists) {
        TempDir dir;
        const std::string path = dir.Write("a.ogg", kOld);
        const int steps = Replace(path, pieces, nullptr);
        const std::string fresh = ReadAll(path);
        ASSERT_NE(fresh, kOld);
        for (int stop = 0; stop < steps; ++stop) {
            dir.Write("a.ogg", kOld);
            Replace(path, pieces, nullptr, stop);
            const std::string now = ReadAll(path);
            EXPECT_TRUE(now == kOld || now == fresh) << "stopped at step " << stop;
            std::size_t entries = 0;
            for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path()))
                ++entries;
            EXPECT_EQ(entries, 1u) << "no file left beside, stop " << stop;
        }
    }
}

TEST(ReplaceFilePieces, RefusesWhatItCannotWriteFaithfully) {
    TempDir dir;
    const std::string path = dir.Write("a.m4a", kOld);
    TRewriteResult result{TRewriteOutcome::WrittenInPlace, 0};
    // A copy beyond the end: the file is shorter than when it was read.
    Replace(path, {Copy(0, 8), Literal("x"), Copy(9, 41)}, &result);
    EXPECT_EQ(result.Outcome, TRewriteOutcome::FileChanged);
    EXPECT_EQ(ReadAll(path), kOld);

    // A new size for a file with another name: that name would keep the old file.
    ASSERT_EQ(::link(path.c_str(), (dir / "b.m4a").c_str()), 0);
    Replace(path, {Copy(0, 8), Copy(31, 17)}, &result);
    EXPECT_EQ(result.Outcome, TRewriteOutcome::HardLinked);
    EXPECT_EQ(ReadAll(path), kOld);
    // In place it is written: both names see it.
    Replace(path, {Literal("h"), Copy(1, 47)}, &result);
    EXPECT_EQ(result.Outcome, TRewriteOutcome::WrittenInPlace);
    EXPECT_EQ(ReadAll(dir / "b.m4a"), "h" + kOld.substr(1));

    // A file without write bits.
    const std::string locked = dir.Write("c.wma", kOld);
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    EXPECT_THROW(Replace(locked, {Literal("h"), Copy(1, 47)}, &result), EFOpenError);
    EXPECT_EQ(ReadAll(locked), kOld);
}

// Another program's save while the write is recorded: neither way writes over it.
TEST(ReplaceFilePieces, AFileChangedWhileTheWriteIsRecordedIsNotWritten) {
    const std::vector<std::vector<TPiece>> lists = {{Literal("h"), Copy(1, 47)},
                                                    {Copy(0, 8), Copy(31, 17)}};
    for (const std::vector<TPiece>& pieces : lists) {
        TempDir dir;
        const std::string path = dir.Write("a.opus", kOld);
        TRewriteFile file = OpenForRewrite(path);
        TRewriteOptions options;
        options.BeforeCommit = [&](uint64_t) { dir.Write("a.opus", kOld + "more"); };
        EXPECT_EQ(ReplaceFilePieces(file, pieces, options).Outcome, TRewriteOutcome::FileChanged);
        EXPECT_EQ(ReadAll(path), kOld + "more");
    }
}

TEST(ReplaceFilePieces, TheCheckOfTheFileBesideDecides) {
    TempDir dir;
    const std::string path = dir.Write("a.wv", kOld);
    TRewriteFile file = OpenForRewrite(path);
    TRewriteOptions options;
    std::string seen;
    options.Verify = [&](const std::string& TempName) {
        seen = ReadAll(TempName);
        return false;
    };
    const std::vector<TPiece> pieces = {Copy(0, 31), Literal("APETAGEX")};
    EXPECT_EQ(ReplaceFilePieces(file, pieces, options).Outcome, TRewriteOutcome::NotVerified);
    EXPECT_EQ(seen, kOld.substr(0, 31) + "APETAGEX");
    EXPECT_EQ(ReadAll(path), kOld);
}

// A recipe of a region in the middle: the region's old bytes come back from its new ones.
TEST(UndoRecipe, PutsARegionBackFromItsNewBytes) {
    const std::vector<uint8_t> old = {'t', 'a', 'g', 's', '-', 'p', 'a', 'd'};
    const std::vector<uint8_t> fresh = {'T', 'A', 'G', 'S', 'S', '-', 'p'};
    TUndoRecipe recipe;
    recipe.Start = 8;
    recipe.NewSize = fresh.size();
    recipe.NewCrc = Crc32(fresh);
    recipe.OldSize = old.size();
    recipe.OldCrc = Crc32(old);
    recipe.Pieces = {Literal("tags"), Copy(5, 2), Literal("ad")};
    std::optional<std::vector<uint8_t>> back = ApplyUndo(recipe, fresh);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, old);
    std::vector<uint8_t> other = fresh;
    other[0] = 'X';
    EXPECT_FALSE(ApplyUndo(recipe, other));
}

}  // namespace
}  // namespace velmora
