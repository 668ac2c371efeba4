// Writing translated ID3v2 tags, side by side in one run with what it is weighed against:
// (a) 2,000 files whose translated tags fit their padding, translated (TranslateFileTags, within
//     a run as a renaming run translates them) against their tags loaded alone
//     (Tid3v2tag::LoadFromFile, and with the ID3v1 look that every translation makes,
//     Tmp3Tag::LoadFromFile): goal at most 2;
// (b) files whose tags must grow (each rewritten beside, flushed to disk, renamed) against `cp`
//     of the same files, and against cp with each copy flushed to disk: goal about 1.
// (d) the same as (a) where the file system grants no lease (FUSE, NFS), so that the writer looks
//     for other writers among the processes in view, against (a) with leases: what that look
//     costs per written file, which grows with the processes and descriptors in view.
// (c) 2,000 files of each shape only the translation's lenient reading takes (version 2.2,
//     version 2.3 with tag-level unsynchronisation, version 2.4 with plain frame sizes), their
//     tags fitting, translated against the loader's load of the same frames in the shape it
//     takes (versions 2.3 and 2.4 as (a) has them); and 2,000 MP3 files with an APEv2 tag at
//     their end, alone or after an ID3v2 tag and before an ID3v1 tag, their texts keeping their
//     size (written in place), translated against loading the same tags.
// Prints the ratios, best of several rounds and paired by round, and the system calls per file
// of (a); asserts nothing.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "FormatBytes.h"
#include "Id3v2Builders.h"
#include "SyscallCount.h"
#include "apev2/Mp3ApeTag.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"
#include "platform/FileSystem.h"

