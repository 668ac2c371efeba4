// A run's journal kept from its events and undone through the library: each record undone as an
// event, tags through the components the run wrote them with.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"
#include "id3v1/mp3Tag.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// UTF-8 for U+0416 and U+0429, code units 1046 and 1065, so f1046=Zh and f1065=Shch in the table
// below turn the folder into Zh and the file into Shch.mp3.
const std::string ZHE = "\xD0\x96";
const std::string SHCHA = "\xD0\xA9";

struct NullSink : LogSink {
    void AppendLine(std::string_view) override {}
};

// An ID3v1.1 block whose texts are filled with zero bytes, as other taggers write them.
std::string ZeroFilledV1(const std::string& artist) {
    // Thirty zero bytes stand for an empty title, which puts the artist at offset 33 of the block.
    std::string block = "TAG" + std::string(30, '\0') + artist;
    // Filling up to 126 leaves room for exactly the track (7) and the genre (12), 128 bytes in
    // all. The zero left at byte 125 before a nonzero track is what marks ID3v1.1.
    block.resize(126, '\0');
    return block + "\x07\x0C";
}

// An ID3v2.3 tag holding one TPE1 frame (ISO-8859-1) and padding.
std::string V2(const std::string& artist) {
    const std::string payload = std::string(1, '\0') + artist;
    std::string frame = "TPE1";
    // A v2.3 frame size is plain big-endian, 8 bits per byte, and leaves out the 10-byte frame
    // header. For "a" it is 2: the encoding byte and one letter.
    for (int shift : {24, 16, 8, 0}) frame += char((payload.size() >> shift) & 0xFF);
    frame += std::string(2, '\0') + payload;
    const std::size_t size = frame.size() + 16;
    std::string tag = "ID3\x03";
    tag += std::string(2, '\0');
    // The tag size, unlike the frame size, carries only 7 bits per byte and leaves out the tag's
    // own 10-byte header. For "a" it is 12 bytes of frame plus 16 of padding, 28.
    for (int shift : {21, 14, 7, 0}) tag += char((size >> shift) & 0x7F);
    return tag + frame + std::string(16, '\0');
}

// An undo event with its paths copied into strings of its own, so that a whole sequence can be
// compared after UndoAll has returned.
struct Seen {
    UndoSubject subject;
    UndoResult result;
    std::string path, oldPath;
    bool operator==(const Seen&) const = default;
};

// GoogleTest prints a mismatch through this; the two enums show as their numbers.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << int(s.subject) << " " << int(s.result) << " " << s.path << " <- " << s.oldPath;
}

struct UndoEvents : UndoObserver {
    std::vector<Seen> seen;
    void OnUndo(const UndoEvent& e) override {
        seen.push_back({e.Subject, e.Result, std::string(e.Path), std::string(e.OldPath)});
    }
};

