// Cue sheets and playlists after a run: fixture trees built here, each file written as the text
// before the run and the text after it by hand (with the shipped table, ICAO Doc 9303), then
// checked byte for byte, reference by reference on disk, and through undo.

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/JournalWriter.h"
#include "core/NoticeLog.h"
#include "core/ReferencePaths.h"
#include "core/References.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"
#include "platform/Utf.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kTable = std::string(VELMORA_DATA_DIR) + "/tt.ini";

// A text as it is before the run and as it must be after it.
struct Text {
    std::string Before, After;
};
Text operator+(Text a, const Text& b) {
    return {a.Before + b.Before, a.After + b.After};
}
Text operator+(Text a, const std::string& same) {
    return {a.Before + same, a.After + same};
}
Text operator+(const std::string& same, const Text& b) {
    return {same + b.Before, same + b.After};
}

// Names before and after the run.
const Text KINO{"Кино", "Kino"};
const Text KINO1251{"Кино 1251", "Kino 1251"};
const Text GRUPPA{"Группа крови", "Gruppa krovi"};
const Text ZVEZDA{"Звезда", "Zvezda"};
const Text PLAYLISTS{"Плейлисты", "Pleilisty"};
const Text SBORNIK{"Сборник", "Sbornik"};
const Text TSOI{"Виктор Цой", "Viktor Tsoi"};

