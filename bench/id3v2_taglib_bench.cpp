// Reading the ID3v2 tags of 5,000 realistic MP3 files (title, artist and album) with Velmora's
// reader against TagLib doing the same, side by side in one run. TagLib is an independent peer,
// linked into this benchmark only. Prints the median and range of the per-round ratio (goal: at
// most 0.8) and the system calls of one pass of each; asserts nothing.
//
//   id3v2_taglib_bench [ROUNDS]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "Id3v2Builders.h"
#include "SyscallCount.h"
#include "id3v2/id3v2.h"

namespace {

using velmora::test::Bytes;
using velmora::test::EncodeFrame;
using velmora::test::Frame;
using velmora::test::Header;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 5000;

// A text in the frame's encoding: ISO-8859-1, UTF-16 with a byte-order mark, or UTF-8 (v4).
Bytes Text(int version, int encoding, const std::string& ascii) {
    Bytes out(1, char(encoding));
    if (encoding == 1) {
        out += "\xFF\xFE";
        for (char c : ascii) out += {c, '\0'};
        out += Bytes(2, '\0');
    } else {
        out += ascii;
        if (version == 4 && encoding == 3) out += "\xC3\xA9";  // an e with an acute accent
    }
    return out;
}

// A file as taggers write them: a version 3 or 4 tag with the usual text frames, a comment,
// often a cover picture, padding, then MPEG audio, sometimes an ID3v1 tag at the end.
Bytes MakeFile(std::mt19937& rng) {
    auto pick = [&rng](uint32_t n) { return uint32_t(rng() % n); };
    const int version = pick(5) < 3 ? 3 : 4;
    const int encoding = version == 3 ? (pick(2) ? 1 : 0) : (pick(3) == 0 ? 1 : 3);
    const uint32_t n = pick(100000);
    auto frame = [&](const char* id, const Bytes& body) {
        return EncodeFrame(version, Frame(id, body));
    };
    Bytes body;
    body += frame("TIT2", Text(version, encoding, "Song number " + std::to_string(n)));
    body += frame("TPE1", Text(version, encoding, "Artist " + std::to_string(n % 300)));
    body += frame("TALB", Text(version, encoding, "Album " + std::to_string(n % 900)));
    body += frame("TRCK", Text(version, 0, std::to_string(1 + pick(12)) + "/12"));
    body +=
        frame(version == 3 ? "TYER" : "TDRC", Text(version, 0, std::to_string(1970 + pick(55))));
    body += frame("TCON", Text(version, 0, "(17)Rock"));
    body += frame("COMM", Bytes(1, char(encoding == 3 ? 3 : 0)) + "eng" + Bytes(1, '\0') +
                              "Ripped " + std::to_string(n));
    if (pick(5) < 2) {
        Bytes picture = "\xFF\xD8\xFF\xE0";
        const uint32_t size = 8000 + pick(52000);
        for (uint32_t i = 0; i < size; ++i) picture += char(rng());
        body += frame("APIC", Bytes(1, '\0') + "image/jpeg" + Bytes(1, '\0') + '\x03' +
                                  Bytes(1, '\0') + picture);
    }
    body += Bytes(pick(4) == 0 ? 0 : 256u << pick(4), '\0');
    Bytes file = Header(version, 0, uint32_t(body.size())) + body;
    const uint32_t audio = 4000 + pick(36000);
    for (uint32_t i = 0; i < audio; i += 418) {
        file += "\xFF\xFB\x90\x64";
        for (int k = 0; k < 414; ++k) file += char(rng());
    }
    if (pick(10) < 3) file += "TAG" + Bytes(125, ' ');
    return file;
}

std::vector<std::string> WriteFiles(const fs::path& dir) {
    std::mt19937 rng(2026);
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        const Bytes bytes = MakeFile(rng);
        const std::string path = (dir / ("song" + std::to_string(i) + ".mp3")).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        paths.push_back(path);
    }
    return paths;
}

// Each returns the number of texts read, so the work cannot be left out.
long ReadVelmora(const std::vector<std::string>& paths) {
    long texts = 0;
    for (const std::string& path : paths) {
        velmora::Tid3v2tag tag;
        if (tag.LoadFromFile(path, 0) != 0) continue;
        std::string text;
        for (const char* id : {"TIT2", "TPE1", "TALB"})
            if (tag.GetTextFrame(id, text) == 0 || !text.empty()) ++texts;
    }
    return texts;
}

long ReadTagLib(const std::vector<std::string>& paths) {
    long texts = 0;
    for (const std::string& path : paths) {
        TagLib::MPEG::File file(path.c_str(), false);
        TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
        if (!tag) continue;
        for (const TagLib::String& text : {tag->title(), tag->artist(), tag->album()})
            if (!text.isEmpty()) ++texts;
    }
    return texts;
}

