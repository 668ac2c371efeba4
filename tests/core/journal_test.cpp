// The journal file.

#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "MessageOf.h"
#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalWriter.h"
#include "platform/Exceptions.h"

using namespace velmora;
using velmora::test::MessageOf;
using velmora::test::ReadAll;
using velmora::test::TempDir;

// Checks the journal format from both ends. Some tests drive a writer and compare the exact text
// it leaves, then read that file back; others hand the reader text written by hand, in older
// versions or with one bad line. Throughout, a record names its directory by number, and PathOf
// joins that directory's path to the record's name, so tests compare whole paths rather than
// numbers. Each test has its own temporary directory, and nearly all let the writer's block end
// before they read the file.
TEST(Journal, RecordsAreReadBackInOrderWithoutTheFailedOnes) {
    TempDir d;
    std::string file = d / "journal";
    {
        JournalWriter journal(file);
        journal.Rename("a\tb", "x\ny", 11);
        journal.Rename("dir/\xFF", "dir/ok", 12);
        // Withdraws the record just before it. Nothing is erased from the file: the rename of
        // inode 12 stays, a "failed" line follows it, and the reader drops the pair, so six Rename
        // calls give five renames.
        journal.Failed();
        journal.Rename("dir/c", "dir/d", 13);
        // Two directories are new here, so two "dir" lines precede the record: 2 is "d" inside 1,
        // and 3 is "e" inside 2. The next rename, in "dir/d", reuses number 2 without declaring it
        // again.
        journal.Rename("dir/d/e/f", "dir/d/e/g", 14);
        journal.Rename("dir/d/h", "dir/d/i", 15);
        journal.Rename("j", "k", 16);
    }
    // Each directory is declared once, by number, on the way to its first record.
    EXPECT_EQ(ReadAll(file),
              "velmora-cli journal 4\n"
              "rename\t11\t0\ta\\tb\tx\\ny\n"
              "dir\t1\t0\tdir\n"
              "rename\t12\t1\t\\xff\tok\n"
              "failed\n"
              "rename\t13\t1\tc\td\n"
              "dir\t2\t1\td\n"
              "dir\t3\t2\te\n"
              "rename\t14\t3\tf\tg\n"
              "rename\t15\t2\th\ti\n"
              "rename\t16\t0\tj\tk\n");
    Journal journal = ReadJournal(file);
    ASSERT_EQ(journal.Renames.size(), 5u);
    std::vector<std::tuple<std::string, std::string, uint64_t>> got;
    // Paths are compared because a record holds only a number and two bare names. For inode 14 the
    // number is 3, which leads through "e" in 2, "d" in 1 and "dir" in 0 to "dir/d/e/f".
    for (const JournalRecord& r : journal.Renames)
        got.emplace_back(journal.PathOf(r.Dir, r.OldName), journal.PathOf(r.Dir, r.NewName),
                         r.Inode);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, uint64_t>>{
                       {"a\tb", "x\ny", 11},
                       {"dir/c", "dir/d", 13},
                       {"dir/d/e/f", "dir/d/e/g", 14},
                       {"dir/d/h", "dir/d/i", 15},
                       {"j", "k", 16}}));
    // "dir/d" was renamed by the run from "c", inode 13; "dir" and "dir/d/e" were not.
    ASSERT_EQ(journal.Dirs.size(), 4u);
    // Directory numbers index Dirs directly. Slot 0 is the top that no line declares, which is why
    // three "dir" lines make four entries.
    EXPECT_FALSE(journal.Dirs[1].Renamed);
    EXPECT_TRUE(journal.Dirs[2].Renamed);
    EXPECT_EQ(journal.Dirs[2].OldName, "c");
    EXPECT_EQ(journal.Dirs[2].Inode, 13u);
    EXPECT_FALSE(journal.Dirs[3].Renamed);
}

