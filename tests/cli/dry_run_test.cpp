// velmora-cli rename --dry-run: what a run would do, foreseen line for line, changing nothing.

#include <map>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "HeldOpen.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The path of an entry line below `root`.
std::string Below(const std::string& root, const std::string& shown) {
    std::string path = Unescape(shown);
    EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path;
    return path.substr(root.size() + 1);
}

// The paths of a tree below `root` after a run, as its entry lines tell them: an entry keeps its
// name when marked. A run names each entry by the path it has at its turn, below directories
// that bear their new names already, and its dry run by the path it will have then.
std::vector<std::string> PathsAfter(const std::string& root,
                                    const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::vector<std::string> f = Split(line);
        if (f[0] == "tag") continue;
        std::string path = Below(root, f[0]);
        std::size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        std::string name = f.size() == 3 ? path.substr(slash + 1) : Unescape(f[1]);
        out.push_back(parent + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Per entry line: the entry's old name, its new name and the mark, without the directories.
std::vector<std::string> Outcomes(const std::string& root, const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::vector<std::string> f = Split(line);
        if (f[0] == "tag") continue;
        const std::string path = Below(root, f[0]);
        f[0] = EscapeBytes(path.substr(path.rfind('/') + 1));
        std::string outcome;
        for (const std::string& field : f) (outcome += outcome.empty() ? "" : "\t") += field;
        out.push_back(outcome);
    }
    return out;
}

std::vector<std::string> PathsOf(const std::vector<std::string>& listing) {
    std::vector<std::string> out;
    for (const std::string& entry : listing) out.push_back(entry.substr(0, entry.find(' ')));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(CliRename, ADryRunForeseesTheRealRunLineForLine) {
    Tree t;
    // Renamed directories nested three deep, names taken by other entries and by earlier
    // renames of the same run, names freed by earlier renames, an invalid name, links.
    t.Dir(ZHE + "/" + SHCHA + "/" + ZHE);
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + "/" + SHCHA, "deep");
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + "/Shch", "taken");
    t.Dir(ZHE + "/Shch");
    t.File(ZHE + "/Shch/y", "y");
    for (int i = 0; i < 12; ++i) {
        t.File(ZHE + "/y" + std::to_string(i), "one");
        t.File(ZHE + "/yy" + std::to_string(i), "two");
    }
    t.Dir("Zh" + SHCHA);
    t.Dir(ZHE + "Shch");  // both become ZhShch: whichever comes first gets it
    t.File("Zh" + SHCHA + "/in", "a");
    t.File(ZHE + "Shch/in", "b");
    t.File("q?", "invalid");
    t.File(std::string(128, 'y'), "too long");
    fs::create_directory_symlink(ZHE, t / (SHCHA + "dirlink"));
    fs::create_symlink("nowhere", t / (SHCHA + "dangling"));
    fs::create_symlink(ZHE + "/Shch/y", t / "Shchdangling");
    auto before = t.Listing();

    Outcome dry = t.Rename({"--dry-run"});
    EXPECT_EQ(t.Listing(), before) << "a dry run renames nothing";
    Outcome real = t.Rename({"--journal", t.dir / "journal"});

    EXPECT_EQ(dry.status, 3);
    EXPECT_EQ(real.status, 3);
    std::string summary = dry.ErrLines().back();
    for (const std::string would : {" would not be ", " would be "})
        for (std::size_t at; (at = summary.find(would)) != std::string::npos;)
            summary.replace(at, would.size(), would.size() > 10 ? " not " : " ");
    EXPECT_EQ(summary, real.ErrLines().back()) << "the same summary, in the conditional";
    EXPECT_EQ(dry.ErrLines().size(), real.ErrLines().size()) << "a line per entry not renamed";
    EXPECT_EQ(Outcomes(t.root, dry.OutLines()), Outcomes(t.root, real.OutLines()))
        << "the same entries in the same order, the same names and marks";
    EXPECT_EQ(dry.OutLines(), real.OutLines()) << "the same lines, paths included";
    EXPECT_EQ(PathsAfter(t.root, dry.OutLines()), PathsOf(t.Listing())) << "the tree it foresaw";
    EXPECT_EQ(PathsAfter(t.root, real.OutLines()), PathsOf(t.Listing()))
        << "the tree the run's lines tell";

    // Every mark the dry run set is a rename the real run could not make.
    std::map<std::string, int> marks;
    for (const std::string& line : dry.OutLines())
        if (std::vector<std::string> f = Split(line); f.size() == 3) ++marks[f[2]];
    EXPECT_EQ(marks["invalid"], 2);
    EXPECT_GE(marks["taken"], 3);
    EXPECT_NE(dry.err.find(std::to_string(marks["taken"]) + " names taken, 2 invalid)"),
              std::string::npos)
        << dry.err;
    // The contents went with their names.
    EXPECT_EQ(ReadAll(t / ("Zh/" + SHCHA + "/Zh/Shch")), "taken");
    EXPECT_EQ(ReadAll(t / ("Zh/" + SHCHA + "/Zh/" + SHCHA)), "deep");
    EXPECT_EQ(fs::read_symlink(t / "Shchdirlink"), ZHE) << "a link is renamed, not followed";
}

