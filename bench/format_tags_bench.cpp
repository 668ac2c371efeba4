// Translating the tags of FLAC files, side by side in one run with TagLib reading them:
// (a) files with padding as the flac encoder leaves it (8 KiB), a cover and the usual other
//     fields, translated (TranslateFileTags, as a renaming run with tags does) against TagLib
//     reading their tags alone (FLAC::File without audio properties, the four fields fetched):
//     goal at most 2; and the share of those files that needed a copy beside (goal: rare);
// (b) the same files without padding and with texts that grow, so that every one is written
//     beside: what a copy costs, against the same TagLib reading and against `cp`.
// The collection the goal speaks of (1,000 files of 20 MB) takes 20 GB of disk: by default a
// small one is made, 200 files of 1 MB (--files, --mb and --rounds choose another; the size of
// the audio matters only where a file is written beside). Prints ratios, best of the
// rounds and paired by round; asserts nothing but that every file was written.

#include <sys/stat.h>
#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "FormatBytes.h"
#include "SyscallCount.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace flac = velmora::test::flac;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct NullSink final : velmora::LogSink {
    void AppendLine(std::string_view) override {}
};

// A FLAC file as a ripper leaves it: stream info, a Vorbis comment with the four fields in
// Cyrillic (two artists), ReplayGain and MusicBrainz fields, a 30 KB cover, `padding` bytes of
// padding, then `audio` bytes of frames. `grow` picks texts whose translation is longer.
std::string MakeFile(int n, std::size_t padding, std::size_t audio, bool grow) {
    // "Щ" (2 bytes in UTF-8) becomes "Shch" (4 bytes); most letters shrink from 2 bytes to 1.
    const std::string artist = grow ? "Щщщ Щщщ" : "Виктор Цой";
    const std::string title = (grow ? "Щщщщ " : "Группа крови ") + std::to_string(n);
    const std::string album = grow ? "Щщ Щщ" : "Группа крови";
    const std::vector<std::string> fields = {
        "ARTIST=" + artist,
        "ARTIST=Кино",
        "ALBUMARTIST=Кино",
        "TITLE=" + title,
        "ALBUM=" + album,
        "DATE=1988",
        "TRACKNUMBER=" + std::to_string(n % 20 + 1),
        "REPLAYGAIN_TRACK_GAIN=-7.12 dB",
        "REPLAYGAIN_TRACK_PEAK=0.98765432",
        "REPLAYGAIN_ALBUM_GAIN=-6.80 dB",
        "MUSICBRAINZ_TRACKID=0b3c2f6e-1f0a-4a8e-9a57-2d8a1e5b7c3d",
        "MUSICBRAINZ_ALBUMID=6f5e4d3c-2b1a-4098-8765-4321fedcba98",
        "MUSICBRAINZ_ARTISTID=a1b2c3d4-e5f6-4789-abcd-ef0123456789",
    };
    std::string bytes = "fLaC" + flac::StreamInfo() + flac::Comment(fields) +
                        flac::Picture(std::string(30000, '\x5A'), padding == 0);
    if (padding > 0) bytes += flac::Padding(padding, true);
    return bytes + flac::Audio(audio);
}

void WriteFiles(const std::vector<std::string>& paths, const std::vector<std::string>& bytes) {
    for (std::size_t i = 0; i < paths.size(); ++i)
        std::ofstream(paths[i], std::ios::binary | std::ios::trunc)
            .write(bytes[i].data(), static_cast<std::streamsize>(bytes[i].size()));
}

// TagLib reading the tags of a file alone; the four fields fetched so that nothing is left
// unread. Aborts on a file TagLib cannot read.
void TagLibRead(const std::string& p) {
    TagLib::FLAC::File file(p.c_str(), false);
    TagLib::Ogg::XiphComment* comment = file.xiphComment();
    if (!file.isValid() || !comment) std::abort();
    const TagLib::Ogg::FieldListMap& map = comment->fieldListMap();
    std::size_t values = 0;
    for (const char* key : {"ARTIST", "ALBUMARTIST", "TITLE", "ALBUM"})
        if (map.contains(key)) values += map[key].size();
    if (values != 5) std::abort();
}

uint64_t InodeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    return static_cast<uint64_t>(st.st_ino);
}

struct Options {
    int Files = 200;
    int Megabytes = 1;
    int Rounds = 5;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0) return false;
        if (name == "--files")
            options.Files = value;
        else if (name == "--mb")
            options.Megabytes = value;
        else if (name == "--rounds")
            options.Rounds = value;
        else
            return false;
    }
    return argc % 2 == 1;
}

struct Figures {
    double Translate = 1e300, Read = 1e300, DryRun = 1e300;
    std::vector<double> Paired;  // translate / read of each round
    std::size_t Copies = 0;      // files written beside, in the last round
};

