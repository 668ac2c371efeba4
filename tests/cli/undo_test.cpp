// velmora-cli rename --journal and undo: names and tags back byte for byte, nothing replaced,
// and an undo that can be repeated or resumed.

#include <gtest/gtest.h>

#include "CliRun.h"
#include "FileSizeLimit.h"
#include "HeldOpen.h"
#include "Id3Fixtures.h"
#include "core/JournalReader.h"

using namespace velmora;
using namespace velmora::test;

TEST(CliUndo, AnyNameRoundTripsThroughTheJournal) {
    Tree t;
    // Bytes that a line format could break on, and bytes that are no UTF-8.
    std::vector<std::string> names = {
        ZHE + "\ttab",      ZHE + "\nnewline",    ZHE + "\\back\\",     ZHE + "%41%",
        ZHE + "\r\x01\x7f", ZHE + "\xff\xfe\xc3", "\xed\xa0\x80" + ZHE, ZHE + " x\\x41",
    };
    t.Dir(ZHE + "\n" + SHCHA);
    for (std::size_t i = 0; i < names.size(); ++i) {
        t.File(names[i], std::to_string(i));
        t.File(ZHE + "\n" + SHCHA + "/" + names[i], "in" + std::to_string(i));
    }
    auto before = t.Listing();
    std::string journal = t.dir / "journal";
    Outcome run = t.Rename({"--journal", journal});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(t.Listing(), before);
    std::string text = ReadAll(journal);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5 + 2 * int(names.size()))
        << "the header, the folder, the time, the directory's number and one line per rename: no "
           "name breaks a line";

    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(t.Listing(), before) << "every name back, byte for byte";
    EXPECT_EQ(undo.OutLines().size(), 1 + 2 * names.size());
    // Backwards: a directory after everything inside it.
    std::vector<std::string> lines = undo.OutLines();
    auto dir = std::find(lines.begin(), lines.end(),
                         "restored\t" + t / "Zh\\nShch\t" + t / (ZHE + "\\n" + SHCHA));
    ASSERT_NE(dir, lines.end());
    EXPECT_TRUE(std::none_of(dir, lines.end(), [&](const std::string& l) {
        return l.find("\t" + t / "Zh\\nShch/") != std::string::npos;
    }));
    // Every path escaped: the old names come back from the lines too.
    std::vector<std::string> old;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = Split(line);
        ASSERT_EQ(f.size(), 3u) << line;
        const std::string path = Unescape(f[2]);
        old.push_back(path.substr(path.rfind('/') + 1));
    }
    std::vector<std::string> expected = names;
    expected.insert(expected.end(), names.begin(), names.end());
    expected.push_back(ZHE + "\n" + SHCHA);
    EXPECT_EQ(Sorted(old), Sorted(expected));
    EXPECT_NE(undo.err.find("velmora-cli: 17 renames recorded, 17 restored, 0 skipped\n"),
              std::string::npos)
        << undo.err;
}

TEST(CliUndo, TagsComeBackByteForByteWithTheNames) {
    Tree t;
    const std::string nul(1, '\0');
    const std::string audio = "\xFF\xFB\x90\x64" + std::string(5000, 'x');
    // ID3v1 texts that translation cuts to 30 bytes; an ID3v2 tag that fits its padding, one
    // that must grow (the file is rewritten beside), and both tags in one file.
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA + "1.mp3",
           audio + V1(std::string(29, 'b'), "a", std::string(28, 'x') + "bb"));
    t.File(ZHE + "/" + SHCHA + "2.mp3",
           Tag(4,
               Frame(4, "TPE1", nul + "abab") +
                   Frame(4, "APIC", nul + "img" + nul + nul + nul + std::string(3000, '\xA0')),
               64) +
               audio);
    t.File(ZHE + "3.mp3",
           Tag(3, Frame(3, "TIT2", nul + "b") + Frame(3, "TALB", nul + "a")) + audio);
    t.File(ZHE + "4.mp3", Tag(3, Frame(3, "TPE1", nul + "ba"), 1) + audio + V1("b", "a", "c"));
    t.File("plain", "no tags");
    auto before = t.Listing();
    std::string journal = t.dir / "journal";
    Outcome run = t.Rename({"--tags", "--journal", journal});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(", 5 tags written"), std::string::npos) << run.err;
    EXPECT_EQ(ReadAll(t / "Zh3.mp3").substr(10, 11), Frame(3, "TIT2", nul + "bbb").substr(0, 11));
    std::string text = ReadAll(journal);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 2 + 1 + 5 + 5)
        << "the header, the folder and time, one directory, five renames, five tag writes:\n"
        << text;

    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err << undo.out;
    EXPECT_EQ(t.Listing(), before) << "every name and every byte back";
    EXPECT_NE(undo.err.find("5 tag writes recorded, 5 restored"), std::string::npos) << undo.err;
    EXPECT_NE(undo.err.find("5 renames recorded, 5 restored"), std::string::npos) << undo.err;
    // A second undo changes nothing, and finds every name and tag restored.
    Outcome again = Cli({"undo", journal, t.root});
    EXPECT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_EQ(t.Listing(), before);
    EXPECT_NE(again.err.find("velmora-cli: 5 tag writes recorded, 5 restored (5 of them before), 0 "
                             "skipped\n"),
              std::string::npos)
        << again.err;
}