// Bytes of UTF-8 text in another character set.
std::string Recode(const std::string& utf8, const char* charset) {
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
Text Recode(const Text& t, const char* charset) {
    return {Recode(t.Before, charset), Recode(t.After, charset)};
}

// Percent-encoding as a file: URI writes a name (RFC 3986, pchar).
std::string Percent(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (std::isalnum(c) ||
            std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}
Text Percent(const Text& t) {
    return {Percent(t.Before), Percent(t.After)};
}

// One file of a fixture: its path (relative to the chosen folder) and content, before and after.
struct FixtureFile {
    Text Path;
    Text Content;
    bool Playlist = false;
};

// The tree of the main fixture, the chosen folder being `root` (named "Music", for the
// drive-less Windows references).
std::vector<FixtureFile> Collection(const std::string& root) {
    const std::string cr = "\r\n";
    std::vector<FixtureFile> files = {
        {KINO + "/" + GRUPPA + ".flac", {"fLaC image", "fLaC image"}},
        {KINO + "/" + ZVEZDA + ".mp3", {"ID3 song", "ID3 song"}},
        {KINO + "/Live.mp3", {"ID3 live", "ID3 live"}},
        {KINO + "/Rock & Roll.mp3", {"ID3 rock", "ID3 rock"}},
        {KINO1251 + "/" + GRUPPA + ".flac", {"fLaC image", "fLaC image"}},
        {Text{"Ascii/a.mp3", "Ascii/a.mp3"}, {"ID3 a", "ID3 a"}},
        // UTF-8 with a byte order mark; the second FILE has no quotes and gets them.
        {KINO + "/" + GRUPPA + ".cue",
         "\xEF\xBB\xBFREM GENRE Rock\nPERFORMER \"" + KINO + "\"\nTITLE \"" + GRUPPA +
             "\"\nFILE \"" + GRUPPA + ".flac\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"" + GRUPPA +
             "\"\n    PERFORMER \"" + TSOI + "\"\n    INDEX 01 00:00:00\n" +
             Text{"FILE " + GRUPPA.Before + ".flac", "FILE \"" + GRUPPA.After + ".flac\""} +
             " WAVE\n  TRACK 02 AUDIO\n    TITLE " + ZVEZDA + "\n    INDEX 01 00:00:00\n",
         true},
        // Windows-1251, CR LF.
        {KINO1251 + "/" + GRUPPA + ".cue",
         Recode("PERFORMER \"" + KINO + "\"" + cr + "TITLE \"" + GRUPPA + "\"" + cr + "FILE \"" +
                    GRUPPA + ".flac\" WAVE" + cr + "  TRACK 01 AUDIO" + cr + "    TITLE \"" +
                    ZVEZDA + "\"" + cr + "    INDEX 01 00:00:00" + cr,
                "WINDOWS-1251"),
         true},
        {PLAYLISTS + "/" + SBORNIK + ".m3u",
         "#EXTM3U\n#EXTINF:245,Кино - Звезда\n../" + KINO + "/" + ZVEZDA + ".mp3\n../" + KINO +
             "/" + ZVEZDA + ".mp3\n" + root + "/" + KINO + "/Live.mp3\nfile://" + Percent(root) +
             "/" + Percent(KINO) + "/" + Percent(ZVEZDA) + ".mp3\n..\\" + KINO + "\\" +
             Text{"звезда", "Zvezda"} +
             ".mp3\nhttp://example.com/Кино/Звезда.mp3\n../../outside/Кино.mp3\n"
             "/elsewhere/Кино/Звезда.mp3\n",
         true},
        {PLAYLISTS + "/" + SBORNIK + ".m3u8",
         "#EXTM3U\r\n../" + KINO + "/" + GRUPPA + ".flac\r\n../" + KINO1251 + "/" + GRUPPA +
             ".cue\r\n",
         true},
        {PLAYLISTS + "/" + SBORNIK + ".pls",
         "[playlist]\nFile1=../" + KINO + "/" + ZVEZDA + ".mp3\nTitle1=Звезда\nFile2=file://" +
             root + "/" + Percent(KINO) + "/Live.mp3\nNumberOfEntries=2\nVersion=2\n",
         true},
        {PLAYLISTS + "/" + SBORNIK + ".xspf",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" "
         "xmlns=\"http://xspf.org/ns/0/\">\n  <trackList>\n    <track><location>file://" +
             Percent(root) + "/" + Percent(KINO) + "/" + Percent(ZVEZDA) +
             ".mp3</location><title>Звезда</title></track>\n    <track><location>../" +
             Percent(KINO) +
             "/Rock%20&amp;%20Roll.mp3</location></track>\n    "
             "<track><location>http://example.com/a.mp3</location></track>\n  </trackList>\n"
             "</playlist>\n",
         true},
        // Windows-1251, CR LF, Windows-style: drive-less and with a drive.
        {PLAYLISTS + "/Windows.m3u",
         Recode("#EXTM3U" + cr + "\\Music\\" + KINO + "\\" + ZVEZDA + ".mp3" + cr + "D:\\Music\\" +
                    KINO1251 + "\\" + GRUPPA + ".flac" + cr + "..\\" + KINO + "\\Live.mp3" + cr,
                "WINDOWS-1251"),
         true},
        // A playlist of playlists, in the other folder: whichever of the two a stopped run
        // reaches last holds references to what it renamed before.
        {KINO + "/" + Text{"Другие", "Drugie"} + ".m3u",
         "../" + PLAYLISTS + "/" + SBORNIK + ".m3u\n../" + PLAYLISTS + "/" + SBORNIK + ".pls\n",
         true},
        // Names the table does not change: the file is not written.
        {Text{"Ascii/list.m3u", "Ascii/list.m3u"}, {"a.mp3\n", "a.mp3\n"}, true},
    };
    return files;
}

struct NullSink : LogSink {
    void AppendLine(std::string_view) override {}
};
struct Lines : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// What the pass told of each file, by its path in the event.
struct Playlists : RunObserver {
    std::map<std::string, PlaylistReport> reports;
    void OnPlaylist(const RunEntry& file, const PlaylistReport& report) override {
        reports[std::string(file.Path)] = report;
    }
};

// Every entry below `root`: a directory as "/", a link as "-> target", a file as its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "/";
        else
            out[rel] = ReadAll(it->path().string());
    }
    return out;
}

// A built fixture: the files under TempDir/Music, a file outside it that a link in the tree
// names, the table.
struct Fixture {
    TempDir dir;
    std::string root = dir / "Music";
    std::vector<FixtureFile> files = Collection(root);
    TranslationTable table{kTable};
    std::string journalFile = dir / "journal";

