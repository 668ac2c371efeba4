// The tag translation that `tag` and `rename --tags` run, as a library: what happens to a file
// that another program changes while its tag is handled.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MessageOf.h"
#include "TempDir.h"
#include "core/LogSink.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "platform/Exceptions.h"

using namespace velmora;
using velmora::test::MessageOf;
using velmora::test::ReadAll;
using velmora::test::TempDir;

namespace {

// Interferes with files around TranslateTags and checks that the translation leaves them as they
// are. V1 builds the 128-byte ID3v1 tag, and the table line f97=4 turns 'a' (code 97) into '4', so
// a wrongful write would show in the bytes. HookSink supplies the moment of interference: the
// translation logs a line between load and save, and the hook alters the file inside that call.
// The second test hands over names that must not be opened at all.
std::string V1(const std::string& title, const std::string& artist) {
    std::string b(128, ' ');
    b.replace(0, 3, "TAG");
    b.replace(3, title.size(), title);
    b.replace(33, artist.size(), artist);
    return b;
}

// Its lines, and a hook run when a line arrives: "Translating id3 tag v1" comes after the load
// and before the save.
struct HookSink final : LogSink {
    std::vector<std::string> lines;
    std::function<void()> hook;
    void AppendLine(std::string_view line) override {
        // Stored before the hook runs, and copied, since the text behind a view need not outlive
        // the call.
        lines.emplace_back(line);
        if (hook) hook();
    }
};

}  // namespace

TEST(TagTranslationSafety, AFileChangedAfterItsTagWasReadIsNotWritten) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> change;
    };
    const Case cases[] = {
        {"replaced by another file",
         [](const std::string& file) {
             // The new file has the size of the old one, 5 + 128 = 133 bytes, so a comparison of
             // sizes would miss the swap. The temporary stream is closed at the end of this
             // statement, before the rename.
             std::ofstream(file + ".new", std::ios::binary) << "other" + V1("Other", "Other");
             std::rename((file + ".new").c_str(), file.c_str());
         }},
        {"grown", [](const std::string& file) { std::ofstream(file, std::ios::app) << "grown"; }},
        {"shrunk", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 100), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TranslationTable table(dir.Write("tt.ini", "[mp3tag]\nf97=4\n"));
        const std::string file = dir.Write("f.mp3", "audio" + V1("title", "artist"));
        Tmp3Tag mp3Tag1;
        HookSink sink;
        std::string changed;
        // `changed` is taken right after the interference, so the later comparison would reveal a
        // single byte altered by the translation.
        sink.hook = [&] {
            c.change(file);
            changed = ReadAll(file);
        };
        EXPECT_EQ(MessageOf<EFileChangedError>([&] { TranslateTags(file, mp3Tag1, &table, sink); }),
                  "File " + file + " changed since it was read");
        EXPECT_EQ(sink.lines, std::vector<std::string>{"Translating id3 tag v1"});
        EXPECT_EQ(ReadAll(file), changed) << "the other program's file is left as it made it";
    }

    // Unchanged, the same file is written.
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", "[mp3tag]\nf97=4\n"));
    const std::string file = dir.Write("f.mp3", "audio" + V1("title", "artist"));
    Tmp3Tag mp3Tag1;
    HookSink sink;
    // Rules out that the cases above passed because the table had nothing to change.
    EXPECT_TRUE(TranslateTags(file, mp3Tag1, &table, sink));
    EXPECT_EQ(ReadAll(file), "audio" + V1("title", "4rtist"));
}

TEST(TagTranslationSafety, ANameThatLeadsToADeviceOrFifoNowIsPassedOverUnopened) {
    TempDir dir;
    TranslationTable table(dir.Write("tt.ini", "[mp3tag]\nf97=4\n"));
    const std::string fifo = dir / "fifo.mp3";
    // Opening a FIFO to read waits for a writer, and there is none here, so an attempt to open it
    // would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir / "link.mp3";
    const std::string target = dir.Write("target.mp3", "audio" + V1("title", "artist"));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const std::string& name :
         {fifo, std::string("/dev/null"), std::string("/dev/zero"), link}) {
        SCOPED_TRACE(name);
        Tmp3Tag mp3Tag1;
        HookSink sink;
        EXPECT_FALSE(TranslateTags(name, mp3Tag1, &table, sink));
        EXPECT_TRUE(sink.lines.empty());
        // The dry run has to pass these names over as well: its report stays empty and the reader
        // ends up without a tag.
        TagReport dry = TranslateFileTags(name, mp3Tag1, &table, sink, {.DryRun = true});
        EXPECT_TRUE(dry.V1Changes.empty());
        EXPECT_FALSE(dry.V1Present || dry.V2Loaded);
        EXPECT_FALSE(mp3Tag1.TagPresent());
    }
    EXPECT_EQ(ReadAll(target), "audio" + V1("title", "artist")) << "a link is not followed";

    // A missing file is still an error: the walk listed it, something took it away.
    Tmp3Tag mp3Tag1;
    HookSink sink;
    const std::string missing = dir / "missing.mp3";
    EXPECT_EQ(MessageOf<EFOpenError>([&] { TranslateTags(missing, mp3Tag1, &table, sink); }),
              "Cannot open file " + missing);
}
