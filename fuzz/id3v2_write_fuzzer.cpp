// The write path: a whole file whose ID3v2 tag loads with result 0 has its tag translated with a
// fixed table and written back; the file must then load with result 0 again, with the same
// frames in the same order, every frame other than TPE1, TPE2, TIT2 and TALB byte-identical, and
// the bytes after the tag unchanged. A tag left alone leaves the whole file unchanged; only an
// unsynchronised one, which the lenient reading reads, may be left alone, with its reason.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"

using namespace velmora;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct NullSink final : LogSink {
    void AppendLine(std::string_view) override {}
};

// A folder of our own (the writer puts its temporary file beside the tagged one), in memory
// where there is one: every write beside is flushed to disk.
const std::string& Dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        if (base && *base) pattern = base;
        pattern += "/velmora-write-fuzz-XXXXXX";
        Check(::mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return dir;
}

// Growing and shrinking replacements in all three sections, so both ways of writing run.
TranslationTable& Table() {
    static TranslationTable* table = [] {
        const std::string path = Dir() + "/tt.ini";
        const char text[] =
            "[translate]\nf1046=Zh\nf1065=Shch\nf1072=a\nf97=AA\nf98=\nf65=\xD0\x96\n"
            "[id3v2]\nf1046=Zh\nf1065=Shch\nf1072=a\nf120=xyz\nf66=b\nf55357=?\n"
            "[mp3tag]\nf97=4\nf98=bbb\nf198=Zh\nf200=I\nf0=zero\n";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0);
        Check(::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1));
        ::close(fd);
        return new TranslationTable(path);
    }();
    return *table;
}

bool Translated(const std::string& id) {
    return id == "TPE1" || id == "TPE2" || id == "TIT2" || id == "TALB";
}

std::string ReadFile(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fd);
    return out;
}

struct Loaded {
    uint16_t Result = 0;
    bool Unsynchronised = false;  // tag-level unsynchronisation (version 3)
    uint32_t End = 0;             // where the bytes after the tag start
    std::vector<std::pair<std::string, std::string>> Frames;  // ID, payload as stored
};

Loaded Load(const std::string& path) {
    Tid3v2tag tag;
    Loaded l;
    l.Result = tag.LoadFromFile(path, 0);
    l.Unsynchronised = tag.Unsynchronised();
    l.End = 10 + tag.TagSize() + (tag.Version() == 4 && tag.FooterPresent() ? 10 : 0);
    TFrameIndex& index = tag.FrameIndex();
    for (int i = 1; i <= static_cast<int>(index.Count()); ++i) {
        auto data = index.Data(i).Bytes();
        l.Frames.emplace_back(index.GetFrameID(i), std::string(data.begin(), data.end()));
    }
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = Dir() + "/song.mp3";
    // Audio after the input, ending in no ID3v1 tag: only the ID3v2 tag is translated.
    std::string file(reinterpret_cast<const char*>(data), size);
    file += std::string(128, '\x55');
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0);
        Check(::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
        ::close(fd);
    }
    const Loaded before = Load(path);
    if (before.Result != 0) {
        ::unlink(path.c_str());
        return 0;
    }
    Tmp3Tag mp3Tag1;
    NullSink log;
    TagReport report;
    try {
        report = TranslateFileTags(path, mp3Tag1, &Table(), log, {});
    } catch (...) {
        Check(false);  // a file we own and may write never raises
    }
    // An unsynchronised tag goes the lenient reading's way, which may leave it alone, saying why
    // (bytes after its frames that are no padding, which the loader passes over).
    Check(report.V2Loaded || (before.Unsynchronised && !report.V2NotWritten.empty()));
    const std::string after = ReadFile(path);
    if (!report.V2Written) {
        Check(after == file);
    } else {
        const Loaded now = Load(path);
        Check(now.Result == 0);
        Check(now.Frames.size() == before.Frames.size());
        for (std::size_t i = 0; i < now.Frames.size(); ++i) {
            Check(now.Frames[i].first == before.Frames[i].first);
            if (!Translated(before.Frames[i].first))
                Check(now.Frames[i].second == before.Frames[i].second);
        }
        Check(after.size() - now.End == file.size() - before.End);
        Check(std::memcmp(after.data() + now.End, file.data() + before.End,
                          file.size() - before.End) == 0);
    }
    ::unlink(path.c_str());
    return 0;
}