// What the run says besides the new names goes to standard error as the command's own notice,
// prefixed, in a dry run in the conditional.
TEST(CliRename, TheRunsNoticesArePrefixedOnStandardError) {
    Tree t;
    const std::string table = t / ("tt" + ZHE + ".ini");
    fs::copy_file(t.table, table);
    for (const char* dry : {"--dry-run", ""}) {
        SCOPED_TRACE(*dry ? "dry run" : "run");
        std::vector<std::string> args = {"rename", "--table", table, t.root};
        if (*dry) args.insert(args.begin() + 1, dry);
        Outcome o = Cli(args);
        const std::string notice = "velmora-cli: " + table + (*dry ? ": would not" : ": not") +
                                   " be renamed: it is the translation table of this run\n";
        EXPECT_NE(o.err.find(*dry ? notice : std::string(notice).erase(notice.find(" be"), 3)),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.OutLines(), std::vector<std::string>{table + "\ttt" + ZHE + ".ini"})
            << "it keeps its name";
        EXPECT_TRUE(IsUtf8(o.err) && IsUtf8(o.out));
    }
}

TEST(CliRename, ADryRunForeseesWhatThisUserMayNotRename) {
    Tree t;
    t.Dir("locked");
    t.File("locked/" + ZHE);
    t.Dir("shared");
    t.File("shared/" + SHCHA);
    t.File(SHCHA);
    if (::geteuid() == 0 && !t.GiveToNobody()) GTEST_SKIP() << "no unprivileged user";
    ::chmod((t / "locked").c_str(), 0555);
    // A sticky directory of everyone's holding an entry of another user's: not this user's to
    // rename, though the directory is writable.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown((t / "shared").c_str(), 0, 0), 0);
        ASSERT_EQ(::lchown((t / ("shared/" + SHCHA)).c_str(), 0, 0), 0);
    }
    ::chmod((t / "shared").c_str(), 01777);
    const As as = ::geteuid() == 0 ? As::Nobody : As::Self;
    Outcome dry = t.Rename({"-n"}, as);
    Outcome real = t.Rename({}, as);
    ::chmod((t / "locked").c_str(), 0755);
    EXPECT_EQ(dry.status, 3) << dry.err;
    EXPECT_EQ(real.status, 3) << real.err;
    EXPECT_EQ(dry.ErrLines().back(),
              "velmora-cli: 5 entries seen, 1 would be renamed, 2 unchanged, 2 would not be "
              "renamed (2 not permitted), 0 tags would be written")
        << dry.err;
    EXPECT_EQ(real.ErrLines().back(),
              "velmora-cli: 5 entries seen, 1 renamed, 2 unchanged, 2 not renamed (2 not "
              "permitted), 0 tags written")
        << real.err;
    for (const Outcome* o : {&dry, &real}) {
        std::vector<std::string> lines = o->OutLines();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), t / ("locked/" + ZHE) + "\tZh\tnot permitted"),
            lines.end())
            << o->out;
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            t / ("shared/" + SHCHA) + "\tShch\tnot permitted"),
                  lines.end())
            << o->out;
        EXPECT_NE(o->err.find("velmora-cli: " + t / ("locked/" + ZHE) +
                              (o == &dry ? ": would not be renamed" : ": not renamed") +
                              " to Zh: not permitted (" + std::strerror(EACCES) + ")\n"),
                  std::string::npos)
            << o->err;
    }
}