// Both values stand between the version line and the first record. The tab in the folder is
// escaped, as a bare one would end the field, while the valid UTF-8 letter is written as it is.
TEST(Journal, TheRunsFolderAndBeginningComeFirstAndBackExactly) {
    TempDir d;
    std::string file = d / "journal";
    const std::string folder = "/home/u/\xD0\x96\tx";
    {
        JournalWriter journal(file, JournalRun{folder, 1797444664});
        journal.Rename("a", "b", 11);
    }
    EXPECT_EQ(ReadAll(file),
              "velmora-cli journal 4\n"
              "folder\t/home/u/\xD0\x96\\tx\n"
              "began\t1797444664\n"
              "rename\t11\t0\ta\tb\n");
    Journal journal = ReadJournal(file);
    EXPECT_EQ(journal.Folder, folder);
    EXPECT_EQ(journal.Began, std::optional<int64_t>(1797444664));
    ASSERT_EQ(journal.Renames.size(), 1u);
    EXPECT_EQ(journal.Renames[0].NewName, "b");

    // Without them (velmora-cli rename --journal of version 2, or a run that records neither).
    std::string bare = d / "bare";
    { JournalWriter journal(bare); }
    // A journal with nothing after its version line is still valid. The absent folder reads as an
    // empty string and the absent beginning as no value, not as zero.
    Journal none = ReadJournal(bare);
    EXPECT_EQ(none.Folder, "");
    EXPECT_FALSE(none.Began);
}

// Directory 1 is declared under its new name, "b", since the rename from "a" comes before it. The
// second record therefore resolves to "b/d", not "a/d".
TEST(Journal, AJournalOfTheSecondVersionReadsTheSameWithoutAFolder) {
    TempDir d;
    std::string file = d.Write("journal",
                               "velmora-cli journal 2\n"
                               "rename\t11\t0\ta\tb\n"
                               "dir\t1\t0\tb\n"
                               "rename\t12\t1\tc\td\n");
    Journal journal = ReadJournal(file);
    EXPECT_EQ(journal.Folder, "");
    EXPECT_FALSE(journal.Began);
    ASSERT_EQ(journal.Renames.size(), 2u);
    EXPECT_EQ(journal.PathOf(journal.Renames[1].Dir, journal.Renames[1].NewName), "b/d");
}

// This version writes whole paths and no "dir" lines, so the reader has to derive the directories
// itself. It ends with the same four as the numbered form: the top, "dir", "dir/d" and "dir/d/e".
// Renames[1] is inode 13, because "failed" withdrew inode 12.
TEST(Journal, AJournalOfTheFirstVersionReadsTheSame) {
    TempDir d;
    std::string file = d.Write("journal",
                               "velmora-cli journal 1\n"
                               "rename\t11\ta\\tb\tx\\ny\n"
                               "rename\t12\tdir/\\xff\tdir/ok\n"
                               "failed\n"
                               "rename\t13\tdir/c\tdir/d\n"
                               "rename\t14\tdir/d/e/f\tdir/d/e/g\n");
    Journal journal = ReadJournal(file);
    ASSERT_EQ(journal.Renames.size(), 3u);
    EXPECT_EQ(journal.PathOf(journal.Renames[2].Dir, journal.Renames[2].OldName), "dir/d/e/f");
    EXPECT_EQ(journal.PathOf(journal.Renames[1].Dir, journal.Renames[1].NewName), "dir/d");
    ASSERT_EQ(journal.Dirs.size(), 4u);
    EXPECT_TRUE(journal.Dirs[2].Renamed);
    EXPECT_EQ(journal.Dirs[2].OldName, "c");
}

