// The reader against tags it did not write: files tagged by mutagen at test time (ID3v2.3 and
// v2.4, the four text encodings, tags over 65,536 bytes), whose every frame must come out as
// mutagen wrote it. Skipped when no python3 with mutagen is found.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "id3v2/id3v2.h"

namespace velmora {
namespace {

// One frame as the manifest describes it, compared field by field with what the reader gives. For
// a text frame result may be non-zero, so the tests compare GetTextFrame's code with this field
// and do not simply expect 0.
struct ExpectedFrame {
    std::string id;
    bool isText = false;
    int result = 0;     // GetTextFrame's code, for a text frame
    std::string bytes;  // the text, or the payload of another frame
};

// The frames stand in the order of the manifest's lines, and the tests rely on that order when
// they match them with the loaded frames by place.
struct ExpectedFile {
    std::string name;
    std::vector<ExpectedFrame> frames;
};

// Turns two hex digits into one byte, so "4d50" gives "MP". An odd last digit is dropped, and
// characters that are no hex digits make std::stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    // The manifest's words are split at blanks, so an empty payload needs a visible mark.
    if (hex == "-") return out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads lines of the form "file NAME", "frame ID text CODE HEX" or "frame ID KIND HEX". A frame
// belongs to the last file line before it; a frame ahead of any file line and lines of another
// kind are ignored. A manifest that cannot be opened gives an empty list, which SetUp turns into a
// failure.
std::vector<ExpectedFile> ReadManifest(const std::string& path) {
    std::vector<ExpectedFile> files;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "file") {
            files.emplace_back();
            words >> files.back().name;
        } else if (kind == "frame" && !files.empty()) {
            ExpectedFrame frame;
            std::string what, hex;
            words >> frame.id >> what;
            frame.isText = what == "text";
            if (frame.isText) words >> frame.result;
            words >> hex;
            frame.bytes = FromHex(hex);
            files.back().frames.push_back(frame);
        }
    }
    return files;
}

// The first interpreter that can import mutagen, or empty.
std::string PythonWithMutagen() {
    // The fixed path is tried first, then whatever the search path finds. The probe's output is
    // discarded, so only the exit status counts.
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(python) + " -c 'import mutagen' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return {};
}

// The files are made once for the whole suite. The shared state has three forms: no Dir means that
// every test is skipped, a Failure text makes every test fail, and otherwise Files holds the
// manifest.
class MutagenFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string python = PythonWithMutagen();
        if (python.empty()) return;
        // Created only once an interpreter is found, because SetUp takes a null Dir as the reason
        // to skip.
        Dir = std::make_unique<test::TempDir>();
        const std::string command =
            python + " '" VELMORA_MUTAGEN_SCRIPT "' '" + Dir->Path().string() + "'";
        if (std::system(command.c_str()) != 0) {
            Failure = "the mutagen script failed: " + command;
            return;
        }
        Files = ReadManifest(*Dir / "manifest.txt");
    }
    static void TearDownTestSuite() { Dir.reset(); }

    void SetUp() override {
        if (!Dir) GTEST_SKIP() << "python3 with mutagen is not installed";
        ASSERT_EQ(Failure, "");
        // The tests loop over Files, so an empty or cut manifest would otherwise let them pass
        // without checking much.
        ASSERT_GE(Files.size(), 5u);
    }

    static std::unique_ptr<test::TempDir> Dir;
    static std::string Failure;
    static std::vector<ExpectedFile> Files;
};

std::unique_ptr<test::TempDir> MutagenFiles::Dir;
std::string MutagenFiles::Failure;
std::vector<ExpectedFile> MutagenFiles::Files;

TEST_F(MutagenFiles, LoadWithoutRemarkAndKeepEveryFrameInOrder) {
    for (const ExpectedFile& file : Files) {
        SCOPED_TRACE(file.name);
        Tid3v2tag tag;
        EXPECT_EQ(tag.LoadFromFile(*Dir / file.name, 0), 0);
        const TFrameIndex& frames = tag.FrameIndex();
        std::vector<std::string> loaded, written;
        // TFrameIndex numbers its frames from 1 to Count().
        for (int i = 1; i <= static_cast<int>(frames.Count()); ++i)
            loaded.push_back(frames.GetFrameID(i));
        for (const ExpectedFrame& frame : file.frames) written.push_back(frame.id);
        // Comparing the whole lists covers the number of frames, their order and repeated IDs at
        // once.
        EXPECT_EQ(loaded, written);
    }
}

TEST_F(MutagenFiles, TextFramesGiveTheTextsMutagenWrote) {
    int texts = 0;
    for (const ExpectedFile& file : Files) {
        Tid3v2tag tag;
        ASSERT_EQ(tag.LoadFromFile(*Dir / file.name, 0), 0) << file.name;
        for (const ExpectedFrame& frame : file.frames) {
            if (!frame.isText) continue;
            SCOPED_TRACE(file.name + " " + frame.id);
            std::string text;
            EXPECT_EQ(tag.GetTextFrame(frame.id, text), frame.result);
            EXPECT_EQ(text, frame.bytes);
            ++texts;
        }
    }
    // A lower bound on the texts compared, so that a manifest without text frames cannot pass.
    EXPECT_GE(texts, 30);
}

TEST_F(MutagenFiles, OtherFramesKeepThePayloadMutagenWrote) {
    int payloads = 0;
    for (const ExpectedFile& file : Files) {
        Tid3v2tag tag;
        ASSERT_EQ(tag.LoadFromFile(*Dir / file.name, 0), 0) << file.name;
        const TFrameIndex& frames = tag.FrameIndex();
        // Must stop the test when the counts differ: the loop below uses the loaded frame's number
        // to index file.frames.
        ASSERT_EQ(frames.Count(), file.frames.size()) << file.name;
        for (int i = 1; i <= static_cast<int>(frames.Count()); ++i) {
            const ExpectedFrame& frame = file.frames[static_cast<std::size_t>(i) - 1];
            if (frame.isText) continue;
            SCOPED_TRACE(file.name + " " + frame.id);
            const auto data = frames.Data(i).Bytes();
            EXPECT_EQ(std::string(data.begin(), data.end()), frame.bytes);
            ++payloads;
        }
    }
    EXPECT_GE(payloads, 8);
}

}  // namespace
}  // namespace velmora
