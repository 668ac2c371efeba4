// Loading ID3v2 tags against plainly reading the same bytes from the page cache, side by side in
// one run: (a) one file with a 1 MB tag of 50 frames, (b) 2,000 files with 4 KB tags of 20
// frames. Prints the median and range of the per-round ratio (goals: at most 2 for (a), 3 for
// (b)) and the system calls of one pass of each way.
// (c) The load's budget on hostile files: tags of millions of empty frames, a file of six
// decompression bombs, and velmora-cli id3v2 --payload on a 25 MB tag of many frame IDs. Each runs
// in a child process; prints its time against a plain read of the file and its peak memory
// against the tag's size. Asserts nothing.
//
//   id3v2_load_bench [ROUNDS]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Id3v2Builders.h"
#include "SyscallCount.h"
#include "id3v2/id3v2.h"

namespace {

using velmora::test::BigEndian32;
using velmora::test::Bomb;
using velmora::test::Bytes;
using velmora::test::EmptyFrames;
using velmora::test::Frame;
using velmora::test::FrameSpec;
using velmora::test::Tag;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A tag followed by a little audio.
Bytes WithAudio(Bytes tag) {
    tag.append(4096, '\xAA');
    return tag;
}

// A version 4 tag whose `frames` frames share `tagSize` bytes, text frames and binary ones
// alternating, followed by 256 bytes of padding.
Bytes MakeFile(std::size_t tagSize, int frames, uint32_t seed) {
    const std::size_t payload = (tagSize - 256) / static_cast<std::size_t>(frames) - 10;
    std::vector<FrameSpec> list;
    for (int f = 0; f < frames; ++f) {
        const bool text = f % 2 == 0;
        char id[5];
        std::snprintf(id, sizeof id, text ? "T%03d" : "P%03d", f);
        Bytes data(payload, '\0');
        for (char& c : data) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(text ? 'a' + (seed >> 16) % 26 : (seed >> 16) & 0xFF);
        }
        if (text) data[0] = 0;  // the encoding byte: ISO-8859-1
        list.push_back(Frame(id, std::move(data)));
    }
    const std::size_t padding = tagSize - list.size() * (10 + payload);
    return WithAudio(Tag(4, list, 0, {}, padding));
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

struct Set {
    std::vector<std::string> paths;
    std::size_t tagBytes = 0;  // per file, header included
    int frames = 0;
};

Set Write(const fs::path& dir, const char* stem, int count, std::size_t tagSize, int frames) {
    Set set;
    set.tagBytes = tagSize + 10;
    set.frames = frames;
    for (int i = 0; i < count; ++i) {
        const std::string path = (dir / (stem + std::to_string(i) + ".mp3")).string();
        WriteFile(path, MakeFile(tagSize, frames, static_cast<uint32_t>(i + 1)));
        set.paths.push_back(path);
    }
    return set;
}

// The files of a set as the --pass runs find them again.
Set Find(const fs::path& dir, const char* stem, int count, std::size_t tagSize, int frames) {
    Set set;
    set.tagBytes = tagSize + 10;
    set.frames = frames;
    for (int i = 0; i < count; ++i)
        set.paths.push_back((dir / (stem + std::to_string(i) + ".mp3")).string());
    return set;
}

// Reads `count` bytes from the start of the file, at most `piece` bytes per read call.
void ReadTag(const std::string& path, uint8_t* buffer, std::size_t count,
             std::size_t piece = SIZE_MAX) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, buffer + got, std::min(count - got, piece));
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Opens each file, reads its tag's bytes into one buffer used for every file, and closes it.
void ReadIntoOneBuffer(const Set& set, std::size_t piece = SIZE_MAX) {
    std::vector<uint8_t> buffer(set.tagBytes);
    for (const std::string& path : set.paths) ReadTag(path, buffer.data(), set.tagBytes, piece);
}

// The same into a new buffer per file, released afterwards: like the load, the bytes get
// memory of their own.
void ReadIntoNewBuffers(const Set& set) {
    for (const std::string& path : set.paths) {
        const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(set.tagBytes);
        ReadTag(path, buffer.get(), set.tagBytes);
    }
}

