// What the reference pass leaves alone, and how it writes: files it cannot read with confidence,
// files that cannot or must not be written, a file changed between its reading and its writing,
// the write in place, and the code page found by the references.

#include <iconv.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BindMounts.h"
#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/JournalWriter.h"
#include "core/NoticeLog.h"
#include "core/References.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
using velmora::test::WithBindMounts;
namespace fs = std::filesystem;

namespace {

// The buffer has four bytes per input byte, and iconv counts down the room left in it, so the
// final length is the buffer size minus that room: "Кино", 8 bytes in UTF-8, gets 32 bytes and
// shrinks to 4 in Windows-1251. A character the target code page lacks makes it throw rather than
// return part of the text.
std::string Cp(const std::string& utf8, const char* charset) {
    iconv_t cd = ::iconv_open(charset, "UTF-8");
    std::string out(utf8.size() * 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    char* to = out.data();
    std::size_t left = utf8.size(), room = out.size();
    const std::size_t r = ::iconv(cd, &in, &left, &to, &room);
    ::iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) throw std::runtime_error("cannot recode");
    out.resize(out.size() - room);
    return out;
}

struct Lines : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// Keeps each report under the playlist's path below the tree's root, such as "list.m3u". Looking
// up an unreported file with [] creates an empty report, so whether a file was reported at all has
// to be asked with count().
struct Playlists : RunObserver {
    std::map<std::string, PlaylistReport> reports;
    void OnPlaylist(const RunEntry& file, const PlaylistReport& report) override {
        reports[std::string(file.Path)] = report;
    }
};

// A tree with "Кино/Звезда.mp3" (-> "Kino/Zvezda.mp3" with the shipped table) and a playlist
// beside "Кино".
struct Small {
    TempDir dir;
    std::string root = dir / "root";
    TranslationTable table;
    std::string journalFile = dir / "journal";
    Lines log;
    Playlists seen;

