#pragma once
// System calls of one pass of a benchmark, counted by running the benchmark's own executable
// under `strace -f -c` (when strace is installed), less those of a pass that does nothing.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::bench {

using SyscallCounts = std::map<std::string, long>;

// Runs `/proc/self/exe args...` under strace; the calls by name, or nothing without strace.
inline std::optional<SyscallCounts> CountSyscalls(const std::vector<std::string>& args) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) return std::nullopt;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::nullopt;
    self[n] = '\0';
    const std::string out = "/tmp/velmora-strace-" + std::to_string(::getpid()) + ".txt";
    std::string command = "strace -f -c -U calls,name -o " + out + " '" + self + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    SyscallCounts counts;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        long calls = 0;
        std::string name;
        if (fields >> calls >> name && name != "total") counts[name] = calls;
    }
    std::remove(out.c_str());
    return counts;
}

// `pass` less `baseline`, call by call; calls that cancel out are left out.
inline SyscallCounts Less(const SyscallCounts& pass, const SyscallCounts& baseline) {
    SyscallCounts out;
    for (const auto& [name, calls] : pass) {
        const auto it = baseline.find(name);
        const long d = calls - (it == baseline.end() ? 0 : it->second);
        if (d != 0) out[name] = d;
    }
    return out;
}

inline long Total(const SyscallCounts& counts) {
    long total = 0;
    for (const auto& [name, calls] : counts) total += calls;
    return total;
}

// "total N per file (name n, ...)", the names by count, most first.
inline std::string Describe(const SyscallCounts& counts, double files) {
    std::vector<std::pair<long, std::string>> order;
    for (const auto& [name, calls] : counts) order.emplace_back(calls, name);
    std::sort(order.rbegin(), order.rend());
    char head[64];
    std::snprintf(head, sizeof head, "%.2f per file (", static_cast<double>(Total(counts)) / files);
    std::string out = head;
    for (std::size_t i = 0; i < order.size(); ++i) {
        char part[64];
        std::snprintf(part, sizeof part, "%s%s %.2f", i ? ", " : "", order[i].second.c_str(),
                      static_cast<double>(order[i].first) / files);
        out += part;
    }
    return out + ")";
}

}  // namespace velmora::bench