void Load(const Set& set) {
    for (const std::string& path : set.paths) {
        velmora::Tid3v2tag tag;
        if (tag.LoadFromFile(path, 0) != 0 || tag.FrameIndex().Count() != uint32_t(set.frames))
            std::abort();
    }
}

void RunWay(const std::string& way, const Set& set) {
    if (way == "load") Load(set);
    if (way == "one") ReadIntoOneBuffer(set);
    if (way == "new") ReadIntoNewBuffers(set);
    if (way == "pieces") ReadIntoOneBuffer(set, 16384);
}

double Seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
    double median, low, high;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Each round times every way once, the load between the plain reads; a ratio per round.
void Compare(const char* name, const char* key, const Set& set, int rounds, int repeat, double goal,
             const fs::path& dir) {
    const char* ways[] = {"one", "new", "pieces"};
    for (const char* way : ways) RunWay(way, set);  // into the page cache
    Load(set);
    std::vector<double> load, ratios[3];
    for (int r = 0; r < rounds; ++r) {
        double plain[3];
        for (int w = 0; w < 3; ++w)
            plain[w] = Seconds([&] {
                for (int i = 0; i < repeat; ++i) RunWay(ways[w], set);
            });
        const double l = Seconds([&] {
            for (int i = 0; i < repeat; ++i) Load(set);
        });
        load.push_back(l / repeat);
        for (int w = 0; w < 3; ++w) ratios[w].push_back(l / plain[w]);
    }
    std::printf(
        "%s: %zu file(s), %zu-byte tags of %d frames, %d rounds; goal: ratio at most %.0f\n", name,
        set.paths.size(), set.tagBytes, set.frames, rounds, goal);
    std::printf("  load %.3f ms per pass (median)\n", SpreadOf(load).median * 1e3);
    const char* labels[] = {"plain read into one buffer  ", "plain read into new buffers ",
                            "(plain read in 16 KiB pieces"};
    for (int w = 0; w < 3; ++w) {
        const Spread s = SpreadOf(ratios[w]);
        std::printf("  load / %s  median %.2f  range %.2f-%.2f%s\n", labels[w], s.median, s.low,
                    s.high, w == 2 ? ")" : "");
    }
    const auto baseline = velmora::bench::CountOwnSyscalls({"--pass", "none", key, dir.string()});
    if (!baseline) {
        std::printf("  system calls: strace not found\n");
        return;
    }
    const double files = double(set.paths.size());
    for (const char* way : {"load", "one", "pieces"}) {
        const auto counts = velmora::bench::CountOwnSyscalls({"--pass", way, key, dir.string()});
        if (counts)
            std::printf("  system calls, %-7s %s\n", way,
                        counts->Less(*baseline).PerFile(files).c_str());
    }
}

// ---- (c) the budget -------------------------------------------------------------------------

struct Cost {
    double seconds = 0;
    long peakKiB = 0;  // the child's peak resident set
};

// Runs `work` in a child process; its time and peak memory.
Cost InChild(const std::function<void()>& work) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::abort();
    std::fflush(stdout);  // the child must not write out what the parent holds
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const double s = Seconds(work);
        std::fflush(stdout);
        if (::write(pipeFds[1], &s, sizeof s) != sizeof s) ::_exit(1);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    Cost cost;
    if (::read(pipeFds[0], &cost.seconds, sizeof cost.seconds) != sizeof cost.seconds) std::abort();
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    cost.peakKiB = usage.ru_maxrss;
    return cost;
}