    // Members are initialised in the order of their declaration, so the paths can be built from
    // "dir", which has to stay first.
    explicit Small(std::string tableFile = std::string(VELMORA_DATA_DIR) + "/tt.ini")
        : table(std::move(tableFile)) {
        fs::create_directories(root + "/Кино");
        Write("Кино/Звезда.mp3", "song");
    }
    std::string Write(const std::string& rel, const std::string& bytes) const {
        return dir.Write("root/" + rel, bytes);
    }
    // Can be repeated on one tree: the lines, reports and journal of the previous run are dropped
    // first, so checks and Undo() concern the latest run alone. The journal writer and the
    // observers outlive the RenamingRun temporary that uses them, and are gone before Undo() reads
    // the journal.
    void Run(RenamingRun::Options options = {}) {
        log.lines.clear();
        seen.reports.clear();
        fs::remove(journalFile);
        JournalWriter journal(journalFile);
        JournalRecorder recorder(journal);
        NoticeLog notices(log);
        options.Observers.insert(options.Observers.end(), {&recorder, &seen, &notices});
        options.References.Update = true;
        RenamingRun(&table, log, std::move(options)).recurseDirectories(root);
    }
    void Undo() {
        struct : UndoObserver {
            void OnUndo(const UndoEvent&) override {}
        } quiet;
        Undoer(root, ReadJournal(journalFile)).UndoAll(quiet);
    }
    bool Logged(const std::string& line) const {
        return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
    }
};

struct LeftAloneCase {
    const char* Name;
    std::string File;
    std::string Bytes;
    std::string Reason;
    uint64_t MaxFileSize = kMaxPlaylistFile;
};

// 26 bytes in UTF-8 and 16 in an 8-bit Cyrillic code page. It has to be defined before kLeftAlone,
// which copies it during initialisation; within one source file that follows the order of
// definition.
const std::string kRef = "Кино/Звезда.mp3\n";
// The same Windows-1251 bytes are refused once for the .m3u8 extension and once for the UTF-8 mark
// in front of them. "Нечто/Нет.mp3" is sound Windows-1251 but names nothing in the tree, so it
// confirms no code page. The last list is valid UTF-8, refused for its 26 bytes against a limit of
// 10.
const LeftAloneCase kLeftAlone[] = {
    {"Utf16", "list.m3u", std::string("\xFF\xFE\x1A\x04", 4), "UTF-16 text, which is not read"},
    {"ZeroBytes", "list.m3u", kRef + std::string(1, '\0'), "not text: it holds zero bytes"},
    {"M3u8NotUtf8", "list.m3u8", Cp(kRef, "WINDOWS-1251"),
     "not valid UTF-8, which an .m3u8 file is by definition"},
    {"ByteOrderMarkThenNotUtf8", "list.m3u", "\xEF\xBB\xBF" + Cp(kRef, "WINDOWS-1251"),
     "not valid UTF-8 after its byte order mark"},
    {"NoCodePageReadsIt", "list.m3u", Cp("Нечто/Нет.mp3\n", "WINDOWS-1251"),
     "neither UTF-8 nor, with confidence, one 8-bit code page: no single one of Windows-1251, "
     "KOI8-R and CP866 reads its references"},
    {"UnknownXmlEncoding", "list.xspf",
     "<?xml version=\"1.0\" encoding=\"x-none\"?>\n<playlist><trackList><track><location>" + kRef +
         "</location></track></trackList></playlist>\n",
     "its declared encoding x-none is not read"},
    {"TooLarge", "list.m3u", kRef, "larger than 10 bytes", 10},
};

class LeftAlone : public testing::TestWithParam<LeftAloneCase> {};

TEST_P(LeftAlone, IsEveryFileThatCannotBeReadWithConfidenceWithItsReason) {
    const LeftAloneCase& c = GetParam();
    Small t;
    const std::string list = t.Write(c.File, c.Bytes);
    RenamingRun::Options options;
    options.References.MaxFileSize = c.MaxFileSize;
    t.Run(std::move(options));
    // Without a rename, an unchanged playlist would prove nothing.
    ASSERT_TRUE(fs::exists(t.root + "/Kino/Zvezda.mp3"));
    EXPECT_EQ(ReadAll(list), c.Bytes) << "not a byte written";
    EXPECT_EQ(t.seen.reports[c.File].NotWritten, c.Reason);
    EXPECT_TRUE(t.Logged("Left alone: playlist " + list + ": " + c.Reason));
}

INSTANTIATE_TEST_SUITE_P(Files, LeftAlone, testing::ValuesIn(kLeftAlone),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PlaylistWrites, AreRefusedAlikeByTheDryRunAndTheRun) {
    struct Case {
        const char* Name;
        std::function<void(Small&, const std::string& list)> Prepare;
        std::string Reason;
    };
    const std::vector<Case> cases = {
        {"ReadOnly",
         [](Small&, const std::string& list) { fs::permissions(list, fs::perms::owner_read); },
         "read-only file"},
        {"HardLinkedAndResized",
         [](Small& t, const std::string& list) {
             // The second name lies beside "root", outside the tree the run walks. The new text
             // would have 16 bytes instead of 26, hence the resizing.
             fs::create_hard_link(list, t.dir / "other-name");
         },
         "hard-linked file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Small t;
        const std::string list = t.Write("list.m3u", kRef);
        c.Prepare(t, list);
        // The dry run comes first because it renames nothing: the real run then finds the same
        // tree and must give the same reason.
        t.Run({.DryRun = true});
        EXPECT_EQ(t.seen.reports["list.m3u"].NotWritten, c.Reason) << "foreseen";
        EXPECT_FALSE(t.seen.reports["list.m3u"].Written);
        t.Run();
        EXPECT_EQ(t.seen.reports["list.m3u"].NotWritten, c.Reason);
        EXPECT_EQ(ReadAll(list), kRef);
        EXPECT_TRUE(t.Logged("Left alone: playlist " + list + ": " + c.Reason));
    }
}

// A table whose new names hold what a file's syntax gives a meaning to: a quote, "#", "\\".
const char kAwkwardTable[] = "[translate]\nf1046=Zh\nf1065=\"\nf1070=#\nf1071=\\\n";

TEST(PlaylistWrites, AFileThatCannotHoldANewNameIsLeftAloneWithItsReason) {
    struct Case {
        const char* Name;
        std::string Song, Renamed;  // the renamed song, and the name it gets
        std::string File, Bytes;
        std::string Kind;
    };
    // Each new name would change how its line is read: a quote inside a quoted value, a "#" that
    // makes the line a comment, a backslash that splits one name into two. "Кино" keeps its name
    // in the last case, as this table does not translate its letters.
    const Case cases[] = {
        {"AQuoteInAQuotedValue", "Щ.flac", "\".flac", "album.cue", "FILE \"Щ.flac\" WAVE\n",
         "cue sheet"},
        {"ACommentAtTheLinesStart", "Ю.mp3", "#.mp3", "list.m3u", "#EXTM3U\nЮ.mp3\n", "playlist"},
        {"ASeparatorInAWindowsPath", "Кино/Я.mp3", "Кино/\\.mp3", "list.m3u", "Кино\\Я.mp3\r\n",
         "playlist"},
    };
    TempDir tableDir;
    const std::string table = tableDir.Write("tt.ini", kAwkwardTable);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Small t(table);
        t.Write(c.Song, "song");
        const std::string file = t.Write(c.File, c.Bytes);
        const std::string reason = "a new name it cannot hold";
        // Dry run first; after the real one the song already has its new name and nothing would be
        // left to foresee.
        for (const bool dry : {true, false}) {
            t.Run({.DryRun = dry});
            // Run() clears the map this refers to, so the reference is taken anew after each run.
            const PlaylistReport& report = t.seen.reports[c.File];
            ASSERT_EQ(report.Changes.size(), 1u);
            EXPECT_EQ(report.Changes[0].Note, "cannot hold");
            EXPECT_EQ(report.NotWritten, reason) << (dry ? "foreseen" : "");
            EXPECT_FALSE(report.Written);
            EXPECT_TRUE(t.Logged("Left alone: " + c.Kind + " " + file + ": " + reason));
        }
        EXPECT_TRUE(fs::exists(t.root + "/" + c.Renamed)) << "the song renamed";
        EXPECT_EQ(ReadAll(file), c.Bytes) << "not a byte written";
    }
}

// One reference that can be written is enough for the file to be written. The line of "Ю.mp3"
// keeps the old name, although the song itself is renamed.
TEST(PlaylistWrites, TheReferencesAFileCanHoldAreWrittenTheOthersTold) {
    TempDir tableDir;
    Small t(tableDir.Write("tt.ini", kAwkwardTable));
    t.Write("Ж.mp3", "song");
    t.Write("Ю.mp3", "song");
    const std::string list = t.Write("list.m3u", "Ж.mp3\nЮ.mp3\n");
    t.Run();
    EXPECT_EQ(ReadAll(list), "Zh.mp3\nЮ.mp3\n");
    const PlaylistReport& report = t.seen.reports["list.m3u"];
    EXPECT_TRUE(report.Written);
    EXPECT_EQ(report.NotWritten, "");
    ASSERT_EQ(report.Changes.size(), 2u);
    EXPECT_EQ(report.Changes[0].Note, "");
    EXPECT_EQ(report.Changes[1].Note, "cannot hold");
    // Changes lists both references, but this count takes in just the written one.
    EXPECT_EQ(report.References(), 1u);
}

TEST(PlaylistWrites, AFileChangedBetweenItsReadingAndItsWriteIsLeftAsTheOtherProgramMadeIt) {
    // "Ж.mp3" -> "Zh.mp3" keeps the length: in place; "Звезда" -> "Zvezda" does not: beside.
    // (Changed where the write holds no lease: opening it for writing would wait for the lease.)
    struct Case {
        const char* Name;
        std::string Song, List;
        TWriteStep Step;
    };
    // Each case pairs a list with the step its kind of write passes through: just before the bytes
    // are overwritten, or just before the new file takes the old one's name.
    for (const Case& c : {Case{"InPlace", "Ж.mp3", "Ж.mp3\n", TWriteStep::BeforeInPlaceWrite},
                          Case{"Beside", "Кино/Звезда.mp3", kRef, TWriteStep::BeforeRename}}) {
        SCOPED_TRACE(c.Name);
        Small t;
        t.Write(c.Song, "song");
        const std::string list = t.Write("list.m3u", c.List);
        // The text is cut to the 7 or 26 bytes of the list, so the file's size does not give the
        // change away.
        const std::string theirs =
            std::string("their own text, of the same length").substr(0, c.List.size());
        RenamingRun::Options options;
        options.References.WriteHook = [&](TWriteStep step) {
            // The temporary stream closes at the end of the statement, so the other text is in the
            // file before the pass goes on.
            if (step == c.Step) std::ofstream(list, std::ios::binary) << theirs;
        };
        t.Run(std::move(options));
        EXPECT_EQ(ReadAll(list), theirs);
        EXPECT_EQ(t.seen.reports["list.m3u"].NotWritten, "file changed");
        EXPECT_TRUE(t.Logged("Left alone: playlist " + list + ": file changed"));
        t.Undo();
        EXPECT_EQ(ReadAll(list), theirs) << "undo keeps what another program wrote since";
    }
}

TEST(PlaylistWrites, AreMadeInPlaceWhenNothingMovesAndUndoneSo) {
    Small t;
    t.Write("Ж.mp3", "song");
    const std::string list = t.Write("list.m3u", "#EXTM3U\nЖ.mp3\n");
    // A new file renamed over the old one would show another inode; overwriting in place keeps it.
    auto inodeOf = [&] {
        struct stat st {};
        ::stat(list.c_str(), &st);
        return st.st_ino;
    };
    const ino_t inode = inodeOf();
    t.Run();
    EXPECT_EQ(ReadAll(list), "#EXTM3U\nZh.mp3\n");
    EXPECT_EQ(inodeOf(), inode) << "written in place";
    const Journal journal = ReadJournal(t.journalFile);
    ASSERT_EQ(journal.Tags.size(), 1u);
    EXPECT_EQ(journal.Tags[0].Kind, JournalKind::Playlist);
    // "#EXTM3U" and its line break fill bytes 0 to 7, so the first byte that differs is at offset
    // 8.
    EXPECT_EQ(journal.Tags[0].Undo.Start, 8u) << "the region from the first byte that changes";
    t.Undo();
    EXPECT_EQ(ReadAll(list), "#EXTM3U\nЖ.mp3\n");
    EXPECT_EQ(inodeOf(), inode);
}

// Both lists name the song that is in the tree, so the right code page is the one whose reading
// gives an existing path. The "#EXTINF" line keeps its KOI8-R bytes, while the new names are plain
// ASCII.
TEST(PlaylistCodePages, AreFoundByTheReferencesTheyRead) {
    Small t;
    const std::string koi8 = t.Write("koi8.m3u", Cp("#EXTINF:1,Кино\n" + kRef, "KOI8-R"));
    const std::string cp866 = t.Write("cp866.m3u", Cp(kRef, "CP866"));
    t.Run();
    EXPECT_EQ(ReadAll(koi8), Cp("#EXTINF:1,Кино\n", "KOI8-R") + "Kino/Zvezda.mp3\n");
    EXPECT_EQ(t.seen.reports["koi8.m3u"].Encoding, "KOI8-R");
    EXPECT_EQ(ReadAll(cp866), "Kino/Zvezda.mp3\n");
    EXPECT_EQ(t.seen.reports["cp866.m3u"].Encoding, "CP866");
}

TEST(PlaylistCodePages, ANameOnDiskInTheFilesOwnCodePageIsMatchedByteForByte) {
    // q -> Q; the folder "Кино" is named by its Windows-1251 bytes on disk, as the playlist names
    // it, and keeps its name (those bytes are no UTF-8).
    TempDir tableDir;
    Small t(tableDir.Write("tt.ini", "[translate]\nf113=Q\n"));
    const std::string kino = Cp("Кино", "WINDOWS-1251");
    fs::create_directories(t.root + "/" + kino);
    t.Write(kino + "/a.mp3", "song");
    t.Write("q.mp3", "song");
    // The second line forces a write, so the raw bytes of the first have to survive it.
    const std::string list = t.Write("list.m3u", kino + "/a.mp3\nq.mp3\n");
    t.Run();
    EXPECT_EQ(ReadAll(list), kino + "/a.mp3\nQ.mp3\n");
    // The reference equals the name on disk byte for byte, so no code page had to be determined.
    EXPECT_EQ(t.seen.reports["list.m3u"].Encoding, "8-bit");
    EXPECT_FALSE(t.seen.reports["list.m3u"].CodePageFound);
}

}  // namespace

