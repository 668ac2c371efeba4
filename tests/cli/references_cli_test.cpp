// velmora-cli rename --references: cue sheets and playlists follow the renames, only when asked;
// the dry run's lines, the files left alone, and undo.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "CliRun.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Ж/Щ.mp3 (-> Zh/Shch.mp3), a playlist that names it, and a cue sheet beside it.
struct Collection : Tree {
    // Both paths are fixed before the constructor body makes the files, and they hold the names
    // from before a run. Once Ж has become Zh, `cue` leads nowhere, so the tests then read the
    // sheet as t / "Zh/album.cue".
    std::string list = *this / "list.m3u";
    std::string cue = *this / (ZHE + "/album.cue");
    Collection() {
        Dir(ZHE);
        File(ZHE + "/" + SHCHA + ".mp3", "song");
        // The second line names a file the run renames; the URL holds the same Ж but must come
        // through byte for byte.
        File("list.m3u",
             "#EXTM3U\n" + ZHE + "/" + SHCHA + ".mp3\nhttp://example.com/" + ZHE + "\n");
        // The sheet names the song from its own folder, so only the file name changes here, while
        // the list's entry changes in both its parts.
        File(ZHE + "/album.cue", "FILE \"" + SHCHA + ".mp3\" MP3\n");
    }
};

// Matches whole lines, so a line with a further field, such as the reason a file is not written,
// does not pass for the plain one.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(CliReferences, PlaylistsStayAsTheyAreUnlessAskedFor) {
    Collection t;
    const std::string list = ReadAll(t.list), cue = ReadAll(t.cue);
    Outcome o = t.Rename({});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadAll(t.list), list);
    // The sheet moved with its folder, yet its text still names Щ.mp3.
    EXPECT_EQ(ReadAll(t / "Zh/album.cue"), cue);
    EXPECT_EQ(o.err.find("playlists"), std::string::npos) << o.err;
}

TEST(CliReferences, FollowTheRenamesAndUndoPutsThemBack) {
    Collection t;
    // The listing holds file contents as well as names, so comparing it after the undo covers the
    // rewritten texts too.
    const auto before = t.Listing();
    const std::string journal = t.dir / "run.journal";
    Outcome o = t.Rename({"--references", "--journal", journal});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadAll(t.list), "#EXTM3U\nZh/Shch.mp3\nhttp://example.com/" + ZHE + "\n");
    EXPECT_EQ(ReadAll(t / "Zh/album.cue"), "FILE \"Shch.mp3\" MP3\n");
    EXPECT_TRUE(Has(o.OutLines(), "playlist\t" + t.root + "/list.m3u\treference\t" + ZHE + "/" +
                                      SHCHA + ".mp3\tZh/Shch.mp3"))
        << o.out;
    EXPECT_TRUE(Has(o.OutLines(), "playlist\t" + t.root + "/Zh/album.cue\treference\t" + SHCHA +
                                      ".mp3\tShch.mp3"))
        << "by its path after the walk\n"
        << o.out;
    EXPECT_NE(o.err.find(", 0 tags written, 2 playlists and cue sheets updated\n"),
              std::string::npos)
        << o.err;

    Outcome undo = Cli({"undo", journal});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(t.Listing(), before);
    // The undo prints resolved paths, the rename the root as it was given; the two differ where
    // the temporary folder lies behind a symbolic link.
    const std::string folder = fs::canonical(t.root).string();
    EXPECT_TRUE(Has(undo.OutLines(), "restored\t" + folder + "/list.m3u\tplaylist")) << undo.out;
    EXPECT_TRUE(Has(undo.OutLines(), "restored\t" + folder + "/Zh/album.cue\tcue sheet"))
        << undo.out;
    EXPECT_NE(undo.err.find("2 playlist and cue sheet writes recorded, 2 restored, 0 skipped"),
              std::string::npos)
        << undo.err;
}

TEST(CliReferences, TheDryRunPrintsEachChangeAndEachFileItWouldLeaveAlone) {
    Collection t;
    // The same reference as in list.m3u, but in a file without write bits: its change is still
    // printed, with the reason as a last field.
    t.File("locked.m3u", ZHE + "/" + SHCHA + ".mp3\n");
    ::chmod((t / "locked.m3u").c_str(), 0444);
    const auto before = t.Listing();
    Outcome o = t.Rename({"--references", "--dry-run"});
    // A playlist that would be left alone does not alter the exit status, unlike an entry that
    // cannot be renamed.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(t.Listing(), before);
    const std::vector<std::string> lines = o.OutLines();
    const std::string song = ZHE + "/" + SHCHA + ".mp3";
    EXPECT_TRUE(
        Has(lines, "playlist\t" + t.root + "/list.m3u\treference\t" + song + "\tZh/Shch.mp3"))
        << o.out;
    EXPECT_TRUE(
        Has(lines, "playlist\t" + t.root + "/Zh/album.cue\treference\t" + SHCHA + ".mp3\tShch.mp3"))
        << "by the path the run leaves it at\n"
        << o.out;
    EXPECT_TRUE(Has(lines, "playlist\t" + t.root + "/locked.m3u\treference\t" + song +
                               "\tZh/Shch.mp3\tnot written: read-only file"))
        << o.out;
    EXPECT_TRUE(Has(o.ErrLines(),
                    "velmora-cli: " + t.root + "/locked.m3u: would be left alone: read-only file"))
        << o.err;
    // list.m3u and album.cue make the 2, locked.m3u the 1; each count takes its own form of the
    // noun.
    EXPECT_NE(o.err.find(", 2 playlists and cue sheets would be updated, 1 playlist or cue sheet "
                         "would be left alone\n"),
              std::string::npos)
        << o.err;
}

TEST(CliReferences, AreDescribedInTheHelp) {
    Outcome o = Cli({"rename", "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("[--references]"), std::string::npos) << o.out;
    // The blanks around the name tie this to the option's own entry; the check before it finds the
    // bracketed form.
    EXPECT_NE(o.out.find("  --references    "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("playlist<TAB>PATH<TAB>FIELD<TAB>OLD<TAB>NEW"), std::string::npos);
}

// Both folders hold the same names, so the undo must tell the two lists and songs apart by their
// folders.
TEST(CliReferences, OneJournalTakesThePlaylistsOfEveryOperandBack) {
    Tree t;
    for (const char* folder : {"one", "two"}) {
        t.Dir(std::string(folder) + "/" + ZHE);
        t.File(std::string(folder) + "/" + ZHE + "/" + SHCHA + ".mp3", "song");
        t.File(std::string(folder) + "/list.m3u", ZHE + "/" + SHCHA + ".mp3\n");
    }
    const auto before = t.Listing();
    const std::string journal = t.dir / "run.journal";
    Outcome o = Cli(
        {"rename", "--table", t.table, "--references", "--journal", journal, t / "one", t / "two"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadAll(t / "one/list.m3u"), "Zh/Shch.mp3\n");
    EXPECT_EQ(ReadAll(t / "two/list.m3u"), "Zh/Shch.mp3\n");
    Outcome undo = Cli({"undo", journal});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(t.Listing(), before);
}
