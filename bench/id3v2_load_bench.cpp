// Loading ID3v2 tags against plainly reading the same bytes from the page cache, side by side in
// one run: (a) one file with a 1 MB tag of 50 frames, (b) 2,000 files with 4 KB tags of 20
// frames. Prints each ratio (goals: at most 2 for (a), 3 for (b)); asserts nothing.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "id3v2/id3v2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

void PutSyncsafe(Bytes& out, uint32_t n) {
    for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<uint8_t>((n >> shift) & 0x7F));
}

// A version 4 tag whose `frames` frames share `tagSize` bytes, text frames and binary ones
// alternating, followed by 256 bytes of padding and a little audio.
Bytes MakeFile(std::size_t tagSize, int frames, uint32_t seed) {
    const std::size_t payload = (tagSize - 256) / static_cast<std::size_t>(frames) - 10;
    Bytes body;
    for (int f = 0; f < frames; ++f) {
        const bool text = f % 2 == 0;
        char id[5];
        std::snprintf(id, sizeof id, text ? "T%03d" : "P%03d", f);
        body.insert(body.end(), id, id + 4);
        PutSyncsafe(body, static_cast<uint32_t>(payload));
        body.push_back(0);
        body.push_back(0);
        for (std::size_t i = 0; i < payload; ++i) {
            seed = seed * 1103515245u + 12345u;
            body.push_back(text ? static_cast<uint8_t>('a' + (seed >> 16) % 26)
                                : static_cast<uint8_t>(seed >> 16));
        }
        if (text) body[body.size() - payload] = 0;  // the encoding byte: ISO-8859-1
    }
    body.resize(tagSize, 0);
    Bytes file = {'I', 'D', '3', 4, 0, 0};
    PutSyncsafe(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    file.insert(file.end(), 4096, 0xAA);
    return file;
}

struct Set {
    std::vector<std::string> paths;
    std::size_t tagBytes = 0;  // per file, header included
    int frames = 0;
};

Set Write(const std::filesystem::path& dir, const char* stem, int count, std::size_t tagSize,
          int frames) {
    Set set;
    set.tagBytes = tagSize + 10;
    set.frames = frames;
    for (int i = 0; i < count; ++i) {
        const Bytes bytes = MakeFile(tagSize, frames, static_cast<uint32_t>(i + 1));
        const std::string path = (dir / (stem + std::to_string(i) + ".mp3")).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        set.paths.push_back(path);
    }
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
double ReadIntoOneBuffer(const Set& set, std::size_t piece = SIZE_MAX) {
    Bytes buffer(set.tagBytes);
    const auto start = Clock::now();
    for (const std::string& path : set.paths) ReadTag(path, buffer.data(), set.tagBytes, piece);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same into a new buffer per file, released afterwards: like the load, the bytes get
// memory of their own.
double ReadIntoNewBuffers(const Set& set) {
    const auto start = Clock::now();
    for (const std::string& path : set.paths) {
        const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(set.tagBytes);
        ReadTag(path, buffer.get(), set.tagBytes);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Load(const Set& set) {
    const auto start = Clock::now();
    for (const std::string& path : set.paths) {
        velmora::Tid3v2tag tag;
        if (tag.LoadFromFile(path, 0) != 0 || tag.FrameIndex().Count() != uint32_t(set.frames))
            std::abort();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Alternates the ways so all meet the same machine state; reports medians.
void Compare(const char* name, const Set& set, int rounds, double goal) {
    ReadIntoOneBuffer(set);  // into the page cache
    Load(set);
    std::vector<double> one, fresh, pieces, load;
    for (int r = 0; r < rounds; ++r) {
        one.push_back(ReadIntoOneBuffer(set));
        fresh.push_back(ReadIntoNewBuffers(set));
        pieces.push_back(ReadIntoOneBuffer(set, 16384));
        load.push_back(Load(set));
    }
    const double o = Median(one), f = Median(fresh), p = Median(pieces), l = Median(load);
    std::printf("%s: %zu file(s), %zu-byte tags of %d frames; goal: ratio at most %.0f\n", name,
                set.paths.size(), set.tagBytes, set.frames, goal);
    std::printf("  load                          %9.3f ms\n", l * 1e3);
    std::printf("  plain read into one buffer    %9.3f ms   ratio %.2f\n", o * 1e3, l / o);
    std::printf("  plain read into new buffers   %9.3f ms   ratio %.2f\n", f * 1e3, l / f);
    // For reference: the chunked reading whose counters the reader keeps copies the file in
    // pieces of at most 16,384 bytes; the reader itself reads whole free spans of its ring, and
    // payloads straight into their frames.
    std::printf("  (plain read in 16 KiB pieces  %9.3f ms   ratio %.2f)\n", p * 1e3, l / p);
}

}  // namespace

int main() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path dir = pattern;

    const Set large = Write(dir, "large", 1, 1 << 20, 50);
    const Set many = Write(dir, "small", 2000, 4096, 20);
    Compare("(a) one large tag", large, 201, 2);
    Compare("(b) many small tags", many, 21, 3);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident set: %ld KiB\n", usage.ru_maxrss);
    std::filesystem::remove_all(dir);
    return 0;
}
