// The tags of the other formats: a whole file (its format told by its content, as the
// translation tells it) has every value given a text that grows or shrinks it, is built and, when
// the writer and TagLib accept it, written. The file must then read back with the new texts and
// no refusal, and its recipe must give the old bytes back; a file left alone stays unchanged.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/FormatTags.h"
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
        pattern += "/velmora-format-fuzz-XXXXXX";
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
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TAudioFormat Format(const TFileStream& File) {
    std::vector<uint8_t> head(static_cast<std::size_t>(std::min<int64_t>(kDetectBytes, File.SizeAtOpen())));
    ReadAt(File.Handle(), 0, head);
    return DetectFormat(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = Dir() + "/file";
    const std::string old(reinterpret_cast<const char*>(data), size);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0);
        Check(::write(fd, data, size) == static_cast<ssize_t>(size));
        ::close(fd);
    }
    std::vector<std::u16string> texts;
    TUndoRecipe recipe;
    bool written = false;
    try {
        TFileStream file(path, TFileStream::Mode::Read);
        const TAudioFormat format = Format(file);
        if (format == TAudioFormat::None) return 0;
        TFormatTags tags(file, file.StatusAtOpen(), format);
        for (std::size_t i = 0; i < tags.Values().size(); ++i) {
            // Alternately much longer and much shorter, so both ways of writing run.
            std::u16string text = i % 2 ? u"x" : u"Gruppa krovi " + std::u16string(300, u'Z');
            texts.push_back(tags.SetText(i, text) ? text : tags.Values()[i].Text);
        }
        if (tags.Changed() && tags.Build()) {
            recipe = tags.Undo();
            const TRewriteResult result = tags.Write({});
            written = result.Outcome == TRewriteOutcome::WrittenInPlace ||
                      result.Outcome == TRewriteOutcome::WrittenBeside;
            Check(written);
        }
    } catch (const Exception&) {
        // A file shorter than its structures say: an error, and nothing written.
    }
    const std::string now = ReadAll(path);
    if (!written) {
        Check(now == old);
        return 0;
    }
    // Read back: the new texts, nothing refused.
    TFileStream file(path, TFileStream::Mode::Read);
    TFormatTags again(file, file.StatusAtOpen(), Format(file));
    Check(again.Refusal().empty());
    Check(again.Values().size() == texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        Check(!again.Values()[i].Readable || again.Values()[i].Text == texts[i]);
    // The recipe puts the old bytes back.
    Check(recipe.Start + recipe.NewSize <= now.size());
    std::vector<uint8_t> region(now.begin() + static_cast<std::ptrdiff_t>(recipe.Start),
                                now.begin() + static_cast<std::ptrdiff_t>(recipe.Start + recipe.NewSize));
    std::optional<std::vector<uint8_t>> back = ApplyUndo(recipe, region);
    Check(back.has_value());
    Check(now.substr(0, recipe.Start) + std::string(back->begin(), back->end()) +
              now.substr(recipe.Start + recipe.NewSize) ==
          old);
    return 0;
}