TEST(PlaylistCodePages, NamesReadInALegacyCharacterSetAreFoundByTheirBytesAndTheirText) {
    // The folder and the song are named in Windows-1251 on disk, read so by --names-from; one
    // playlist names them in their own bytes, one in KOI8-R.
    Small t;
    fs::remove_all(t.root + "/Кино");
    const std::string kino = Cp("Кино", "WINDOWS-1251"), zvezda = Cp("Звезда", "WINDOWS-1251");
    fs::create_directories(t.root + "/" + kino);
    t.Write(kino + "/" + zvezda + ".mp3", "song");
    const std::string same = t.Write("same.m3u", kino + "/" + zvezda + ".mp3\n");
    const std::string koi8 = t.Write("koi8.m3u", Cp(kRef, "KOI8-R"));
    t.Run({.NamesFrom = "cp1251"});
    ASSERT_TRUE(fs::exists(t.root + "/Kino/Zvezda.mp3"));
    EXPECT_EQ(ReadAll(same), "Kino/Zvezda.mp3\n");
    // Matched by its bytes, so no code page is named; the KOI8-R list matches through its decoded
    // text.
    EXPECT_EQ(t.seen.reports["same.m3u"].Encoding, "8-bit");
    EXPECT_EQ(ReadAll(koi8), "Kino/Zvezda.mp3\n");
    EXPECT_EQ(t.seen.reports["koi8.m3u"].Encoding, "KOI8-R");
}

