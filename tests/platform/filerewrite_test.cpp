// The atomic replace of a file by pieces: which piece lists are written in place and which beside,
// the bytes that result, what is refused, and that a write stopped at any step leaves the
// complete old or new file. (The replace of a file's start is tested with its one user, the ID3v2
// tag writer.)

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/Exceptions.h"
#include "platform/FileRewrite.h"
#include "platform/Streams.h"
#include "platform/UndoRecipe.h"
#include "platform/UniqueFd.h"

namespace velmora {
namespace {

using test::ReadAll;
using test::TempDir;

// Names a range of the old file and carries no bytes. Where the range lands in the new file is not
// stored: it is the sum of the lengths of the pieces before it in the list.
TPiece Copy(uint64_t offset, uint64_t length) {
    return {true, offset, length, {}};
}
// Carries its own bytes and has no source range, so Offset stays 0 and Length equals the number of
// bytes held.
TPiece Literal(const std::string& bytes) {
    return {false, 0, bytes.size(), {bytes.begin(), bytes.end()}};
}

// A type of its own, so that the catch clauses below swallow only the simulated stop. Any other
// exception still reaches the test, which the read-only case relies on.
struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped") {}
};

// Writes `pieces` over `path`; with `stopAt` >= 0 the write is stopped at that step. Returns the
// number of steps seen.
int Replace(const std::string& path, const std::vector<TPiece>& pieces, TRewriteResult* result,
            int stopAt = -1) {
    TRewriteFile file = OpenForRewrite(path);
    TRewriteOptions options;
    // Small against the 48 bytes of kOld, whose longer pieces span several chunks of this size.
    options.ChunkSize = 4;
    int steps = 0;
    options.Hook = [&](TWriteStep) {
        // The step is counted before it is compared, so `stopAt` is zero-based: 0 stops at the
        // first step and makes the function return 1. The default -1 matches no step, since the
        // count starts at 0.
        if (steps++ == stopAt) throw Stop();
    };
    try {
        // When the hook throws, the assignment below is skipped and the caller's result keeps the
        // value it came with.
        TRewriteResult r = ReplaceFilePieces(file, pieces, options);
        if (result) *result = r;
    } catch (const Stop&) {
    }
    return steps;
}

// The piece offsets in the tests count on this layout: header 0 to 8, tags 8 to 19, padding 19 to
// 31, audio 31 to 48. Changing the length of any part shifts the numbers in the lists below.
const std::string kOld = "HEADER--tags-tags--padding.....AUDIO-AUDIO-AUDIO";

// Two conditions must hold for a write in place: each copy lands at the offset it was read from,
// and the total stays 48 bytes. When the tags grow into the padding, 8 + 15 + 8 = 31, just where
// the audio copy starts. With a one-byte literal the audio would land at 9 instead of 31, so that
// list goes beside. The last two cases keep every copy at its offset and go beside for their size
// alone.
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
        // Starts as an outcome that no case expects, so a result that was never filled in fails
        // the check.
        TRewriteResult result{TRewriteOutcome::FileChanged, 0};
        Replace(path, c.pieces, &result);
        EXPECT_EQ(ReadAll(path), c.expected);
        EXPECT_EQ(result.Outcome,
                  c.inPlace ? TRewriteOutcome::WrittenInPlace : TRewriteOutcome::WrittenBeside);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // The inode tells the two ways apart independently of the reported outcome: writing in
        // place keeps it, while a file written beside exists together with the old one and so has
        // another number.
        EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
        EXPECT_EQ(result.Inode, static_cast<uint64_t>(after.st_ino));
    }
}