// The tags only the lenient reading takes come back byte for byte too: a version 2.2 tag, an
// unsynchronised one written back plain, and one with plain version 2.4 frame sizes that must
// grow (rewritten beside).
TEST(CliUndo, TagsOfTheLenientlyReadShapesComeBackByteForByte) {
    Tree t;
    const std::string nul(1, '\0');
    const std::string audio = "\xFF\xFB\x90\x64" + std::string(3000, 'x');
    // Version 2.2 frames have a 3-character ID, a 3-byte big-endian size and no flags: 6 bytes of
    // header.
    auto v22 = [](const std::string& id, const std::string& body) {
        const auto n = static_cast<uint32_t>(body.size());
        return id + std::string{char(n >> 16), char(n >> 8), char(n)} + body;
    };
    // Version 2.4 calls for syncsafe sizes, 7 bits to a byte; this writes plain ones. The two
    // differ from 128 up: the 201 bytes used below are 00 00 00 C9 plain and 00 00 01 49 syncsafe.
    auto plain = [](const std::string& id, const std::string& body) {
        return id + BigEndian32(static_cast<uint32_t>(body.size())) + std::string(2, '\0') + body;
    };
    auto tag = [](int version, uint8_t flags, const std::string& body) {
        return Header(version, flags, static_cast<uint32_t>(body.size())) + body;
    };
    t.File("v22.mp3",
           tag(2, 0, v22("TP1", nul + "ab") + v22("TCO", nul + "Rock") + std::string(20, '\0')) +
               audio);
    // Flag 0x80 declares the whole tag unsynchronised, and the FF bytes in PRIV make sure that
    // there is something to stuff.
    t.File("unsync.mp3",
           tag(3, 0x80,
               UnsynchroniseTag(Frame(3, "PRIV", "x\xFF\xE0\xFF") + Frame(3, "TIT2", nul + "ab")) +
                   std::string(10, '\0')) +
               audio);
    t.File("plain.mp3", tag(4, 0, plain("TALB", nul + std::string(200, 'a'))) + audio);
    auto before = t.Listing();
    std::string journal = t.dir / "journal";
    Outcome run = t.Rename({"--tags", "--journal", journal});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(", 3 tags written"), std::string::npos) << run.err;
    EXPECT_EQ(ReadAll(t / "v22.mp3").substr(10, 11), v22("TP1", nul + "4bbb"));
    EXPECT_EQ(ReadAll(t / "plain.mp3").substr(10, 10),
              plain("TALB", nul + std::string(200, '4')).substr(0, 10))
        << "the plain size kept";
    EXPECT_NE(t.Listing(), before);

    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err << undo.out;
    EXPECT_EQ(t.Listing(), before) << "every byte back";
    EXPECT_NE(undo.err.find("3 tag writes recorded, 3 restored"), std::string::npos) << undo.err;
}

