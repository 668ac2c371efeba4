#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/FileAttributes.h"
#include "platform/FileSystem.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A file system that refuses RENAME_NOREPLACE (as some FUSE and network ones do), optionally
// refuses hard links, and lets a competitor act right before the n-th call of one kind.
struct RefusingCalls : FileSystemCalls {
    bool linksRefused = false;
    bool ontoDirectoryRefused = false;  // a rename onto an existing directory (FAT)
    std::string trigger;                // the call before which the competitor acts
    int occurrence = 1;                 // ... at its n-th time
    std::function<void()> competitor;
    std::vector<std::string> calls;

    void Before(const char* call) {
        calls.push_back(call);
        if (competitor && call == trigger && --occurrence == 0) competitor();
    }
    int RenameAt2(int a, const char* f, int b, const char* t, unsigned flags) override {
        Before("RenameAt2");
        if (flags & RENAME_NOREPLACE) {
            errno = EINVAL;
            return -1;
        }
        return FileSystemCalls::RenameAt2(a, f, b, t, flags);
    }
    int RenameAt(int a, const char* f, int b, const char* t) override {
        Before("RenameAt");
        struct stat st {};
        if (ontoDirectoryRefused && ::fstatat(b, t, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            errno = EPERM;
            return -1;
        }
        return FileSystemCalls::RenameAt(a, f, b, t);
    }
    int LinkAt(int a, const char* f, int b, const char* t) override {
        Before("LinkAt");
        if (linksRefused) {
            errno = EPERM;
            return -1;
        }
        return FileSystemCalls::LinkAt(a, f, b, t);
    }
    int UnlinkAt(int d, const char* n, int flags) override {
        Before("UnlinkAt");
        return FileSystemCalls::UnlinkAt(d, n, flags);
    }
    int MkdirAt(int d, const char* n, mode_t m) override {
        Before("MkdirAt");
        return FileSystemCalls::MkdirAt(d, n, m);
    }
    int CreateExclusive(int d, const char* n) override {
        Before("CreateExclusive");
        return FileSystemCalls::CreateExclusive(d, n);
    }
    int StatAt(int d, const char* n, struct stat* st, int flags) override {
        Before("StatAt");
        return FileSystemCalls::StatAt(d, n, st, flags);
    }
};

// A scratch folder made current for the test.
struct InDir {
    TempDir dir;
    CurrentDirectoryGuard back;
    InDir() { fs::current_path(dir.Path()); }
};

void Make(const std::string& kind, const std::string& name) {
    if (kind == "dir") {
        fs::create_directory(name);
        std::ofstream(name + "/inside") << "mine";
    } else if (kind == "link") {
        fs::create_symlink("nowhere", name);
    } else if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    } else {
        std::ofstream(name) << "mine";
    }
}

}  // namespace

TEST(RenameNoReplaceFallback, RenamesEveryKindWhereTheFlagIsRefused) {
    // The second pass: no hard links, and no rename onto a directory (FAT through FUSE).
    for (bool linksRefused : {false, true}) {
        for (const char* kind : {"file", "dir", "link", "fifo"}) {
            InDir d;
            RefusingCalls calls;
            calls.linksRefused = linksRefused;
            calls.ontoDirectoryRefused = linksRefused;
            ReplaceSystemCalls seam(calls);
            Make(kind, "old");
            EXPECT_EQ(RenameNoReplace("old", "new"), 0) << kind << linksRefused;
            EXPECT_FALSE(fs::exists(fs::symlink_status("old"))) << kind << linksRefused;
            EXPECT_TRUE(fs::exists(fs::symlink_status("new"))) << kind << linksRefused;
            if (std::string(kind) == "dir") {
                EXPECT_EQ(ReadAll("new/inside"), "mine");
            } else if (std::string(kind) == "file") {
                EXPECT_EQ(ReadAll("new"), "mine");
            } else if (std::string(kind) == "link") {
                EXPECT_EQ(fs::read_symlink("new"), "nowhere");
            }
            // Nothing left behind: no claim, no second link.
            EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
            EXPECT_EQ(calls.calls.front(), "RenameAt2") << "the flag is always tried first";
        }
    }
}