namespace {

using Clock = std::chrono::steady_clock;

// A version 4 frame without flags.
std::string Frame(const std::string& id, const std::string& payload) {
    return velmora::test::EncodeFrame(4, velmora::test::Frame(id, payload));
}

const std::string kZhe = "\xD0\x96", kA = "\xD0\xB0", kShcha = "\xD0\xA9";

// A version 4 tag: the four translated frames in UTF-8 Cyrillic, a comment, a private frame and
// a small picture; then `padding` bytes and `audio` bytes.
std::string MakeFile(int n, std::size_t padding, std::size_t audio, const std::string& letter) {
    std::string text = "\x03";
    for (int i = 0; i < 12; ++i) text += letter;
    text += " " + std::to_string(n);
    std::string frames =
        Frame("TPE1", text) + Frame("TIT2", text + kA) + Frame("TALB", text) + Frame("TPE2", text) +
        Frame("COMM", std::string("\x03rus\0", 5) + "comment " + text.substr(1)) +
        Frame("PRIV", std::string("owner\0", 6) + std::string(200, '\x42')) +
        Frame("APIC", std::string("\x00image/png\0\x03\0", 13) + std::string(2000, '\xA5'));
    std::string tag = velmora::test::Header(4, 0, static_cast<uint32_t>(frames.size() + padding)) +
                      frames + std::string(padding, '\0');
    std::string bytes = tag + "\xFF\xFB\x90\x64";
    bytes.resize(tag.size() + audio, '\x55');
    return bytes;
}

// A tag of `shape` with the frames of MakeFile's kind (a private frame of 0xFF bytes, which
// unsynchronisation changes), 1,024 bytes of padding, and audio. Versions 2.2 and 2.3 have no
// UTF-8: their texts are UTF-16 with a byte order mark.
enum class Shape { V22, V23, V23Unsynchronised, V24, V24PlainSizes };

std::string LenientFile(int n, Shape shape) {
    const bool utf16 =
        shape == Shape::V22 || shape == Shape::V23 || shape == Shape::V23Unsynchronised;
    std::string text = utf16 ? "\x01\xFF\xFE" : "\x03";
    for (int i = 0; i < 12; ++i) text += utf16 ? std::string("\x16\x04") : kZhe;
    for (char c : " " + std::to_string(n)) {
        text += c;
        if (utf16) text += '\0';
    }
    struct F {
        const char* id;
        const char* id22;
        std::string payload;
    };
    const std::vector<F> frames = {
        {"TPE1", "TP1", text},
        {"TIT2", "TT2", text},
        {"TALB", "TAL", text},
        {"TPE2", "TP2", text},
        {"PRIV", "PRV", std::string("owner\0", 6) + std::string(200, '\xFF')},
        {"APIC", "PIC", std::string("\x00PNG\x03\0", 6) + std::string(2000, '\xA5')},
    };
    std::string body;
    for (const F& f : frames) {
        const auto size = static_cast<uint32_t>(f.payload.size());
        switch (shape) {
            case Shape::V22:
                body += std::string(f.id22) + static_cast<char>(size >> 16) +
                        static_cast<char>(size >> 8) + static_cast<char>(size) + f.payload;
                break;
            case Shape::V24PlainSizes:
                body += std::string(f.id) + velmora::test::BigEndian32(size) +
                        std::string(2, '\0') + f.payload;
                break;
            default:
                body += velmora::test::EncodeFrame(shape == Shape::V24 ? 4 : 3,
                                                   velmora::test::Frame(f.id, f.payload));
        }
    }
    const int version = shape == Shape::V22                                    ? 2
                        : shape == Shape::V24 || shape == Shape::V24PlainSizes ? 4
                                                                               : 3;
    uint8_t flags = 0;
    if (shape == Shape::V23Unsynchronised) {
        body = velmora::test::UnsynchroniseTag(body);
        flags = 0x80;
    }
    body += std::string(1024, '\0');
    std::string bytes =
        velmora::test::Header(version, flags, static_cast<uint32_t>(body.size())) + body;
    const std::size_t tag = bytes.size();
    bytes += "\xFF\xFB\x90\x64";
    bytes.resize(tag + 8192, '\x55');
    return bytes;
}

// An MP3 file with an APEv2 tag at its end: the four items in Cyrillic whose translation keeps
// their size ("Ж" becomes "Zh"), a year, a comment and a small picture; with `id3`, after the ID3v2
// tag of (a) and before an ID3v1 tag that stays.
std::string ApeFile(int n, bool id3) {
    namespace ape = velmora::test::ape;
    std::string text;
    for (int i = 0; i < 12; ++i) text += kZhe;
    text += " " + std::to_string(n);
    const std::string tag =
        ape::Tag({ape::Item("Artist", text), ape::Item("Album Artist", text),
                  ape::Item("Title", text + std::string(1, '\0') + text), ape::Item("Album", text),
                  ape::Item("Year", "1989"), ape::Item("Comment", "comment " + text),
                  ape::Item("Cover Art (Front)",
                            "cover.png" + std::string(1, '\0') + std::string(2000, '\xA5'), 2)});
    std::string audio = "\xFF\xFB\x90\x64";
    audio.resize(8192, '\x55');
    if (!id3) return audio + tag;
    std::string v1 = "TAG" + std::string("Song") + std::string(26, '\0');
    v1.resize(128, '\0');
    return MakeFile(n, 1024, 0, kZhe) + audio + tag + v1;
}

void WriteFiles(const std::vector<std::string>& paths, const std::vector<std::string>& bytes) {
    for (std::size_t i = 0; i < paths.size(); ++i)
        std::ofstream(paths[i], std::ios::binary | std::ios::trunc)
            .write(bytes[i].data(), static_cast<std::streamsize>(bytes[i].size()));
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct NullSink final : velmora::LogSink {
    void AppendLine(std::string_view) override {}
};

constexpr int kFiles = 2000;

// The table of (a) and (b) in `dir`, settled: a table edited just now is read again at each look
// for a moment (its time stamps are coarse); the rounds measure it as it usually is.
std::string WriteTable(const std::filesystem::path& dir) {
    const std::string ini = (dir / "tt.ini").string();
    std::ofstream(ini) << "[translate]\nf1046=Zh\nf1072=a\nf1065=Shch\n";
    ::sleep(3);
    return ini;
}

// The files of (a): tags that fit, "Ж" (2 bytes) becomes "Zh" (2 bytes), "а" becomes "a".
void FitFiles(const std::filesystem::path& dir, std::vector<std::string>& paths,
              std::vector<std::string>& bytes) {
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back((dir / ("fit" + std::to_string(i) + ".mp3")).string());
        bytes.push_back(MakeFile(i, 1024, 8192, kZhe));
    }
}

// One pass of (a) alone, for the system-call count: the files written, then "none" (nothing
// more: the baseline), "load" or "translate".
int Pass(const std::string& way, const std::filesystem::path& dir) {
    using namespace velmora;
    TranslationTable table(WriteTable(dir));
    table.BeginRun({});
    std::vector<std::string> paths, bytes;
    FitFiles(dir, paths, bytes);
    WriteFiles(paths, bytes);
    Tmp3Tag mp3Tag1;
    NullSink log;
    for (const std::string& p : paths) {
        if (way == "load") {
            Tid3v2tag tag;
            if (tag.LoadFromFile(p, 0) != 0) return 1;
        } else if (way == "translate") {
            if (TranslateFileTags(p, mp3Tag1, &table, log, {}).Written() != 1) return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc == 4 && std::string(argv[1]) == "--pass") return Pass(argv[2], argv[3]);
    bench::ScratchDir dir;
    TranslationTable table(WriteTable(dir.Path()));
    // As in a renaming run with tags, where the file is looked at by the clock, not per file.
    table.BeginRun({});
    Tmp3Tag mp3Tag1;
    NullSink log;
    constexpr int kRounds = 7;

    std::vector<std::string> paths, bytes;
    FitFiles(dir.Path(), paths, bytes);
    double load = 1e300, loadBoth = 1e300, translate = 1e300, dry = 1e300;
    std::vector<double> paired;  // translate / load of each round
    std::size_t written = 0;
    TagOptions dryRun;
    dryRun.DryRun = true;
    for (int round = 0; round < kRounds; ++round) {
        WriteFiles(paths, bytes);
        ::sync();
        auto start = Clock::now();
        for (const std::string& p : paths) {
            Tid3v2tag tag;
            if (tag.LoadFromFile(p, 0) != 0) std::abort();
        }
        const double loadRound = Seconds(start);
        load = std::min(load, loadRound);
        start = Clock::now();
        for (const std::string& p : paths) {
            mp3Tag1.LoadFromFile(p);
            Tid3v2tag tag;
            if (tag.LoadFromFile(p, 0) != 0) std::abort();
        }
        loadBoth = std::min(loadBoth, Seconds(start));
        start = Clock::now();
        for (const std::string& p : paths) TranslateFileTags(p, mp3Tag1, &table, log, dryRun);
        dry = std::min(dry, Seconds(start));
        start = Clock::now();
        written = 0;
        for (const std::string& p : paths)
            written += TranslateFileTags(p, mp3Tag1, &table, log, {}).Written();
        const double translateRound = Seconds(start);
        translate = std::min(translate, translateRound);
        paired.push_back(translateRound / loadRound);
    }
    if (written != static_cast<std::size_t>(kFiles)) std::abort();
    std::printf(
        "(a) %d tags that fit, best of %d: translate %.1f ms; load of the ID3v2 tags "
        "alone %.1f ms, ratio %.2f (goal <= 2); load of both tag kinds %.1f ms, ratio %.2f; "
        "a dry run (all but the write) %.1f ms\n"
        "    translate / load of the ID3v2 tags, paired by round: %s\n",
        kFiles, kRounds, translate * 1e3, load * 1e3, translate / load, loadBoth * 1e3,
        translate / loadBoth, dry * 1e3, bench::MedianAndRange(paired).c_str());
    {
        bench::ScratchDir passDir;
        const auto base = bench::CountOwnSyscalls({"--pass", "none", passDir.Path().string()});
        if (!base) std::printf("    system calls: strace not found\n");
        for (const char* way : {"load", "translate"}) {
            if (!base) break;
            bench::ScratchDir wayDir;
            const auto counts = bench::CountOwnSyscalls({"--pass", way, wayDir.Path().string()});
            if (counts)
                std::printf("    system calls, %-9s %s\n", way,
                            counts->Less(*base).PerFile(kFiles).c_str());
        }
    }

    // (d) Where the file system grants no lease (FUSE, NFS), the writer looks for other writers
    // among the processes it can see: the same translations as (a), leases refused, against
    // leases granted.
    {
        struct NoLeases : FileSystemCalls {
            int SetLease(int fd, int type) override {
                if (type == F_UNLCK) return FileSystemCalls::SetLease(fd, type);
                errno = EINVAL;
                return -1;
            }
        };
        std::size_t descriptors = 0;
        for (const auto& process : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            for (std::filesystem::directory_iterator fd(process.path() / "fdinfo", ec), end;
                 !ec && fd != end; fd.increment(ec))
                ++descriptors;
        }
        double granted = 1e300, refused = 1e300;
        std::vector<double> pairs;
        for (int round = 0; round < kRounds; ++round) {
            double times[2];
            for (int way = 0; way < 2; ++way) {
                WriteFiles(paths, bytes);
                ::sync();
                NoLeases calls;
                std::optional<ReplaceSystemCalls> seam;
                if (way == 1) seam.emplace(calls);
                const auto start = Clock::now();
                written = 0;
                for (const std::string& p : paths)
                    written += TranslateFileTags(p, mp3Tag1, &table, log, {}).Written();
                times[way] = Seconds(start);
                if (written != static_cast<std::size_t>(kFiles)) std::abort();
            }
            granted = std::min(granted, times[0]);
            refused = std::min(refused, times[1]);
            pairs.push_back(times[1] / times[0]);
        }
        std::printf(
            "(d) %d tags that fit, best of %d: leases refused (other writers looked for among %zu "
            "descriptors of the processes in view) %.1f ms; leases granted %.1f ms, ratio %.2f; "
            "paired by round: %s\n",
            kFiles, kRounds, descriptors, refused * 1e3, granted * 1e3, refused / granted,
            bench::MedianAndRange(pairs).c_str());
    }

    // (c) The shapes only the lenient reading takes, against the loader on their strict twins.
    struct Kind {
        const char* name;
        Shape lenient, strict;
    };
    for (const Kind& kind :
         {Kind{"version 2.2", Shape::V22, Shape::V23},
          Kind{"version 2.3 unsynchronised", Shape::V23Unsynchronised, Shape::V23},
          Kind{"version 2.4 plain sizes", Shape::V24PlainSizes, Shape::V24}}) {
        std::vector<std::string> lenientPaths, lenientBytes, strictPaths, strictBytes;
        for (int i = 0; i < kFiles; ++i) {
            lenientPaths.push_back((dir.Path() / ("l" + std::to_string(i) + ".mp3")).string());
            lenientBytes.push_back(LenientFile(i, kind.lenient));
            strictPaths.push_back((dir.Path() / ("s" + std::to_string(i) + ".mp3")).string());
            strictBytes.push_back(LenientFile(i, kind.strict));
        }
        WriteFiles(strictPaths, strictBytes);
        double lenient = 1e300, strict = 1e300;
        std::vector<double> pairs;
        for (int round = 0; round < kRounds; ++round) {
            WriteFiles(lenientPaths, lenientBytes);
            ::sync();
            auto start = Clock::now();
            for (const std::string& p : strictPaths) {
                Tid3v2tag tag;
                if (tag.LoadFromFile(p, 0) != 0) std::abort();
            }
            const double strictRound = Seconds(start);
            strict = std::min(strict, strictRound);
            start = Clock::now();
            written = 0;
            for (const std::string& p : lenientPaths)
                written += TranslateFileTags(p, mp3Tag1, &table, log, {}).Written();
            const double lenientRound = Seconds(start);
            lenient = std::min(lenient, lenientRound);
            pairs.push_back(lenientRound / strictRound);
            if (written != static_cast<std::size_t>(kFiles)) std::abort();
        }
        std::printf(
            "(c) %d tags, %s, best of %d: translate %.1f ms; load of the loader's twins %.1f ms, "
            "ratio %.2f; paired by round: %s\n",
            kFiles, kind.name, kRounds, lenient * 1e3, strict * 1e3, lenient / strict,
            bench::MedianAndRange(pairs).c_str());
        for (const std::string& p : lenientPaths) std::filesystem::remove(p);
        for (const std::string& p : strictPaths) std::filesystem::remove(p);
    }
    // APEv2 tags of MP3 files: translated, against loading the tags the translation reads (the
    // APEv2 tag; with the ID3 tags, all three).
    for (bool id3 : {false, true}) {
        std::vector<std::string> apePaths, apeBytes;
        for (int i = 0; i < kFiles; ++i) {
            apePaths.push_back((dir.Path() / ("ape" + std::to_string(i) + ".mp3")).string());
            apeBytes.push_back(ApeFile(i, id3));
        }
        double translated = 1e300, loaded = 1e300;
        std::vector<double> pairs;
        for (int round = 0; round < kRounds; ++round) {
            WriteFiles(apePaths, apeBytes);
            ::sync();
            auto start = Clock::now();
            std::size_t values = 0;
            for (const std::string& p : apePaths) {
                if (id3) {
                    mp3Tag1.LoadFromFile(p);
                    Tid3v2tag tag;
                    if (tag.LoadFromFile(p, 0) != 0) std::abort();
                }
                TFileStream file(p, TFileStream::Mode::Read);
                values += TMp3ApeTag(file, file.StatusAtOpen()).Values().size();
            }
            const double loadRound = Seconds(start);
            if (values != static_cast<std::size_t>(5 * kFiles)) std::abort();
            loaded = std::min(loaded, loadRound);
            start = Clock::now();
            written = 0;
            for (const std::string& p : apePaths)
                written += TranslateFileTags(p, mp3Tag1, &table, log, {}).Written();
            const double translateRound = Seconds(start);
            translated = std::min(translated, translateRound);
            pairs.push_back(translateRound / loadRound);
            if (written != static_cast<std::size_t>((id3 ? 2 : 1) * kFiles)) std::abort();
        }
        std::printf(
            "(c) %d APEv2 tags of MP3 files%s, in place, best of %d: translate %.1f ms; load of "
            "%s %.1f ms, ratio %.2f; paired by round: %s\n",
            kFiles, id3 ? " after an ID3v2 tag, before an ID3v1 tag" : "", kRounds,
            translated * 1e3, id3 ? "the three tags" : "the APEv2 tags", loaded * 1e3,
            translated / loaded, bench::MedianAndRange(pairs).c_str());
        for (const std::string& p : apePaths) std::filesystem::remove(p);
    }

    // (b) Tags that must grow: "Щ" (2 bytes) becomes "Shch" (4 bytes), no padding; 8 MB files.
    constexpr int kBig = 8;
    paths.clear();
    bytes.clear();
    std::vector<std::string> copies;
    for (int i = 0; i < kBig; ++i) {
        paths.push_back((dir.Path() / ("grow" + std::to_string(i) + ".mp3")).string());
        copies.push_back((dir.Path() / ("copy" + std::to_string(i) + ".mp3")).string());
        bytes.push_back(MakeFile(i, 0, std::size_t{8} << 20, kShcha));
    }
    double grow = 1e300, cp = 1e300, cpSync = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        WriteFiles(paths, bytes);
        auto start = Clock::now();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string command = "cp '" + paths[i] + "' '" + copies[i] + "'";
            if (std::system(command.c_str()) != 0) std::abort();
        }
        cp = std::min(cp, Seconds(start));
        start = Clock::now();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string command = "cp '" + paths[i] + "' '" + copies[i] + "'";
            if (std::system(command.c_str()) != 0) std::abort();
            const int fd = ::open(copies[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) std::abort();
            ::close(fd);
        }
        cpSync = std::min(cpSync, Seconds(start));
        start = Clock::now();
        written = 0;
        for (const std::string& p : paths)
            written += TranslateFileTags(p, mp3Tag1, &table, log, {}).Written();
        grow = std::min(grow, Seconds(start));
        if (written != kBig) std::abort();
    }
    std::printf(
        "(b) %d tags that grow in 8 MB files, best of %d: translate %.1f ms; cp %.1f ms, "
        "ratio %.2f; cp with each copy flushed to disk (as the write is) %.1f ms, "
        "ratio %.2f (goal about 1)\n",
        kBig, kRounds, grow * 1e3, cp * 1e3, grow / cp, cpSync * 1e3, grow / cpSync);
    return 0;
}
