#pragma once
// A small tree for the tests of undo: its run renames a directory and four files and writes every
// kind of tag write, with a journal, and undoes from a journal's text.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FormatBytes.h"
#include "Id3v2Builders.h"
#include "TempDir.h"
#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/RenamingRun.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "core/Undo.h"
#include "id3v1/mp3Tag.h"

namespace velmora::test {

struct NullSink : LogSink {
    void AppendLine(std::string_view) override {}
};

// Names from Cyrillic to Latin; in tags "w" -> "W" (the same size: written in place) and "q" ->
// "QQ" (grows: written beside where there is no room), also "a" -> "4" in ID3v1 and Latin-1 texts.
inline const char kTable[] =
    "[translate]\n"
    "f1046=Zh\nf1055=P\nf1077=e\nf1089=s\nf1085=n\nf1103=ia\nf1065=Shch\nf1050=K\nf1080=i\n"
    "f1086=o\nf1062=Ts\nf1081=i\n"
    "[id3v2]\nf119=W\nf113=QQ\n"
    "[mp3tag]\nf97=4\nf119=W\nf113=QQ\n";

inline const std::string kZhe = "Ж";

inline std::string V1(const std::string& artist) {
    std::string block = "TAG" + std::string(30, '\0') + artist;
    block.resize(126, '\0');
    return block + "\x07\x0C";
}

inline std::string V2(const std::string& artist, uint32_t padding) {
    return Tag(3, {Frame("TPE1", std::string(1, '\0') + artist)}, 0, {}, padding);
}

inline std::string Flac(const std::string& artist, std::size_t padding) {
    return "fLaC" + flac::StreamInfo() + flac::Comment({"ARTIST=" + artist}, !padding) +
           (padding ? flac::Padding(padding, true) : "") + flac::Audio();
}

inline const std::string kMp3Audio = "\xFF\xFB\x90\x64" + std::string(3000, 'x');

// A tree whose run renames a directory and four files and writes every kind of tag write: an
// ID3v1 block and an ID3v2 tag in place in one file, an ID3v2 tag beside, FLAC tags in place and
// beside.
struct UndoTree {
    TempDir dir;
    std::string root = dir / "root";
    TranslationTable table{dir.Write("tt.ini", kTable)};

    UndoTree() {
        std::filesystem::create_directories(root + "/" + kZhe);
        dir.Write("root/" + kZhe + "/Песня.mp3", V2("w", 20) + kMp3Audio + V1("a"));
        dir.Write("root/" + kZhe + "/Щ.mp3", V2("qqq", 0) + kMp3Audio);
        dir.Write("root/Кино.flac", Flac("w", 100));
        dir.Write("root/Цой.flac", Flac("q", 0));
    }

    // Every path under the root with its content, sorted.
    std::vector<std::string> Listing() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            out.push_back(std::filesystem::relative(e.path(), root).string() +
                          (e.is_regular_file() ? " = " + ReadAll(e.path()) : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The run with its journal; returns the journal's text. `hook` is handed to each tag write.
    std::string Run(std::function<void(TWriteStep)> hook = {}) {
        const std::string journalFile = dir / "journal";
        std::filesystem::remove(journalFile);
        NullSink log;
        {
            JournalWriter journal(journalFile);
            JournalRecorder recorder(journal);
            Tmp3Tag mp3Tag1;
            RenamingRun::Options options;
            options.Observers = {&recorder};
            options.Tags = [&](const RunEntry& f) {
                TagOptions tagOptions;
                tagOptions.Observer = &recorder;
                tagOptions.Path = f.Path;
                tagOptions.WriteHook = hook;
                return TranslateFileTags(std::string(f.Name), mp3Tag1, &table, log, tagOptions);
            };
            RenamingRun(&table, log, std::move(options)).recurseDirectories(root);
        }
        return ReadAll(journalFile);
    }

    // An undo from the journal `text`, telling `observer`; returns its counts.
    UndoCounts Undo(const std::string& text, UndoObserver* observer = nullptr) {
        const std::string file = dir.Write("undo.journal", text);
        struct Quiet : UndoObserver {
            void OnUndo(const UndoEvent&) override {}
        } quiet;
        const Journal journal = ReadJournal(file);
        Undoer undoer(root, journal);
        undoer.UndoAll(observer ? *observer : quiet);
        return undoer.Counts();
    }
};

}  // namespace velmora::test
