// The atomic replace, with the file beside (TTempFile) private to it.
#include "platform/FileRewrite.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileAttributes.h"
#include "platform/FileLease.h"
#include "platform/FileSystem.h"

namespace velmora {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Unchanged since it was read: same file, same size, same modification time.
bool Unchanged(const struct stat& now, const struct stat& read) {
    return SameFile(now, read) && now.st_size == read.st_size &&
           now.st_mtim.tv_sec == read.st_mtim.tv_sec && now.st_mtim.tv_nsec == read.st_mtim.tv_nsec;
}

void WriteAll(int Fd, std::span<const uint8_t> Bytes, uint64_t Offset) {
    while (!Bytes.empty()) {
        ssize_t n = ::pwrite(Fd, Bytes.data(), Bytes.size(), static_cast<off_t>(Offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EInOutError(errno);
        if (n == 0) throw EWriteError();
        Bytes = Bytes.subspan(static_cast<std::size_t>(n));
        Offset += static_cast<uint64_t>(n);
    }
}

std::string DirectoryOf(const std::string& Name) {
    std::size_t slash = Name.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return Name.substr(0, slash);
}

// The file beside. Where the file system can make one, it is a file without a name until it is
// complete, checked and about to replace the old one: a write stopped before then leaves nothing
// behind. Elsewhere it has a temporary name (TemporaryName) from the start, which a later run
// finds and removes (RemoveLeftTemporary) should the write be stopped for good. Removed unless
// it was renamed over the old name or is kept.
class TTempFile {
public:
    explicit TTempFile(const std::string& Directory) : FDirectory(Directory) {
        UniqueFd unnamed(SystemCalls().OpenUnnamed(Directory.c_str(), 0600));
        if (unnamed) {
            // Read and named again through /proc, which must be there.
            FPath = "/proc/self/fd/" + std::to_string(unnamed.Get());
            if (::access(FPath.c_str(), F_OK) == 0) {
                FFd = std::move(unnamed);
                return;
            }
        }
        for (int attempt = 0;; ++attempt) {
            FName = Directory + "/" + TemporaryName();
            // Created exclusively (O_EXCL): it never takes over an entry.
            FFd.Reset(
                ::open(FName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (FFd) break;
            if (errno != EEXIST || attempt == 99) throw EInOutError(errno);
        }
        FPath = FName;
    }
    ~TTempFile() { Remove(); }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    // The temporary name, empty while the file has none.
    const std::string& Name() const { return FName; }
    int Fd() const { return FFd.Get(); }
    // The file opened again for reading, as another reader would.
    TFileStream Reopened() const {
        return FName.empty()
                   ? TFileStream(FPath, TFileStream::Mode::Read, TFileStream::Links::Follow)
                   : TFileStream(FName, TFileStream::Mode::Read);
    }
    // Gives a file without a name its temporary name, for the exchange.
    void Link() {
        if (!FName.empty()) return;
        for (int attempt = 0;; ++attempt) {
            std::string name = FDirectory + "/" + TemporaryName();
            if (::linkat(AT_FDCWD, FPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                FName = std::move(name);
                return;
            }
            if (errno != EEXIST || attempt == 99) throw EInOutError(errno);
        }
    }
    void Keep() { FKept = true; }
    // Removes the temporary name now (what it names, after the exchange, is the old file).
    void Remove() {
        if (!FKept && !FName.empty()) ::unlink(FName.c_str());
        FName.clear();
    }

private:
    std::string FDirectory;
    std::string FName;
    std::string FPath;  // where it is opened again
    UniqueFd FFd;
    bool FKept = false;
};

bool SystemShareBlocks(int In, uint64_t From, int Out, uint64_t At, uint64_t Length) {
    struct file_clone_range range {};
    range.src_fd = In;
    range.src_offset = From;
    range.src_length = Length;
    range.dest_offset = At;
    // Any refusal (a file system without shared blocks, another file system, an alignment it
    // does not take) leaves the bytes to be copied, which reports the errors that matter.
    return ::ioctl(Out, FICLONERANGE, &range) == 0;
}

// The file system's block size for `Fd`: what shared ranges must be whole multiples of; 0 when
// it is no power of two.
uint64_t BlockSize(int Fd) {
    struct stat st {};
    if (::fstat(Fd, &st) != 0 || st.st_blksize <= 0) return 0;
    const uint64_t block = static_cast<uint64_t>(st.st_blksize);
    return (block & (block - 1)) == 0 ? block : 0;
}

// Copies bytes [From, To) of `In` to `Out` at `OutOffset`, chunk by chunk, never all at once.
void CopyBytes(int In, int Out, uint64_t From, uint64_t To, uint64_t OutOffset,
               const TRewriteOptions& Options) {
    const std::size_t chunk = std::max<std::size_t>(Options.ChunkSize, 1);
    bool kernelCopy = true;
    std::unique_ptr<uint8_t[]> buffer;
    while (From < To) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(chunk, To - From));
        std::size_t done = 0;
        if (kernelCopy) {
            loff_t in = static_cast<loff_t>(From), out = static_cast<loff_t>(OutOffset);
            ssize_t n = ::copy_file_range(In, &in, Out, &out, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EPERM)) {
                kernelCopy = false;  // a file system that cannot: copy through memory
                continue;
            }
            if (n < 0) throw EInOutError(errno);
            if (n == 0) throw EReadError();
            done = static_cast<std::size_t>(n);
        } else {
            if (!buffer) buffer = std::make_unique<uint8_t[]>(chunk);
            ssize_t n = ::pread(In, buffer.get(), want, static_cast<off_t>(From));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw EInOutError(errno);
            if (n == 0) throw EReadError();
            done = static_cast<std::size_t>(n);
            WriteAll(Out, std::span<const uint8_t>(buffer.get(), done), OutOffset);
        }
        From += done;
        OutOffset += done;
        if (Options.Hook) Options.Hook(TWriteStep::RestChunkCopied);
    }
}

// Owner first: a change of owner clears the set-user-ID and set-group-ID bits. Where the owner
// cannot be given (an ordinary user's file with another group), the file stays ours.
void GiveOwnerAndMode(int Fd, const struct stat& Status) {
    if (::fchown(Fd, Status.st_uid, Status.st_gid) != 0 &&
        ::fchown(Fd, static_cast<uid_t>(-1), Status.st_gid) != 0) {
        // Neither: the group stays this user's too.
    }
    if (::fchmod(Fd, Status.st_mode & 07777) != 0) throw EInOutError(errno);
}

// Bytes [From, To) of `In` written to `Out` at `OutOffset`, which is the end of `Out`. Where the
// range keeps its offset within a block, its whole blocks are shared, not copied, if the file
// system can (`Sharing` turns false once it could not); the bytes around them are copied.
void CopyRest(int In, int Out, uint64_t From, uint64_t To, uint64_t OutOffset,
              const TRewriteOptions& Options, bool& Sharing) {
    const uint64_t block = Sharing ? BlockSize(Out) : 0;
    if (block > 0 && From % block == OutOffset % block) {
        const uint64_t head = (block - From % block) % block;
        const uint64_t whole = From + head < To ? (To - From - head) / block * block : 0;
        if (whole > 0) {
            CopyBytes(In, Out, From, From + head, OutOffset, Options);
            const auto& share = Options.ShareBlocks ? Options.ShareBlocks : SystemShareBlocks;
            if (share(In, From + head, Out, OutOffset + head, whole)) {
                if (Options.Hook) Options.Hook(TWriteStep::RestChunkCopied);
                CopyBytes(In, Out, From + head + whole, To, OutOffset + head + whole, Options);
                return;
            }
            Sharing = false;
            CopyBytes(In, Out, From + head, To, OutOffset + head, Options);
            return;
        }
    }
    CopyBytes(In, Out, From, To, OutOffset, Options);
}

// Extended attributes (access control lists among them) go with the file's content. What the
// file system or the user's rights refuse is left behind: the content matters more.
void CopyAttributes(int From, int To) {
    ssize_t size = ::flistxattr(From, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(From, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + size;
         name += std::strlen(name) + 1) {
        ssize_t length = ::fgetxattr(From, name, nullptr, 0);
        if (length < 0) continue;
        value.resize(static_cast<std::size_t>(length));
        length = ::fgetxattr(From, name, value.data(), value.size());
        if (length >= 0)
            (void)::fsetxattr(To, name, value.data(), static_cast<std::size_t>(length), 0);
    }
}

void SyncDirectory(const std::string& Directory) {
    UniqueFd dir(::open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw EInOutError(errno);
    if (::fsync(dir.Get()) != 0 && errno != EINVAL) throw EInOutError(errno);
}

}  // namespace

TRewriteFile OpenForRewrite(const std::string& FileName) {
    TRewriteFile file;
    file.Name = FileName;
    // Opened for writing at once where allowed: a write in place then needs no second open.
    file.Owned.Reset(::open(FileName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    file.Writable = static_cast<bool>(file.Owned);
    if (!file.Owned)
        file.Owned.Reset(::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    file.Fd = file.Owned.Get();
    if (!file.Owned || ::fstat(file.Fd, &file.Status) != 0 || !S_ISREG(file.Status.st_mode))
        throw EFOpenError(FileName);
    return file;
}

TRewriteResult ReplaceFilePieces(const TRewriteFile& File, std::span<const TPiece> Pieces,
                                 const TRewriteOptions& Options) {
    auto step = [&Options](TWriteStep s) {
        if (Options.Hook) Options.Hook(s);
    };
    // A file without any write bit is read-only for every user, root included, as for the
    // ID3v1 tag; opening for writing is what other read-only files refuse.
    if (NoWriteBit(File.Status.st_mode)) throw EFOpenError(File.Name);
    UniqueFd reopened;
    if (!File.Writable) {
        reopened.Reset(::open(File.Name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!reopened) throw EFOpenError(File.Name);
    }
    struct stat now {};
    if (::fstat(File.Fd, &now) != 0 || !Unchanged(now, File.Status))
        return {TRewriteOutcome::FileChanged, 0};
    const uint64_t fileSize = static_cast<uint64_t>(File.Status.st_size);
    // Where every copied range stays at its offset, only the literal pieces need writing.
    bool inPlace = PiecesLength(Pieces) == fileSize;
    uint64_t position = 0;
    std::size_t firstLiteral = Pieces.size(), lastLiteral = 0;
    for (std::size_t i = 0; i < Pieces.size(); ++i) {
        const TPiece& piece = Pieces[i];
        if (piece.Copy) {
            if (piece.Offset > fileSize || piece.Length > fileSize - piece.Offset)
                return {TRewriteOutcome::FileChanged, 0};
            inPlace = inPlace && piece.Offset == position;
            position += piece.Length;
        } else {
            if (!piece.Bytes.empty()) {
                firstLiteral = std::min(firstLiteral, i);
                lastLiteral = i;
            }
            position += piece.Bytes.size();
        }
    }
    // The file as read, right now, through the descriptor read from: the same size and exactly
    // the bytes read (a same-size rewrite within the clock's grain, or on a file system that
    // keeps no modification time, leaves the status as it was).
    auto stillAsRead = [&] {
        if (::fstat(File.Fd, &now) != 0 || !Unchanged(now, File.Status)) return false;
        for (const TReadBytes& read : Options.Read)
            if (!HoldsAt(File.Fd, read.Offset, read.Bytes)) return false;
        return true;
    };

    if (inPlace) {
        // One write from the first literal byte to the last, what lies between read back first:
        // a write stopped anywhere leaves the old bytes or the new ones, never a mix of pieces.
        std::vector<uint8_t> span;
        uint64_t from = 0;
        if (firstLiteral < Pieces.size()) {
            for (std::size_t i = 0; i < firstLiteral; ++i) from += Pieces[i].Length;
            for (std::size_t i = firstLiteral; i <= lastLiteral; ++i) {
                const TPiece& piece = Pieces[i];
                if (!piece.Copy) {
                    span.insert(span.end(), piece.Bytes.begin(), piece.Bytes.end());
                } else if (piece.Length > 0) {
                    const std::size_t at = span.size();
                    span.resize(at + static_cast<std::size_t>(piece.Length));
                    ReadAt(File.Fd, piece.Offset, std::span(span).subspan(at));
                }
            }
        }
        if (Options.BeforeCommit) Options.BeforeCommit(static_cast<uint64_t>(now.st_ino));
        step(TWriteStep::BeforeInPlaceWrite);
        std::optional<TFileLease> lease;
        if (File.Writable) {
            // The only descriptor of this program on the file: held for the check and write.
            lease.emplace(File.Fd, Options.Lease);
        } else {
            // Our own descriptor for writing would break a lease on the one read from: the
            // lease only tells, before that one is opened again, whether a writer stands.
            reopened.Reset();
            {
                TFileLease probe(File.Fd, Options.Lease);
                if (probe.InUse()) return {TRewriteOutcome::InUse, 0};
            }
            reopened.Reset(::open(File.Name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!reopened) throw EFOpenError(File.Name);
        }
        if (lease && lease->InUse()) return {TRewriteOutcome::InUse, 0};
        const int outFd = File.Writable ? File.Fd : reopened.Get();
        // The write bit as it is now: a file made read-only while it was read stays as it is.
        struct stat out {};
        if (::fstat(outFd, &out) != 0 || NoWriteBit(out.st_mode)) throw EFOpenError(File.Name);
        if (!SameFile(out, File.Status) || !stillAsRead()) return {TRewriteOutcome::FileChanged, 0};
        if (!span.empty()) WriteAll(outFd, span, from);
        step(TWriteStep::InPlaceWritten);
        return {TRewriteOutcome::WrittenInPlace, static_cast<uint64_t>(now.st_ino)};
    }

    if (File.Status.st_nlink > 1) return {TRewriteOutcome::HardLinked, 0};
    // Only the descriptor read from stays open, for the lease and the copy: a writer that opens
    // the file while the rest is copied is seen.
    reopened.Reset();
    std::optional<TFileLease> lease(std::in_place, File.Fd, Options.Lease);
    if (lease->InUse()) return {TRewriteOutcome::InUse, 0};
    const std::string directory = DirectoryOf(File.Name);
    TTempFile temp(directory);
    step(TWriteStep::TempCreated);
    uint64_t out = 0;
    bool sharing = true;
    for (const TPiece& piece : Pieces) {
        if (piece.Copy) {
            CopyRest(File.Fd, temp.Fd(), piece.Offset, piece.Offset + piece.Length, out, Options,
                     sharing);
            out += piece.Length;
        } else {
            WriteAll(temp.Fd(), piece.Bytes, out);
            out += piece.Bytes.size();
            step(TWriteStep::TempStartWritten);
        }
    }
    struct stat given = File.Status;
    GiveOwnerAndMode(temp.Fd(), given);
    CopyAttributes(File.Fd, temp.Fd());
    if (::fsync(temp.Fd()) != 0) throw EInOutError(errno);
    step(TWriteStep::TempSynced);
    if (Options.Verify && !Options.Verify(temp.Reopened()))
        return {TRewriteOutcome::NotVerified, 0};
    step(TWriteStep::TempVerified);
    struct stat tempStatus {};
    if (::fstat(temp.Fd(), &tempStatus) != 0) throw EInOutError(errno);
    // The caller's record of the write (a journal) may open files of its own: not under the lease.
    if (lease->InUse()) return {TRewriteOutcome::InUse, 0};
    lease.reset();
    if (Options.BeforeCommit) Options.BeforeCommit(static_cast<uint64_t>(tempStatus.st_ino));
    step(TWriteStep::BeforeRename);
    temp.Link();
    // The name still leads to the file read, unchanged meanwhile, and no one has it open to write.
    lease.emplace(File.Fd, Options.Lease);
    if (lease->InUse()) return {TRewriteOutcome::InUse, 0};
    struct stat named {};
    if (::lstat(File.Name.c_str(), &named) != 0 || !SameFile(named, File.Status) || !stillAsRead())
        return {TRewriteOutcome::FileChanged, 0};
    // Mode and owner as they are now (changed while the copy was made: given again); a file
    // made read-only meanwhile is left as it is.
    if (NoWriteBit(now.st_mode)) throw EFOpenError(File.Name);
    if (now.st_mode != given.st_mode || now.st_uid != given.st_uid || now.st_gid != given.st_gid) {
        given = now;
        GiveOwnerAndMode(temp.Fd(), given);
        CopyAttributes(File.Fd, temp.Fd());
    }
    step(TWriteStep::Checked);
    // The two names are exchanged in one step, then the one that went aside is checked: a file
    // another program put under the name since the check above comes back untouched. The old
    // file then lies under the temporary name until that is removed, before the directory is
    // flushed.
    if (::renameat2(AT_FDCWD, temp.Name().c_str(), AT_FDCWD, File.Name.c_str(), RENAME_EXCHANGE) ==
        0) {
        struct stat aside {};
        if (::lstat(temp.Name().c_str(), &aside) != 0 || !SameFile(aside, File.Status)) {
            if (::renameat2(AT_FDCWD, temp.Name().c_str(), AT_FDCWD, File.Name.c_str(),
                            RENAME_EXCHANGE) != 0)
                temp.Keep();  // the other file stays under the temporary name, not removed
            return {TRewriteOutcome::FileChanged, 0};
        }
        temp.Remove();  // the old file, aside
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // A file system without the exchange: rename() replaces, right here, the very file
        // read, checked just before.
        if (::rename(temp.Name().c_str(), File.Name.c_str()) != 0) throw EInOutError(errno);
        temp.Keep();
    } else {
        throw EInOutError(errno);
    }
    step(TWriteStep::Renamed);
    SyncDirectory(directory);
    step(TWriteStep::DirectorySynced);
    return {TRewriteOutcome::WrittenBeside, static_cast<uint64_t>(tempStatus.st_ino)};
}

TRewriteResult ReplaceFileRegion(const TRewriteFile& File, uint64_t Start,
                                 std::span<const uint8_t> Old, std::span<const uint8_t> New,
                                 const TRewriteOptions& Options) {
    const uint64_t fileSize = static_cast<uint64_t>(File.Status.st_size);
    // A region beyond the end (the file changed since it was read) leaves a copy beyond its
    // end, which the replace refuses.
    const uint64_t end = Start + Old.size();
    const uint64_t rest = end <= fileSize ? fileSize - end : 0;
    std::vector<TPiece> pieces;
    pieces.push_back({true, 0, Start, {}});
    if (New.size() == Old.size()) {
        // Only the bytes that differ are written: an unchanged picture is not rewritten.
        auto first = std::mismatch(Old.begin(), Old.end(), New.begin()).first;
        const std::size_t from = static_cast<std::size_t>(first - Old.begin());
        std::size_t to = Old.size();
        while (to > from && Old[to - 1] == New[to - 1]) --to;
        pieces.front().Length += from;
        pieces.push_back({false, 0, to - from, {New.begin() + from, New.begin() + to}});
        pieces.push_back({true, Start + to, Old.size() - to + rest, {}});
    } else {
        pieces.push_back({false, 0, New.size(), {New.begin(), New.end()}});
        pieces.push_back({true, end, rest, {}});
    }
    TRewriteOptions options = Options;
    options.Read.push_back({Start, Old});
    return ReplaceFilePieces(File, pieces, options);
}

TRewriteResult ReplaceFileStart(const TRewriteFile& File, std::span<const uint8_t> OldStart,
                                std::span<const uint8_t> NewStart, const TRewriteOptions& Options) {
    return ReplaceFileRegion(File, 0, OldStart, NewStart, Options);
}

}  // namespace velmora