TEST(CliUndo, EntriesChangedSinceAreSkippedAndNothingIsReplaced) {
    Tree t;
    for (const char* n : {"1", "2", "3", "4", "5"}) t.File(ZHE + n, n);
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA, "inner");
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);

    fs::remove(t / "Zh1");         // missing
    t.File("Zh2.new", "new two");  // changed: another file bears the name
    fs::remove(t / "Zh2");
    fs::rename(t / "Zh2.new", t / "Zh2");
    t.File(ZHE + "3", "blocker");               // taken: the old name is in use again
    fs::rename(t / "Zh/Shch", t / "Zh/moved");  // missing, inside a renamed directory
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 3) << undo.err;
    EXPECT_EQ(Sorted(undo.OutLines()), Sorted({"missing\t" + t / "Zh1\t" + t / (ZHE + "1"),
                                               "changed\t" + t / "Zh2\t" + t / (ZHE + "2"),
                                               "taken\t" + t / "Zh3\t" + t / (ZHE + "3"),
                                               "restored\t" + t / "Zh4\t" + t / (ZHE + "4"),
                                               "restored\t" + t / "Zh5\t" + t / (ZHE + "5"),
                                               "missing\t" + t / "Zh/Shch\t" + t / ("Zh/" + SHCHA),
                                               "restored\t" + t / "Zh\t" + t / ZHE}));
    EXPECT_NE(undo.err.find("velmora-cli: 7 renames recorded, 3 restored, 4 skipped (2 missing, 1 "
                            "changed, 1 name taken)\n"),
              std::string::npos)
        << undo.err;
    EXPECT_EQ(t.Listing(), Sorted({ZHE, ZHE + "/moved = inner", "Zh2 = new two", "Zh3 = 3",
                                   ZHE + "3 = blocker", ZHE + "4 = 4", ZHE + "5 = 5"}));
}

TEST(CliUndo, ARunCutShortLeavesATrueJournal) {
    Tree t;
    t.File(ZHE + "a", "a");
    t.File(ZHE + "b", "b");
    fs::rename(t / (ZHE + "a"), t / "Zha");
    struct stat a {
    }, b{};
    ::lstat((t / "Zha").c_str(), &a);
    ::lstat((t / (ZHE + "b")).c_str(), &b);
    // The first rename was made; the second was recorded, and then the run was stopped before
    // it could rename, while it wrote its next record.
    std::string journal =
        t.dir.Write("journal", "velmora-cli journal 1\nrename\t" + std::to_string(a.st_ino) + "\t" +
                                   ZHE + "a\tZha\nrename\t" + std::to_string(b.st_ino) + "\t" +
                                   ZHE + "b\tZhb\nrename\t12\tcut sho");
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(undo.OutLines(),
              (std::vector<std::string>{"restored\t" + t / "Zhb\t" + t / (ZHE + "b"),
                                        "restored\t" + t / "Zha\t" + t / (ZHE + "a")}));
    EXPECT_EQ(t.Listing(), Sorted({ZHE + "a = a", ZHE + "b = b"}));
}

TEST(CliUndo, AFailedRenameIsRecordedAsSuch) {
    Tree t;
    t.File(ZHE, "moves");
    // Occupies the name that Ж would get, so that rename fails.
    t.File("Zh", "stays");
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 3);
    std::string text = ReadAll(journal);
    // The record is written ahead of the attempt; the "failed" line after it withdraws it, and
    // undo then has no entry to report.
    EXPECT_NE(text.find("\t" + ZHE + "\tZh\nfailed\n"), std::string::npos) << text;
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(undo.out.empty()) << "nothing was renamed, so nothing is undone";
    EXPECT_EQ(t.Listing(), Sorted({ZHE + " = moves", "Zh = stays"}));
}

TEST(CliUndo, AJournalThatIsNoneIsAnErrorAndChangesNothing) {
    Tree t;
    t.File("Zh");
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"wrong header", "journal\nrename\t1\t" + ZHE + "\tZh\n"},
        {"a path leaving the directory", "velmora-cli journal 1\nrename\t1\t../x\t../Zh\n"},
        {"two directories", "velmora-cli journal 1\nrename\t1\ta/" + ZHE + "\tb/Zh\n"},
        {"a bad escape", "velmora-cli journal 1\nrename\t1\t\\q\tZh\n"},
        {"failed without a rename", "velmora-cli journal 1\nfailed\n"},
        {"a missing field", "velmora-cli journal 1\nrename\t" + ZHE + "\tZh\n"},
    };
    for (const Case& c : cases) {
        std::string journal = t.dir.Write("journal", c.content);
        Outcome undo = Cli({"undo", journal, t.root});
        EXPECT_EQ(undo.status, 1) << c.name;
        EXPECT_NE(undo.err.find("is not a velmora-cli journal"), std::string::npos)
            << c.name << ": " << undo.err;
        EXPECT_TRUE(fs::exists(t / "Zh")) << c.name;
    }
}

