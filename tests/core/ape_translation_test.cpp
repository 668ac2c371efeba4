// The APEv2 tag of MP3 files in the tag translation of one file: handled after the ID3v1 tag and
// before the ID3v2 tag of the same file, translated as the other formats' tags are, written in
// place or beside; what cannot be written is left alone with its reason; the three writes one
// after the other, so that a write stopped anywhere leaves each tag whole and the journal undoes
// every write made, and again finds each undone.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "FormatBytes.h"
#include "Id3v2Builders.h"
#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/RunCounts.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"

namespace velmora {
namespace {

using namespace test;
using namespace std::string_literals;
namespace fs = std::filesystem;

struct Lines : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

// Cyrillic letters to Latin ("Щ" grows to four letters, "Ж" keeps its two bytes), and "a" to "4"
// in ID3v1 texts.
const char kTable[] =
    "[translate]\n"
    "f1050=K\nf1080=i\nf1085=n\nf1086=o\nf1043=G\nf1088=r\nf1091=u\nf1087=p\nf1072=a\n"
    "f1082=k\nf1074=v\nf1065=Shch\nf1046=Zh\nf1094=ts\nf1062=Ts\nf1081=i\nf1096=sh\n"
    "f1047=Z\nf1077=e\nf1079=z\nf1076=d\nf1078=zh\nf1085=n\n"
    "[mp3tag]\nf97=4\n";

// MPEG audio frames' first bytes, then bytes that hold no tag.
std::string Audio(std::size_t n = 5000) {
    std::string audio = "\xFF\xFB\x90\x64";
    for (std::size_t i = 0; audio.size() < n; ++i) audio += char(i * 13 + 5);
    return audio;
}

// An ID3v2.4 tag with a UTF-8 TPE1 frame and `padding` bytes of padding.
std::string V2(const std::string& artist, std::size_t padding = 64) {
    return Tag(4, {Frame("TPE1", "\x03" + artist), Frame("TCON", "\x03Rock")}, 0, {}, padding);
}

// An ID3v1.1 block with `artist`, the rest zero bytes.
std::string V1(const std::string& artist) {
    std::string block = "TAG" + std::string(30, '\0') + artist;
    block.resize(126, '\0');
    return block + "\x07\x0C";
}

std::string Lyrics(const std::string& fields) {
    const std::string body = "LYRICSBEGIN" + fields;
    char size[8];
    std::snprintf(size, sizeof size, "%06zu", body.size());
    return body + size + "LYRICS200";
}

const std::vector<std::string> kItems = {ape::Item("Artist", "Кино"), ape::Item("Year", "1988"),
                                         ape::Item("Title", "Кукушка\0Звезда"s)};
const std::vector<std::string> kTranslated = {ape::Item("Artist", "Kino"),
                                              ape::Item("Year", "1988"),
                                              ape::Item("Title", "Kukushka\0Zvezda"s)};
const std::vector<std::string> kChanges = {"APEv2 Artist Кино Kino", "APEv2 Title Кукушка Kukushka",
                                           "APEv2 Title Звезда Zvezda"};

struct Outcome {
    TagReport Report;
    std::vector<std::string> Log;
};

Outcome Translate(const std::string& path, TranslationTable& table,
                  const TagOptions& options = {}) {
    Lines log;
    Tmp3Tag mp3Tag1;
    Outcome t;
    t.Report = TranslateFileTags(path, mp3Tag1, &table, log, options);
    t.Log = log.lines;
    return t;
}

std::vector<std::string> Changes(const std::vector<TagTextChange>& changes) {
    std::vector<std::string> out;
    for (const TagTextChange& c : changes)
        out.push_back(std::string(c.Field) + " " + c.Old + " " + c.New +
                      (c.Note.empty() ? "" : " (" + std::string(c.Note) + ")"));
    return out;
}

// The artist of the ID3v1 tag at the end of `path`.
std::string V1Artist(const std::string& path) {
    Tmp3Tag tag;
    tag.LoadFromFile(path);
    return tag.TagPresent() ? tag.Artist() : "(none)";
}

ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

TEST(ApeTranslation, TheApeTagOfAnMp3FileIsTranslatedBetweenItsId3v1AndId3v2Tags) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string audio = Audio();
    struct Case {
        const char* name;
        std::string before, after;  // around the APEv2 tag
        std::string beforeNow;      // what comes before it afterwards
        std::vector<std::string> log;
        std::size_t written;
        std::string v1Artist;  // afterwards
        bool header = true;
    } cases[] = {
        {"ID3v2, APEv2 and ID3v1",
         V2("Кино") + audio,
         V1("a"),
         V2("Kino", 68) + audio,
         {"Translating id3 tag v1", "Translating APEv2 tags", "Translating id3 tag v2"},
         3,
         "4"},
        {"APEv2 alone, no header",
         audio,
         "",
         audio,
         {"Translating APEv2 tags"},
         1,
         "(none)",
         false},
        {"a Lyrics3v2 block between APEv2 and ID3v1, kept",
         audio,
         Lyrics("IND0000210EAL00004Kino") + V1("x"),
         audio,
         {"Translating id3 tag v1", "Translating APEv2 tags"},
         1,
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            dir.Write("a.mp3", c.before + ape::Tag(kItems, c.header) + c.after);
        const Outcome t = Translate(path, table);
        EXPECT_EQ(t.Log, c.log);
        EXPECT_TRUE(t.Report.ApeLoaded);
        EXPECT_EQ(Changes(t.Report.ApeChanges), kChanges);
        EXPECT_TRUE(t.Report.ApeWritten);
        EXPECT_EQ(t.Report.ApeNotWritten, "");
        EXPECT_EQ(t.Report.Written(), c.written);
        const std::string now = ReadAll(path);
        // The ID3v1 block is saved in the component's own way: its artist is compared.
        const std::string expected = c.beforeNow + ape::Tag(kTranslated, c.header) + c.after;
        const std::size_t v1 = c.after.empty() ? 0 : 128;
        ASSERT_EQ(now.size(), expected.size());
        EXPECT_TRUE(now.substr(0, now.size() - v1) == expected.substr(0, now.size() - v1));
        EXPECT_EQ(V1Artist(path), c.v1Artist);

        // Translated once, nothing is left to change.
        const Outcome again = Translate(path, table);
        EXPECT_TRUE(again.Report.ApeChanges.empty());
        EXPECT_FALSE(again.Report.ApeWritten);
        EXPECT_TRUE(ReadAll(path) == now);
    }
}

TEST(ApeTranslation, AnApeTagWrittenInPlaceIsFollowedByTheId3v2TagInTheSameFile) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string audio = Audio();
    // "Ж" keeps its two bytes as "Zh": the APEv2 tag is written in place, and its write's time
    // stamp is no change to the ID3v2 write that follows.
    const std::string path =
        dir.Write("a.mp3", V2("Кино") + audio + ape::Tag({ape::Item("Artist", "ЖЖ")}));
    const ino_t inode = Inode(path);
    const Outcome t = Translate(path, table);
    EXPECT_TRUE(t.Report.ApeWritten);
    EXPECT_TRUE(t.Report.V2Written);
    EXPECT_EQ(t.Report.V2NotWritten, "");
    EXPECT_EQ(Inode(path), inode);
    EXPECT_TRUE(ReadAll(path) == V2("Kino", 68) + audio + ape::Tag({ape::Item("Artist", "ZhZh")}));
}

TEST(ApeTranslation, ATagThatCannotBeWrittenIsLeftAloneWithItsReason) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string audio = Audio();
    const std::vector<std::string> ape = {"Translating APEv2 tags"};
    struct Case {
        const char* name;
        std::string file;
        bool link;  // a second name for the file
        std::string reason;
        std::vector<std::string> changes;
        std::vector<std::string> log;
    } cases[] = {
        {"a read-only item whose text would change",
         audio + ape::Tag({ape::Item("Artist", "Кино", 1), ape::Item("Year", "1988")}),
         false,
         "Artist: read-only item",
         {"APEv2 Artist Кино Kino (read-only item)"},
         ape},
        {"a binary artist item",
         audio + ape::Tag({ape::Item("Artist", "\x01\x02", 2), ape::Item("Title", "Song")}),
         false,
         "Artist: binary item",
         {"APEv2 Artist   (binary item)"},
         ape},
        {"a title that is not UTF-8",
         audio + ape::Tag({ape::Item("TITLE", "\xC0\xAF")}),
         false,
         "Title: not UTF-8",
         {"APEv2 Title   (not UTF-8)"},
         ape},
        {"an APEv1 tag",
         audio + ape::Item("Artist", "Кино") + "APETAGEX" + Le(1000, 4) +
             Le(ape::Item("Artist", "Кино").size() + 32, 4) + Le(1, 4) + Le(0, 4) +
             std::string(8, '\0'),
         false,
         "APEv1 tag",
         {},
         {}},
        {"a Lyrics3v2 block that does not begin where its size says",
         audio + ape::Tag({ape::Item("Artist", "Кино")}) +
             Lyrics("IND0000210").replace(0, 6, "LYRICZ") + V1("x"),
         false,
         "unexpected Lyrics3v2 block",
         {},
         {"Translating id3 tag v1"}},
        // "Щ" grows to "Shch": the tag must be written beside, which a second name would not see.
        {"a hard-linked file that must be copied",
         audio + ape::Tag({ape::Item("Album", "Щ")}),
         true,
         "hard-linked file",
         {"APEv2 Album Щ Shch"},
         ape},
        {"nothing to translate",
         audio + ape::Tag({ape::Item("Artist", "Kino")}),
         false,
         "",
         {},
         ape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("a.mp3", c.file);
        if (c.link) {
            ASSERT_EQ(::link(path.c_str(), (dir / "b.mp3").c_str()), 0);
        }
        const Outcome t = Translate(path, table);
        EXPECT_EQ(t.Report.ApeLoaded, c.log.size() > 0 && c.log.back() == ape.back());
        EXPECT_EQ(t.Log, c.log);
        EXPECT_EQ(t.Report.ApeNotWritten, c.reason);
        EXPECT_EQ(Changes(t.Report.ApeChanges), c.changes);
        EXPECT_FALSE(t.Report.ApeWritten);
        EXPECT_TRUE(ReadAll(path) == c.file);
        const std::vector<TagLeftAlone> alone = t.Report.LeftAlone();
        ASSERT_EQ(alone.size(), c.reason.empty() ? 0u : 1u);
        if (!alone.empty()) {
            EXPECT_EQ(alone[0].Kind, "APEv2");
            EXPECT_EQ(alone[0].Reason, c.reason);
        }
        RunCounts counts;
        counts.Count(t.Report);
        EXPECT_EQ(counts.TagsNotWritten, alone.size());
        EXPECT_EQ(counts.TagsWritten, 0u);
        ::unlink((dir / "b.mp3").c_str());
    }
}

TEST(ApeTranslation, AReadOnlyItemStaysWhileTheOthersAreWritten) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string audio = Audio();
    const std::string path = dir.Write(
        "a.mp3", audio + ape::Tag({ape::Item("Artist", "Кино", 1), ape::Item("Album", "Жанна")}));
    const Outcome t = Translate(path, table);
    EXPECT_EQ(Changes(t.Report.ApeChanges),
              (std::vector<std::string>{"APEv2 Artist Кино Kino (read-only item)",
                                        "APEv2 Album Жанна Zhanna"}));
    EXPECT_TRUE(t.Report.ApeWritten);
    EXPECT_EQ(t.Report.ApeNotWritten, "");
    EXPECT_TRUE(ReadAll(path) ==
                audio + ape::Tag({ape::Item("Artist", "Кино", 1), ape::Item("Album", "Zhanna")}));
}

