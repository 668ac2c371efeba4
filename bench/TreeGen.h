#pragma once
// The tree of the renaming benchmarks and the minimal walk they measure against: 100,000 entries
// with Cyrillic names (100 directories of 10 directories of 89 files, topped up with files at the
// top), and a walk that only lists each directory and renames each entry to a name computed
// beforehand, then descends (the system calls alone).

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/TranslationTable.h"
#include "platform/CodePage.h"

namespace velmora::bench {

inline constexpr int kTreeEntries = 100000;

// A name of 6 to 14 letters from U+0410..U+044F, "_" and a serial number, as bytes.
inline std::string CyrillicName(std::mt19937& rng, int serial) {
    std::uniform_int_distribution<int> letter(0x0410, 0x044F), length(6, 14);
    std::u16string name;
    for (int i = 0, n = length(rng); i < n; ++i) name += char16_t(letter(rng));
    name += u'_';
    name += AnsiToUtf16(std::to_string(serial));
    return *Utf16ToAnsi(name);
}

// Builds the tree in the empty directory `root`; returns the count of entries.
inline int GenerateTree(const std::string& root, unsigned seed) {
    constexpr int kTopDirs = 100, kSubDirs = 10, kFilesPerSubDir = 89;
    std::mt19937 rng(seed);
    int count = 0, serial = 0;
    auto file = [&](const std::string& path) {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        ++count;
    };
    for (int t = 0; t < kTopDirs; ++t) {
        std::string top = root + "/" + CyrillicName(rng, serial++);
        ::mkdir(top.c_str(), 0755);
        ++count;
        for (int s = 0; s < kSubDirs; ++s) {
            std::string sub = top + "/" + CyrillicName(rng, serial++);
            ::mkdir(sub.c_str(), 0755);
            ++count;
            for (int f = 0; f < kFilesPerSubDir; ++f)
                file(sub + "/" + CyrillicName(rng, serial++) + ".mp3");
        }
    }
    while (count < kTreeEntries) file(root + "/" + CyrillicName(rng, serial++) + ".mp3");
    return count;
}

// The new name of every entry under `dir` (names are unique in the generated tree).
inline void CollectNewNames(const std::string& dir, TranslationTable& table,
                            std::unordered_map<std::string, std::string>& out) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        out.emplace(name, *Utf16ToAnsi(table.TranslateName(AnsiToUtf16(name))));
        if (e.is_directory() && !e.is_symlink()) CollectNewNames(e.path().string(), table, out);
    }
}

// Lists the directory `dirfd` whole, renames each entry without replacing, descends into each
// directory under the name it bears; counts the renames.
inline void MinimalWalk(int dirfd, const std::unordered_map<std::string, std::string>& newNames,
                        std::size_t& renamed) {
    DIR* dir = ::fdopendir(::dup(dirfd));
    if (!dir) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, d->d_type == DT_DIR);
    }
    ::closedir(dir);
    for (const auto& [name, isDir] : entries) {
        const std::string& to = newNames.at(name);
        const std::string* bears = &name;
        if (::renameat2(dirfd, name.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) {
            ++renamed;
            bears = &to;
        }
        if (isDir) {
            int sub =
                ::openat(dirfd, bears->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                MinimalWalk(sub, newNames, renamed);
                ::close(sub);
            }
        }
    }
}

}  // namespace velmora::bench
