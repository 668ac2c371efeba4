// What undo meets besides the run's own work: a restore whose write fails, a file another program
// writes, and what a run or an undo stopped for good (kill -9) left behind: files written beside,
// the no-replace fallback's claims, an entry under a spelling's temporary name.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include "HeldOpen.h"
#include "UndoTree.h"
#include "core/JournalReader.h"
#include "core/RunEvents.h"
#include "core/Undo.h"
#include "platform/FileSystem.h"

namespace velmora {
namespace {

using test::FileSizeLimit;
using test::HeldOpen;
using test::ReadAll;
using test::UndoTree;
namespace fs = std::filesystem;

struct Seen {
    UndoSubject subject;
    UndoResult result;
    std::string path, reason;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << int(s.subject) << " " << int(s.result) << " " << s.path << ": " << s.reason;
}

struct Events : UndoObserver {
    std::vector<Seen> tags;                                 // tag records only
    std::vector<std::pair<std::string, std::string>> left;  // temporary files: path, reason
    std::vector<Seen> renames;
    void OnUndo(const UndoEvent& e) override {
        (e.Subject == UndoSubject::Rename ? renames : tags)
            .push_back({e.Subject, e.Result, std::string(e.Path), std::string(e.Reason)});
    }
    void OnLeftTemporary(std::string_view path, std::string_view reason) override {
        left.emplace_back(path, reason);
    }
    std::vector<Seen> SortedTags() const {
        std::vector<Seen> out = tags;
        std::sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) {
            return std::tie(a.path, a.subject) < std::tie(b.path, b.subject);
        });
        return out;
    }
};

const std::string kSong = "Zh/Pesnia.mp3", kShch = "Zh/Shch.mp3", kKino = "Kino.flac",
                  kTsoi = "Tsoi.flac";

// A restore whose write fails is that failure, with the system's reason, and writes nothing; once
// the cause is gone, the same undo puts everything back.
TEST(UndoOthers, ARestoreThatFailsToWriteIsThatFailureWithTheSystemsReason) {
    UndoTree t;
    const auto before = t.Listing();
    const std::string journal = t.Run();
    const std::string song = ReadAll(t.root + "/" + kSong), shch = ReadAll(t.root + "/" + kShch);
    Events events;
    {
        const Journal read = ReadJournal(t.dir / "journal");
        Undoer undoer(t.root, read);
        // Below every file: the ID3v1 block at the end cannot be written, nor can a file beside
        // (the tags written beside go back beside, as they must shrink).
        FileSizeLimit limit(1000);
        undoer.UndoAll(events);
    }
    const std::vector<Seen> expected = {
        {UndoSubject::FormatTags, UndoResult::Restored, kKino, ""},  // in place, at its start
        {UndoSubject::FormatTags, UndoResult::Failed, kTsoi, "File too large"},
        {UndoSubject::Id3v1Tag, UndoResult::Failed, kSong, "Stream write error: File too large"},
        {UndoSubject::Id3v2Tag, UndoResult::Restored, kSong, ""},
        {UndoSubject::Id3v2Tag, UndoResult::Failed, kShch, "File too large"},
    };
    EXPECT_EQ(events.SortedTags(), expected);
    // The renames went back all the same; the files keep the bytes a failed write left them.
    EXPECT_TRUE(fs::exists(t.root + "/" + test::kZhe + "/Щ.mp3"));
    EXPECT_EQ(ReadAll(t.root + "/" + test::kZhe + "/Щ.mp3"), shch);
    EXPECT_EQ(ReadAll(t.root + "/" + test::kZhe + "/Песня.mp3").substr(song.size() - 128),
              song.substr(song.size() - 128));
    for (const auto& e : fs::recursive_directory_iterator(t.root))
        EXPECT_FALSE(IsTemporaryName(e.path().filename().string())) << "nothing left beside";
    t.Undo(journal);
    EXPECT_TRUE(t.Listing() == before);
}

// A file another program has open for writing keeps its tags, whether the file system grants
// leases or not; once it is closed, undo puts them back.
TEST(UndoOthers, AFileAnotherProgramWritesIsInUseAndKeepsItsTags) {
    struct NoLeases : FileSystemCalls {
        int SetLease(int fd, int type) override {
            if (type == F_UNLCK) return FileSystemCalls::SetLease(fd, type);
            errno = EINVAL;
            return -1;
        }
    };
    for (bool leases : {true, false}) {
        SCOPED_TRACE(leases ? "leases" : "no leases");
        UndoTree t;
        const auto before = t.Listing();
        const std::string journal = t.Run();
        std::vector<std::unique_ptr<HeldOpen>> writers;
        for (const std::string& file : {kSong, kShch, kKino, kTsoi}) {
            writers.push_back(std::make_unique<HeldOpen>(t.root + "/" + file, O_WRONLY));
            ASSERT_TRUE(writers.back()->Held());
        }
        Events events;
        {
            NoLeases calls;
            std::optional<ReplaceSystemCalls> seam;
            if (!leases) seam.emplace(calls);
            t.Undo(journal, &events);
        }
        ASSERT_EQ(events.tags.size(), 5u);
        for (const Seen& s : events.tags) EXPECT_EQ(s.result, UndoResult::InUse) << s;
        writers.clear();
        t.Undo(journal);
        EXPECT_TRUE(t.Listing() == before);
    }
}