TEST(CliRename, EveryColumnIsUtf8) {
    Tree t;
    // A name and tag texts in an 8-bit code page, as old players wrote them.
    t.File("\xC6\xE8" + ZHE + ".mp3", "audio" + V1("\xD2\xE8\xF2\xEB", "a\xC0", "b"));
    Outcome dry = t.Rename({"--tags", "-n"});
    Outcome real = t.Rename({"--tags"});
    for (const Outcome* o : {&dry, &real}) {
        EXPECT_TRUE(IsUtf8(o->out)) << o->out;
        EXPECT_TRUE(IsUtf8(o->err)) << o->err;
    }
    // The name's stray bytes escaped; the tag's 8-bit texts, no UTF-8, read in Windows-1251
    // as [mp3tag] reads them: 0xC0 is А.
    const std::string path = t / ("\\xc6\\xe8" + ZHE + ".mp3");
    const std::string renamed = t / "\\xc6\\xe8Zh.mp3";
    const std::vector<std::string> lines = {
        path + "\t\\xc6\\xe8Zh.mp3",
        "tag\t" + renamed + "\tArtist\ta\xD0\x90\t4\xD0\x90",
        "tag\t" + renamed + "\tAlbum\tb\tbbb",
    };
    EXPECT_EQ(dry.OutLines(), lines) << "the dry run's tag lines name the file as the run will";
    EXPECT_EQ(real.OutLines(), lines) << "the run's tag lines name the file by its new name";
}

