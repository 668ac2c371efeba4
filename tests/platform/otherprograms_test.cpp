// What other programs and stopped runs leave to a write: a writer found where the file system
// refuses leases, the file beside without a name until it replaces the old one, what a killed
// write leaves and its removal, the fallback's claims left behind, and file systems whose inode
// numbers do not last.

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HeldOpen.h"
#include "TempDir.h"
#include "platform/FileLease.h"
#include "platform/FileRewrite.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {
namespace {

using test::HeldOpen;
using test::ReadAll;
using test::TempDir;
namespace fs = std::filesystem;

TPiece Copy(uint64_t offset, uint64_t length) {
    return {true, offset, length, {}};
}
TPiece Literal(const std::string& bytes) {
    return {false, 0, bytes.size(), {bytes.begin(), bytes.end()}};
}

const std::string kOld = "HEADER--tags-tags--padding.....AUDIO-AUDIO-AUDIO";
// The same size with every copy in place, and a list that grows the file.
const std::vector<TPiece> kInPlace = {Copy(0, 8), Literal("TAGS"), Copy(12, 36)};
const std::vector<TPiece> kBeside = {Copy(0, 8), Literal("tags-tags-tags-tags"), Copy(19, 29)};

// A file system that grants no lease (FUSE, NFS) and, optionally, makes no file without a name.
struct Refusing : FileSystemCalls {
    bool leases = true;
    bool unnamed = true;
    int SetLease(int fd, int type) override {
        if (leases || type == F_UNLCK) return FileSystemCalls::SetLease(fd, type);
        errno = EINVAL;
        return -1;
    }
    int OpenUnnamed(const char* dir, mode_t mode) override {
        if (unnamed) return FileSystemCalls::OpenUnnamed(dir, mode);
        errno = EOPNOTSUPP;
        return -1;
    }
};

// Whether this process is granted a lease on a file of the temporary folder.
bool LeasesGranted() {
    TempDir dir;
    UniqueFd fd(::open(dir.Write("probe", "x").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fcntl(fd.Get(), F_SETLEASE, F_RDLCK) != 0) return false;
    ::fcntl(fd.Get(), F_SETLEASE, F_UNLCK);
    return true;
}

// Whether the temporary folder's file system makes files without a name.
bool UnnamedFilesMade() {
    TempDir dir;
    UniqueFd fd(::open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    return static_cast<bool>(fd);
}

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

enum class Through { Rewrite, ReadOnly };

// Writes `pieces` over `path` through a file opened as OpenForRewrite does (for reading and
// writing), or as the tag translation does (for reading only, the writer opening it again).
TRewriteOutcome Write(const std::string& path, const std::vector<TPiece>& pieces, Through way,
                      const TRewriteOptions& options = {}) {
    if (way == Through::Rewrite)
        return ReplaceFilePieces(OpenForRewrite(path), pieces, options).Outcome;
    TFileStream stream(path, TFileStream::Mode::Read);
    TRewriteFile file;
    file.Name = path;
    file.Fd = stream.Handle();
    file.Status = stream.StatusAtOpen();
    return ReplaceFilePieces(file, pieces, options).Outcome;
}

// Another program holds the file open while it is written. Whether leases are granted or not
// (the processes this one can see are looked at then), a writer leaves the file alone; a
// descriptor open for reading and writing takes a write lease, which any other open refuses.
TEST(OtherWriters, AFileAnotherProgramHoldsOpenIsLeftAloneWhetherOrNotLeasesAreGranted) {
    struct Case {
        const char* name;
        int held;  // -1: no one holds it
        Through way;
        bool written;
    } cases[] = {
        {"no one else", -1, Through::ReadOnly, true},
        {"no one else, read and write", -1, Through::Rewrite, true},
        {"a download in progress", O_WRONLY, Through::ReadOnly, false},
        {"a download in progress, read and write", O_WRONLY, Through::Rewrite, false},
        {"an editor open for both", O_RDWR, Through::ReadOnly, false},
        {"a player reading it", O_RDONLY, Through::ReadOnly, true},
        {"a player reading it, read and write", O_RDONLY, Through::Rewrite, false},
    };
    const bool granted = LeasesGranted();
    for (const Case& c : cases) {
        for (bool leases : {true, false}) {
            if (leases && !granted) continue;
            for (const auto* pieces : {&kInPlace, &kBeside}) {
                SCOPED_TRACE(c.name);
                SCOPED_TRACE(leases ? "leases granted" : "leases refused");
                SCOPED_TRACE(pieces == &kInPlace ? "in place" : "beside");
                TempDir dir;
                const std::string path = dir.Write("a.ogg", kOld);
                std::optional<HeldOpen> other;
                if (c.held >= 0) {
                    other.emplace(path, c.held);
                    ASSERT_TRUE(other->Held());
                }
                Refusing calls;
                calls.leases = leases;
                ReplaceSystemCalls seam(calls);
                const TRewriteOutcome outcome = Write(path, *pieces, c.way);
                EXPECT_EQ(outcome, c.written
                                       ? (pieces == &kInPlace ? TRewriteOutcome::WrittenInPlace
                                                              : TRewriteOutcome::WrittenBeside)
                                       : TRewriteOutcome::InUse);
                EXPECT_EQ(ReadAll(path) == kOld, !c.written);
                EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"a.ogg"});
            }
        }
    }
}

TEST(OtherWriters, OnlyOtherProcessesCount) {
    TempDir dir;
    const std::string path = dir.Write("a", "x");
    UniqueFd mine(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd mineToo(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(mine && mineToo);
    EXPECT_FALSE(OpenElsewhere(mine.Get())) << "this process's own descriptors";
    EXPECT_FALSE(OpenElsewhere(mine.Get(), false));
    {
        HeldOpen reader(path, O_RDONLY);
        ASSERT_TRUE(reader.Held());
        EXPECT_FALSE(OpenElsewhere(mine.Get())) << "a reader is no writer";
        EXPECT_TRUE(OpenElsewhere(mine.Get(), false));
    }
    {
        // Another file of the same directory, open for writing elsewhere, is not this one.
        HeldOpen other(dir.Write("b", "y"), O_WRONLY);
        ASSERT_TRUE(other.Held());
        EXPECT_FALSE(OpenElsewhere(mine.Get(), false));
    }
    HeldOpen writer(path, O_WRONLY);
    ASSERT_TRUE(writer.Held());
    EXPECT_TRUE(OpenElsewhere(mine.Get()));
}

// The file beside has no name until it replaces the old one, where the file system can make
// such a file; elsewhere it bears a temporary name of the one form a later run recognises.
TEST(FileBeside, HasNoNameUntilItReplacesTheOldOneWhereTheFileSystemAllows) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "files without a name" : "no files without a name");
        if (unnamed && !UnnamedFilesMade()) continue;
        TempDir dir;
        const std::string path = dir.Write("a.ogg", kOld);
        Refusing calls;
        calls.unnamed = unnamed;
        ReplaceSystemCalls seam(calls);
        TRewriteOptions options;
        options.ChunkSize = 4;
        std::set<std::string> seen;
        bool named = false;
        options.Hook = [&](TWriteStep step) {
            if (step == TWriteStep::Checked) named = true;  // linked for the exchange from here
            for (const std::string& name : Names(dir.Path())) {
                if (name == "a.ogg") continue;
                EXPECT_TRUE(IsTemporaryName(name)) << name;
                if (unnamed) {
                    EXPECT_TRUE(named) << "named before the exchange";
                }
                seen.insert(name);
            }
        };
        EXPECT_EQ(Write(path, kBeside, Through::Rewrite, options), TRewriteOutcome::WrittenBeside);
        EXPECT_EQ(seen.size(), 1u) << "one temporary name";
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"a.ogg"});
        EXPECT_EQ(ReadAll(path), "HEADER--tags-tags-tags-tagspadding.....AUDIO-AUDIO-AUDIO");
    }
}