    explicit Fixture(std::vector<FixtureFile> only = {}) {
        if (!only.empty()) files = std::move(only);
        for (const FixtureFile& f : files) {
            const std::string path = root + "/" + f.Path.Before;
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path, std::ios::binary) << f.Content.Before;
        }
    }
    void LinkOutside() {
        dir.Write("outside.m3u", "../Кино/Звезда.mp3\n");
        fs::create_directories(root + "/" + PLAYLISTS.Before);
        fs::create_symlink(dir / "outside.m3u", root + "/" + PLAYLISTS.Before + "/link.m3u");
    }

    // A run that updates references, with a journal; with `tags`, cue sheet texts too (the tags
    // of the files themselves are left to a handler that does nothing).
    void Run(RenamingRun::Options options, bool tags = true, LogSink* log = nullptr) {
        NullSink quiet;
        JournalWriter journal(journalFile);
        JournalRecorder recorder(journal);
        options.Observers.insert(options.Observers.begin(), &recorder);
        options.References.Update = true;
        if (tags) options.Tags = [](const RunEntry&) { return TagReport{}; };
        RenamingRun(&table, log ? *log : quiet, std::move(options)).recurseDirectories(root);
    }
    UndoCounts Undo() {
        struct : UndoObserver {
            void OnUndo(const UndoEvent&) override {}
        } quiet;
        const Journal journal = ReadJournal(journalFile);
        Undoer undoer(root, journal);
        undoer.UndoAll(quiet);
        return undoer.Counts();
    }
};

// ASCII and Cyrillic letters in lower case, as Windows matches names (enough for the fixtures).
std::u16string Folded(std::string_view name) {
    std::u16string wide = Utf8ToUtf16(name).value_or(u"");
    for (char16_t& c : wide) {
        if ((c >= u'A' && c <= u'Z') || (c >= u'А' && c <= u'Я')) c += 0x20;
        if (c == u'Ё') c = u'ё';
    }
    return wide;
}