TEST(ApeTranslation, ADryRunWritesNothingAndEndsWhereTheRunWould) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string old = Audio() + ape::Tag(kItems);
    const std::string path = dir.Write("a.mp3", old);
    TagOptions dry;
    dry.DryRun = true;
    const Outcome t = Translate(path, table, dry);
    EXPECT_EQ(Changes(t.Report.ApeChanges), kChanges);
    EXPECT_TRUE(t.Report.ApeWritten);
    EXPECT_TRUE(ReadAll(path) == old);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_THROW(Translate(path, table, dry), EFOpenError);
    EXPECT_THROW(Translate(path, table), EFOpenError);
    EXPECT_TRUE(ReadAll(path) == old);
}

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped") {}
};

// The tags of `path` translated with a journal (the file named "a.mp3" in it); `hook` is the
// writes' hook. Returns what the translation raised, or nothing.
std::exception_ptr TranslateWithJournal(const std::string& path, const std::string& journalFile,
                                        TranslationTable& table,
                                        std::function<void(TWriteStep)> hook = {},
                                        TagReport* report = nullptr) {
    JournalWriter journal(journalFile);
    JournalRecorder recorder(journal);
    TagOptions options;
    options.Observer = &recorder;
    options.Path = "a.mp3";
    options.WriteHook = std::move(hook);
    Lines log;
    Tmp3Tag mp3Tag1;
    try {
        TagReport r = TranslateFileTags(path, mp3Tag1, &table, log, options);
        if (report) *report = std::move(r);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Undoes the journal in `dir`: every record restored, and undone again, nothing written.
void UndoTwice(const TempDir& dir, const std::string& path, const std::string& journalFile,
               std::size_t records) {
    const Journal journal = ReadJournal(journalFile);
    ASSERT_EQ(journal.Tags.size(), records);
    std::string undone;
    for (bool again : {false, true}) {
        struct Events : UndoObserver {
            std::vector<UndoResult> results;
            void OnUndo(const UndoEvent& e) override { results.push_back(e.Result); }
        } events;
        Undoer(dir.Path().string(), journal).UndoAll(events);
        if (!again) {
            EXPECT_EQ(events.results, std::vector<UndoResult>(records, UndoResult::Restored));
            undone = ReadAll(path);
        } else {
            EXPECT_EQ(
                std::count(events.results.begin(), events.results.end(), UndoResult::Restored), 0);
            EXPECT_TRUE(ReadAll(path) == undone);
        }
    }
}

TEST(ApeTranslation, AWriteStoppedAnywhereLeavesEachTagWholeAndTheJournalUndoesEveryWrite) {
    // The ID3v1 block first, then the APEv2 tag, which grows and is written beside, then the
    // ID3v2 tag, in place in the file written beside.
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string audio = Audio();
    const std::vector<std::string> items = {ape::Item("Artist", "Кино"), ape::Item("Album", "Щ")};
    const std::string old = V2("Кино") + audio + ape::Tag(items) + V1("a");
    const std::string path = dir.Write("a.mp3", old);
    int steps = 0;
    ASSERT_EQ(TranslateWithJournal(path, dir / "count", table, [&](TWriteStep) { ++steps; }),
              nullptr);
    const int apeSteps = steps - 2;  // the ID3v2 write in place takes two
    ASSERT_GE(apeSteps, 9);
    const std::string apeOld = ape::Tag(items);
    const std::string apeNew = ape::Tag({ape::Item("Artist", "Kino"), ape::Item("Album", "Shch")});
    const std::string v2Old = V2("Кино"), v2New = V2("Kino", 68);
    ASSERT_TRUE(ReadAll(path).substr(0, v2New.size()) == v2New);

    for (int stop = 0; stop < steps; ++stop) {
        SCOPED_TRACE("stopped at step " + std::to_string(stop));
        dir.Write("a.mp3", old);
        const std::string journalFile = dir / ("journal" + std::to_string(stop));
        int step = 0;
        std::exception_ptr error = TranslateWithJournal(path, journalFile, table, [&](TWriteStep) {
            if (step++ == stop) throw Stop();
        });
        ASSERT_NE(error, nullptr);
        // The ID3v1 block was saved before: the error comes with the report of what was written.
        try {
            std::rethrow_exception(error);
        } catch (const ETagsInterrupted& e) {
            EXPECT_TRUE(e.Report().V1Saved);
            EXPECT_EQ(e.Report().ApeWritten, stop >= apeSteps);
            EXPECT_FALSE(e.Report().V2Written);
        } catch (...) {
            ADD_FAILURE() << "not ETagsInterrupted";
        }
        // Each tag is the old one or the new one, whole.
        const std::string now = ReadAll(path);
        EXPECT_EQ(V1Artist(path), "4");
        const std::size_t apeAt =
            now.size() - 128 - (now.size() == old.size() ? apeOld.size() : apeNew.size());
        const bool apeDone = now.substr(apeAt, apeNew.size()) == apeNew;
        EXPECT_TRUE(apeDone || now.substr(apeAt, apeOld.size()) == apeOld);
        EXPECT_EQ(apeDone, stop >= apeSteps - 2) << "renamed, then the directory synced";
        const bool v2Done = now.substr(0, v2New.size()) == v2New;
        EXPECT_TRUE(v2Done || now.substr(0, v2Old.size()) == v2Old);
        EXPECT_EQ(v2Done, stop == steps - 1);
        // Each write made is in the journal (recorded right before it is made visible), and
        // undone byte for byte.
        const Journal journal = ReadJournal(journalFile);
        EXPECT_GE(journal.Tags.size(), 1u + apeDone + v2Done);
        EXPECT_LE(journal.Tags.size(), 3u);
        struct Events : UndoObserver {
            void OnUndo(const UndoEvent& e) override {
                EXPECT_TRUE(e.Result == UndoResult::Restored || e.Result == UndoResult::InPlace);
            }
        } events;
        Undoer(dir.Path().string(), journal).UndoAll(events);
        EXPECT_TRUE(ReadAll(path) == old);
        std::size_t besides = 0;
        for (const auto& e : fs::directory_iterator(dir.Path()))
            besides += e.path().filename().string().rfind(".velmora-", 0) == 0;
        EXPECT_EQ(besides, 0u);
    }
}

TEST(ApeTranslation, BothTagsWrittenBesideAreUndoneAndAnUndoAgainFindsThemInPlace) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string audio = Audio();
    // No padding, and "Щ" grows: the ID3v2 tag is written beside too, after the APEv2 tag.
    const std::string old = V2("Щ", 0) + audio + ape::Tag(kItems) + V1("a");
    const std::string path = dir.Write("a.mp3", old);
    const ino_t inode = Inode(path);
    const std::string journalFile = dir / "journal";
    TagReport report;
    ASSERT_EQ(TranslateWithJournal(path, journalFile, table, {}, &report), nullptr);
    EXPECT_TRUE(report.V1Saved && report.V2Written && report.ApeWritten);
    EXPECT_NE(Inode(path), inode);
    const std::string now = ReadAll(path);
    const std::string ape = ape::Tag(kTranslated);
    ASSERT_GT(now.size(), ape.size() + 128);
    EXPECT_TRUE(now.substr(now.size() - 128 - ape.size(), ape.size()) == ape);
    EXPECT_TRUE(now.substr(now.size() - 128 - ape.size() - audio.size(), audio.size()) == audio);
    Tid3v2tag v2;
    ASSERT_EQ(v2.LoadFromFile(path, 0), 0);
    std::string artist;
    v2.GetTextFrame("TPE1", artist);
    EXPECT_EQ(artist, "Shch");
    EXPECT_EQ(V1Artist(path), "4");
    UndoTwice(dir, path, journalFile, 3);
    EXPECT_TRUE(ReadAll(path) == old);
}

TEST(ApeTranslation, AnotherFileUnderTheNameAfterTheApeWriteIsNotTranslated) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string other = V2("Кино") + Audio();
    const std::string path =
        dir.Write("a.mp3", V2("Кино") + Audio() + ape::Tag({ape::Item("Album", "Щ")}));
    TagOptions options;
    // Once the APEv2 tag is written beside, another program puts a file of its own there.
    options.WriteHook = [&](TWriteStep step) {
        if (step != TWriteStep::DirectorySynced) return;
        dir.Write("other", other);
        ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
    };
    const Outcome t = Translate(path, table, options);
    EXPECT_TRUE(t.Report.ApeWritten);
    EXPECT_FALSE(t.Report.V2Written);
    EXPECT_EQ(t.Report.V2NotWritten, "file changed");
    EXPECT_TRUE(ReadAll(path) == other);
}

}  // namespace
}  // namespace velmora