// A tree whose names all change, directories inside renamed directories included.
void NestedTree(const Tree& t) {
    // Dir has to create missing parents: the directories above the innermost one are not made
    // separately.
    t.Dir(ZHE + "/" + SHCHA + "/" + ZHE + "y");
    t.Dir(SHCHA + "/" + ZHE);
    // 5 directories with 2 files each, so a run makes 15 renames.
    for (const std::string& dir :
         {ZHE, ZHE + "/" + SHCHA, ZHE + "/" + SHCHA + "/" + ZHE + "y", SHCHA, SHCHA + "/" + ZHE})
        for (const char* n : {"1", "2"}) t.File(dir + "/" + ZHE + n, dir + n);
}

// The journal's header and its first `lines` lines after it.
std::string FirstLines(const std::string& text, int lines) {
    std::size_t end = 0;
    // Takes lines + 1 rounds, the extra one for the header: with lines = 1 the result is the
    // header and one line. The text must have that many newlines; otherwise npos + 1 wraps to 0
    // and the search starts over from the beginning.
    for (int i = 0; i <= lines; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

TEST(CliUndo, UndoingAgainFindsEverythingRestored) {
    Tree t;
    NestedTree(t);
    const auto before = t.Listing();
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    Outcome first = Cli({"undo", journal, t.root});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(t.Listing(), before);
    const std::size_t records = first.OutLines().size();

    Outcome again = Cli({"undo", journal, t.root});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.OutLines(), first.OutLines()) << "every entry is reported restored again";
    EXPECT_NE(again.err.find(std::to_string(records) + " restored (" + std::to_string(records) +
                             " of them before), 0 skipped"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(t.Listing(), before);
}

TEST(CliUndo, ACutShortUndoAndTheFullOneTogetherRestoreEverythingInEitherOrder) {
    for (bool shortFirst : {true, false}) {
        SCOPED_TRACE(shortFirst ? "the shorter journal first" : "the full journal first");
        Tree t;
        NestedTree(t);
        const auto before = t.Listing();
        std::string journal = t.dir / "journal";
        ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
        const std::string text = ReadAll(journal);
        const int lines = int(std::count(text.begin(), text.end(), '\n')) - 1;
        // Cut at every length, so that the cut falls inside each renamed directory once.
        for (int keep = 1; keep < lines; keep += 3) {
            SCOPED_TRACE(keep);
            std::string cut = t.dir.Write("cut", FirstLines(text, keep));
            // In this order the full undo runs twice before the shorter one, which then finds a
            // tree already restored.
            if (!shortFirst) {
                ASSERT_EQ(Cli({"undo", journal, t.root}).status, 0);
                ASSERT_EQ(t.Listing(), before);
            }
            Outcome one = Cli({"undo", shortFirst ? cut : journal, t.root});
            EXPECT_EQ(one.status, 0) << one.err;
            Outcome two = Cli({"undo", shortFirst ? journal : cut, t.root});
            EXPECT_EQ(two.status, 0) << two.err;
            EXPECT_EQ(t.Listing(), before) << two.out;
            // The same renames again, for the next cut.
            fs::remove(journal);
            ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
            // The cuts are still taken from the first run's `text`. That works because renaming
            // keeps the inode numbers; the equal size is a check that the runs match.
            ASSERT_EQ(ReadAll(journal).size(), text.size()) << "the same run";
        }
    }
}

TEST(CliUndo, AnUndoCutShortIsResumedByUndoingAgain) {
    Tree t;
    NestedTree(t);
    const auto before = t.Listing();
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    // What a killed undo leaves: the last records undone (it goes backwards), the first not.
    Journal read = ReadJournal(journal);
    // Undo only the later half by hand, the way the undo goes.
    for (std::size_t i = read.Renames.size(); i-- > read.Renames.size() / 2;) {
        // With 15 renames the half is 7: records 14 down to 7 are undone and 0 to 6 remain. Going
        // backwards matters, because a directory's path is made of new names, which hold just
        // until the directory's own record is undone.
        const JournalRecord& r = read.Renames[i];
        fs::rename(t / read.PathOf(r.Dir, r.NewName), t / read.PathOf(r.Dir, r.OldName));
    }
    ASSERT_GT(read.Renames.size(), 4u);
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(t.Listing(), before) << undo.out;
}

TEST(CliUndo, ADeepRunsJournalGrowsWithTheEntriesNotWithTheirDepth) {
    Tree t;
    // Ж and Zh are both 2 bytes in UTF-8, so either directory path comes to 500 * 2 + 499 = 1499
    // bytes, below Linux's limit of 4096 for a path.
    const int depth = 500;
    std::string path, renamed;
    for (int i = 0; i < depth; ++i) {
        path += (i ? "/" : "") + ZHE;
        renamed += (i ? "/" : "") + std::string("Zh");
    }
    t.Dir(path);
    t.File(path + "/" + SHCHA, "deep");
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    ASSERT_EQ(ReadAll(t / (renamed + "/Shch")), "deep");
    // The limit below allows 64 bytes for each of the 501 renames, 500 directories and the file:
    // 32064 bytes in total.
    const std::size_t size = ReadAll(journal).size();
    // A record of each rename and a line for each directory, a few dozen bytes each; whole
    // paths would make it about 400 kB.
    EXPECT_LT(size, std::size_t(depth + 1) * 64) << size;
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err.substr(0, 500);
    // The whole old path resolves, so the 500 directories on it have their old names back.
    EXPECT_EQ(ReadAll(t / (path + "/" + SHCHA)), "deep");
    EXPECT_FALSE(fs::exists(t / "Zh"));
}

// A folder named for the undo that holds none of the journal's entries is the wrong one: it is
// told with the folder of the run, and nothing is tried there.
TEST(CliUndo, AFolderThatHoldsNoneOfTheJournalsEntriesIsToldWithTheRunsFolder) {
    Tree t;
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA);
    t.File(SHCHA);
    const std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    const auto renamed = t.Listing();
    const std::string elsewhere = t.dir / "elsewhere";
    fs::create_directory(elsewhere);
    Outcome undo = Cli({"undo", journal, elsewhere});
    EXPECT_EQ(undo.status, 1);
    EXPECT_EQ(undo.out, "");
    EXPECT_EQ(undo.err, "velmora-cli: " + elsewhere +
                            ": holds none of the entries the journal records; its run was in " +
                            fs::canonical(t.root).string() + " (velmora-cli undo " + journal +
                            ")\n");
    EXPECT_EQ(t.Listing(), renamed);
    // A folder that holds one of them is undone there, the others told missing.
    fs::rename(t / "Shch", elsewhere + "/Shch");
    undo = Cli({"undo", journal, elsewhere});
    EXPECT_EQ(undo.status, 3) << undo.err;
    EXPECT_TRUE(fs::exists(elsewhere + "/" + SHCHA));
}

// A tag another program is writing and a restore whose write fails each get their line, the
// failure with the system's reason, and count as skipped; a temporary file an interrupted write
// left is removed and told.
TEST(CliUndo, ATagInUseOrWhoseRestoreFailsSaysSoAndLeftFilesGo) {
    Tree t;
    const std::string audio = "\xFF\xFB\x90\x64" + std::string(3000, 'x');
    t.File(ZHE + "1.mp3", audio + V1("t", "a", "b"));
    t.File(ZHE + "2.mp3", audio + V1("t", "a", "b"));
    const std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--tags", "--journal", journal}).status, 0);
    t.File(".velmora-Left01", "half a copy");
    Outcome undo;
    {
        HeldOpen writer(t / "Zh1.mp3", O_WRONLY);
        ASSERT_TRUE(writer.Held());
        FileSizeLimit limit(2000);  // below the ID3v1 block's place
        undo = Cli({"undo", journal, t.root});
    }
    EXPECT_EQ(undo.status, 3) << undo.err;
    EXPECT_EQ(Sorted(undo.OutLines()),
              Sorted({"in use\t" + t / "Zh1.mp3\tid3v1 tag",
                      "failed\t" + t / "Zh2.mp3\tid3v1 tag\tStream write error: File too large",
                      "restored\t" + t / "Zh1.mp3\t" + t / (ZHE + "1.mp3"),
                      "restored\t" + t / "Zh2.mp3\t" + t / (ZHE + "2.mp3"),
                      "removed\t" + t / ".velmora-Left01\ttemporary file"}));
    EXPECT_NE(undo.err.find("2 tag writes recorded, 0 restored, 2 skipped"), std::string::npos)
        << undo.err;
    EXPECT_FALSE(fs::exists(t / ".velmora-Left01"));
}