// Every path under `root` with its content, sorted.
std::vector<std::string> Listing(const std::string& root) {
    std::vector<std::string> out;
    // Directory iteration has no defined order, hence the sort below. A folder adds only its path
    // and a regular file its bytes too, so two equal listings mean equal names and equal contents.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() +
                      (e.is_regular_file() ? " = " + ReadAll(e.path()) : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Gives 0 when the path cannot be looked up.
ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Runs a real renaming with tag translation over one folder and one file, checks what the journal
// recorded, then undoes it twice from that same journal. The second undo finds everything already
// back and must report that without changing a byte.
TEST(Undoer, ARunsJournalKeptFromItsEventsUndoesItRecordByRecord) {
    TempDir dir;
    const std::string root = dir / "root";
    fs::create_directories(root + "/" + ZHE);
    const std::string song = root + "/" + ZHE + "/" + SHCHA + ".mp3";
    const std::string original = V2("a") + "audio" + ZeroFilledV1("a");
    dir.Write("root/" + ZHE + "/" + SHCHA + ".mp3", original);
    // Taken before the run, because afterwards neither path exists under these names.
    const ino_t folder = InodeOf(root + "/" + ZHE), file = InodeOf(song);
    const auto before = Listing(root);
    TranslationTable table(
        dir.Write("tt.ini", "[translate]\nf1046=Zh\nf1065=Shch\n[mp3tag]\nf97=4\n"));
    NullSink log;
    const std::string journalFile = dir / "journal";
    {
        // The writer and the recorder live only in this block, so both are gone before the journal
        // is read back.
        JournalWriter journal(journalFile);
        JournalRecorder recorder(journal);
        Tmp3Tag mp3Tag1;
        RenamingRun::Options options;
        options.Observers = {&recorder};
        // Called for a file during the run. It hands the same recorder to the tag code, so renames
        // and tag writes land in one journal in the order they happen. What it captures by
        // reference must outlive recurseDirectories.
        options.Tags = [&](const RunEntry& f) {
            TagOptions tagOptions;
            tagOptions.Observer = &recorder;
            tagOptions.Path = f.Path;
            return TranslateFileTags(std::string(f.Name), mp3Tag1, &table, log, tagOptions);
        };
        RenamingRun(&table, log, std::move(options)).recurseDirectories(root);
    }
    ASSERT_TRUE(fs::exists(root + "/Zh/Shch.mp3"));
    ASSERT_NE(ReadAll(root + "/Zh/Shch.mp3"), original);

    const Journal journal = ReadJournal(journalFile);
    // The folder comes first, then the file in it. Undo relies on going backwards: the file gets
    // its old name while its folder is still called Zh.
    ASSERT_EQ(journal.Renames.size(), 2u);
    EXPECT_EQ(journal.Renames[0].Inode, folder) << "the identity the listing gave";
    EXPECT_EQ(journal.Renames[1].Inode, file);
    ASSERT_EQ(journal.Tags.size(), 2u);
    EXPECT_EQ(journal.PathOf(journal.Tags[0].Dir, journal.Tags[0].Name), "Zh/Shch.mp3")
        << "the file's path in the run, under its new name";
    // An ID3v1 tag is the last 128 bytes of a file, so the tail is compared with the first tag
    // record; the ID3v2 write is the second.
    const std::string translated = ReadAll(root + "/Zh/Shch.mp3");
    EXPECT_EQ(journal.Tags[0].NewBlock, translated.substr(translated.size() - 128))
        << "the block written, as the file holds it";

    // Both passes use the same journal on the same tree. The first restores four records, the
    // second meets them already undone and expects InPlace for the same paths in the same order.
    for (UndoResult result : {UndoResult::Restored, UndoResult::InPlace}) {
        SCOPED_TRACE(result == UndoResult::Restored ? "undo" : "undo again");
        UndoEvents events;
        Undoer undoer(root, journal);
        undoer.UndoAll(events);
        // Last first; the tags written after the file's rename go back before it.
        const std::vector<Seen> expected = {
            {UndoSubject::Id3v2Tag, result, "Zh/Shch.mp3", ""},
            {UndoSubject::Id3v1Tag, result, "Zh/Shch.mp3", ""},
            {UndoSubject::Rename, result, "Zh/Shch.mp3", "Zh/" + SHCHA + ".mp3"},
            {UndoSubject::Rename, result, "Zh", ZHE},
        };
        EXPECT_EQ(events.seen, expected);
        EXPECT_EQ(Listing(root), before) << "every name and every byte back";
        const UndoCounts& counts = undoer.Counts();
        EXPECT_EQ(counts.RenamesRecorded, 2u);
        EXPECT_EQ(counts.TagsRecorded, 2u);
        // Restored() counts what was found in place as well, so it is 2 in both passes; only the
        // InPlace count below tells them apart.
        EXPECT_EQ(counts.Renames.Restored(), 2u);
        EXPECT_EQ(counts.Tags.Restored(), 2u);
        EXPECT_EQ(counts.Renames[UndoResult::InPlace], result == UndoResult::InPlace ? 2u : 0u);
        EXPECT_EQ(counts.Renames.Skipped() + counts.Tags.Skipped(), 0u);
    }
}

// The block recorded goes back byte for byte, into a file that still ends in an ID3v1 tag, where
// the ID3v1 component would save one, and only where it would open the file to save.
TEST(Undoer, AnId3v1BlockGoesBackOnlyWhereTheComponentWouldSaveIt) {
    const std::string old = ZeroFilledV1("a");
    // The translated block, padded with spaces where the old one has zeros: artist "4" at offset
    // 33, same track and genre.
    std::string written = "TAG" + std::string(30, ' ') + "4" + std::string(29, ' ');
    written.resize(126, ' ');
    written += "\x07\x0C";
    // Another tagger's edit of the same block after the run: its own texts, the same size.
    std::string edited = written;
    // Five bytes replace five, so the size and the TAG mark still fit, and only comparing with the
    // recorded block can show the edit.
    edited.replace(33, 5, "Other");
    struct Case {
        const char* name;
        std::string content;  // the file when the undo comes
        mode_t mode;
        // The "grown since" case records 5 + 128 - 1 = 132 bytes for a file of 133.
        std::size_t recordedSize;  // 0: the file's own
        UndoResult result;
        bool restored;         // the file holds the old block afterwards
        std::string recorded;  // the block written, as the journal has it ("": an older journal)
    } cases[] = {
        {"as the run left it", "audio" + written, 0644, 0, UndoResult::Restored, true, ""},
        {"undone before", "audio" + old, 0644, 0, UndoResult::InPlace, true, ""},
        {"no tag at its end any more", "audio" + std::string(128, 'x'), 0644, 0,
         UndoResult::Changed, false, ""},
        {"grown since", "audio" + written, 0644, 5 + 128 - 1, UndoResult::Changed, false, ""},
        {"without a write bit, whoever undoes", "audio" + written, 0444, 0,
         UndoResult::NotPermitted, false, ""},
        {"as the run left it, the block written recorded", "audio" + written, 0644, 0,
         UndoResult::Restored, true, written},
        {"undone before, the block written recorded", "audio" + old, 0644, 0, UndoResult::InPlace,
         true, written},
        {"edited since at the same size, the block written recorded", "audio" + edited, 0644, 0,
         UndoResult::Changed, false, written},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.Write("song.mp3", c.content);
        // Set after the content is written, since a mode of 0444 could stop the write itself.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        Journal journal;
        // The tag's directory is left at its default and refers to this one empty entry, so its
        // path comes out as plain song.mp3.
        journal.Dirs.emplace_back();
        JournalTag tag;
        tag.Kind = JournalKind::Id3v1;
        tag.Name = "song.mp3";
        // Old and new inode are the same, as after a write in place, so identity never decides a
        // case here.
        tag.Inode = tag.NewInode = InodeOf(file);
        tag.FileSize = c.recordedSize ? c.recordedSize : c.content.size();
        tag.OldBlock = old;
        tag.NewBlock = c.recorded;
        journal.Tags.push_back(tag);
        UndoEvents events;
        Undoer undoer(dir.Path().string(), journal);
        undoer.UndoAll(events);
        ASSERT_EQ(events.seen.size(), 1u);
        EXPECT_EQ(events.seen[0], (Seen{UndoSubject::Id3v1Tag, c.result, "song.mp3", ""}));
        // For InPlace the file held the old block from the start, so both expressions name the
        // same bytes.
        EXPECT_EQ(ReadAll(file), c.restored ? "audio" + old : c.content);
    }
}