// Names are judged after their escapes are decoded, so "a\x2fb" is refused just as "a/b" is.
// Directory numbers must follow on from 1, and a parent must already be declared.
TEST(Journal, ALineNoEntryCouldHaveWrittenRefusesTheJournal) {
    TempDir d;
    const std::string v2 = "velmora-cli journal 2\n";
    // The version 4 heading. "folder" and "began" lines are accepted under it, at most one of each
    // and only before the records; under version 2 a "folder" line is itself an error.
    const std::string v3 = "velmora-cli journal 4\n";
    struct Case {
        const char* name;
        std::string text;
        int line;
    } cases[] = {
        {"a zero byte in a name", v2 + "rename\t1\t0\ta\\x00b\tc\n", 2},
        {"a slash in a name", v2 + "rename\t1\t0\ta\\x2fb\tc\n", 2},
        {"a plain slash", v2 + "rename\t1\t0\ta/b\tc\n", 2},
        {"dot", v2 + "rename\t1\t0\t.\tc\n", 2},
        {"dot dot", v2 + "rename\t1\t0\ta\t..\n", 2},
        {"a directory never declared", v2 + "rename\t1\t1\ta\tb\n", 2},
        {"a directory out of order", v2 + "dir\t2\t0\tx\n", 2},
        {"a directory inside a later one", v2 + "dir\t1\t0\tx\ndir\t2\t3\ty\n", 3},
        {"a name unchanged", v2 + "rename\t1\t0\ta\ta\n", 2},
        {"a zero byte in a first-version path",
         "velmora-cli journal 1\nrename\t1\ta\\x00\tb\nrename\t1\tx\ty\n", 2},
        {"dot dot in a first-version path", "velmora-cli journal 1\nrename\t1\t../a\t../b\n", 2},
        {"a folder in the second version", v2 + "folder\t/m\n", 2},
        {"a relative folder", v3 + "folder\tm\n", 2},
        {"an empty folder", v3 + "folder\t\n", 2},
        {"a zero byte in the folder", v3 + "folder\t/m\\x00\n", 2},
        {"two folders", v3 + "folder\t/m\nfolder\t/n\n", 3},
        {"a folder after a record", v3 + "rename\t1\t0\ta\tb\nfolder\t/m\n", 3},
        {"a beginning that is no number", v3 + "began\tyesterday\n", 2},
        {"two beginnings", v3 + "began\t1\nbegan\t2\n", 3},
        {"a beginning after a record", v3 + "rename\t1\t0\ta\tb\nbegan\t1\n", 3},
    };
    for (const Case& c : cases) {
        std::string file = d.Write("journal", c.text);
        // The whole message is compared, so a refusal for the right reason at the wrong line still
        // fails. The case name is added because all cases share this one check.
        EXPECT_EQ(MessageOf<Exception>([&] { ReadJournal(file); }),
                  "The file " + file + " is not a velmora-cli journal (line " +
                      std::to_string(c.line) + ")")
            << c.name;
    }
}

TEST(Journal, OnlyANewOrEmptyFileIsTaken) {
    TempDir d;
    std::string full = d.Write("full", "x");
    EXPECT_EQ(MessageOf<Exception>([&] { JournalWriter j(full); }),
              "The journal " + full + " is not a new, empty file");
    // The refusal must come before anything is truncated or written, so the user's file keeps its
    // content.
    EXPECT_EQ(ReadAll(full), "x");
    std::string empty = d.Write("empty", "");
    JournalWriter j(empty);
    // Read while the writer is still open: the version line is in the file as soon as the writer
    // is constructed.
    EXPECT_EQ(ReadAll(empty), "velmora-cli journal 4\n");
    // Only the first 24 characters, the fixed part of the message, are compared; the path and
    // whatever follows it are left out.
    EXPECT_EQ(MessageOf<Exception>([&] { JournalWriter k(d / "no/such/dir"); }).substr(0, 24),
              "Cannot open the journal ");
}

