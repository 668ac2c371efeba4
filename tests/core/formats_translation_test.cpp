// The tags of the other formats in the tag translation of one file and in a run: told by
// content, translated through the table as ID3v2 texts are, written in place or beside, shown by a
// dry run, counted, recorded in the journal and undone byte for byte; what cannot be written is
// left alone with its reason, a read-only file refused as for MP3.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "FormatBytes.h"
#include "MessageOf.h"
#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/RenamingRun.h"
#include "core/RunCounts.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"
#include "id3v1/mp3Tag.h"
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

// Cyrillic letters of the files below, to Latin; "Щ" grows to four letters.
const char kTable[] =
    "[translate]\n"
    "f1050=K\nf1080=i\nf1085=n\nf1086=o\nf1043=G\nf1088=r\nf1091=u\nf1087=p\nf1072=a\n"
    "f1082=k\nf1074=v\nf1065=Shch\nf1094=ts\nf1062=Ts\nf1081=i\nf1096=sh\n"
    "[mp3tag]\nf97=4\n";

const std::string kAudio = flac::Audio();

// FLAC with `fields`; `padding` bytes of padding after the comment, none when 0.
std::string Flac(const std::vector<std::string>& fields, std::size_t padding) {
    return "fLaC" + flac::StreamInfo() + flac::Comment(fields, padding == 0) +
           (padding ? flac::Padding(padding, true) : "") + kAudio;
}

// The same file with its fields translated in place: the padding takes what the comment gives up.
std::string Translated(const std::vector<std::string>& was, const std::vector<std::string>& is,
                       std::size_t padding) {
    return Flac(is, padding + flac::Comment(was).size() - flac::Comment(is).size());
}

// An ID3v1.1 block with `artist`.
std::string V1(const std::string& artist) {
    std::string block = "TAG" + std::string(30, '\0') + artist;
    block.resize(126, '\0');
    return block + "\x07\x0C";
}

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

TEST(FormatTranslation, TheFourFieldsOfAFileToldByItsContentAreTranslated) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> log;
        std::string format;
        std::vector<std::string> changes;  // field, old, new
        std::string expected;              // the file afterwards
        bool v1 = false;  // ends in an ID3v1 block (saved in the component's own way)
    } cases[] = {
        {"FLAC, whatever its name",
         Flac({"ARTIST=Кино", "title=Группа крови", "GENRE=Рок"}, 100),
         {"Translating FLAC tags"},
         "FLAC",
         {"ARTIST Кино Kino", "TITLE Группа крови Gruppa krovi"},
         Translated({"ARTIST=Кино", "title=Группа крови", "GENRE=Рок"},
                    {"ARTIST=Kino", "title=Gruppa krovi", "GENRE=Рок"}, 100)},
        {"FLAC with an ID3v1 tag after its audio: both",
         Flac({"ARTIST=Кино"}, 20) + V1("a"),
         {"Translating id3 tag v1", "Translating FLAC tags"},
         "FLAC",
         {"ARTIST Кино Kino"},
         Translated({"ARTIST=Кино"}, {"ARTIST=Kino"}, 20) + V1("4"),
         true},
        {"Monkey's Audio",
         ape::Audio() + ape::Tag({ape::Item("Artist", "Кино\0Цой"s)}),
         {"Translating Monkey's Audio tags"},
         "Monkey's Audio",
         {"Artist Кино Kino", "Artist Цой Tsoi"},
         ape::Audio() + ape::Tag({ape::Item("Artist", "Kino\0Tsoi"s)})},
        {"an ID3v2 tag before fLaC: the MP3 way",
         "ID3\x03" + std::string(6, '\0') + Flac({"ARTIST=Кино"}, 10),
         {"Translating id3 tag v2"},
         "",
         {},
         "ID3\x03" + std::string(6, '\0') + Flac({"ARTIST=Кино"}, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("a.mp3", c.file);
        const Outcome t = Translate(path, table);
        EXPECT_EQ(t.Log, c.log);
        EXPECT_EQ(t.Report.Format, c.format);
        std::vector<std::string> changes;
        for (const TagTextChange& ch : t.Report.FormatChanges)
            changes.push_back(std::string(ch.Field) + " " + ch.Old + " " + ch.New +
                              std::string(ch.Note));
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(t.Report.FormatWritten, !c.changes.empty());
        EXPECT_EQ(t.Report.FormatNotWritten, "");
        const std::string now = ReadAll(path);
        if (!c.v1) {
            EXPECT_TRUE(now == c.expected);
            continue;
        }
        // The FLAC part as expected, the ID3v1 artist saved.
        const std::size_t v1 = c.expected.size() - 128;
        ASSERT_EQ(now.size(), c.expected.size());
        EXPECT_TRUE(now.substr(0, v1) == c.expected.substr(0, v1));
        EXPECT_EQ(now.substr(v1 + 33, 2), "4 ");
    }
}

TEST(FormatTranslation, ADryRunWritesNothingAndEndsWhereTheRunWould) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    const std::string old = Flac({"ARTIST=Кино"}, 100);
    const std::string path = dir.Write("a.flac", old);
    TagOptions dry;
    dry.DryRun = true;
    const Outcome t = Translate(path, table, dry);
    ASSERT_EQ(t.Report.FormatChanges.size(), 1u);
    EXPECT_TRUE(t.Report.FormatWritten);
    EXPECT_TRUE(ReadAll(path) == old);

    // A read-only file: the run would end with the open error, and so does the dry run; nothing
    // is written either way.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_THROW(Translate(path, table, dry), EFOpenError);
    EXPECT_EQ(MessageOf<EFOpenError>([&] { Translate(path, table); }), "Cannot open file " + path);
    EXPECT_TRUE(ReadAll(path) == old);
}