// The first list keeps its offsets and size (8 + 1 + 10 + 2 + 27 = 48) and is written in place.
// The other two move the audio, to 12 and to 18, and are written beside, so both ways are stopped
// at each of their steps.
TEST(ReplaceFilePieces, AStoppedWriteLeavesTheCompleteOldOrNewFile) {
    const std::vector<std::vector<TPiece>> lists = {
        {Copy(0, 8), Literal("T"), Copy(9, 10), Literal("xx"), Copy(21, 27)},
        {Copy(0, 8), Literal("tags"), Copy(31, 17)},
        {Literal("NEW"), Copy(8, 10), Literal("NEWER"), Copy(31, 17)},
    };
    for (const std::vector<TPiece>& pieces : lists) {
        TempDir dir;
        const std::string path = dir.Write("a.ogg", kOld);
        // An unstopped run supplies both the number of steps to try and the new content to compare
        // with.
        const int steps = Replace(path, pieces, nullptr);
        const std::string fresh = ReadAll(path);
        // If the new content equalled the old, the either-or check below could not tell a finished
        // write from an untouched file.
        ASSERT_NE(fresh, kOld);
        for (int stop = 0; stop < steps; ++stop) {
            // The unstopped run, or an earlier stop late enough to leave the new file, may have
            // changed the content, so each round starts from the old bytes again.
            dir.Write("a.ogg", kOld);
            Replace(path, pieces, nullptr, stop);
            const std::string now = ReadAll(path);
            // The stop is an exception, so the stack of the write has been unwound by now. The
            // file is read as it stands, with no separate recovery call in between.
            EXPECT_TRUE(now == kOld || now == fresh) << "stopped at step " << stop;
            std::size_t entries = 0;
            for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path()))
                ++entries;
            EXPECT_EQ(entries, 1u) << "no file left beside, stop " << stop;
        }
    }
}

// A range shared with the file beside instead of copied, as a file system with reflinks does.
struct TShared {
    // From is an offset in the old file, At the one in the file beside. The comparison lets whole
    // lists of requests be checked, order included.
    uint64_t From, At, Length;
    bool operator==(const TShared&) const = default;
};

