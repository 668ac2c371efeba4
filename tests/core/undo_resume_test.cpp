// Undo run again and again, from journals cut short and whole in either order, tags included, and
// on file systems whose inode numbers do not last (FAT, exFAT, FUSE), where entries are found by
// name and print instead.

#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "UndoTree.h"
#include "core/JournalReader.h"
#include "core/Undo.h"
#include "platform/FileSystem.h"

namespace velmora {
namespace {

using test::ReadAll;
using test::UndoTree;
namespace fs = std::filesystem;

// The first `lines` lines of a journal: a copy made while its run went on.
std::string FirstLines(const std::string& text, std::size_t lines) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < lines; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

std::size_t LineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool AllRestored(const UndoCounts& c) {
    return c.Renames.Skipped() == 0 && c.Tags.Skipped() == 0 &&
           c.Renames.Restored() == c.RenamesRecorded && c.Tags.Restored() == c.TagsRecorded;
}

// An undo from a journal cut short at any line, then from the whole one, or the other way
// round, each twice: every name and every byte comes back, the tags of files that the shorter
// undo already renamed back included, and the last undo finds everything restored.
TEST(UndoResumed, CutAndWholeJournalsInEitherOrderTwiceGiveEveryNameAndByteBack) {
    std::size_t lines = 0;
    {
        UndoTree probe;
        const std::string text = probe.Run();
        lines = LineCount(text);
        ASSERT_GE(lines, 12u) << text;
        const Journal journal = ReadJournal(probe.dir / "journal");
        ASSERT_EQ(journal.Renames.size(), 5u);
        ASSERT_EQ(journal.Tags.size(), 5u) << "ID3v1, three ID3v2 or FLAC in place, two beside";
    }
    for (std::size_t cut = 1; cut < lines; ++cut) {
        for (bool cutFirst : {true, false}) {
            SCOPED_TRACE("journal cut after line " + std::to_string(cut));
            SCOPED_TRACE(cutFirst ? "cut, then whole" : "whole, then cut");
            UndoTree t;
            const auto before = t.Listing();
            const std::string whole = t.Run();
            ASSERT_FALSE(t.Listing() == before);
            const std::string shorter = FirstLines(whole, cut);
            const std::string& first = cutFirst ? shorter : whole;
            const std::string& second = cutFirst ? whole : shorter;
            t.Undo(first);
            const UndoCounts counts = t.Undo(second);
            EXPECT_TRUE(t.Listing() == before) << "every name and every byte back";
            if (cutFirst) {
                EXPECT_TRUE(AllRestored(counts));
            }
            // Again: the whole journal finds everything restored. The shorter one may not know
            // a file that a tag written beside gave a new inode (its record is cut off), but
            // refuses nothing else.
            for (int again = 0; again < 2; ++again) {
                EXPECT_TRUE(AllRestored(t.Undo(whole))) << "again";
                const UndoCounts c = t.Undo(shorter);
                EXPECT_EQ(c.Renames.Skipped(), c.Renames[UndoResult::Missing]) << "again";
                EXPECT_EQ(c.Tags.Skipped(), 0u) << "again";
                EXPECT_TRUE(t.Listing() == before);
            }
        }
    }
}

// A file system whose inode numbers do not last, as the kernel and the FUSE drivers of FAT,
// exFAT and NTFS give them.
struct UnlastingInodes : FileSystemCalls {
    int StatFs(int, struct statfs* st) override {
        *st = {};
        st->f_type = EXFAT_SUPER_MAGIC;
        return 0;
    }
};

// Gives every entry under `dir` a new inode number, as such a file system does when it is
// mounted again: each file copied over itself, each directory made anew around its entries. The
// entries replaced are kept in `kept` (outside the tree, on its file system), so that no new
// entry can be given one of their numbers while the test runs.
void Renumber(const fs::path& dir, const fs::path& kept) {
    static int serial = 0;
    for (const auto& e :
         std::vector<fs::directory_entry>(fs::directory_iterator(dir), fs::directory_iterator())) {
        const fs::path renumbered = dir / ".renumbered";
        const fs::path aside = kept / std::to_string(++serial);
        if (e.is_directory()) {
            Renumber(e.path(), kept);
            fs::create_directory(renumbered);
            for (const auto& inner : std::vector<fs::directory_entry>(
                     fs::directory_iterator(e.path()), fs::directory_iterator()))
                fs::rename(inner.path(), renumbered / inner.path().filename());
        } else {
            fs::copy_file(e.path(), renumbered);
        }
        fs::rename(e.path(), aside);
        fs::rename(renumbered, e.path());
    }
}

std::map<std::string, ino_t> Inodes(const std::string& root) {
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[fs::relative(e.path(), root)] = st.st_ino;
    }
    return out;
}

// Where inode numbers do not last, the run records each entry's print, and undo finds every
// entry and tag by name and print after the numbers changed; an entry of the same name and
// size but another content is refused. Where inode numbers last, the numbers alone count, so
// the renumbered tree is not taken for the run's.
TEST(UndoResumed, WhereInodeNumbersDoNotLastEntriesAreFoundByNameAndPrint) {
    struct Case {
        const char* name;
        bool lastingAtUndo;
        bool oneReplaced;  // Zh/Shch.mp3 replaced by another file of its size and name
    } cases[] = {
        {"found by name and print", false, false},
        {"a file of the same name and size but other bytes refused", false, true},
        {"where numbers last they decide", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UndoTree t;
        const auto before = t.Listing();
        UnlastingInodes calls;
        std::string text;
        {
            ReplaceSystemCalls seam(calls);
            text = t.Run();
        }
        const Journal journal = ReadJournal(t.dir / "journal");
        for (const JournalRecord& r : journal.Renames) EXPECT_TRUE(r.Print) << r.OldName;
        const auto after = t.Listing();
        const auto numbers = Inodes(t.root);
        const fs::path kept = t.dir / "kept";
        fs::create_directory(kept);
        Renumber(t.root, kept);
        for (const auto& [path, inode] : Inodes(t.root))
            ASSERT_NE(inode, numbers.at(path)) << path << " keeps its number";
        std::string replaced;
        if (c.oneReplaced) {
            replaced = ReadAll(t.root + "/Zh/Shch.mp3");
            const std::size_t text = replaced.find("QQQQQQ");
            ASSERT_NE(text, std::string::npos);
            replaced[text + 5] = 'R';  // another tagger's artist
            fs::remove(t.root + "/Zh/Shch.mp3");
            t.dir.Write("root/Zh/Shch.mp3", replaced);
        }
        std::optional<ReplaceSystemCalls> seam;
        if (!c.lastingAtUndo) seam.emplace(calls);
        const UndoCounts counts = t.Undo(text);
        if (c.lastingAtUndo) {
            EXPECT_EQ(counts.Renames.Restored(), 0u);
            EXPECT_TRUE(t.Listing() == after) << "nothing taken for the run's";
            continue;
        }
        if (!c.oneReplaced) {
            EXPECT_TRUE(AllRestored(counts));
            EXPECT_TRUE(t.Listing() == before) << "every name and every byte back";
            EXPECT_TRUE(AllRestored(t.Undo(text))) << "again";
            EXPECT_TRUE(t.Listing() == before);
            continue;
        }
        EXPECT_EQ(counts.Renames[UndoResult::Changed], 1u);
        EXPECT_EQ(counts.Renames.Restored(), 4u);
        EXPECT_EQ(counts.Tags[UndoResult::Changed], 1u);
        EXPECT_EQ(counts.Tags.Restored(), 4u);
        EXPECT_EQ(ReadAll(t.root + "/" + test::kZhe + "/Shch.mp3"), replaced) << "left as it is";
    }
}

}  // namespace
}  // namespace velmora