// velmora-cli as a child, its output discarded.
Cost CliChild(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        std::vector<char*> argv = {const_cast<char*>(VELMORA_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VELMORA_CLI, argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

// Six TPE1 frames, each a bomb of 256 MiB, compressed as version 3 writes it.
Bytes Bombs() {
    const FrameSpec bomb = Frame("TPE1", BigEndian32(256u << 20) + Bomb(256), 0x0080);
    return WithAudio(Tag(3, std::vector<FrameSpec>(6, bomb), 0, {}, 10));
}

void Budget(const fs::path& dir) {
    std::printf(
        "(c) the budget of a load: time against a plain read of the file, peak memory\n"
        "    against the tag's size (a child process each)\n");
    const long base = InChild([] {}).peakKiB;
    struct Case {
        const char* name;
        std::function<Bytes()> file;  // made when its turn comes: a child inherits no other
    };
    auto load = [](const std::string& path) {
        velmora::Tid3v2tag tag;
        const uint16_t result = tag.LoadFromFile(path, 0);
        std::string text;
        tag.GetTextFrame("TPE1", text);
        for (int i = 1; i <= int(tag.FrameIndex().Count()); ++i) tag.FrameIndex().Decompress(i);
        std::printf("      result 0x%04X, %u frames\n", result, tag.FrameIndex().Count());
    };
    const Case cases[] = {
        {"8 MB tag of empty frames", [] { return WithAudio(EmptyFrames(4, 800'000)); }},
        {"64 MB tag of empty frames", [] { return WithAudio(EmptyFrames(4, 6'400'000)); }},
        {"256 MB tag of empty frames", [] { return WithAudio(EmptyFrames(3, 25'600'000)); }},
        {"six 256 MiB bombs", Bombs},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / "budget.mp3").string();
        double mb = 0;
        {
            const Bytes file = c.file();
            WriteFile(path, file);
            mb = double(file.size()) / 1e6;
        }
        const Cost plain = InChild([&] {
            const std::size_t size = fs::file_size(path);
            const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
            ReadTag(path, buffer.get(), size);
        });
        std::printf("  %s (%.1f MB)\n", c.name, mb);
        const Cost cost = InChild([&] { load(path); });
        std::printf(
            "    time %.3f s = %.1f x a plain read, %.1f ms per MB; peak memory %.0f MB = "
            "%.2f x the file\n",
            cost.seconds, cost.seconds / plain.seconds, cost.seconds * 1e3 / mb,
            double(cost.peakKiB - base) / 1e3, double(cost.peakKiB - base) * 1e3 / 1e6 / mb);
    }

    // velmora-cli id3v2 --payload on 25 MB of empty frames of 17,576 IDs (each read as text).
    const std::string path = (dir / "many-ids.mp3").string();
    WriteFile(path, WithAudio(EmptyFrames(4, 2'500'000, 17'576)));
    const std::size_t size = fs::file_size(path);
    const double mb = double(size) / 1e6;
    const Cost plain = InChild([&] {
        const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
        ReadTag(path, buffer.get(), size);
    });
    const Cost cli = CliChild({"id3v2", "--payload", path});
    const Cost none = CliChild({"id3v2", "/dev/null"});
    std::printf("  velmora-cli id3v2 --payload, %.1f MB tag of 17,576 frame IDs\n", mb);
    std::printf(
        "    time %.3f s = %.1f x a plain read, %.1f ms per MB; peak memory %.0f MB = "
        "%.2f x the file\n",
        cli.seconds, cli.seconds / plain.seconds, cli.seconds * 1e3 / mb,
        double(cli.peakKiB - none.peakKiB) / 1e3,
        double(cli.peakKiB - none.peakKiB) * 1e3 / 1e6 / mb);
    fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    // One pass of one way on its own, for the system call count: --pass WAY SET DIR
    if (argc == 5 && std::string(argv[1]) == "--pass") {
        const Set set = std::string(argv[3]) == "a" ? Find(argv[4], "large", 1, 1 << 20, 50)
                                                    : Find(argv[4], "small", 2000, 4096, 20);
        RunWay(argv[2], set);
        return 0;
    }
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 9;
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;

    const Set large = Write(dir, "large", 1, 1 << 20, 50);
    const Set many = Write(dir, "small", 2000, 4096, 20);
    Compare("(a) one large tag", "a", large, rounds, 50, 2, dir);
    Compare("(b) many small tags", "b", many, rounds, 1, 3, dir);
    Budget(dir);
    fs::remove_all(dir);
    return 0;
}