TEST(Journal, TagRecordsComeBackExactly) {
    TempDir d;
    std::string file = d / "journal";
    TUndoRecipe undo;
    undo.NewSize = 4096;
    undo.NewCrc = 0xFFFFFFFF;
    undo.OldSize = 77;
    undo.OldCrc = 7;
    std::vector<uint8_t> literal = {'I', 'D', '3', 0, 0, 0xFF};
    literal.resize(literal.size() + 40, 0);  // padding: a run of zeros
    literal.push_back(0x80);
    // Pieces that carry bytes alternate with one that copies 20 bytes from offset 10 of the new
    // start. Together they make 47 + 20 + 1 = 68 bytes, the last piece being a single zero.
    undo.Pieces = {{false, 0, literal.size(), literal}, {true, 10, 20, {}}, {false, 0, 1, {0}}};
    std::string block(128, '\0');
    // A zero-filled block with a byte set at each end shows that neither zeros nor a high byte cut
    // it short in a line of text.
    block[0] = 'T';
    block[127] = '\xFF';
    std::string written(128, 'w');
    {
        JournalWriter journal(file);
        journal.Rename("a", "b", 5);
        journal.Id3v1("b", 5, 1000, block);
        journal.Id3v2("dir/\t\xFF", 5, 6, undo);
        TUndoRecipe region = undo;
        // Larger than 32 bits can hold (4294967295), so a start narrowed on the way would not
        // compare equal.
        region.Start = 123456789012;
        journal.Region("c.flac", 7, 8, region);
        journal.Id3v1("d", 9, 2000, block, written);
    }
    Journal journal = ReadJournal(file);
    ASSERT_EQ(journal.Renames.size(), 1u);
    ASSERT_EQ(journal.Tags.size(), 4u);
    // The tags of another format: the same recipe, from where its region starts.
    const JournalTag& region = journal.Tags[2];
    EXPECT_EQ(region.Kind, JournalKind::Region);
    EXPECT_EQ(journal.PathOf(region.Dir, region.Name), "c.flac");
    EXPECT_EQ(region.Inode, 7u);
    EXPECT_EQ(region.NewInode, 8u);
    EXPECT_EQ(region.Undo.Start, 123456789012u);
    EXPECT_EQ(region.Undo.NewSize, undo.NewSize);
    EXPECT_EQ(region.Undo.NewCrc, undo.NewCrc);
    EXPECT_EQ(region.Undo.OldSize, undo.OldSize);
    EXPECT_EQ(region.Undo.OldCrc, undo.OldCrc);
    // Compared with the other record, not with undo.Pieces, because reading may divide the bytes
    // differently. Both were written from the same pieces, so they must at least divide alike.
    EXPECT_EQ(region.Undo.Pieces.size(), journal.Tags[1].Undo.Pieces.size());
    // The block written comes back where it was recorded; a record without it (as journals
    // written before it was recorded) reads as before.
    EXPECT_EQ(journal.Tags[0].NewBlock, "");
    EXPECT_EQ(journal.Tags[3].NewBlock, written);
    EXPECT_EQ(journal.Tags[3].OldBlock, block);
    EXPECT_EQ(journal.Tags[3].FileSize, 2000u);
    const JournalTag& v1 = journal.Tags[0];
    EXPECT_EQ(v1.Kind, JournalKind::Id3v1);
    EXPECT_EQ(journal.PathOf(v1.Dir, v1.Name), "b");
    // Renames and tag records are read into separate lists, and After keeps their relative order:
    // one rename was recorded before this.
    EXPECT_EQ(v1.After, 1u);
    EXPECT_EQ(v1.FileSize, 1000u);
    EXPECT_EQ(v1.OldBlock, block);
    const JournalTag& v2 = journal.Tags[1];
    EXPECT_EQ(v2.Kind, JournalKind::Id3v2);
    EXPECT_EQ(journal.PathOf(v2.Dir, v2.Name), "dir/\t\xFF");
    EXPECT_EQ(v2.After, 1u);
    EXPECT_EQ(v2.Inode, 5u);
    EXPECT_EQ(v2.NewInode, 6u);
    EXPECT_EQ(v2.Undo.NewSize, undo.NewSize);
    EXPECT_EQ(v2.Undo.NewCrc, undo.NewCrc);
    EXPECT_EQ(v2.Undo.OldSize, undo.OldSize);
    EXPECT_EQ(v2.Undo.OldCrc, undo.OldCrc);
    // The same bytes, whatever the pieces they travel in.
    std::vector<uint8_t> newStart(4096, 0x11);
    // Joins the pieces into the bytes they stand for, taking copies from newStart. Its filler,
    // 0x11, occurs in none of the literal bytes, so a copy cannot pass for a literal.
    auto flatten = [&](const std::vector<TUndoPiece>& pieces) {
        std::vector<uint8_t> out;
        for (const TUndoPiece& p : pieces) {
            if (p.Copy)
                out.insert(out.end(), newStart.begin() + long(p.Offset),
                           newStart.begin() + long(p.Offset + p.Length));
            else
                out.insert(out.end(), p.Bytes.begin(), p.Bytes.end());
        }
        return out;
    };
    EXPECT_EQ(flatten(v2.Undo.Pieces), flatten(undo.Pieces));
    std::string text = ReadAll(file);
    // Cuts the text before the "region" line, which leaves the Id3v2 record last. The search on
    // the next line starts at size - 2 to step over the final newline and find the one before that
    // record.
    text = text.substr(0, text.rfind("region\t"));
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_LT(last.size(), 100u) << "zero runs are written by their length: " << last;
}