TEST(PlaylistWrites, AFolderNamedRelativelyIsFoundAgainWhereverAStoppedWalkLeftOff) {
    // Stopped at any entry, also inside "Кино" (the walk's current folder then), the pass and
    // its walk for the files not reached start from the folder the run was given.
    for (int stopAt = 0; stopAt <= 4; ++stopAt) {
        SCOPED_TRACE(stopAt);
        Small t;
        fs::create_directories(t.root + "/Кино/Глубже");
        t.Write("Кино/Глубже/Ж.mp3", "song");
        const std::string list = t.Write("list.m3u", "Кино/Глубже/Ж.mp3\n");
        const fs::path cwd = fs::current_path();
        // The working directory belongs to the whole process. It is moved to the parent of "root"
        // so that "root/" resolves, and put back before the files are read; EXPECT_NO_THROW
        // catches exceptions, so that step is reached even if the run throws.
        fs::current_path(t.dir.Path());
        int asked = 0;
        RenamingRun::Options options;
        // Answers no "stopAt" times and then yes: 0 stops at the first question, 2 lets two pass.
        options.Stop = [&] { return asked++ >= stopAt; };
        options.References.Update = true;
        Lines log;
        EXPECT_NO_THROW(RenamingRun(&t.table, log, std::move(options)).recurseDirectories("root/"));
        EXPECT_EQ(fs::current_path(), t.dir.Path());
        fs::current_path(cwd);
        const std::string now = ReadAll(fs::exists(list) ? list : t.root + "/list.m3u");
        // What was renamed depends on where the walk stopped, so the expected line is built from
        // the names on disk, each level looked up under the name found for the one above.
        const std::string kino = fs::exists(t.root + "/Kino") ? "Kino" : "Кино";
        const std::string deeper =
            fs::exists(t.root + "/" + kino + "/Glubzhe") ? "Glubzhe" : "Глубже";
        const std::string song =
            fs::exists(t.root + "/" + kino + "/" + deeper + "/Zh.mp3") ? "Zh.mp3" : "Ж.mp3";
        EXPECT_EQ(now, kino + "/" + deeper + "/" + song + "\n") << "the reference resolves";
    }
}

