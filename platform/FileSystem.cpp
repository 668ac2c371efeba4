// One pair for the walk's file-system calls and the three small classes of the same job (see
// the header).
#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

#include "FileLease.h"
#include "Streams.h"

namespace velmora {

namespace {

FileSystemCalls* gReplacement = nullptr;

EntryType TypeOf(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISREG(mode)) return EntryType::Regular;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    return EntryType::Other;
}

bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` is still the entry `st`, looked at right now.
bool StillSame(FileSystemCalls& fs, const char* name, const struct stat& st) {
    struct stat now {};
    return fs.StatAt(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameEntry(now, st);
}

// Removes `name` only while it is still the entry `st` (one this program made).
void RemoveIfSame(FileSystemCalls& fs, const char* name, const struct stat& st, int flags) {
    if (StillSame(fs, name, st)) fs.UnlinkAt(AT_FDCWD, name, flags);
}

// Whether a rename onto an existing directory is refused as such (FAT through FUSE refuses
// every rename onto an existing entry), not because of what stands there.
bool ClaimRefused(Errno err) {
    return err == EPERM || err == EACCES || err == EEXIST || err == ENOSYS || err == EOPNOTSUPP;
}

// A rename onto an empty directory replaces it, onto anything else it fails: once the name is
// claimed by our own empty directory, nothing of anyone else's can be lost. Where the file system
// refuses a rename onto a directory, the claim goes again and the directory is renamed onto the
// free name: a directory replaces only an empty directory, so what another program makes there
// in that moment is lost only when it is an empty directory.
Errno RenameDirectoryOntoClaim(FileSystemCalls& fs, const char* from, const char* to,
                               const struct stat& src) {
    if (fs.MkdirAt(AT_FDCWD, to, 0700) != 0) return errno;
    struct stat claim {};
    if (fs.StatAt(AT_FDCWD, to, &claim, AT_SYMLINK_NOFOLLOW) != 0) return EEXIST;
    // The entry to move is still the one looked at: another program's directory put under the
    // old name meanwhile is not moved.
    if (!StillSame(fs, from, src)) {
        RemoveIfSame(fs, to, claim, AT_REMOVEDIR);
        return ENOENT;
    }
    if (fs.RenameAt(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
    Errno err = errno;
    if (!ClaimRefused(err) || !StillSame(fs, to, claim)) {
        RemoveIfSame(fs, to, claim, AT_REMOVEDIR);
        // Something other than our claim stood there by then.
        return err == ENOTEMPTY || err == ENOTDIR ? EEXIST : err;
    }
    // Only an empty directory can be removed: one that another program filled stays.
    if (fs.UnlinkAt(AT_FDCWD, to, AT_REMOVEDIR) != 0) return EEXIST;
    if (!StillSame(fs, from, src)) return ENOENT;
    if (fs.RenameAt(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
    err = errno;
    return err == ENOTEMPTY || err == ENOTDIR ? EEXIST : err;
}

std::span<const uint8_t> PlaceholderBytes() {
    return {reinterpret_cast<const uint8_t*>(kPlaceholder.data()), kPlaceholder.size()};
}

// Without hard links: the name is claimed by a new file holding kPlaceholder, and the rename
// replaces only that claim, checked right before: still the same entry, still holding just that
// (a program that opened the name and wrote into the claim keeps its bytes), and the entry to
// move still the one looked at. What remains is the moment between that check and the rename.
// A claim that a stopped run left under the name is removed first.
Errno RenameOntoClaimedFile(FileSystemCalls& fs, const char* from, const char* to,
                            const struct stat& src) {
    UniqueFd claimFd(fs.CreateExclusive(AT_FDCWD, to));
    if (!claimFd) {
        const Errno err = errno;
        if (err != EEXIST || RemoveLeftPlaceholder(to) != 0) return err;
        claimFd.Reset(fs.CreateExclusive(AT_FDCWD, to));
        if (!claimFd) return errno;
    }
    struct stat claim {};
    if (::fstat(claimFd.Get(), &claim) != 0) return EEXIST;
    if (::pwrite(claimFd.Get(), kPlaceholder.data(), kPlaceholder.size(), 0) !=
        static_cast<ssize_t>(kPlaceholder.size())) {
        const Errno err = errno ? errno : ENOSPC;
        RemoveIfSame(fs, to, claim, 0);
        return err;
    }
    const off_t size = static_cast<off_t>(kPlaceholder.size());
    struct stat now {
    }, held{};
    if (fs.StatAt(AT_FDCWD, to, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameEntry(now, claim) ||
        now.st_size != size || ::fstat(claimFd.Get(), &held) != 0 || held.st_size != size ||
        !HoldsAt(claimFd.Get(), 0, PlaceholderBytes()))
        return EEXIST;  // no longer ours, or written into: left alone
    if (!StillSame(fs, from, src)) {
        RemoveIfSame(fs, to, claim, 0);
        return ENOENT;
    }
    if (fs.RenameAt(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
    Errno err = errno;
    RemoveIfSame(fs, to, claim, 0);
    return err;
}

bool LinksRefused(Errno err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV || err == EMLINK;
}

}  // namespace

int FileSystemCalls::RenameAt2(int fromDir, const char* from, int toDir, const char* to,
                               unsigned flags) {
    return ::renameat2(fromDir, from, toDir, to, flags);
}
int FileSystemCalls::RenameAt(int fromDir, const char* from, int toDir, const char* to) {
    return ::renameat(fromDir, from, toDir, to);
}
int FileSystemCalls::LinkAt(int fromDir, const char* from, int toDir, const char* to) {
    return ::linkat(fromDir, from, toDir, to, 0);
}
int FileSystemCalls::UnlinkAt(int dir, const char* name, int flags) {
    return ::unlinkat(dir, name, flags);
}
int FileSystemCalls::MkdirAt(int dir, const char* name, mode_t mode) {
    return ::mkdirat(dir, name, mode);
}
int FileSystemCalls::CreateExclusive(int dir, const char* name) {
    return ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}
int FileSystemCalls::StatAt(int dir, const char* name, struct stat* st, int flags) {
    return ::fstatat(dir, name, st, flags);
}

long FileSystemCalls::GetDents(int fd, void* buf, std::size_t size) {
    return ::getdents64(fd, buf, size);
}
int FileSystemCalls::SetLease(int fd, int type) {
    return ::fcntl(fd, F_SETLEASE, type);
}
int FileSystemCalls::StatFs(int fd, struct statfs* st) {
    return ::fstatfs(fd, st);
}
int FileSystemCalls::OpenUnnamed(const char* dir, mode_t mode) {
    return ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

FileSystemCalls& SystemCalls() {
    static FileSystemCalls system;
    return gReplacement ? *gReplacement : system;
}

ReplaceSystemCalls::ReplaceSystemCalls(FileSystemCalls& calls)
    : FPrevious(std::exchange(gReplacement, &calls)) {}

ReplaceSystemCalls::~ReplaceSystemCalls() {
    gReplacement = FPrevious;
}

bool ListDirectory(int fd, std::vector<DirEntry>& entries) {
    entries.clear();
    // getdents64 straight into a buffer as large as the one readdir uses, without the DIR
    // stream's own descriptor and stat.
    alignas(8) char buf[32768];
    FileSystemCalls& fs = SystemCalls();
    for (;;) {
        ssize_t n = fs.GetDents(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t pos = 0; pos < n;) {
            const char* record = buf + pos;
            unsigned short length;
            unsigned char dtype;
            ino64_t ino;
            std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
            std::memcpy(&dtype, record + offsetof(dirent64, d_type), sizeof dtype);
            std::memcpy(&ino, record + offsetof(dirent64, d_ino), sizeof ino);
            pos += length;
            const char* name = record + offsetof(dirent64, d_name);
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            DirEntry& e = entries.emplace_back(DirEntry{name, EntryType::Other, ino, 0});
            switch (dtype) {
                case DT_DIR:
                    e.Type = EntryType::Directory;
                    break;
                case DT_REG:
                    e.Type = EntryType::Regular;
                    break;
                case DT_LNK:
                    e.Type = EntryType::Symlink;
                    break;
                case DT_UNKNOWN: {
                    // Some file systems leave the type to a stat.
                    struct stat st {};
                    if (fs.StatAt(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                        e.Type = TypeOf(st.st_mode);
                    } else {
                        e.Type = EntryType::Unknown;
                        e.Error = errno;
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
}

DirEntry EntryNamed(int fd, const std::string& name) {
    struct stat st {};
    if (SystemCalls().StatAt(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {name, EntryType::Unknown, 0, errno};
    return {name, TypeOf(st.st_mode), st.st_ino, 0};
}

bool ValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

UniqueFd OpenDirectory(int at, const std::string& name, DirPlace& place) {
    constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | kFlags));
    // O_PATH needs no read right: a directory that can be entered but not listed is still
    // entered, and then lists as empty.
    if (!fd && errno == EACCES) fd.Reset(::openat(at, name.c_str(), O_PATH | kFlags));
    if (!fd) return fd;
    struct statx sx {};
    if (::statx(fd.Get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return {};
    place.Id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    place.Mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return fd;
}

std::string MountPointsBelow::Unescape(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4 && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

MountPointsBelow::MountPointsBelow(int top, const char* mountInfo) {
    // Where the directory lies, as the table names places (from the process's root).
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", top);
    std::string topPath(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink(link, topPath.data(), topPath.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= topPath.size() || topPath[0] != '/') return;
    topPath.resize(static_cast<std::size_t>(n));
    if (topPath.back() != '/') topPath += '/';

    UniqueFd table(::open(mountInfo, O_RDONLY | O_CLOEXEC));
    if (!table) return;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(table.Get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    // Each line: id, parent id, major:minor, root, mount point, ... (fields split by spaces).
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::size_t from = 0;
        std::string_view field;
        for (int k = 0; k < 5 && from <= line.size(); ++k) {
            std::size_t space = line.find(' ', from);
            field = line.substr(from, space == std::string_view::npos ? line.npos : space - from);
            from = space == std::string_view::npos ? line.size() + 1 : space + 1;
        }
        std::string point = Unescape(field);
        if (point.size() <= topPath.size() || point.compare(0, topPath.size(), topPath) != 0)
            continue;
        std::size_t slash = point.rfind('/');
        std::string parent = point.substr(0, slash);
        std::string name = point.substr(slash + 1);
        if (name.empty()) continue;
        // The directory that holds it, as the walk will find it: through every mount above.
        struct stat st {};
        if (::stat(parent.c_str(), &st) != 0) continue;
        std::vector<std::string>& names = FPoints[DirId{st.st_dev, st.st_ino}];
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
}

const std::vector<std::string>* MountPointsBelow::In(const DirId& dir) const {
    auto it = FPoints.find(dir);
    return it == FPoints.end() ? nullptr : &it->second;
}

uint64_t MountIdOf(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return 0;
    return sx.stx_mnt_id;
}

UniqueFd OpenParentIf(int fd, const DirId& expected) {
    UniqueFd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent && errno == EACCES)
        parent.Reset(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent || ::fstat(parent.Get(), &st) != 0 || DirId{st.st_dev, st.st_ino} != expected)
        return {};
    return parent;
}

bool MakeCurrent(int fd) {
    return ::fchdir(fd) == 0;
}

bool EnterDirectory(const std::string& name, DirId& id) {
    DirPlace place;
    UniqueFd fd = OpenDirectory(AT_FDCWD, name, place);
    if (!fd || ::fchdir(fd.Get()) != 0) return false;
    id = place.Id;
    return true;
}

bool LeaveDirectory(const DirId& expected) {
    UniqueFd fd = OpenParentIf(AT_FDCWD, expected);
    return fd && ::fchdir(fd.Get()) == 0;
}

Errno RenameNoReplace(const std::string& from, const std::string& to) {
    FileSystemCalls& fs = SystemCalls();
    if (fs.RenameAt2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL here means the flag is not supported: the names are single, valid names.
    if (errno == EINVAL) return RenameNoReplaceFallback(from, to);
    // A claim of the name that a stopped run left (on this file system, or on one the tree was
    // copied from) holds the name for nobody.
    const Errno err = errno;
    if (err != EEXIST || RemoveLeftPlaceholder(to) != 0) return err;
    if (fs.RenameAt2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

Errno RenameNoReplaceFallback(const std::string& from, const std::string& to) {
    FileSystemCalls& fs = SystemCalls();
    struct stat src {};
    if (fs.StatAt(AT_FDCWD, from.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(src.st_mode)) return RenameDirectoryOntoClaim(fs, from.c_str(), to.c_str(), src);
    // linkat fails with EEXIST when `to` exists: the check and the claim are one step.
    if (fs.LinkAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0) {
        // The old name goes only while it is still our entry: a file another program saved
        // under it meanwhile stays, and ours is under the new name all the same.
        if (!StillSame(fs, from.c_str(), src)) return 0;
        if (fs.UnlinkAt(AT_FDCWD, from.c_str(), 0) == 0) return 0;
        Errno err = errno;
        RemoveIfSame(fs, to.c_str(), src, 0);
        return err;
    }
    if (!LinksRefused(errno)) return errno;
    return RenameOntoClaimedFile(fs, from.c_str(), to.c_str(), src);
}

Errno RenameThroughTemporary(const std::string& from, const std::string& to, std::string& bears) {
    static unsigned serial = 0;
    bears = from;
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = ".velmora-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".tmp";
        Errno err = RenameNoReplace(from, temp);
        if (err == 0) break;
        if (err != EEXIST || attempt == 9) return err;
    }
    Errno err = RenameNoReplace(temp, to);
    if (err == 0) {
        bears = to;
        return 0;
    }
    if (RenameNoReplace(temp, from) != 0) bears = temp;
    return err;
}

UniqueFd OpenRegularFile(const std::string& name, struct stat& st) {
    UniqueFd path(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path || ::fstat(path.Get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return {};
    }
    char again[48];
    std::snprintf(again, sizeof again, "/proc/self/fd/%d", path.Get());
    UniqueFd fd(::open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT)  // no /proc: by its name, checked to be the same file below
        fd.Reset(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (!fd || ::fstat(fd.Get(), &now) != 0) return {};
    if (!SameEntry(now, st) || !S_ISREG(now.st_mode)) {
        errno = EEXIST;
        return {};
    }
    st = now;
    return fd;
}

namespace {

// OpenRegularFile, of a file with one name only.
UniqueFd OpenSingleRegular(const std::string& name, struct stat& st) {
    UniqueFd fd = OpenRegularFile(name, st);
    if (fd && st.st_nlink != 1) {
        errno = EEXIST;
        return {};
    }
    return fd;
}

// Removes `name` of the current directory when it is a regular file with one name that `left`
// (given its open descriptor and status) takes for something a stopped write left behind, and no
// other process has it open: a write lease is granted only then, else (where leases are refused)
// no process this one can see may have it open. It is held until the name is gone.
template <typename Left>
Errno RemoveIfLeft(const std::string& name, Left&& left, bool remove = true) {
    FileSystemCalls& fs = SystemCalls();
    struct stat st {};
    UniqueFd fd = OpenSingleRegular(name, st);
    if (!fd) return errno;
    if (!left(fd.Get(), st)) return EEXIST;
    const bool held = fs.SetLease(fd.Get(), F_WRLCK) == 0;
    if (!held && (errno == EAGAIN || OpenElsewhere(fd.Get(), false))) return ETXTBSY;
    Errno err = 0;
    if (!StillSame(fs, name.c_str(), st))
        err = EEXIST;
    else if (!remove)
        err = ::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    else if (fs.UnlinkAt(AT_FDCWD, name.c_str(), 0) != 0)
        err = errno;
    if (held) fs.SetLease(fd.Get(), F_UNLCK);
    return err;
}

constexpr std::string_view kTemporaryPrefix = ".velmora-";
constexpr std::size_t kTemporaryLetters = 6;
constexpr std::string_view kTemporaryAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

Errno RemoveLeftPlaceholder(const std::string& name, bool Remove) {
    // Only a file of the claim's size is opened at all.
    struct stat st {};
    if (SystemCalls().StatAt(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kPlaceholder.size()))
        return EEXIST;
    return RemoveIfLeft(
        name,
        [](int fd, const struct stat& now) {
            return now.st_size == static_cast<off_t>(kPlaceholder.size()) &&
                   HoldsAt(fd, 0, PlaceholderBytes());
        },
        Remove);
}

std::string TemporaryName() {
    uint8_t random[kTemporaryLetters];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No randomness to be had: the clock and a counter, which an exclusive create checks.
        static unsigned serial = 0;
        uint64_t seed = static_cast<uint64_t>(::clock()) * 2654435761u + ++serial;
        for (uint8_t& r : random) r = static_cast<uint8_t>(seed >>= 7);
    }
    std::string name(kTemporaryPrefix);
    for (uint8_t r : random) name += kTemporaryAlphabet[r % kTemporaryAlphabet.size()];
    return name;
}

bool IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryPrefix.size() + kTemporaryLetters ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix)
        return false;
    return name.find_first_not_of(kTemporaryAlphabet, kTemporaryPrefix.size()) ==
           std::string_view::npos;
}

Errno RemoveLeftTemporary(const std::string& name, bool Remove) {
    if (!IsTemporaryName(name)) return EEXIST;
    return RemoveIfLeft(
        name, [](int, const struct stat&) { return true; }, Remove);
}

bool InodesLast(int fd) {
    struct statfs st {};
    if (SystemCalls().StatFs(fd, &st) != 0) return true;
    switch (static_cast<unsigned long>(st.f_type)) {
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
        case FUSE_SUPER_MAGIC:
            return false;
        default:
            return true;
    }
}

bool IsSpellingTemporaryName(std::string_view name) {
    constexpr std::string_view kPrefix = ".velmora-", kSuffix = ".tmp";
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix))
        return false;
    name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const std::size_t dash = name.find('-');
    auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
           digits(name.substr(dash + 1));
}

bool NameExists(const std::string& name) {
    struct stat st {};
    return SystemCalls().StatAt(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

CurrentDirectoryGuard::CurrentDirectoryGuard()
    : FFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
    // A failure leaves nothing sensible to do: the folder we came from is gone.
    if (FFd) (void)!::fchdir(FFd.Get());
}

}  // namespace velmora
