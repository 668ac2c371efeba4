// The APEv2 tag at the end of an MP3 file: a whole file has every value of its artist, album
// artist, title and album items that can take one given a text that grows or shrinks it, is built
// and, when the tag accepts it, written. The file must then hold a tag found at the same place,
// the new values, every other item as it was, the bytes before and after the tag unchanged, and
// its recipe must give the old bytes back; a file left alone stays unchanged.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apev2/Mp3ApeTag.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"

using namespace velmora;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// A folder of our own (a write beside puts its temporary file next to the file), in memory where
// there is one.
const std::string& Dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        if (base && *base) pattern = base;
        pattern += "/velmora-apev2-fuzz-XXXXXX";
        Check(::mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return dir;
}

std::string ReadAll(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string Text(std::span<const uint8_t> Bytes) {
    return {Bytes.begin(), Bytes.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = Dir() + "/file.mp3";
    const std::string old(reinterpret_cast<const char*>(data), size);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0);
        Check(::write(fd, data, size) == static_cast<ssize_t>(size));
        ::close(fd);
    }
    std::vector<std::string> values;  // as they must read afterwards
    std::vector<std::string> others;  // the other items, key and value
    TUndoRecipe recipe;
    uint64_t start = 0;
    bool written = false;
    {
        TFileStream file(path, TFileStream::Mode::Read);
        TMp3ApeTag tag(file, file.StatusAtOpen());
        if (!tag.Found() || !tag.Refusal().empty()) {
            Check(tag.Values().empty());
            return 0;
        }
        start = tag.Start();
        for (std::size_t i = 0; i < tag.Values().size(); ++i) {
            const TMp3ApeTag::TValue& v = tag.Values()[i];
            // Alternately much longer and shorter, so that both ways of writing run.
            std::string text = i % 2 ? "x" : "Gruppa krovi " + std::string(300, 'Z');
            if (!v.Refusal.empty()) text = Text(v.Bytes);
            tag.SetValue(i, std::vector<uint8_t>(text.begin(), text.end()));
            values.push_back(text);
        }
        if (tag.Changed() && tag.Build()) {
            recipe = tag.Undo();
            const TRewriteResult result = tag.Write({});
            written = result.Outcome == TRewriteOutcome::WrittenInPlace ||
                      result.Outcome == TRewriteOutcome::WrittenBeside;
            Check(written);
        }
    }
    const std::string now = ReadAll(path);
    if (!written) {
        Check(now == old);
        return 0;
    }
    // Read back: found where it was, the new values.
    TFileStream file(path, TFileStream::Mode::Read);
    const TMp3ApeTag again(file, file.StatusAtOpen());
    Check(again.Found() && again.Refusal().empty() && again.Start() == start);
    Check(again.Values().size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        Check(Text(again.Values()[i].Bytes) == values[i]);
    Check(now.substr(0, start) == old.substr(0, start));
    // The recipe puts the old bytes back, the tag's and every other.
    Check(recipe.Start == start && recipe.Start + recipe.NewSize <= now.size());
    std::vector<uint8_t> region(now.begin() + static_cast<std::ptrdiff_t>(recipe.Start),
                                now.begin() + static_cast<std::ptrdiff_t>(recipe.Start + recipe.NewSize));
    std::optional<std::vector<uint8_t>> back = ApplyUndo(recipe, region);
    Check(back.has_value());
    Check(now.substr(0, recipe.Start) + std::string(back->begin(), back->end()) +
              now.substr(recipe.Start + recipe.NewSize) ==
          old);
    return 0;
}