TEST(FormatTranslation, TagsThatCannotBeWrittenAreLeftAloneWithTheirReasonAndCounted) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", kTable));
    struct Case {
        const char* name;
        std::string file;
        bool link;  // a second name for the file
        std::string reason;
        std::string note;  // of the one change
    } cases[] = {
        // "Щ" grows to "Shch": no padding takes it, and the copy a second name would not see.
        {"a hard-linked file that must be copied", Flac({"ARTIST=Щ"}, 0), true, "hard-linked file",
         ""},
        {"an APEv1 tag: refused, its values not read, nothing to note",
         ape::Audio() + ape::Item("Artist", "Кино") + "APETAGEX" + Le(1000, 4) + Le(48, 4) +
             Le(1, 4) + Le(0, 4) + std::string(8, '\0'),
         false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("a.flac", c.file);
        if (c.link) {
            ASSERT_EQ(::link(path.c_str(), (dir / "b.flac").c_str()), 0);
        }
        const Outcome t = Translate(path, table);
        EXPECT_EQ(t.Report.FormatNotWritten, c.reason);
        EXPECT_FALSE(t.Report.FormatWritten);
        EXPECT_TRUE(ReadAll(path) == c.file);
        RunCounts counts;
        counts.Count(t.Report);
        EXPECT_EQ(counts.TagsWritten, 0u);
        EXPECT_EQ(counts.TagsNotWritten, c.reason.empty() ? 0u : 1u);
        EXPECT_EQ(t.Report.NotWritten(), c.reason);
        ::unlink((dir / "b.flac").c_str());
    }
}

// Every path under `root` with its content, sorted.
std::vector<std::string> Listing(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() +
                      (e.is_regular_file() ? " = " + ReadAll(e.path()) : ""));
    std::sort(out.begin(), out.end());
    return out;
}

struct UndoEvents : UndoObserver {
    std::vector<std::pair<UndoSubject, UndoResult>> seen;
    void OnUndo(const UndoEvent& e) override { seen.emplace_back(e.Subject, e.Result); }
};

struct TagEvents : RunObserver {
    std::vector<std::string> formats;
    RunCounts counts;
    void OnTags(const RunEntry&, const TagReport& report) override {
        formats.emplace_back(report.Format);
        counts.Count(report);
    }
};

TEST(FormatTranslation, ARunsJournalPutsEveryFileBackByteForByte) {
    TempDir dir;
    const std::string root = dir / "root";
    fs::create_directories(root);
    // In place (padding), beside (no padding, "Щ" grows), an ID3v1 tag after the FLAC audio,
    // and an APEv2 tag that changes its size.
    dir.Write("root/Кино.flac", Flac({"ARTIST=Кино", "TITLE=Группа крови"}, 100));
    dir.Write("root/Щ.flac", Flac({"ARTIST=Щ"}, 0));
    dir.Write("root/Цой.flac", Flac({"ARTIST=Цой"}, 50) + V1("a"));
    dir.Write("root/Кукушка.ape", ape::Audio() + ape::Tag({ape::Item("Title", "Кукушка")}));
    const auto before = Listing(root);
    TranslationTable table(dir.Write("tt.ini", kTable));
    Lines log;
    TagEvents events;
    const std::string journalFile = dir / "journal";
    {
        JournalWriter journal(journalFile);
        JournalRecorder recorder(journal);
        Tmp3Tag mp3Tag1;
        RenamingRun::Options options;
        options.Observers = {&recorder, &events};
        options.Tags = [&](const RunEntry& f) {
            TagOptions tagOptions;
            tagOptions.Observer = &recorder;
            tagOptions.Path = f.Path;
            return TranslateFileTags(std::string(f.Name), mp3Tag1, &table, log, tagOptions);
        };
        RenamingRun(&table, log, std::move(options)).recurseDirectories(root);
    }
    std::sort(events.formats.begin(), events.formats.end());
    EXPECT_EQ(events.formats, (std::vector<std::string>{"FLAC", "FLAC", "FLAC", "Monkey's Audio"}));
    EXPECT_EQ(events.counts.TagsWritten, 5u);  // four files' tags, one ID3v1 tag
    EXPECT_NE(Listing(root), before);
    EXPECT_NE(ReadAll(root + "/Shch.flac").find("ARTIST=Shch"), std::string::npos);

    const Journal journal = ReadJournal(journalFile);
    ASSERT_EQ(journal.Tags.size(), 5u);
    std::size_t regions = 0;
    for (const JournalTag& tag : journal.Tags) regions += tag.Kind == JournalKind::Region;
    EXPECT_EQ(regions, 4u);
    for (UndoResult result : {UndoResult::Restored, UndoResult::InPlace}) {
        SCOPED_TRACE(result == UndoResult::Restored ? "undo" : "undo again");
        UndoEvents undone;
        Undoer undoer(root, journal);
        undoer.UndoAll(undone);
        std::size_t tags = 0;
        for (const auto& [subject, r] : undone.seen) {
            EXPECT_EQ(r, result) << int(subject);
            tags += subject == UndoSubject::FormatTags;
        }
        EXPECT_EQ(tags, 4u);
        EXPECT_TRUE(Listing(root) == before) << "every name and every byte back";
    }
}

}  // namespace
}  // namespace velmora