TEST(RenameNoReplaceFallback, ACompetitorInTheGapIsNeverReplaced) {
    // What the competitor does: create the target, or put its own entry where the run's claim is.
    auto createFile = [] { std::ofstream("new") << "theirs"; };
    auto fillClaim = [] { std::ofstream("new/theirs") << "theirs"; };
    auto swapClaimForFile = [] {
        fs::remove("new");
        std::ofstream("new") << "theirs";
    };
    struct Case {
        const char* name;
        const char* kind;
        bool linksRefused;
        const char* trigger;
        int occurrence;
        std::function<void()> competitor;
        const char* theirs;  // where the competitor's content must be found afterwards
    } cases[] = {
        {"dir: target made before the claim", "dir", false, "MkdirAt", 1, createFile, "new"},
        {"dir: content put into the claim", "dir", false, "RenameAt", 1, fillClaim, "new/theirs"},
        {"dir: claim swapped for a file", "dir", false, "RenameAt", 1, swapClaimForFile, "new"},
        {"file: target made before the link", "file", false, "LinkAt", 1, createFile, "new"},
        {"link: target made before the link", "link", false, "LinkAt", 1, createFile, "new"},
        {"no links: target made before the claim", "file", true, "CreateExclusive", 1, createFile,
         "new"},
        // The second stat is the check of the claim, right before the rename.
        {"no links: claim swapped for a file", "file", true, "StatAt", 2, swapClaimForFile, "new"},
    };
    for (const Case& c : cases) {
        InDir d;
        Make(c.kind, "old");
        RefusingCalls calls;
        calls.linksRefused = c.linksRefused;
        calls.trigger = c.trigger;
        calls.occurrence = c.occurrence;
        calls.competitor = c.competitor;
        Errno err;
        {
            ReplaceSystemCalls seam(calls);
            err = RenameNoReplace("old", "new");
        }
        EXPECT_EQ(calls.occurrence, 0) << c.name << ": the competitor acted";
        EXPECT_EQ(err, EEXIST) << c.name;
        EXPECT_EQ(ReadAll(c.theirs), "theirs") << c.name;
        EXPECT_TRUE(fs::exists(fs::symlink_status("old"))) << c.name << ": the entry stays";
        if (std::string(c.kind) != "link") {
            EXPECT_EQ(ReadAll(std::string(c.kind) == "dir" ? "old/inside" : "old"), "mine")
                << c.name;
        }
    }
}

TEST(RenameNoReplaceFallback, AnotherProgramActingRightBeforeEachStepLosesNothing) {
    // What the other program does: an atomic save under a name (a new file renamed over it), a
    // plain save into an existing file, a new folder with content.
    auto saveOver = [](const char* name) {
        return [name] {
            std::ofstream(std::string(name) + ".part") << "theirs";
            fs::rename(std::string(name) + ".part", name);
        };
    };
    auto writeInto = [] { std::ofstream("new", std::ios::trunc) << "theirs"; };
    auto replaceOldFolder = [] {
        fs::rename("old", "old.moved");
        fs::create_directory("old");
        std::ofstream("old/theirs") << "theirs";
    };
    auto newFolder = [] {
        fs::create_directory("new");
        std::ofstream("new/theirs") << "theirs";
    };
    struct Case {
        const char* name;
        const char* kind;
        bool linksRefused;
        const char* trigger;
        int occurrence;
        std::function<void()> other;
        const char* theirs;  // where the other program's content must be found afterwards
        const char* ours;    // where the entry moved must be found afterwards (old or new)
    } cases[] = {
        // Link, check, unlink: the second stat is the check of the old name.
        {"file: old name saved over before the unlink", "file", false, "StatAt", 2, saveOver("old"),
         "old", "new"},
        // Claim, check of the claim (second stat), check of the old name (third), rename.
        {"no links: the claim written into before its check", "file", true, "StatAt", 2, writeInto,
         "new", "old"},
        {"no links: old name saved over before the rename", "file", true, "StatAt", 3,
         saveOver("old"), "old", nullptr},
        // Claim, check of the claim (second stat), check of the old name (third), rename.
        {"dir: old name replaced before the rename", "dir", false, "StatAt", 3, replaceOldFolder,
         "old/theirs", nullptr},
        // FAT: the rename onto the claim is refused, the claim goes, the old name is checked
        // (fifth stat), then the rename onto the free name.
        {"dir without renames onto a folder: new folder made in the gap", "dir", true, "StatAt", 5,
         newFolder, "new/theirs", "old"},
    };
    for (const Case& c : cases) {
        InDir d;
        Make(c.kind, "old");
        RefusingCalls calls;
        calls.linksRefused = calls.ontoDirectoryRefused = c.linksRefused;
        calls.trigger = c.trigger;
        calls.occurrence = c.occurrence;
        calls.competitor = c.other;
        Errno err;
        {
            ReplaceSystemCalls seam(calls);
            err = RenameNoReplace("old", "new");
        }
        // Acted once (later looks of the same kind count on below zero).
        EXPECT_LE(calls.occurrence, 0) << c.name << ": the other program acted";
        EXPECT_EQ(ReadAll(c.theirs), "theirs") << c.name;
        const std::string ours = c.ours ? std::string(c.ours) : std::string();
        if (ours == "new") {
            EXPECT_EQ(err, 0) << c.name;
        }
        if (ours == "old") {
            EXPECT_NE(err, 0) << c.name;
        }
        if (!ours.empty()) {
            EXPECT_EQ(ReadAll(ours + (std::string(c.kind) == "dir" ? "/inside" : "")), "mine")
                << c.name;
        }
        if (!c.ours) {
            EXPECT_EQ(err, ENOENT) << c.name << ": the entry looked at is gone";
            EXPECT_FALSE(fs::exists(fs::symlink_status("new"))) << c.name << ": no claim is left";
        }
    }
}