namespace {

// How many times `path` (a file, or a folder and what it holds) is opened while `body` runs.
int OpensOf(const std::string& path, const std::function<void()>& body) {
    // Non-blocking, so reading ends with an error once the queue is empty instead of waiting for
    // more events.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch has to be set before "body" runs, as earlier opens are not recorded. A failure
    // gives -1, which cannot pass for the 0 the tests expect.
    if (fd < 0 || ::inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) return -1;
    body();
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(fd, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            opens += (e->mask & IN_OPEN) ? 1 : 0;
            // An event is a fixed header followed by "len" bytes of name, so the step differs from
            // one event to the next.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    ::close(fd);
    return opens;
}

}  // namespace

TEST(PlaylistReads, FollowNoLinkToAFolderOutsideTheTree) {
    // A Windows-style reference through a link the run renames, in another letter case than
    // the folder it leads to: matching letter case would list that folder.
    Small t;
    TempDir outside;
    outside.Write("sub/x.mp3", "song");
    fs::create_directory_symlink(outside.Path(), t.root + "/Линк");
    const std::string list = t.Write("list.m3u", "Линк\\SUB\\x.mp3\r\n");
    // Listing the folder would open it, and the watch would count that.
    EXPECT_EQ(OpensOf(outside.Path(), [&] { t.Run(); }), 0) << "nothing outside is opened";
    ASSERT_TRUE(fs::is_symlink(t.root + "/Link"));
    EXPECT_EQ(ReadAll(list), "Link\\SUB\\x.mp3\r\n") << "the link's new name";
}

TEST(PlaylistReads, MatchEveryWindowsStyleReferenceInAnotherLetterCase) {
    // Each name of each reference is matched again in its folder, also the second time a
    // folder is looked into, in this file and in the next.
    Small t;
    t.Write("Кино/Группа крови.mp3", "song");
    // The spelling on disk decides the new name, so the result is "Gruppa krovi.mp3" whatever case
    // the playlist used. The second line looks into "Кино" again after the first.
    const std::string one = t.Write("a.m3u", "КИНО\\ЗВЕЗДА.mp3\r\nкино\\группа КРОВИ.mp3\r\n");
    const std::string two = t.Write("b.m3u", "кИНО\\звезда.MP3\r\n");
    t.Run();
    ASSERT_TRUE(fs::exists(t.root + "/Kino/Gruppa krovi.mp3"));
    EXPECT_EQ(ReadAll(one), "Kino\\Zvezda.mp3\r\nKino\\Gruppa krovi.mp3\r\n");
    EXPECT_EQ(ReadAll(two), "Kino\\Zvezda.mp3\r\n");
}

TEST(PlaylistReads, OpenNoFileMountedFromElsewhere) {
    // Found by the walk of its own after a stopped run, which reports mount points as entries.
    Small t;
    TempDir outside;
    const std::string mounted = outside.Write("list.m3u", kRef);
    const std::string list = t.Write("list.m3u", "covered\n");
    const std::string out = t.dir / "out";
    const int status = WithBindMounts({{mounted, list}}, [&] {
        // Stopping once "Kino" exists leaves a rename the playlist could need and a walk cut
        // short. The watch is on the file and not on its path, so an open through the mount at
        // "list" counts too.
        const int opens = OpensOf(
            mounted, [&] { t.Run({.Stop = [&] { return fs::exists(t.root + "/Kino"); }}); });
        // The body hands back a status alone, so its findings go through a file outside "root".
        std::ofstream(out) << opens << " " << t.seen.reports.count("list.m3u") << " "
                           << fs::exists(t.root + "/Kino");
        return 0;
    });
    // 77 means the mount could not be made and skips the test; another non-zero status fails it.
    if (status == 77)
        GTEST_SKIP() << "no bind mount may be made here (needs root in its own mount namespace)";
    ASSERT_EQ(status, 0);
    // In order: opens, reports, and whether the folder was renamed.
    EXPECT_EQ(ReadAll(out), "0 0 1") << "not opened, nothing told of it, after a rename";
    EXPECT_EQ(ReadAll(mounted), kRef);
}