// For scale: open, one read of the first 64 KiB, close.
long ReadPlain(const std::vector<std::string>& paths) {
    static char buffer[1 << 16];
    long bytes = 0;
    for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        bytes += ::read(fd, buffer, sizeof buffer);
        ::close(fd);
    }
    return bytes;
}

// velmora-cli id3v2 over all the files in one process, its JSON lines discarded: every frame,
// and the text of every ID beginning with T.
long ReadCli(const std::vector<std::string>& paths) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        std::vector<char*> argv = {const_cast<char*>(VELMORA_CLI), const_cast<char*>("id3v2")};
        for (const std::string& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
        argv.push_back(nullptr);
        ::execv(VELMORA_CLI, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

long Pass(const std::string& way, const std::vector<std::string>& paths) {
    if (way == "cli") return ReadCli(paths);
    if (way == "velmora") return ReadVelmora(paths);
    if (way == "taglib") return ReadTagLib(paths);
    if (way == "plain") return ReadPlain(paths);
    return 0;
}

double Seconds(const std::string& way, const std::vector<std::string>& paths, long& result) {
    const auto start = Clock::now();
    result = Pass(way, paths);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> ListFiles(const fs::path& dir) {
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i)
        paths.push_back((dir / ("song" + std::to_string(i) + ".mp3")).string());
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    // A pass on its own, for the system call count: --pass WAY DIR
    if (argc == 4 && std::string(argv[1]) == "--pass") {
        Pass(argv[2], ListFiles(argv[3]));
        return 0;
    }
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 9;
    velmora::bench::ScratchDir dir;
    const std::vector<std::string> paths = WriteFiles(dir.Path());
    uintmax_t total = 0;
    for (const std::string& p : paths) total += fs::file_size(p);

    long velmoraTexts = 0, taglibTexts = 0, plainBytes = 0;
    Seconds("plain", paths, plainBytes);  // into the page cache
    Seconds("velmora", paths, velmoraTexts);
    Seconds("taglib", paths, taglibTexts);
    if (velmoraTexts != taglibTexts || velmoraTexts != 3L * kFiles) {
        std::printf("the readers disagree: %ld and %ld texts\n", velmoraTexts, taglibTexts);
        return 1;
    }

    std::vector<double> ratios, plainRatios, cliRatios, v, t;
    for (int r = 0; r < rounds; ++r) {
        long ignored = 0;
        // Alternate the order so that neither always meets the other's after-effects.
        double a, b;
        if (r % 2 == 0) {
            a = Seconds("velmora", paths, ignored);
            b = Seconds("taglib", paths, ignored);
        } else {
            b = Seconds("taglib", paths, ignored);
            a = Seconds("velmora", paths, ignored);
        }
        const double p = Seconds("plain", paths, ignored);
        cliRatios.push_back(Seconds("cli", paths, ignored) / b);
        v.push_back(a);
        t.push_back(b);
        ratios.push_back(a / b);
        plainRatios.push_back(a / p);
    }
    auto median = [](std::vector<double> x) {
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    auto range = [](const std::vector<double>& x) {
        return std::pair{*std::min_element(x.begin(), x.end()),
                         *std::max_element(x.begin(), x.end())};
    };
    std::printf("ID3v2 texts of %d files (%.1f MB), %d rounds; goal: Velmora/TagLib at most 0.8\n",
                kFiles, double(total) / 1e6, rounds);
    std::printf("  Velmora   median %8.2f ms\n", median(v) * 1e3);
    std::printf("  TagLib    median %8.2f ms\n", median(t) * 1e3);
    const auto [lo, hi] = range(ratios);
    std::printf("  Velmora/TagLib        median %.2f  range %.2f-%.2f\n", median(ratios), lo, hi);
    const auto [plo, phi] = range(plainRatios);
    std::printf("  Velmora/plain 64 KiB  median %.2f  range %.2f-%.2f\n", median(plainRatios), plo,
                phi);
    const auto [clo, chi] = range(cliRatios);
    std::printf(
        "  (velmora-cli id3v2, one process, all frames and texts as JSON)/TagLib  median "
        "%.2f  range %.2f-%.2f\n",
        median(cliRatios), clo, chi);

    const auto baseline = velmora::bench::CountOwnSyscalls({"--pass", "none", dir.Path().string()});
    if (!baseline) {
        std::printf("  system calls: strace not found\n");
        return 0;
    }
    for (const char* way : {"velmora", "taglib", "plain"}) {
        const auto counts = velmora::bench::CountOwnSyscalls({"--pass", way, dir.Path().string()});
        if (!counts) continue;
        std::printf("  system calls, %-8s %s\n", way,
                    counts->Less(*baseline).PerFile(kFiles).c_str());
    }
    return 0;
}