TEST(RenameNoReplaceFallback, AFailedRenameTakesItsClaimBack) {
    // The rename itself fails (a busy or forbidden entry): the claim made for it goes again.
    struct FailingRename : RefusingCalls {
        int RenameAt(int, const char*, int, const char*) override {
            errno = EBUSY;
            return -1;
        }
    };
    for (bool linksRefused : {false, true}) {
        for (const char* kind : {"dir", "file"}) {
            InDir d;
            Make(kind, "old");
            FailingRename calls;
            calls.linksRefused = linksRefused;
            ReplaceSystemCalls seam(calls);
            Errno err = RenameNoReplace("old", "new");
            bool linked = std::string(kind) == "file" && !linksRefused;
            EXPECT_EQ(err, linked ? 0 : EBUSY) << kind << linksRefused;
            EXPECT_EQ(fs::exists("new"), linked) << kind << linksRefused;
            EXPECT_EQ(fs::exists("old"), !linked) << kind << linksRefused;
        }
    }
}

TEST(RenameThroughTemporary, ReachesTheNameOrGoesBack) {
    InDir d;
    std::ofstream("abc") << "a";
    std::string bears;
    EXPECT_EQ(RenameThroughTemporary("abc", "Abc", bears), 0);
    EXPECT_EQ(bears, "Abc");
    EXPECT_EQ(ReadAll("Abc"), "a");
    std::ofstream("x") << "x";
    EXPECT_EQ(RenameThroughTemporary("x", "Abc", bears), EEXIST);
    EXPECT_EQ(bears, "x");
    EXPECT_EQ(ReadAll("x"), "x");
    EXPECT_EQ(ReadAll("Abc"), "a");
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2)
        << "no temporary name is left";
}

TEST(RenameThroughTemporary, AnEntryBarredFromBothNamesStaysUnderTheTemporaryOne) {
    // Between the two steps, others take both the new name and the old one.
    struct Competitor : FileSystemCalls {
        int calls = 0;
        int RenameAt2(int a, const char* f, int b, const char* t, unsigned flags) override {
            if (++calls == 2) {
                std::ofstream("Abc") << "new theirs";
                std::ofstream("abc") << "old theirs";
            }
            return FileSystemCalls::RenameAt2(a, f, b, t, flags);
        }
    } competitor;
    InDir d;
    std::ofstream("abc") << "mine";
    std::string bears;
    Errno err;
    {
        ReplaceSystemCalls seam(competitor);
        err = RenameThroughTemporary("abc", "Abc", bears);
    }
    EXPECT_EQ(err, EEXIST);
    EXPECT_NE(bears, "abc");
    EXPECT_NE(bears, "Abc");
    EXPECT_EQ(ReadAll(bears), "mine");
    EXPECT_EQ(ReadAll("Abc"), "new theirs");
    EXPECT_EQ(ReadAll("abc"), "old theirs");
}

TEST(ValidName, OnlyANameAnEntryCanBear) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"plain", true},
        {".hidden", true},
        {"...", true},
        {"\xFF\xD0", true},  // any bytes but these two
        {std::string(NAME_MAX, 'y'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {std::string("a\0b", 3), false},
        {std::string(NAME_MAX + 1, 'y'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

TEST(NoWriteBit, AnyOneWriteBitMakesAFileWritableByItsMode) {
    struct Case {
        mode_t mode;
        bool none;
    } cases[] = {
        {S_IFREG | 0444, true},  {S_IFREG | 0555, true},  {S_IFREG | 0, true},
        {S_IFREG | 07555, true}, {S_IFREG | 0644, false}, {S_IFREG | 0440 | S_IWGRP, false},
        {S_IFREG | 0002, false},
    };
    for (const Case& c : cases) EXPECT_EQ(NoWriteBit(c.mode), c.none) << std::oct << c.mode;
    // What a file of such a mode is to whoever runs the program, root included.
    TempDir dir;
    const std::string file = dir.Write("f", "x");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    std::optional<TFileAttributes> attributes = EntryAttributes(file);
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(attributes->ReadOnly);
}
