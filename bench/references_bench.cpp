// The reference pass after a renaming run (cue sheets and playlists follow the renames) on the
// tree of the renaming benchmarks (100,000 entries, Cyrillic names, the shipped table) with
// 2,000 playlists added, two in each of its 1,000 folders (an M3U one, and a PLS, XSPF or cue
// sheet in turn), each naming 30 files: of its own folder, of a sibling folder through "..", and
// by absolute path or file: URI. Against the run alone on an identical fresh tree, in the same
// round: the pass's time against the run's, and the whole run with the pass against the run
// alone; the same for the dry run (the window's preview). Every playlist here changes and
// shrinks, so each is written beside and flushed twice (the file and its folder), as the atomic
// replace does. Goal: the pass at most 2 times the run alone, its dry run below 1.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "SyscallCount.h"
#include "TreeGen.h"
#include "core/References.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPlaylistsPerFolder = 2;
constexpr int kReferences = 30;

struct NullSink : LogSink {
    void AppendLine(std::string_view) override {}
};

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Percent(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (std::isalnum(c) || std::string_view("-._~/").find(c) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Adds the playlists to the generated tree at `root`; returns how many.
int AddPlaylists(const std::string& root) {
    int made = 0;
    for (const std::string& top : Names(root)) {
        const std::string topPath = root + "/" + top;
        if (!fs::is_directory(topPath)) continue;
        const std::vector<std::string> subs = Names(topPath);
        for (std::size_t s = 0; s < subs.size(); ++s) {
            const std::string sub = topPath + "/" + subs[s];
            const std::string sibling = subs[(s + 1) % subs.size()];
            const std::vector<std::string> own = Names(sub), other = Names(topPath + "/" + sibling);
            std::vector<std::string> refs, absolute;
            for (int i = 0; i < kReferences; ++i) {
                const std::string& name =
                    i % 3 == 1 ? other[i % other.size()] : own[i % own.size()];
                const std::string rel = i % 3 == 1 ? "../" + sibling + "/" + name : name;
                refs.push_back(i % 3 == 2 ? sub + "/" + name : rel);
                absolute.push_back((i % 3 == 1 ? topPath + "/" + sibling : sub) + "/" + name);
            }
            std::string m3u = "#EXTM3U\n";
            for (const std::string& r : refs) m3u += "#EXTINF:200,A - B\n" + r + "\n";
            std::ofstream(sub + "/Плейлист.m3u", std::ios::binary) << m3u;
            std::string second;
            const int kind = made / kPlaylistsPerFolder % 3;
            if (kind == 0) {
                second = "[playlist]\n";
                for (int i = 0; i < kReferences; ++i)
                    second += "File" + std::to_string(i + 1) + "=" + refs[i] + "\nTitle" +
                              std::to_string(i + 1) + "=B\n";
                second += "NumberOfEntries=" + std::to_string(kReferences) + "\nVersion=2\n";
            } else if (kind == 1) {
                second =
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" "
                    "xmlns=\"http://xspf.org/ns/0/\"><trackList>\n";
                for (const std::string& a : absolute)
                    second += "<track><location>file://" + Percent(a) + "</location></track>\n";
                second += "</trackList></playlist>\n";
            } else {
                second = "PERFORMER \"Кино\"\r\nTITLE \"Альбом\"\r\n";
                for (int i = 0; i < kReferences; ++i)
                    second += "FILE \"" + refs[i] +
                              "\" MP3\r\n  TRACK 01 AUDIO\r\n    TITLE "
                              "\"Песня\"\r\n    INDEX 01 00:00:00\r\n";
            }
            const char* extension[] = {".pls", ".xspf", ".cue"};
            std::ofstream(sub + "/Сборник" + extension[kind], std::ios::binary) << second;
            made += kPlaylistsPerFolder;
        }
    }
    return made;
}

// The time of the walk's last entry and of the pass's last file.
struct Times : RunObserver {
    Clock::time_point lastEntry, lastPlaylist;
    std::size_t playlists = 0, written = 0;
    void OnEntry(const EntryReport&) override { lastEntry = Clock::now(); }
    void OnPlaylist(const RunEntry&, const PlaylistReport& report) override {
        lastPlaylist = Clock::now();
        ++playlists;
        written += report.Written ? 1 : 0;
    }
};

struct Timing {
    double total = 0, pass = 0;
    std::size_t playlists = 0, written = 0;
};

Timing Run(const std::string& root, const std::string& table, bool references, bool dryRun) {
    TranslationTable t(table);
    NullSink quiet;
    Times times;
    RenamingRun::Options options;
    options.DryRun = dryRun;
    options.Observers = {&times};
    options.References.Update = references;
    const auto start = Clock::now();
    RenamingRun(&t, quiet, std::move(options)).recurseDirectories(root);
    const auto end = Clock::now();
    Timing timing;
    timing.total = std::chrono::duration<double>(end - start).count();
    if (references) timing.pass = std::chrono::duration<double>(end - times.lastEntry).count();
    timing.playlists = times.playlists;
    timing.written = times.written;
    return timing;
}

std::string FreshTree(const bench::ScratchDir& scratch, const std::string& name, unsigned seed,
                      int& entries) {
    const std::string root = (scratch.Path() / name).string();
    ::mkdir(root.c_str(), 0755);
    entries = bench::GenerateTree(root, seed);
    entries += AddPlaylists(root);
    ::sync();
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    // references_bench [ROUNDS]
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string table = std::string(VELMORA_DATA_DIR) + "/tt.ini";
    bench::ScratchDir scratch;
    std::vector<double> passShare, withPass, dryPassShare, dryWithPass;
    for (int round = 0; round < rounds; ++round) {
        int entries = 0;
        double alone = 0;
        Timing with;
        // Each side on a fresh tree of its own; the sides take turns at going first.
        for (bool references : {round % 2 == 1, round % 2 == 0}) {
            const std::string root = FreshTree(scratch, "t", 11 + round, entries);
            if (references) {
                // The dry runs first, on the untouched tree.
                const Timing dryAlone = Run(root, table, false, true);
                const Timing dry = Run(root, table, true, true);
                dryPassShare.push_back(dry.pass / dryAlone.total);
                dryWithPass.push_back(dry.total / dryAlone.total);
                with = Run(root, table, true, false);
            } else {
                alone = Run(root, table, false, false).total;
            }
            fs::remove_all(root);
        }
        passShare.push_back(with.pass / alone);
        withPass.push_back(with.total / alone);
        std::printf(
            "  round %d: %d entries, run alone %.0f ms; with the pass %.0f ms, of it the "
            "pass %.0f ms over %zu playlists (%zu written)\n",
            round, entries, alone * 1e3, with.total * 1e3, with.pass * 1e3, with.playlists,
            with.written);
    }
    std::printf("Reference pass on %d entries with 2,000 playlists, against the run alone\n",
                bench::kTreeEntries);
    std::printf("  pass / run alone:            %s (goal: at most 2)\n",
                bench::MedianAndRange(passShare).c_str());
    std::printf("  run with pass / run alone:   %s\n", bench::MedianAndRange(withPass).c_str());
    std::printf("  dry run: pass / dry run alone %s (goal: below 1), with pass / alone %s\n",
                bench::MedianAndRange(dryPassShare).c_str(),
                bench::MedianAndRange(dryWithPass).c_str());
    return 0;
}
