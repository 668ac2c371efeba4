// TranslateName over 100,000 generated names of 20 code units with a 70-key table, against a bare
// loop doing the same lookups in an in-memory hash map: outside a run, where each call looks at
// the file, plus one stat() per name; inside a run, where the file is looked at only every
// 40 ms, without.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <unordered_map>
#include <vector>

#include "BenchUtil.h"
#include "SyscallCount.h"
#include "core/TranslationTable.h"
#include "platform/CodePage.h"

using namespace velmora;

int main() {
    constexpr int kNames = 100000;
    constexpr int kUnits = 20;
    constexpr int kKeys = 70;

    bench::ScratchDir dir;
    std::string ini = (dir.Path() / "tt.ini").string();
    std::unordered_map<char16_t, std::u16string> map;
    {
        std::ofstream out(ini);
        out << "[translate]\ninfo=benchmark table\n";
        for (int i = 0; i < kKeys; ++i) {
            char16_t unit = static_cast<char16_t>(0x0400 + i);
            std::string value(1, 'L');
            value += std::to_string(i % 7);
            out << "f" << unsigned(unit) << "=" << value << "\n";
            map[unit] = AnsiToUtf16(value);
        }
    }
    // An old timestamp, as an installed table has.
    std::filesystem::last_write_time(
        ini, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));

    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<std::u16string> names(kNames);
    for (auto& name : names) {
        for (int i = 0; i < kUnits; ++i) {
            int r = pick(rng);
            // Mostly letters of the table, some ASCII that has no entry.
            name += r < 75 ? char16_t(0x0400 + r % kKeys) : char16_t(u'a' + r % 26);
        }
    }

    TranslationTable table(ini);
    std::size_t sinkTable = 0, sinkBare = 0;
    auto runTable = [&] {
        for (const auto& name : names) sinkTable += table.TranslateName(name).size();
    };
    auto runBare = [&] {
        struct stat st {};
        for (const auto& name : names) {
            ::stat(ini.c_str(), &st);
            std::u16string result;
            for (char16_t c : name) {
                auto it = map.find(c);
                if (it != map.end())
                    result += it->second;
                else
                    result += c;
            }
            sinkBare += result.size();
        }
    };
    runTable();
    runBare();
    if (sinkTable != sinkBare) {
        std::fprintf(stderr, "results differ: %zu vs %zu\n", sinkTable, sinkBare);
        return 1;
    }
    auto runBareNoStat = [&] {
        for (const auto& name : names) {
            std::u16string result;
            for (char16_t c : name) {
                auto it = map.find(c);
                if (it != map.end())
                    result += it->second;
                else
                    result += c;
            }
            sinkBare += result.size();
        }
    };
    std::vector<double> outside, inside;
    for (int round = 0; round < 5; ++round) {  // interleaved, so both see the same machine
        double tTable = bench::BestOf(1, runTable);
        double tBare = bench::BestOf(1, runBare);
        outside.push_back(tTable / tBare);
        table.BeginRun({});
        tTable = bench::BestOf(1, runTable);
        table.EndRun();
        tBare = bench::BestOf(1, runBareNoStat);
        inside.push_back(tTable / tBare);
    }
    std::printf("TranslateName: %d names x %d units, %d keys\n", kNames, kUnits, kKeys);
    std::printf("  outside a run, against hash map + stat: %s (goal: median <= 2)\n",
                bench::MedianAndRange(outside).c_str());
    std::printf("  in a run, against hash map alone:       %s\n",
                bench::MedianAndRange(inside).c_str());
    return 0;
}