// Rounds of: the files written afresh, TagLib reading them, then their translation.
Figures Measure(const std::vector<std::string>& paths, const std::vector<std::string>& bytes,
                int rounds, velmora::TranslationTable& table) {
    velmora::Tmp3Tag mp3Tag1;
    NullSink log;
    velmora::TagOptions dryRun;
    dryRun.DryRun = true;
    Figures figures;
    for (int round = 0; round < rounds; ++round) {
        WriteFiles(paths, bytes);
        ::sync();  // the files' write-back does not fall into a measured phase
        std::vector<uint64_t> inodes;
        for (const std::string& p : paths) inodes.push_back(InodeOf(p));
        // File by file, the three ways one after the other: a shared machine's changing load
        // falls on all three alike.
        double read = 0, dry = 0, translate = 0;
        std::size_t written = 0;
        for (const std::string& p : paths) {
            auto start = Clock::now();
            TagLibRead(p);
            read += Seconds(start);
            start = Clock::now();
            velmora::TranslateFileTags(p, mp3Tag1, &table, log, dryRun);
            dry += Seconds(start);
            start = Clock::now();
            written += velmora::TranslateFileTags(p, mp3Tag1, &table, log, {}).Written();
            translate += Seconds(start);
        }
        if (written != paths.size()) {
            std::fprintf(stderr, "only %zu of %zu files written\n", written, paths.size());
            std::exit(1);
        }
        figures.Read = std::min(figures.Read, read);
        figures.DryRun = std::min(figures.DryRun, dry);
        figures.Translate = std::min(figures.Translate, translate);
        figures.Paired.push_back(translate / read);
        figures.Copies = 0;
        for (std::size_t i = 0; i < paths.size(); ++i)
            figures.Copies += InodeOf(paths[i]) != inodes[i] ? 1 : 0;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--files N] [--mb MEGABYTES] [--rounds N]\n", argv[0]);
        return 2;
    }
    const std::size_t audio = static_cast<std::size_t>(options.Megabytes) << 20;
    bench::ScratchDir dir;
    TranslationTable table(VELMORA_TABLE);
    table.BeginRun({});
    std::printf(
        "%d FLAC files of %d MB, best of %d rounds (files written afresh each round, the ways "
        "measured file by file in turn)\n",
        options.Files, options.Megabytes, options.Rounds);

    std::vector<std::string> paths, bytes;
    for (int i = 0; i < options.Files; ++i) {
        paths.push_back((dir.Path() / ("padded" + std::to_string(i) + ".flac")).string());
        bytes.push_back(MakeFile(i, 8192, audio, false));
    }
    const Figures padded = Measure(paths, bytes, options.Rounds, table);
    std::printf(
        "(a) with 8 KiB padding: translate %.1f ms, TagLib reading the tags alone %.1f ms, "
        "ratio %.2f (goal <= 2)\n"
        "    translate / TagLib read, paired by round: %s\n"
        "    a dry run (all but the write: reading, translating, building and checking the new "
        "tags) %.1f ms, ratio %.2f\n"
        "    files that needed a copy beside: %zu of %d (%.1f %%)\n",
        padded.Translate * 1e3, padded.Read * 1e3, padded.Translate / padded.Read,
        bench::MedianAndRange(padded.Paired).c_str(), padded.DryRun * 1e3,
        padded.DryRun / padded.Read, padded.Copies, options.Files,
        100.0 * static_cast<double>(padded.Copies) / options.Files);
    for (const std::string& p : paths) std::filesystem::remove(p);

    // (b) Every file written beside: no padding, texts that grow.
    const int tight = std::max(2, options.Files / 4);
    paths.clear();
    bytes.clear();
    for (int i = 0; i < tight; ++i) {
        paths.push_back((dir.Path() / ("tight" + std::to_string(i) + ".flac")).string());
        bytes.push_back(MakeFile(i, 0, audio, true));
    }
    const Figures beside = Measure(paths, bytes, options.Rounds, table);
    const std::string copy = (dir.Path() / "copy.flac").string();
    const double cp = bench::BestOf(options.Rounds, [&] {
        for (const std::string& p : paths) {
            const std::string command = "cp '" + p + "' '" + copy + "'";
            if (std::system(command.c_str()) != 0) std::abort();
        }
    });
    std::printf(
        "(b) %d files without padding whose texts grow: translate %.1f ms, TagLib read %.1f ms, "
        "ratio %.2f; cp of the same files %.1f ms, ratio %.2f; written beside: %zu of %d\n",
        tight, beside.Translate * 1e3, beside.Read * 1e3, beside.Translate / beside.Read, cp * 1e3,
        beside.Translate / cp, beside.Copies, tight);
    return 0;
}
