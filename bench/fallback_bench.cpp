// The no-replace fallback against another program that saves at the very moment the fallback
// works: how often that program's save is lost, and how long the window between the fallback's
// last check and its rename lasts. A file system that refuses RENAME_NOREPLACE (EINVAL) is
// played through the FileSystemCalls seam: with hard links (NTFS through FUSE) and without them
// (exFAT, FAT). The other program runs in a thread that acts as soon as it sees the fallback's
// first step (the new name appearing), as a saver woken by inotify would.
//
//   fallback_bench [TRIALS]   (default 2000 per case)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "platform/FileSystem.h"

using namespace velmora;

namespace {

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// EINVAL for the flag, optionally no hard links; notes when the last look before the rename
// happened and when the rename began.
struct FuseLike : FileSystemCalls {
    bool links = false;
    int64_t lastLook = 0, rename = 0;
    int RenameAt2(int a, const char* f, int b, const char* t, unsigned flags) override {
        if (flags & RENAME_NOREPLACE) {
            errno = EINVAL;
            return -1;
        }
        return FileSystemCalls::RenameAt2(a, f, b, t, flags);
    }
    int LinkAt(int a, const char* f, int b, const char* t) override {
        if (!links) {
            errno = EPERM;
            return -1;
        }
        return FileSystemCalls::LinkAt(a, f, b, t);
    }
    int StatAt(int d, const char* n, struct stat* st, int flags) override {
        lastLook = Now();
        return FileSystemCalls::StatAt(d, n, st, flags);
    }
    int RenameAt(int a, const char* f, int b, const char* t) override {
        rename = Now();
        return FileSystemCalls::RenameAt(a, f, b, t);
    }
    int UnlinkAt(int d, const char* n, int flags) override {
        rename = Now();
        return FileSystemCalls::UnlinkAt(d, n, flags);
    }
};

std::string Read(const std::string& name) {
    std::string out;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void Write(const std::string& name, const std::string& text, int flags) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

enum class Save { AtomicUnderNewName, PlainIntoNewName, AtomicUnderOldName };

struct Figures {
    int lost = 0;
    int saved = 0;
    std::vector<int64_t> windows;
};

Figures RunCase(bool links, Save save, int trials) {
    bench::ScratchDir dir;
    velmora::CurrentDirectoryGuard back;
    if (::chdir(dir.Path().c_str()) != 0) std::exit(1);
    FuseLike calls;
    calls.links = links;
    Figures figures;
    for (int i = 0; i < trials; ++i) {
        ::unlink("old");
        ::unlink("new");
        Write("old", "mine", O_CREAT | O_TRUNC);
        std::atomic<bool> go{true};
        std::atomic<bool> acted{false};
        // The other program: waits for the new name to appear, then saves.
        std::thread other([&] {
            struct stat st {};
            while (go.load(std::memory_order_relaxed)) {
                if (::lstat("new", &st) != 0) continue;
                switch (save) {
                    case Save::AtomicUnderNewName:
                        Write("new.part", "theirs", O_CREAT | O_TRUNC);
                        ::rename("new.part", "new");
                        break;
                    case Save::PlainIntoNewName:
                        Write("new", "theirs", O_CREAT | O_TRUNC);
                        break;
                    case Save::AtomicUnderOldName:
                        Write("old.part", "theirs", O_CREAT | O_TRUNC);
                        ::rename("old.part", "old");
                        break;
                }
                acted = true;
                return;
            }
        });
        calls.lastLook = calls.rename = 0;
        {
            ReplaceSystemCalls seam(calls);
            (void)RenameNoReplace("old", "new");
        }
        if (calls.rename > calls.lastLook && calls.lastLook > 0)
            figures.windows.push_back(calls.rename - calls.lastLook);
        go = false;
        other.join();
        if (!acted) continue;
        ++figures.saved;
        // Their save is lost when neither name holds it.
        if (Read("new") != "theirs" && Read("old") != "theirs") ++figures.lost;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::atoi(argv[1]) : 2000;
    struct Case {
        const char* name;
        bool links;
        Save save;
    } cases[] = {
        {"no hard links (exFAT, FAT): atomic save under the new name", false,
         Save::AtomicUnderNewName},
        {"no hard links (exFAT, FAT): plain save into the new name", false, Save::PlainIntoNewName},
        {"hard links (NTFS): atomic save under the old name", true, Save::AtomicUnderOldName},
    };
    std::printf(
        "fallback without RENAME_NOREPLACE, %d trials per case, a saver acting as soon "
        "as the new name appears\n",
        trials);
    for (const Case& c : cases) {
        Figures f = RunCase(c.links, c.save, trials);
        std::sort(f.windows.begin(), f.windows.end());
        const double median =
            f.windows.empty() ? 0.0 : static_cast<double>(f.windows[f.windows.size() / 2]) / 1000;
        const double worst = f.windows.empty() ? 0.0 : static_cast<double>(f.windows.back()) / 1000;
        std::printf(
            "  %s:\n    saves lost %d of %d (%.4f); window from last check to the step "
            "%.1f us median, %.1f us worst\n",
            c.name, f.lost, f.saved, f.saved ? double(f.lost) / f.saved : 0.0, median, worst);
    }
    return 0;
}