// Only whole blocks can be shared, and only when source and target lie equally far into a block.
// With a lead of b + 10 bytes and a copy from 10, both sides are 10 bytes into a block: b - 10
// bytes are copied, sharing runs from b to 2b for 3b bytes, and the last 300 bytes are copied. A
// seven-byte lead puts offset 0 at 7, so nothing can be shared.
TEST(ReplaceFilePieces, SharesTheWholeBlocksOfARangeThatKeepsItsOffsetInABlock) {
    TempDir dir;
    struct stat probe {};
    // The block size is taken from a file in the same folder, so the expected ranges fit the file
    // system on which the test runs.
    ASSERT_EQ(::stat(dir.Write("probe", "").c_str(), &probe), 0);
    const uint64_t b = static_cast<uint64_t>(probe.st_blksize);
    ASSERT_EQ(b & (b - 1), 0u) << "a block size that is a power of two";
    std::string old;
    // The pattern repeats every 23 bytes, which does not divide a power of two, so neighbouring
    // blocks differ and a block taken from the wrong place shows. The extra 300 bytes leave a tail
    // after the last whole block.
    for (uint64_t i = 0; i < 4 * b + 300; ++i) old += char('A' + i % 23);
    const std::string lead(b, 'N');
    struct Case {
        const char* name;
        std::vector<TPiece> pieces;
        bool canShare;                  // the stand-in's answer
        std::vector<TShared> expected;  // the ranges it is asked to share
    } cases[] = {
        {"a range moved by a whole block",
         {Literal(lead), Copy(0, old.size())},
         true,
         {{0, b, 4 * b}}},
        {"a range that starts inside a block: the bytes up to its next block are copied",
         {Literal(lead + "0123456789"), Copy(10, old.size() - 10)},
         true,
         {{b, 2 * b, 3 * b}}},
        {"two ranges, each shared",
         {Literal(lead), Copy(0, 2 * b), Copy(2 * b, 2 * b + 300)},
         true,
         {{0, b, 2 * b}, {2 * b, 3 * b, 2 * b}}},
        {"a range whose offset in a block changes is copied",
         {Literal("1234567"), Copy(0, old.size())},
         true,
         {}},
        {"a range shorter than a block is copied", {Literal(lead), Copy(0, b - 1)}, true, {}},
        {"a file system that cannot share is asked once, and the bytes are copied",
         {Literal(lead), Copy(0, 2 * b), Copy(2 * b, 2 * b + 300)},
         false,
         {{0, b, 2 * b}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from the piece list alone, so the check of the content does not depend on which
        // ranges were shared or copied.
        std::string expected;
        for (const TPiece& piece : c.pieces)
            expected += piece.Copy ? old.substr(piece.Offset, piece.Length)
                                   : std::string(piece.Bytes.begin(), piece.Bytes.end());
        const std::string path = dir.Write("a.flac", old);
        std::vector<TShared> asked;
        TRewriteOptions options;
        // Records each request, then fulfils it with an ordinary copy, so the test needs no
        // reflinks. A refusal returns before anything is written, which leaves the whole range to
        // the writer. A short pwrite also counts as a refusal.
        options.ShareBlocks = [&](int In, uint64_t From, int Out, uint64_t At, uint64_t Length) {
            asked.push_back({From, At, Length});
            if (!c.canShare) return false;
            std::vector<uint8_t> bytes(Length);
            ReadAt(In, From, bytes);
            return ::pwrite(Out, bytes.data(), bytes.size(), static_cast<off_t>(At)) ==
                   static_cast<ssize_t>(Length);
        };
        const TRewriteResult result = ReplaceFilePieces(OpenForRewrite(path), c.pieces, options);
        EXPECT_EQ(result.Outcome, TRewriteOutcome::WrittenBeside);
        EXPECT_EQ(ReadAll(path), expected);
        EXPECT_EQ(asked, c.expected);
        // Without the stand-in, the file system of the tests shares the blocks or copies them:
        // the bytes are the same either way.
        dir.Write("a.flac", old);
        ReplaceFilePieces(OpenForRewrite(path), c.pieces, {});
        EXPECT_EQ(ReadAll(path), expected);
    }
}

// The bytes of `path` in extents that the file system marks as shared with another file.
uint64_t SharedBytes(int fd) {
    constexpr unsigned kExtents = 64;
    // The extents follow the header in one block of memory. Elements of 64 bits give the alignment
    // the struct needs, the + 1 makes up for the division rounding down, and the zeroed memory
    // leaves the start of the mapped range at 0.
    std::vector<uint64_t> buffer((sizeof(fiemap) + kExtents * sizeof(fiemap_extent)) / 8 + 1);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Has the file's data written out first, so that bytes still waiting for their place on disk
    // are mapped too.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    // A failed query counts as nothing shared, which makes the caller's lower bound fail rather
    // than pass unnoticed.
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return 0;
    uint64_t shared = 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)
            shared += map->fm_extents[i].fe_length;
    return shared;
}

// The system's own sharing, where the tests' folder is on a file system that offers it.
TEST(ReplaceFilePieces, WhereTheFileSystemOffersReflinksTheFileBesideSharesTheOldBlocks) {
    TempDir dir;
    struct stat probe {};
    const std::string from = dir.Write("from", std::string(8192, 'x'));
    ASSERT_EQ(::stat(from.c_str(), &probe), 0);
    const uint64_t b = static_cast<uint64_t>(probe.st_blksize);
    {
        // Tries to clone one block between two small files before testing anything. Both offsets
        // are 0 from the initialiser, and a clone refused for any reason skips the test.
        UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd out(::open(dir.Write("to", "").c_str(), O_RDWR | O_CLOEXEC));
        struct file_clone_range range {};
        range.src_fd = in.Get();
        range.src_length = b;
        if (::ioctl(out.Get(), FICLONERANGE, &range) != 0)
            GTEST_SKIP() << "the tests' temporary folder is on a file system without reflinks ("
                         << std::strerror(errno) << "); with TMPDIR on Btrfs or XFS this runs";
    }
    std::string old;
    for (uint64_t i = 0; i < 4 * b + 300; ++i) old += char('A' + i % 23);
    const std::string path = dir.Write("a.flac", old);
    const std::vector<TPiece> pieces = {Literal(std::string(b, 'N')), Copy(0, old.size())};
    uint64_t shared = 0;
    TRewriteOptions options;
    // Looked at while the old file still holds its blocks.
    options.Verify = [&](const TFileStream& Temp) {
        // Once the old file is replaced, its blocks may have a single owner and lose the shared
        // mark, so the count is taken here. Returning true lets the replace go on.
        shared = SharedBytes(Temp.Handle());
        return true;
    };
    const TRewriteFile file = OpenForRewrite(path);
    EXPECT_EQ(ReplaceFilePieces(file, pieces, options).Outcome, TRewriteOutcome::WrittenBeside);
    EXPECT_EQ(ReadAll(path), std::string(b, 'N') + old);
    // A lower bound, since extents are counted at their full length and the 300-byte tail may or
    // may not be among them.
    EXPECT_GE(shared, 4 * b);
}

TEST(ReplaceFilePieces, AStoppedWriteThatSharesBlocksLeavesTheCompleteOldOrNewFile) {
    TempDir dir;
    std::string old(3 * 4096 + 100, 'a');
    for (std::size_t i = 0; i < old.size(); i += 7) old[i] = char('0' + i % 10);
    // The lead of 4096 bytes moves the copy by a multiple of any block size that divides 4096,
    // which keeps its offset in a block and makes it eligible for sharing.
    const std::vector<TPiece> pieces = {Literal(std::string(4096, 'N')), Copy(0, old.size())};
    const std::string path = dir.Write("a.wv", old);
    // Does the work of Replace with a sharing callback added and the default chunk size kept. The
    // step count and the options are made anew on each call.
    auto replace = [&](int stopAt) {
        TRewriteOptions options;
        int steps = 0;
        options.Hook = [&](TWriteStep) {
            if (steps++ == stopAt) throw Stop();
        };
        options.ShareBlocks = [](int In, uint64_t From, int Out, uint64_t At, uint64_t Length) {
            std::vector<uint8_t> bytes(Length);
            ReadAt(In, From, bytes);
            return ::pwrite(Out, bytes.data(), bytes.size(), static_cast<off_t>(At)) ==
                   static_cast<ssize_t>(Length);
        };
        try {
            ReplaceFilePieces(OpenForRewrite(path), pieces, options);
        } catch (const Stop&) {
        }
        return steps;
    };
    const int steps = replace(-1);
    const std::string fresh = ReadAll(path);
    ASSERT_EQ(fresh, std::string(4096, 'N') + old);
    for (int stop = 0; stop < steps; ++stop) {
        dir.Write("a.wv", old);
        replace(stop);
        const std::string now = ReadAll(path);
        EXPECT_TRUE(now == old || now == fresh) << "stopped at step " << stop;
        std::size_t entries = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
        EXPECT_EQ(entries, 1u) << "no file left beside, stop " << stop;
    }
}

TEST(ReplaceFilePieces, RefusesWhatItCannotWriteFaithfully) {
    TempDir dir;
    const std::string path = dir.Write("a.m4a", kOld);
    TRewriteResult result{TRewriteOutcome::WrittenInPlace, 0};
    // A copy beyond the end: the file is shorter than when it was read.
    Replace(path, {Copy(0, 8), Literal("x"), Copy(9, 41)}, &result);
    // 9 + 41 = 50 passes the 48 bytes of the file. The refusal comes back as an outcome, not as an
    // exception, and overrides the initial WrittenInPlace.
    EXPECT_EQ(result.Outcome, TRewriteOutcome::FileChanged);
    EXPECT_EQ(ReadAll(path), kOld);

    // A new size for a file with another name: that name would keep the old file.
    ASSERT_EQ(::link(path.c_str(), (dir / "b.m4a").c_str()), 0);
    // 8 + 17 = 25 bytes, with the audio moved, so this could only be written beside and renamed
    // over one of the two names.
    Replace(path, {Copy(0, 8), Copy(31, 17)}, &result);
    EXPECT_EQ(result.Outcome, TRewriteOutcome::HardLinked);
    EXPECT_EQ(ReadAll(path), kOld);
    // In place it is written: both names see it.
    Replace(path, {Literal("h"), Copy(1, 47)}, &result);
    // 1 + 47 = 48 with the copy at its own offset, so the second name, still present, does not
    // stand in the way.
    EXPECT_EQ(result.Outcome, TRewriteOutcome::WrittenInPlace);
    EXPECT_EQ(ReadAll(dir / "b.m4a"), "h" + kOld.substr(1));

    // A file without write bits.
    const std::string locked = dir.Write("c.wma", kOld);
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    // Replace catches only Stop, so the open error passes through it to this check.
    EXPECT_THROW(Replace(locked, {Literal("h"), Copy(1, 47)}, &result), EFOpenError);
    EXPECT_EQ(ReadAll(locked), kOld);
}

// Another program's save while the write is recorded: neither way writes over it.
TEST(ReplaceFilePieces, AFileChangedWhileTheWriteIsRecordedIsNotWritten) {
    // The first list would be written in place, the second beside.
    const std::vector<std::vector<TPiece>> lists = {{Literal("h"), Copy(1, 47)},
                                                    {Copy(0, 8), Copy(31, 17)}};
    for (const std::vector<TPiece>& pieces : lists) {
        TempDir dir;
        const std::string path = dir.Write("a.opus", kOld);
        TRewriteFile file = OpenForRewrite(path);
        TRewriteOptions options;
        // The file was opened before this hook runs, so the save comes between the opening and the
        // commit. It also makes the file four bytes longer.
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
    options.Verify = [&](const TFileStream& Temp) {
        // The string must have its full size before the read, because ReadAt fills the span it is
        // given and cannot enlarge it.
        seen.resize(static_cast<std::size_t>(Temp.SizeAtOpen()));
        ReadAt(Temp.Handle(), 0, std::span(reinterpret_cast<uint8_t*>(seen.data()), seen.size()));
        return false;
    };
    // 31 + 8 = 39 bytes instead of 48, so the list is written beside and there is a separate file
    // for Verify to look at.
    const std::vector<TPiece> pieces = {Copy(0, 31), Literal("APETAGEX")};
    EXPECT_EQ(ReplaceFilePieces(file, pieces, options).Outcome, TRewriteOutcome::NotVerified);
    EXPECT_EQ(seen, kOld.substr(0, 31) + "APETAGEX");
    // The refused file had the right content, as `seen` shows, so the answer of Verify alone kept
    // the old file in place.
    EXPECT_EQ(ReadAll(path), kOld);
}

// A recipe of a region in the middle: the region's old bytes come back from its new ones.
TEST(UndoRecipe, PutsARegionBackFromItsNewBytes) {
    const std::vector<uint8_t> old = {'t', 'a', 'g', 's', '-', 'p', 'a', 'd'};
    const std::vector<uint8_t> fresh = {'T', 'A', 'G', 'S', 'S', '-', 'p'};
    TUndoRecipe recipe;
    // The region's place in the file. The copy offsets below count from the start of the region's
    // new bytes, not from the start of the file.
    recipe.Start = 8;
    recipe.NewSize = fresh.size();
    recipe.NewCrc = Crc32(fresh);
    recipe.OldSize = old.size();
    recipe.OldCrc = Crc32(old);
    // Rebuilds the eight old bytes from the seven new ones: "tags", then the two bytes at 5, which
    // are "-p", then "ad". Only bytes that the new region no longer holds in a usable form are
    // stored as literals.
    recipe.Pieces = {Literal("tags"), Copy(5, 2), Literal("ad")};
    std::optional<std::vector<uint8_t>> back = ApplyUndo(recipe, fresh);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, old);
    std::vector<uint8_t> other = fresh;
    // No copy piece reads byte 0, so the pieces would still produce the right old bytes. The
    // mismatch shows only in the checksum of the new bytes, and that has to be enough for a
    // refusal.
    other[0] = 'X';
    EXPECT_FALSE(ApplyUndo(recipe, other));
}

}  // namespace
}  // namespace velmora
