// A whole file through Tid3v2tag::LoadFromFile (and LoadFromOpenFile, which must agree), then
// GetTextFrame on every frame ID found and RemoveUnsynchronisation and Decompress on every frame.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "id3v2/id3v2.h"
#include "platform/Streams.h"

using namespace velmora;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string FilePath() {
    const char* dir = std::getenv("TMPDIR");
    // The process ID keeps fuzzers running side by side from overwriting each other's input.
    return std::string(dir && *dir ? dir : "/tmp") + "/velmora-fuzz-" + std::to_string(::getpid()) +
           ".mp3";
}

const std::string& Path() {
    static const std::string path = FilePath();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    {
        // O_TRUNC matters if an earlier input was longer: its tail would otherwise stay behind the
        // new bytes.
        const int fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0);
        Check(::write(fd, data, size) == static_cast<ssize_t>(size));
        ::close(fd);
    }
    Tid3v2tag tag;
    const uint16_t result = tag.LoadFromFile(Path(), 0);
    {
        // The same load through a file held open gives the same result and frames, and the
        // bytes it keeps are the file's own.
        TFileStream file(Path(), TFileStream::Mode::Read);
        Tid3v2tag held;
        Check(held.LoadFromOpenFile(file, 0) == result);
        Check(held.FrameIndex().Count() == tag.FrameIndex().Count());
        for (int i = 1; i <= static_cast<int>(tag.FrameIndex().Count()); ++i) {
            const auto a = tag.FrameIndex().Data(i).Bytes();
            const auto b = held.FrameIndex().Data(i).Bytes();
            // With both ends given, std::equal also fails when the two lengths differ.
            Check(std::equal(a.begin(), a.end(), b.begin(), b.end()));
        }
        const std::vector<uint8_t>& kept = held.StoredTag();
        // TagSize leaves out the 10-byte header, so a tag size of 200 means 210 kept bytes. The
        // comparison with size comes before std::equal, which would otherwise read past the end of
        // data.
        Check(kept.empty() || (result == kLoadOk && kept.size() == 10 + held.TagSize() &&
                               kept.size() <= size && std::equal(kept.begin(), kept.end(), data)));
    }
    ::unlink(Path().c_str());
    static const std::set<uint16_t> kClasses = {kLoadOk,
                                                kLoadOpenError,
                                                kLoadReadError,
                                                kLoadOffsetPastEnd,
                                                kLoadNoTag,
                                                kLoadBadVersion,
                                                kLoadFileTooShort,
                                                kLoadBadFrameID,
                                                kLoadBudgetExceeded,
                                                kLoadBrokenStructure};
    // The class is in the high byte; the low byte is masked off because it may carry more detail.
    Check(kClasses.contains(static_cast<uint16_t>(result & 0xFF00)));

    TFrameIndex& frames = tag.FrameIndex();
    // Every payload comes from the file's bytes: together they never exceed it.
    int64_t total = 0;
    std::set<std::string> ids;
    for (int i = 1; i <= static_cast<int>(frames.Count()); ++i) {
        total += frames.GetDataSize(i);
        ids.insert(frames.GetFrameID(i));
    }
    // Has to be checked before the loops below, since inflating a frame can make its payload
    // larger than what the file held.
    Check(total <= static_cast<int64_t>(size));

    for (const std::string& id : ids) {
        std::string text;
        const uint8_t code = tag.GetTextFrame(id, text);
        Check(code <= 9 && code != 6 && code != 7);
        Check(code != 0 || !text.empty());
        // A text may accompany codes 0, 4 and 8; with any other code it must have stayed empty.
        Check(code == 0 || code == 4 || code == 8 || text.empty());
    }
    for (int i = 1; i <= static_cast<int>(frames.Count()); ++i) {
        // Runs before Decompress, which refuses a frame still flagged as unsynchronised with 2.
        // With the flag cleared here, 2 is not among the results accepted below.
        const int32_t unsync = frames.RemoveUnsynchronisation(i);
        Check(unsync == 0 || unsync == -1);
        const int32_t inflate = frames.Decompress(i);
        // 0 and -2 both mean inflated, -2 when the size differs from the stated length. The others
        // leave the frame as it was: 1 for an encrypted one, -1 for one not compressed, 4 for one
        // whose compressed data stays.
        Check(inflate == 0 || inflate == -2 || inflate == 1 || inflate == -1 || inflate == 4);
    }
    // Inflating all the frames stays within the file's budget.
    int64_t restored = 0;
    for (int i = 1; i <= static_cast<int>(frames.Count()); ++i) restored += frames.GetDataSize(i);
    // The file size is part of the bound because frames that were not inflated still count with
    // their stored bytes. The product is computed in 64 bits so that a large tag size cannot wrap
    // it.
    Check(static_cast<uint64_t>(restored) <=
          size + kInflateFixed + kInflatePerTagByte * uint64_t{tag.TagSize()});
    return 0;
}