// Whether `path` (absolute) names an entry, each name matched as it is or, with `caseless`, in
// any letter case.
bool Exists(const std::string& path, bool caseless) {
    if (!caseless) return fs::exists(fs::symlink_status(path));
    fs::path at = "/";
    for (const fs::path& name : fs::path(path).relative_path()) {
        if (name == "." || name == "..") {
            at /= name;
            continue;
        }
        if (fs::exists(fs::symlink_status(at / name))) {
            at /= name;
            continue;
        }
        if (!fs::is_directory(at)) return false;
        bool found = false;
        for (const auto& e : fs::directory_iterator(at)) {
            if (Folded(e.path().filename().string()) == Folded(name.string())) {
                at /= e.path().filename();
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

std::string PercentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The references of a fixture's playlist as a player finds them, independently of the code under
// test: one per line (M3U), FileN= (PLS), FILE "..." (cue), <location> (XSPF); 8-bit files are
// Windows-1251.
std::vector<std::string> ReferencesIn(const std::string& name, std::string text) {
    if (!Utf8ToUtf16(text)) {
        iconv_t cd = ::iconv_open("UTF-8", "WINDOWS-1251");
        std::string out(text.size() * 3, '\0');
        char* in = text.data();
        char* to = out.data();
        std::size_t left = text.size(), room = out.size();
        ::iconv(cd, &in, &left, &to, &room);
        ::iconv_close(cd);
        out.resize(out.size() - room);
        text = out;
    }
    std::vector<std::string> refs;
    std::string line;
    std::istringstream lines(text);
    const std::string ext = fs::path(name).extension().string();
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (ext == ".m3u" || ext == ".m3u8") {
            if (!line.empty() && line[0] != '#') refs.push_back(line);
        } else if (ext == ".pls") {
            if (line.starts_with("File")) refs.push_back(line.substr(line.find('=') + 1));
        } else if (ext == ".cue") {
            const std::size_t file = line.find("FILE ");
            if (file == std::string::npos) continue;
            std::string value = line.substr(file + 5);
            value = value.substr(0, value.rfind(' '));
            if (value.front() == '"') value = value.substr(1, value.size() - 2);
            refs.push_back(value);
        } else if (ext == ".xspf") {
            for (std::size_t at = line.find("<location>"); at != std::string::npos;
                 at = line.find("<location>", at + 1)) {
                std::string value = line.substr(at + 10, line.find("</location>", at) - at - 10);
                for (std::size_t amp; (amp = value.find("&amp;")) != std::string::npos;)
                    value.replace(amp, 5, "&");
                refs.push_back(value);
            }
        }
    }
    return refs;
}

// Where a reference of the playlist `list` (absolute) leads, as a player resolves it; the
// chosen folder is `root`, standing for a drive's \Music.
std::string Target(const std::string& list, std::string ref, const std::string& root,
                   bool& windows) {
    const bool uri = ref.starts_with("file://") || list.ends_with(".xspf");
    if (ref.starts_with("file://")) ref = ref.substr(7);
    if (uri) ref = PercentDecoded(ref);
    windows = ref.find('\\') != std::string::npos;
    std::replace(ref.begin(), ref.end(), '\\', '/');
    if (ref.size() > 1 && ref[1] == ':') ref = ref.substr(2);
    if (windows && ref.starts_with("/Music/")) return fs::path(root).parent_path().string() + ref;
    if (ref.starts_with("/")) return ref;
    return fs::path(list).parent_path().string() + "/" + ref;
}

// Where the file of `path` is now, after a run that may have renamed some of the names on its
// way: name by name, the new one where it exists, else the old one.
std::string Now(const std::string& root, const Text& path) {
    std::string at = root;
    const std::vector<std::string> before = PathNames(path.Before), after = PathNames(path.After);
    for (std::size_t i = 0; i < before.size(); ++i)
        at += "/" + (fs::exists(fs::symlink_status(at + "/" + after[i])) ? after[i] : before[i]);
    return at;
}

// Every reference of every playlist of the fixture, but those made to lead nowhere (a URL,
// outside the tree), names an entry on disk; Windows-style ones in any letter case with
// `caseless`.
void ExpectEveryReferenceResolves(const Fixture& f, bool caseless) {
    for (const FixtureFile& file : f.files) {
        if (!file.Playlist) continue;
        const std::string list = Now(f.root, file.Path);
        for (const std::string& ref : ReferencesIn(list, ReadAll(list))) {
            if (ref.starts_with("http:") || ref.find("outside") != std::string::npos ||
                ref.starts_with("/elsewhere"))
                continue;
            bool windows = false;
            const std::string target = Target(list, ref, f.root, windows);
            EXPECT_TRUE(Exists(target, caseless && windows)) << list << ": " << ref;
        }
    }
}

TEST(PlaylistsAfterARun, EveryReferenceFollowsTheRenamesAndEveryOtherByteStays) {
    Fixture f;
    f.LinkOutside();
    const auto before = Snapshot(f.root);
    struct stat ascii {};
    ::stat((f.root + "/Ascii/list.m3u").c_str(), &ascii);
    Playlists seen;
    Lines log;
    NoticeLog notices(log);
    f.Run({.Observers = {&seen, &notices}}, true, &log);

    for (const FixtureFile& file : f.files)
        EXPECT_EQ(ReadAll(f.root + "/" + file.Path.After), file.Content.After) << file.Path.After;
    ExpectEveryReferenceResolves(f, false);
    EXPECT_EQ(ReadAll(f.dir / "outside.m3u"), "../Кино/Звезда.mp3\n")
        << "a link is renamed, never followed";
    struct stat now {};
    ::stat((f.root + "/Ascii/list.m3u").c_str(), &now);
    EXPECT_EQ(now.st_ino, ascii.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, ascii.st_mtim.tv_nsec) << "a file with nothing to change";

    const std::string lists = PLAYLISTS.After + "/";
    ASSERT_TRUE(seen.reports.contains(lists + "Windows.m3u"));
    EXPECT_EQ(seen.reports[lists + "Windows.m3u"].Encoding, "Windows-1251");
    EXPECT_TRUE(seen.reports[lists + "Windows.m3u"].CodePageFound);
    EXPECT_EQ(seen.reports[KINO.After + "/" + GRUPPA.After + ".cue"].Encoding, "UTF-8 with BOM");
    EXPECT_EQ(seen.reports[lists + SBORNIK.After + ".m3u"].References(), 5u);
    EXPECT_FALSE(seen.reports["Ascii/list.m3u"].Written);
    EXPECT_FALSE(seen.reports.contains(lists + "link.m3u"));
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "Updating playlist: " + f.root + "/" + lists +
                            "Windows.m3u (read as "
                            "Windows-1251)"),
              log.lines.end());

    const UndoCounts counts = f.Undo();
    EXPECT_EQ(counts.PlaylistsRecorded, 8u);
    EXPECT_EQ(counts.Playlists.Restored(), 8u);
    EXPECT_EQ(Snapshot(f.root), before) << "every name and every byte back";
    EXPECT_EQ(f.Undo().Playlists[UndoResult::InPlace], 8u) << "undone again: found undone";
    EXPECT_EQ(Snapshot(f.root), before) << "undone again: nothing changes";
}

TEST(PlaylistsAfterARun, CueSheetTextsStayWithoutTags) {
    Fixture f(
        {{KINO + "/" + GRUPPA + ".flac", {"fLaC", "fLaC"}},
         {KINO + "/" + GRUPPA + ".cue",
          "PERFORMER \"Кино\"\nFILE \"" + GRUPPA + ".flac\" WAVE\n  TITLE \"Звезда\"\n", true}});
    f.Run({}, false);
    EXPECT_EQ(ReadAll(f.root + "/" + f.files[1].Path.After),
              "PERFORMER \"Кино\"\nFILE \"Gruppa krovi.flac\" WAVE\n  TITLE \"Звезда\"\n");
}

TEST(PlaylistsAfterARun, TheDryRunForeseesExactlyTheChangesOfTheRun) {
    std::map<std::string, std::vector<std::tuple<std::string, std::size_t, std::string, std::string,
                                                 std::string, bool>>>
        dry, run;
    // Both name each file where the run leaves it.
    auto changes = [](const Playlists& seen, const std::vector<FixtureFile>& files, auto& into) {
        for (const FixtureFile& file : files) {
            auto it = seen.reports.find(file.Path.After);
            if (it == seen.reports.end()) continue;
            for (const PlaylistChange& c : it->second.Changes)
                into[file.Path.Before].emplace_back(std::string(c.Field), c.Line, c.Old, c.New,
                                                    std::string(c.Note), it->second.Written);
        }
    };
    Fixture f;
    const auto before = Snapshot(f.root);
    Playlists foreseen, seen;
    f.Run({.DryRun = true, .Observers = {&foreseen}});
    EXPECT_EQ(Snapshot(f.root), before) << "a dry run changes nothing";
    changes(foreseen, f.files, dry);
    fs::remove(f.journalFile);
    f.Run({.Observers = {&seen}});
    changes(seen, f.files, run);
    EXPECT_EQ(dry.size(), 8u);
    EXPECT_EQ(dry, run);
}

TEST(PlaylistsAfterARun, AStoppedRunUpdatesWhatItRenamedAndAllStillResolves) {
    std::size_t entries = 0;
    {
        Fixture f;
        struct : RunObserver {
            std::size_t* n;
            void OnEntry(const EntryReport&) override { ++*n; }
        } count;
        count.n = &entries;
        f.Run({.DryRun = true, .Observers = {&count}});
    }
    ASSERT_GT(entries, 15u);
    for (std::size_t stopAt = 0; stopAt <= entries; ++stopAt) {
        SCOPED_TRACE("stopped before entry " + std::to_string(stopAt));
        Fixture f;
        const auto before = Snapshot(f.root);
        std::size_t asked = 0;
        f.Run({.Stop = [&] { return asked++ >= stopAt; }});
        ExpectEveryReferenceResolves(f, true);
        if (HasFailure()) break;
        f.Undo();
        EXPECT_EQ(Snapshot(f.root), before);
        if (HasFailure()) break;
    }
}

}  // namespace