// A write killed while the rest is copied: nothing is left where the file beside has no name;
// elsewhere the temporary file it left is removed by the next look, and only such a file.
TEST(FileBeside, AKilledWriteLeavesNothingOrATemporaryFileThatIsRemovedLater) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "files without a name" : "no files without a name");
        if (unnamed && !UnnamedFilesMade()) continue;
        TempDir dir;
        const std::string path = dir.Write("a.ogg", kOld);
        const pid_t child = ::fork();
        if (child == 0) {
            Refusing calls;
            calls.unnamed = unnamed;
            ReplaceSystemCalls seam(calls);
            TRewriteOptions options;
            options.ChunkSize = 4;
            options.Hook = [](TWriteStep step) {
                if (step == TWriteStep::RestChunkCopied) ::raise(SIGKILL);
            };
            try {
                Write(path, kBeside, Through::Rewrite, options);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(ReadAll(path), kOld);
        std::vector<std::string> names = Names(dir.Path());
        if (unnamed) {
            EXPECT_EQ(names, std::vector<std::string>{"a.ogg"});
            continue;
        }
        ASSERT_EQ(names.size(), 2u);
        const std::string left = names[0] == "a.ogg" ? names[1] : names[0];
        ASSERT_TRUE(IsTemporaryName(left)) << left;
        CurrentDirectoryGuard back;
        fs::current_path(dir.Path());
        {
            HeldOpen writing(left, O_WRONLY);
            ASSERT_TRUE(writing.Held());
            EXPECT_EQ(RemoveLeftTemporary(left), ETXTBSY) << "a write in progress elsewhere";
            Refusing noLeases;
            noLeases.leases = false;
            ReplaceSystemCalls seam(noLeases);
            EXPECT_EQ(RemoveLeftTemporary(left), ETXTBSY) << "seen without a lease too";
        }
        EXPECT_EQ(RemoveLeftTemporary(left), 0);
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"a.ogg"});
        EXPECT_EQ(ReadAll(path), kOld);
    }
}

