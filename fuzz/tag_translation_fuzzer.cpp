// The tag translation of a file as a run makes it, over tags whose frames the harness compresses:
// TPE1, TPE2, TIT2 and TALB among other frames, each plain, compressed with a true or a false
// inflated size, compressed and then damaged, or a compression bomb that inflates to many MiB,
// in a version 3 or 4 tag, with an ID3v1 block or without. Whatever the input:
// - the translation raises nothing and keeps within its budget, however many bombs the tag holds:
//   what it asks the heap for stays below three times the inflate budget of the file's tag, and
//   what it holds at once below the budget (counted through the sanitizer's allocation hooks;
//   -malloc_limit_mb=256 catches a single allocation beyond);
// - a file whose tags are left alone keeps every byte;
// - a file whose tags are written loads as it did, the same frames in order, every frame other
//   than the four byte for byte; the undo recipe and the ID3v1 block the journal would record
//   give back the file's old bytes exactly;
// - translating the written file again changes nothing (the table's results are no keys of it).
//
// Input: a first byte (bit 0: version 4, else 3; bit 1: an ID3v1 block after the audio; bit 2:
// Unicode texts stored in Latin-1 where they fit; bits 4-7: padding in units of 8 bytes), then
// frames, each [kind] [mode] [length] [length bytes of payload]: kind & 7 picks the frame ID;
// mode & 7 is 0 to 3 for the payload as it is, 4 to 6 for it compressed, 7 for a bomb of
// 1 + (length & 3) MiB in its place, a stream without an end that fails once inflated (more bombs
// than the budget takes need no larger ones); bit 3 damages the compressed bytes, bit 4 states a
// wrong inflated size, bit 5 leaves out the data length indicator (version 4).

#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Id3v2Builders.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/Limits.h"
#include "id3v2/id3v2.h"
#include "platform/Streams.h"
#include "platform/UndoRecipe.h"

using namespace velmora;

