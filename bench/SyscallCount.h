#pragma once
// System calls of a child process, counted by `strace -c -f` where strace is installed, and the
// median and range of paired ratios: what the walk benchmarks print beside their times.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::bench {

struct SyscallCounts {
    std::map<std::string, long> Calls;
    long Total() const {
        long sum = 0;
        for (const auto& [name, n] : Calls) sum += n;
        return sum;
    }
    // These counts less `base` (the same process doing everything but the work measured).
    SyscallCounts Less(const SyscallCounts& base) const {
        SyscallCounts out = *this;
        for (const auto& [name, n] : base.Calls) out.Calls[name] -= n;
        return out;
    }
    // "N per file (name n, ...)", every call that is left, the most frequent first.
    std::string PerFile(double files) const {
        std::vector<std::pair<long, std::string>> order;
        for (const auto& [name, n] : Calls)
            if (n != 0) order.emplace_back(n, name);
        std::sort(order.rbegin(), order.rend());
        char part[96];
        std::snprintf(part, sizeof part, "%.2f per file (", static_cast<double>(Total()) / files);
        std::string s = part;
        for (std::size_t i = 0; i < order.size(); ++i) {
            std::snprintf(part, sizeof part, "%s%s %.2f", i ? ", " : "", order[i].second.c_str(),
                          static_cast<double>(order[i].first) / files);
            s += part;
        }
        return s + ")";
    }
    // "total N (renameat2 N, newfstatat N, ...)", the calls named in order.
    std::string Text(const std::vector<std::string>& names) const {
        std::string s = "total " + std::to_string(Total()) + " (";
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto it = Calls.find(names[i]);
            s += (i ? ", " : "") + names[i] + " " +
                 std::to_string(it == Calls.end() ? 0 : it->second);
        }
        return s + ")";
    }
};

inline const std::vector<std::string> kWalkCalls = {"renameat2", "newfstatat", "statx", "openat",
                                                    "close",     "getdents64", "fchdir"};

// Runs `argv` (a program path and its arguments) under strace -c -f, its standard output and
// error to /dev/null; nothing when strace cannot be run.
inline std::optional<SyscallCounts> CountSyscalls(const std::vector<std::string>& argv,
                                                  const std::string& report) {
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        std::vector<std::string> all = {"strace", "-c", "-f", "-o", report};
        all.insert(all.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (std::string& a : all) args.push_back(a.data());
        args.push_back(nullptr);
        FILE* null = std::fopen("/dev/null", "w");
        if (null) {
            ::dup2(fileno(null), 1);
            ::dup2(fileno(null), 2);
        }
        ::execvp("strace", args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
    std::ifstream in(report);
    SyscallCounts counts;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '%' || line[0] == '-') continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() < 5 || w.back() == "total") continue;
        counts.Calls[w.back()] += std::stol(w[3]);
    }
    if (counts.Calls.empty()) return std::nullopt;
    return counts;
}

// Runs this benchmark's own executable with `args` under strace, as CountSyscalls does.
inline std::optional<SyscallCounts> CountOwnSyscalls(const std::vector<std::string>& args) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::nullopt;
    self[n] = '\0';
    std::vector<std::string> argv = {self};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string report = "/tmp/velmora-strace-" + std::to_string(::getpid()) + ".txt";
    std::optional<SyscallCounts> counts = CountSyscalls(argv, report);
    std::remove(report.c_str());
    return counts;
}

// "median M (range L to H) over N rounds".
inline std::string MedianAndRange(std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::size_t n = ratios.size();
    double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    char buf[128];
    std::snprintf(buf, sizeof buf, "median %.3f (range %.3f to %.3f) over %zu rounds", median,
                  ratios.front(), ratios.back(), n);
    return buf;
}

}  // namespace velmora::bench
