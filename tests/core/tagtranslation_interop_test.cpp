// The ID3v2 tag translation against an independent reader: files tagged by mutagen at test time
// (versions 2.3 and 2.4, encodings 0 to 3, Windows-1251 bytes in encoding 0, string lists, a
// large picture, no padding, much padding, a tag that must grow) and shapes built from its output
// that only the lenient reading takes (version 2.2, tag-level unsynchronisation, plain version 2.4
// frame sizes, an extended header flag without one) are translated, then read back by mutagen.
// Skipped when no python3 with mutagen is found.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <sstream>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"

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
                                   const std::string& dir, int& status) {
    const std::string command =
        python + " '" VELMORA_TRANSLATION_SCRIPT "' " + mode + " '" + dir + "'";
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

}  // namespace
}  // namespace velmora