namespace {

// The bytes the heap holds, the most it held since the count was reset, and all it was asked
// for.
std::atomic<int64_t> gHeld{0}, gPeak{0}, gAllocated{0};

void OnMalloc(const volatile void*, std::size_t size) {
    gAllocated += static_cast<int64_t>(size);
    const int64_t now = gHeld += static_cast<int64_t>(size);
    int64_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}
void OnFree(const volatile void* p) {
    gHeld -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}
const int gHooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct NullSink final : LogSink {
    void AppendLine(std::string_view) override {}
};

const std::string& Dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        if (base && *base) pattern = base;
        pattern += "/velmora-translation-fuzz-XXXXXX";
        Check(::mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return dir;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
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

// Letters to Latin ones that are no keys of the table: a second translation changes nothing.
TranslationTable& Table() {
    static TranslationTable* table = [] {
        const std::string path = Dir() + "/tt.ini";
        WriteFile(path,
                  "[translate]\nf1046=Zh\nf1065=Shch\nf1072=a\nf1041=B\n"
                  "[id3v2]\nf1046=Zh\nf1065=Shch\nf1072=a\nf233=e\nf55357=?\nf1103=ya\n"
                  "[mp3tag]\nf233=e\nf198=AE\nf200=E\nf255=y\n");
        return new TranslationTable(path);
    }();
    return *table;
}

constexpr const char* kIds[] = {"TPE1", "TPE2", "TIT2", "TALB", "TXXX", "PRIV", "APIC", "TCON"};

bool Translated(const std::string& id) {
    return id == "TPE1" || id == "TPE2" || id == "TIT2" || id == "TALB";
}

// The frame `payload` stands for, laid out by `mode` (see above).
test::FrameSpec MakeFrame(int version, const char* id, uint8_t mode, const std::string& payload,
                          uint8_t length) {
    if ((mode & 7) < 4) return test::Frame(id, payload);
    const std::string& plain = payload;
    std::string packed;
    uint32_t stated = static_cast<uint32_t>(plain.size());
    if ((mode & 7) == 7) {
        // Test::Bomb's stream of MiBs of zeros without an end: it inflates to the last byte and
        // then fails, which costs the budget as much as a stream that decodes.
        static const std::string one = test::Bomb(1);
        const std::size_t mebibytes = 1 + (length & 3);
        packed = one.substr(0, 2);
        for (std::size_t i = 0; i < mebibytes; ++i) packed.append(one, 2);
        stated = static_cast<uint32_t>(mebibytes << 20);
    } else {
        packed = test::Compress(plain);
    }
    if ((mode & 0x08) && packed.size() > 2) packed[packed.size() / 2] ^= 0x5A;
    if (mode & 0x10) stated = stated / 2 + 1;
    if (version == 3) return test::Frame(id, test::BigEndian32(stated) + packed, 0x0080);
    if (mode & 0x20) return test::Frame(id, packed, 0x0008);  // no data length indicator
    return test::Frame(id, test::Syncsafe(stated) + packed, 0x0009);
}

// What the journal would record of a file's tag writes.
struct Recorded final : TagWriteObserver {
    std::optional<std::vector<uint8_t>> OldBlock;
    std::optional<TUndoRecipe> Undo;
    void BeforeId3v1Save(std::string_view, const TFileStream& File,
                         std::span<const uint8_t>) override {
        std::vector<uint8_t> block(Tmp3Tag::BlockSize);
        ReadAt(File.Handle(), static_cast<uint64_t>(File.SizeAtOpen()) - block.size(), block);
        OldBlock = std::move(block);
    }
    void BeforeId3v2Write(std::string_view, uint64_t, uint64_t, const TUndoRecipe& U) override {
        Undo = U;
    }
    void BeforeFormatWrite(std::string_view, uint64_t, uint64_t, const TUndoRecipe&) override {
        Check(false);  // no other format is made here
    }
};

struct Loaded {
    uint16_t Result = 0;
    std::vector<std::pair<std::string, std::string>> Frames;  // ID, data as stored
};

Loaded Load(const std::string& path) {
    Tid3v2tag tag;
    Loaded l;
    l.Result = tag.LoadFromFile(path, 0);
    TFrameIndex& index = tag.FrameIndex();
    for (int i = 1; i <= static_cast<int>(index.Count()); ++i) {
        auto data = index.Data(i).Bytes();
        l.Frames.emplace_back(index.GetFrameID(i), std::string(data.begin(), data.end()));
    }
    return l;
}

TagReport Translate(const std::string& path, bool latin1, Recorded* recorded) {
    Tmp3Tag mp3Tag1;
    NullSink log;
    TagOptions options;
    options.Observer = recorded;
    options.Latin1 = latin1;
    try {
        return TranslateFileTags(path, mp3Tag1, &Table(), log, options);
    } catch (...) {
        Check(false);  // a file of our own that we may write raises nothing
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t head = data[0];
    const int version = (head & 1) ? 4 : 3;
    const bool latin1 = head & 4;
    std::vector<test::FrameSpec> frames;
    for (std::size_t at = 1; at + 3 <= size && frames.size() < 32;) {
        const uint8_t kind = data[at], mode = data[at + 1], length = data[at + 2];
        at += 3;
        const std::size_t n = std::min<std::size_t>(length, size - at);
        const std::string payload(reinterpret_cast<const char*>(data + at), n);
        at += n;
        frames.push_back(MakeFrame(version, kIds[kind & 7], mode, payload, length));
    }
    std::string file = test::Tag(version, frames, 0, {}, (head >> 4) * 8u) + "\xFF\xFB\x90\x64" +
                       std::string(64, '\x55');
    if (head & 2) {
        std::string block = "TAG" + std::string("\xC6\xE9", 2) + std::string(28, '\0') + "x" +
                            std::string(29, '\0');
        block.resize(128, '\0');
        file += block;
    }
    const std::string path = Dir() + "/song.mp3";
    WriteFile(path, file);
    const Loaded before = Load(path);

    Recorded recorded;
    gPeak = gHeld.load();
    const int64_t base = gPeak, allocatedBefore = gAllocated;
    const TagReport report = Translate(path, latin1, &recorded);
    // What the budget lets the translation inflate, failed attempts included, it asks the heap
    // for about once more than the load before it does, and holds far less at once; without a
    // budget, every bomb's MiB would be asked for.
    const int64_t budget = static_cast<int64_t>(
        kInflateFixed + kInflatePerTagByte * static_cast<uint64_t>(file.size()));
    Check(gHooks == 0 || (gAllocated - allocatedBefore <= 3 * budget + (int64_t{16} << 20) &&
                          gPeak - base <= budget + (int64_t{16} << 20)));
    const std::string after = ReadFile(path);
    Check(report.V1Saved == recorded.OldBlock.has_value());
    Check(report.V2Written == recorded.Undo.has_value());
    if (!report.V1Saved && !report.V2Written) {
        Check(after == file);
        ::unlink(path.c_str());
        return 0;
    }
    if (report.V2Written && before.Result == 0) {
        const Loaded now = Load(path);
        Check(now.Result == 0);
        Check(now.Frames.size() == before.Frames.size());
        for (std::size_t i = 0; i < now.Frames.size(); ++i) {
            Check(now.Frames[i].first == before.Frames[i].first);
            if (!Translated(before.Frames[i].first))
                Check(now.Frames[i].second == before.Frames[i].second);
        }
    }
    // Undone as undo does it, last write first: every old byte comes back.
    std::string undone = after;
    if (recorded.Undo) {
        const TUndoRecipe& undo = *recorded.Undo;
        Check(undo.Start == 0 && undo.NewSize <= undone.size());
        const std::vector<uint8_t> fresh(
            undone.begin(), undone.begin() + static_cast<std::ptrdiff_t>(undo.NewSize));
        const std::optional<std::vector<uint8_t>> old = ApplyUndo(undo, fresh);
        Check(old.has_value());
        undone.replace(0, undo.NewSize, std::string(old->begin(), old->end()));
    }
    if (recorded.OldBlock) {
        Check(undone.size() >= Tmp3Tag::BlockSize);
        undone.replace(undone.size() - Tmp3Tag::BlockSize, Tmp3Tag::BlockSize,
                       std::string(recorded.OldBlock->begin(), recorded.OldBlock->end()));
    }
    Check(undone == file);
    // Once translated, the texts stay as they are.
    const TagReport again = Translate(path, latin1, nullptr);
    Check(!again.V1Saved && !again.V2Written);
    Check(ReadFile(path) == after);
    ::unlink(path.c_str());
    return 0;
}
