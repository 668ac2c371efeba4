// The tag translation of MP3 files against independent readers. ID3v2: files tagged by mutagen at
// test time (versions 2.3 and 2.4, encodings 0 to 3, Windows-1251 bytes in encoding 0, string
// lists, a large picture, no padding, much padding, a tag that must grow) and shapes built from
// its output that only the lenient reading takes (version 2.2, tag-level unsynchronisation, plain
// version 2.4 frame sizes, an extended header flag without one) are translated, then read back by
// mutagen, and the lenient shapes by TagLib too. APEv2: files tagged by mutagen (at the end,
// before ID3v1, with ID3v2 and ID3v1, in place, a large picture, and shapes built from its output:
// no header, Lyrics3v2 before ID3v1, a read-only item) are translated, read back by mutagen and
// TagLib, and undone through the journal. Skipped when no python3 with mutagen is found.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <sstream>

#include <gtest/gtest.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"
#include "platform/Escape.h"
#include "platform/UndoRecipe.h"
#include "platform/Utf.h"

namespace velmora {
namespace {

struct NullSink : LogSink {
    std::vector<std::string> lines;
    void AppendLine(std::string_view line) override { lines.emplace_back(line); }
};

std::string PythonWithMutagen() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(python) + " -c 'import mutagen' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return {};
}

// Runs the script with `mode` on `dir`; its standard output, one entry per line.
std::vector<std::string> RunScript(const std::string& python, const std::string& mode,
                                   const std::string& dir, int& status,
                                   const char* script = VELMORA_TRANSLATION_SCRIPT) {
    const std::string command = python + " '" + script + "' " + mode + " '" + dir + "'";
    std::vector<std::string> lines;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) {
        status = -1;
        return lines;
    }
    char buffer[4096];
    std::string text;
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    status = ::pclose(out);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

uint64_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// A text through the table's Unicode route, UTF-8 in and out.
std::string TranslateUnicode(TranslationTable& table, const std::string& utf8) {
    std::vector<std::u16string> texts{Utf8ToUtf16(utf8).value_or(u"")};
    std::vector<std::string> none;
    table.TranslateTagBatch(none, texts);
    return Utf16ToUtf8(texts[0]);
}

// What TagLib reads of a file's ID3v2 tag: its version, then each frame in order: for TPE1, TPE2,
// TIT2 and TALB their encoding and texts (translated through `table` when given: encoding 0 byte
// by byte through [mp3tag], the others through the Unicode route), for every other frame the CRC
// of the bytes TagLib renders from what it read.
std::vector<std::string> TagLibId3v2(const std::string& path, TranslationTable* table = nullptr) {
    TagLib::MPEG::File file(path.c_str(), false);
    TagLib::ID3v2::Tag* tag = file.isValid() ? file.ID3v2Tag() : nullptr;
    if (!tag) return {"(none)"};
    std::vector<std::string> out = {"version " + std::to_string(tag->header()->majorVersion())};
    for (const TagLib::ID3v2::Frame* frame : tag->frameList()) {
        const std::string id(frame->frameID().data(), frame->frameID().size());
        const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
        if (!text || (id != "TPE1" && id != "TPE2" && id != "TIT2" && id != "TALB")) {
            const TagLib::ByteVector bytes = frame->render();
            out.push_back(id + " " +
                          std::to_string(Crc32(std::span(
                              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))));
            continue;
        }
        const bool latin1 = text->textEncoding() == TagLib::String::Latin1;
        std::string line = id + " " + std::to_string(int(text->textEncoding()));
        for (const TagLib::String& s : text->fieldList()) {
            std::string value = s.to8Bit(!latin1);
            if (table)
                value = latin1 ? table->TranslateTagText(value) : TranslateUnicode(*table, value);
            line += " [" + EscapeBytes(value) + "]";
        }
        out.push_back(line);
    }
    return out;
}

// What TagLib reads of an MP3 file's APEv2 tag: each item by its key, with its type, whether it
// is read-only, and its values (the text values of Artist, Album Artist, Title and Album, not
// read-only, translated through `table` when given) or the CRC of its binary data.
std::vector<std::string> TagLibApe(const std::string& path, TranslationTable* table = nullptr) {
    TagLib::MPEG::File file(path.c_str(), false);
    TagLib::APE::Tag* tag = file.isValid() ? file.APETag() : nullptr;
    if (!tag) return {"(none)"};
    std::vector<std::string> out;
    for (const auto& [key, item] : tag->itemListMap()) {
        const std::string name = key.upper().to8Bit(true);
        std::string line =
            name + " " + std::to_string(int(item.type())) + (item.isReadOnly() ? " read-only" : "");
        if (item.type() == TagLib::APE::Item::Binary) {
            const TagLib::ByteVector bytes = item.binaryData();
            line += " " + std::to_string(Crc32(std::span(
                              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
        } else {
            const bool four =
                name == "ARTIST" || name == "ALBUM ARTIST" || name == "TITLE" || name == "ALBUM";
            for (const TagLib::String& v : item.values()) {
                std::string value = v.to8Bit(true);
                if (table && four && !item.isReadOnly()) value = TranslateUnicode(*table, value);
                line += " [" + value + "]";
            }
        }
        out.push_back(line);
    }
    return out;
}

TEST(TagTranslationInterop, MutagenReadsTheFourFramesTranslatedAndEverythingElseAsItWas) {
    const std::string python = PythonWithMutagen();
    if (python.empty()) GTEST_SKIP() << "python3 with mutagen is not installed";
    test::TempDir dir;
    int status = 0;
    RunScript(python, "make", dir.Path().string(), status);
    ASSERT_EQ(status, 0) << "the mutagen script could not make the files";

    // How each file must be written: in place (the same inode) or beside (a new one).
    enum Way { InPlace, Beside, Untouched };
    const std::map<std::string, Way> files = {
        {"v23-enc0-cp1251.mp3", InPlace},
        {"v24-enc0-cp1251.mp3", InPlace},
        {"v23-enc1.mp3", InPlace},
        {"v24-enc1.mp3", InPlace},
        {"v24-enc2.mp3", InPlace},
        {"v24-enc3.mp3", InPlace},
        {"v24-list-enc3.mp3", InPlace},
        {"v24-list-enc1.mp3", InPlace},
        {"v23-no-padding.mp3", Beside},
        {"v24-no-padding.mp3", Beside},
        {"v24-much-padding.mp3", InPlace},
        {"v23-large-picture.mp3", Beside},
        {"v24-large-picture.mp3", InPlace},
        {"v24-must-grow.mp3", Beside},
        {"v24-latin-only.mp3", Untouched},
        // Shapes only the translation's lenient reading takes.
        {"v22.mp3", InPlace},
        {"v23-unsynchronised.mp3", InPlace},
        {"v24-plain-sizes.mp3", InPlace},
        {"v24-plain-sizes-must-grow.mp3", Beside},
        {"v24-extended-flag-without-one.mp3", InPlace},
    };
    TranslationTable table(dir / "tt.ini");
    // The shapes only the lenient reading takes, as TagLib must read them once translated: as it
    // reads them now, the four frames' texts translated.
    std::map<std::string, std::vector<std::string>> peer;
    for (const char* name :
         {"v22.mp3", "v23-unsynchronised.mp3", "v24-plain-sizes.mp3",
          "v24-plain-sizes-must-grow.mp3", "v24-extended-flag-without-one.mp3"}) {
        peer[name] = TagLibId3v2(dir / name, &table);
        EXPECT_GE(peer[name].size(), 1u + 7u) << name << ": TagLib reads the version and 7 frames";
    }
    Tmp3Tag mp3Tag1;
    for (const auto& [name, way] : files) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const uint64_t before = Inode(path);
        const std::string bytes = test::ReadAll(path);
        NullSink log;
        TagReport report = TranslateFileTags(path, mp3Tag1, &table, log, {});
        EXPECT_EQ(log.lines, std::vector<std::string>{"Translating id3 tag v2"});
        EXPECT_EQ(report.V2NotWritten, "");
        EXPECT_EQ(report.V2Written, way != Untouched);
        EXPECT_EQ(Inode(path) == before, way != Beside);
        if (way == Untouched) {
            EXPECT_EQ(test::ReadAll(path), bytes);
        }
        if (way == Beside) {
            // Fresh padding, so that the next change fits in place. (Read leniently: a tag with
            // plain frame sizes keeps them.)
            TLenientTag tag;
            const std::string written = test::ReadAll(path);
            ASSERT_TRUE(tag.Read(
                std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size())))
                << tag.Refusal();
            EXPECT_GE(tag.Body().size() - tag.FramesEnd(), 1024u);
        }
    }

    std::vector<std::string> expected;
    for (const auto& [name, way] : files) expected.push_back(name + " ok");
    std::vector<std::string> got = RunScript(python, "check", dir.Path().string(), status);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(status, 0);
    for (const auto& [name, read] : peer) EXPECT_EQ(TagLibId3v2(dir / name), read) << name;

    // Translated once, the texts have nothing left to translate: a second run writes nothing.
    for (const auto& [name, way] : files) {
        const std::string path = dir / name;
        const std::string bytes = test::ReadAll(path);
        NullSink log;
        EXPECT_FALSE(TranslateFileTags(path, mp3Tag1, &table, log, {}).V2Written) << name;
        EXPECT_EQ(test::ReadAll(path), bytes) << name;
    }
    // No file beside is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, files.size() + 2) << "the files, tt.ini and before.json";
}

TEST(TagTranslationInterop, MutagenAndTagLibReadTheApeTagTranslatedAndEverythingElseAsItWas) {
    const std::string python = PythonWithMutagen();
    if (python.empty()) GTEST_SKIP() << "python3 with mutagen is not installed";
    test::TempDir dir;
    int status = 0;
    RunScript(python, "make", dir.Path().string(), status, VELMORA_APE_SCRIPT);
    ASSERT_EQ(status, 0) << "the mutagen script could not make the files";

    enum Way { InPlace, Beside, Untouched };
    const std::map<std::string, Way> files = {
        {"at-the-end.mp3", Beside},
        {"before-id3v1.mp3", Beside},
        {"all-three-tags.mp3", Beside},
        {"in-place.mp3", InPlace},
        {"must-grow-large-picture.mp3", Beside},
        {"no-header.mp3", Beside},
        {"lyrics3v2-before-id3v1.mp3", Beside},
        {"read-only-album.mp3", Beside},
        {"latin-only.mp3", Untouched},
    };
    TranslationTable table(dir / "tt.ini");
    std::map<std::string, std::string> old;
    std::map<std::string, std::vector<std::string>> peer;  // what TagLib must read afterwards
    for (const auto& [name, way] : files) {
        old[name] = test::ReadAll(dir / name);
        peer[name] = TagLibApe(dir / name, &table);
        // TagLib finds the tag before an ID3v1 tag or at the end; not before a Lyrics3v2 block.
        if (name.find("lyrics3v2") == std::string::npos) {
            EXPECT_NE(peer[name], std::vector<std::string>{"(none)"}) << name;
        }
    }
    const std::string journalFile = dir / "journal";
    {
        JournalWriter journal(journalFile);
        JournalRecorder recorder(journal);
        Tmp3Tag mp3Tag1;
        for (const auto& [name, way] : files) {
            SCOPED_TRACE(name);
            const std::string path = dir / name;
            const uint64_t before = Inode(path);
            NullSink log;
            TagOptions options;
            options.Observer = &recorder;
            options.Path = name;
            const TagReport report = TranslateFileTags(path, mp3Tag1, &table, log, options);
            EXPECT_TRUE(report.ApeLoaded);
            EXPECT_EQ(report.ApeNotWritten, "");
            EXPECT_EQ(report.ApeWritten, way != Untouched);
            EXPECT_EQ(Inode(path) == before, way != Beside);
            if (way == Untouched) {
                EXPECT_TRUE(test::ReadAll(path) == old[name]);
            }
        }
    }

    std::vector<std::string> expected;
    for (const auto& [name, way] : files) expected.push_back(name + " ok");
    std::vector<std::string> got =
        RunScript(python, "check", dir.Path().string(), status, VELMORA_APE_SCRIPT);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(status, 0);
    for (const auto& [name, read] : peer) EXPECT_EQ(TagLibApe(dir / name), read) << name;

    // The journal puts every file back byte for byte.
    const Journal journal = ReadJournal(journalFile);
    struct Events : UndoObserver {
        std::size_t restored = 0;
        void OnUndo(const UndoEvent& e) override { restored += e.Result == UndoResult::Restored; }
    } events;
    Undoer(dir.Path().string(), journal).UndoAll(events);
    EXPECT_EQ(events.restored, journal.Tags.size());
    for (const auto& [name, bytes] : old) EXPECT_TRUE(test::ReadAll(dir / name) == bytes) << name;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, files.size() + 3) << "the files, tt.ini, before.json and the journal";
}

}  // namespace
}  // namespace velmora