// A run killed while it writes a file beside, where files beside have a name from the start and
// where they have none until the exchange: undo leaves the tree as it was, with nothing beside.
TEST(UndoOthers, AfterARunKilledWhileItWritesBesideUndoLeavesNothingBehind) {
    struct NoUnnamed : FileSystemCalls {
        int OpenUnnamed(const char*, mode_t) override {
            errno = EOPNOTSUPP;
            return -1;
        }
    };
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "files beside without a name" : "files beside named at once");
        UndoTree t;
        const auto before = t.Listing();
        const pid_t child = ::fork();
        if (child == 0) {
            NoUnnamed calls;
            std::optional<ReplaceSystemCalls> seam;
            if (!unnamed) seam.emplace(calls);
            try {
                t.Run([](TWriteStep step) {
                    if (step == TWriteStep::TempStartWritten) ::raise(SIGKILL);
                });
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "killed in its first write beside";
        std::size_t left = 0;
        for (const auto& e : fs::recursive_directory_iterator(t.root))
            left += IsTemporaryName(e.path().filename().string());
        EXPECT_EQ(left, unnamed ? 0u : 1u);
        Events events;
        t.Undo(ReadAll(t.dir / "journal"), &events);
        EXPECT_EQ(events.left.size(), left);
        if (!events.left.empty()) {
            EXPECT_EQ(events.left[0].second, "") << "removed";
        }
        EXPECT_TRUE(t.Listing() == before) << "every name and byte back, nothing beside";
    }
}

// A file system without RENAME_NOREPLACE nor hard links (exFAT, FAT through FUSE): a run killed
// between the claim of a new name and the rename onto it, for a file or for a directory, leaves
// the claim, which undo removes.
TEST(UndoOthers, AfterARunKilledBetweenItsClaimAndItsRenameUndoRemovesTheClaim) {
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a directory's claim" : "a file's claim");
        struct KilledOntoClaim : FileSystemCalls {
            bool directory = false;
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
                struct stat claim {};
                if (::fstatat(b, t, &claim, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(claim.st_mode) == directory)
                    ::raise(SIGKILL);
                return FileSystemCalls::RenameAt(a, f, b, t);
            }
        };
        UndoTree t;
        const auto before = t.Listing();
        const pid_t child = ::fork();
        if (child == 0) {
            KilledOntoClaim calls;
            calls.directory = directory;
            ReplaceSystemCalls seam(calls);
            try {
                t.Run();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_FALSE(t.Listing() == before) << "a claim is left";
        Events events;
        t.Undo(ReadAll(t.dir / "journal"), &events);
        ASSERT_FALSE(events.renames.empty());
        EXPECT_EQ(events.renames[0].result, UndoResult::InPlace)
            << "the last rename never happened";
        EXPECT_TRUE(t.Listing() == before);
    }
}

// What stopped runs left in a folder: a file beside that no one holds is removed, one another
// program writes is left and told; an entry left under a spelling's temporary name comes back.
TEST(UndoOthers, WhatStoppedRunsLeftIsRemovedOrPutBack) {
    UndoTree t;
    const auto before = t.Listing();
    const std::string journal = t.Run();
    t.dir.Write("root/Zh/.velmora-Left01", "half a copy");
    t.dir.Write("root/Zh/.velmora-Busy01", "a write in progress");
    std::optional<HeldOpen> writer(std::in_place, t.root + "/Zh/.velmora-Busy01", O_WRONLY);
    ASSERT_TRUE(writer->Held());
    Events events;
    t.Undo(journal, &events);
    std::sort(events.left.begin(), events.left.end());
    EXPECT_EQ(events.left, (std::vector<std::pair<std::string, std::string>>{
                               {"Zh/.velmora-Busy01", "in use by another program"},
                               {"Zh/.velmora-Left01", ""}}));
    writer.reset();
    EXPECT_EQ(ReadAll(t.root + "/" + test::kZhe + "/.velmora-Busy01"), "a write in progress");
    fs::remove(t.root + "/" + test::kZhe + "/.velmora-Busy01");
    EXPECT_TRUE(t.Listing() == before);

    // A run stopped while it renamed Кино.flac through a temporary name.
    struct stat st {};
    ASSERT_EQ(::lstat((t.root + "/Кино.flac").c_str(), &st), 0);
    fs::rename(t.root + "/Кино.flac", t.root + "/.velmora-4242-7.tmp");
    events = {};
    t.Undo("velmora-cli journal 4\nrename\t" + std::to_string(st.st_ino) +
               "\t0\t\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE.flac\tKino.flac\n",
           &events);
    ASSERT_EQ(events.renames.size(), 1u);
    EXPECT_EQ(events.renames[0].result, UndoResult::Restored);
    EXPECT_TRUE(t.Listing() == before);
}

}  // namespace
}  // namespace velmora