TEST(CliRename, ADryRunWithTagsShowsTheTextsItWouldWriteAndWritesNone) {
    Tree t;
    t.Dir(ZHE);
    std::string changes = "audio" + V1("xb", "a\t\\", "xyz");
    std::string same = "audio" + V1("T", "c", "A");
    t.File(ZHE + "/" + SHCHA + ".mp3", changes);
    t.File(ZHE + "/same.mp3", same);
    t.File("v2.mp3", Tag(3, Frame(3, "TPE1", std::string(1, '\0') + "aaa")) + "audio");
    auto before = t.Listing();

    Outcome dry = t.Rename({"--tags", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(t.Listing(), before) << "no tag written, no entry renamed";
    std::vector<std::string> tags;
    for (const std::string& line : dry.OutLines())
        if (line.rfind("tag\t", 0) == 0) tags.push_back(line);
    // Artist, then Title, as the translation writes them; the path as the run will give it.
    // The ID3v2 frame by its ID.
    std::string path = t / "Zh/Shch.mp3";
    EXPECT_EQ(Sorted(tags), Sorted({"tag\t" + path + "\tArtist\ta\\t\\\\\t4\\t\\\\",
                                    "tag\t" + path + "\tTitle\txb\txbbb",
                                    "tag\t" + t / "v2.mp3" + "\tTPE1\taaa\t444"}));
    EXPECT_NE(dry.err.find(", 2 tags would be written (1 ID3v1, 1 ID3v2)\n"), std::string::npos)
        << dry.err;

    Outcome real = t.Rename({"--tags"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_NE(real.err.find(", 2 tags written (1 ID3v1, 1 ID3v2)\n"), std::string::npos)
        << real.err;
    EXPECT_EQ(ReadAll(t / "v2.mp3"),
              Tag(3, Frame(3, "TPE1", std::string(1, '\0') + "444")) + "audio");
    std::string saved = ReadAll(t / "Zh/Shch.mp3");
    ASSERT_EQ(saved.size(), changes.size());
    EXPECT_EQ(saved.substr(5 + 3, 30), Field("xbbb", 30, ' '));
    EXPECT_EQ(saved.substr(5 + 33, 30), Field("4\t\\", 30, ' '));
    EXPECT_EQ(ReadAll(t / "Zh/same.mp3"), same);
    // The dry run's lines, the paths at each entry's turn: the file by its new name.
    EXPECT_EQ(real.OutLines(), dry.OutLines());
    EXPECT_EQ(Sorted(real.OutLines()),
              Sorted({t / ZHE + "\tZh", t / ("Zh/" + SHCHA + ".mp3") + "\tShch.mp3",
                      "tag\t" + path + "\tArtist\ta\\t\\\\\t4\\t\\\\",
                      "tag\t" + path + "\tTitle\txb\txbbb", t / "Zh/same.mp3\tsame.mp3",
                      t / "v2.mp3\tv2.mp3", "tag\t" + t / "v2.mp3" + "\tTPE1\taaa\t444"}));
}

TEST(CliRename, ADryRunWithTagsMarksWhatItCannotWrite) {
    Tree t;
    // A Windows-1251 artist in encoding 0 ("\xC0" is no UTF-8: read as Windows-1251), a UTF-8
    // title whose
    // translation gives lone surrogates (a value that is no text in the locale's character set:
    // UTF-8 cannot hold it; shown as their 3-byte forms), and a tag left alone whole for its
    // one frame to translate is encrypted.
    const std::string table =
        t.dir.Write("tags.ini", "[mp3tag]\nf97=4\n[id3v2]\nf1046=\xED\xB0\x80\n");
    const std::string artist = std::string(1, '\0') + std::string("\xC0") + "a";
    t.File("a.mp3",
           Tag(4, Frame(4, "TPE1", artist) + Frame(4, "TIT2", "\x03" + ZHE), 20) + "audio");
    t.File("u.mp3",
           Tag(3, Frame(3, "TALB", "\x80" + std::string(1, '\0') + "a", 0x40), 10) + "audio");
    auto before = t.Listing();
    Outcome dry = Cli({"rename", "--table", table, "--tags", "--dry-run", t.root});
    EXPECT_EQ(dry.status, 0) << dry.err;
    std::vector<std::string> tags;
    for (const std::string& line : dry.OutLines())
        if (line.rfind("tag\t", 0) == 0) tags.push_back(line);
    const std::string a = t / "a.mp3", u = t / "u.mp3";
    EXPECT_EQ(Sorted(tags),
              Sorted({"tag\t" + a +
                          "\tTPE1\t\xD0\x90"
                          "a\t\xD0\x90"
                          "4",
                      "tag\t" + a + "\tTIT2\t" + ZHE +
                          "\t\\xed\\xb3\\xad\\xed\\xb2\\xb0\\xed\\xb2\\x80\tcannot hold",
                      "tag\t" + u + "\tTALB\t\t\tencrypted"}));
    EXPECT_NE(dry.err.find("velmora-cli: " + u +
                           ": would be left alone: id3 tag v2: TALB: "
                           "encrypted\n"),
              std::string::npos)
        << dry.err;
    EXPECT_NE(dry.err.find(", 1 tag would be written (1 ID3v2), 1 tag would be left alone\n"),
              std::string::npos)
        << dry.err;
    EXPECT_EQ(t.Listing(), before);
}

// A temporary file an interrupted write left: the dry run says it would be removed, the run
// removes it; one another program is writing is neither renamed nor opened, in either.
TEST(CliRename, ATemporaryFileLeftBehindIsRemovedAndOneBeingWrittenLeftAlone) {
    Tree t;
    t.File(".velmora-Left01", "half a copy");
    t.File(".velmora-Busy01", "being written");
    HeldOpen writer(t / ".velmora-Busy01", O_WRONLY);
    ASSERT_TRUE(writer.Held());
    for (bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        const Outcome o = t.Rename(dry ? std::vector<std::string>{"--dry-run", "--tags"}
                                       : std::vector<std::string>{"--tags"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("velmora-cli: " + t / ".velmora-Left01" +
                             (dry ? ": would be removed" : ": removed") +
                             ": a temporary file an interrupted write left behind\n"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("velmora-cli: " + t / ".velmora-Busy01" +
                             (dry ? ": would not be" : ": not") +
                             " renamed or opened: a temporary file another program is writing\n"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(fs::exists(t / ".velmora-Left01"), dry);
        EXPECT_EQ(ReadAll(t / ".velmora-Busy01"), "being written");
    }
}