// Only a regular file of one name and of the temporary form goes; a link is never followed.
TEST(FileBeside, OnlyAFileOfTheTemporaryFormIsTakenForOneLeftBehind) {
    TempDir dir;
    CurrentDirectoryGuard back;
    fs::current_path(dir.Path());
    const std::string target = dir.Write("target", "theirs");
    fs::create_symlink(target, ".velmora-Link01");
    fs::create_directory(".velmora-Dir001");
    std::ofstream(".velmora-Hard01") << "hard";
    fs::create_hard_link(".velmora-Hard01", "hard-too");
    std::ofstream(".velmora-long-name") << "x";
    std::ofstream("velmora-Abcdef") << "x";
    ASSERT_EQ(::mkfifo(".velmora-Fifo01", 0600), 0);
    for (const char* name : {".velmora-Link01", ".velmora-Dir001", ".velmora-Hard01",
                             ".velmora-long-name", "velmora-Abcdef", ".velmora-Fifo01"}) {
        EXPECT_EQ(RemoveLeftTemporary(name), EEXIST) << name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << name;
    }
    EXPECT_EQ(ReadAll(target), "theirs");
    EXPECT_TRUE(IsTemporaryName(TemporaryName()));
    EXPECT_NE(TemporaryName(), TemporaryName());
}

// Where hard links are refused, the fallback claims the new name with a file that says so. A
// claim that a stopped run left there is taken back when the name is claimed again, and by
// nothing else: a file of the same content held open, or with another name too, stays.
TEST(Placeholder, AClaimAStoppedRunLeftIsTakenBackAndNothingThatOnlyLooksLikeOne) {
    struct NoLinks : Refusing {
        std::string claimed;  // what the claim held right before the rename
        int RenameAt2(int a, const char* f, int b, const char* t, unsigned flags) override {
            if (flags & RENAME_NOREPLACE) {
                errno = EINVAL;
                return -1;
            }
            return FileSystemCalls::RenameAt2(a, f, b, t, flags);
        }
        int LinkAt(int, const char*, int, const char*) override {
            errno = EPERM;
            return -1;
        }
        int RenameAt(int a, const char* f, int b, const char* t) override {
            claimed = ReadAll(t);
            return FileSystemCalls::RenameAt(a, f, b, t);
        }
    };
    const std::string claim(kPlaceholder);
    struct Case {
        const char* name;
        std::string atNew;  // what bears the new name before the rename ("": nothing)
        int holder;         // -1: no one holds it open
        bool secondName;
        Errno result;
    } cases[] = {
        {"a free name", "", -1, false, 0},
        {"a claim left behind", claim, -1, false, 0},
        {"a file of the claim's content and more", claim + "x", -1, false, EEXIST},
        {"a claim that another program holds open", claim, O_RDONLY, false, EEXIST},
        {"a claim with a second name", claim, -1, true, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CurrentDirectoryGuard back;
        fs::current_path(dir.Path());
        std::ofstream("old") << "mine";
        if (!c.atNew.empty()) std::ofstream("new") << c.atNew;
        if (c.secondName) fs::create_hard_link("new", "new-too");
        std::optional<HeldOpen> other;
        if (c.holder >= 0) other.emplace("new", c.holder);
        NoLinks calls;
        ReplaceSystemCalls seam(calls);
        EXPECT_EQ(RenameNoReplace("old", "new"), c.result);
        if (c.result == 0) {
            EXPECT_EQ(calls.claimed, claim) << "the claim holds what tells it from others";
            EXPECT_EQ(ReadAll("new"), "mine");
            EXPECT_FALSE(fs::exists("old"));
        } else {
            EXPECT_EQ(ReadAll("new"), c.atNew);
            EXPECT_EQ(ReadAll("old"), "mine");
        }
    }
}

TEST(InodesLast, NotOnFatExfatOrFuse) {
    struct Kind : FileSystemCalls {
        long type = 0;
        int StatFs(int, struct statfs* st) override {
            *st = {};
            st->f_type = type;
            return 0;
        }
    };
    const std::pair<long, bool> cases[] = {
        {EXT4_SUPER_MAGIC, true},   {TMPFS_MAGIC, true},       {XFS_SUPER_MAGIC, true},
        {BTRFS_SUPER_MAGIC, true},  {NFS_SUPER_MAGIC, true},   {MSDOS_SUPER_MAGIC, false},
        {EXFAT_SUPER_MAGIC, false}, {FUSE_SUPER_MAGIC, false},
    };
    TempDir dir;
    UniqueFd fd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [type, last] : cases) {
        Kind calls;
        calls.type = type;
        ReplaceSystemCalls seam(calls);
        EXPECT_EQ(InodesLast(fd.Get()), last) << std::hex << type;
    }
}

}  // namespace
}  // namespace velmora
