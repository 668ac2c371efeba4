#pragma once
// One pair for the walk's file-system calls and the three small classes of the same job: the
// system calls underneath (FileSystemCalls), a stand-in's scope (ReplaceSystemCalls) and the
// current directory's guard. The calls: opening and listing directories, renaming without ever
// replacing, and moving between directories one level at a time without following links.

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "UniqueFd.h"

namespace velmora {

// The system error number of a failed call, 0 on success.
using Errno = int;

enum class EntryType {
    Directory,
    Regular,
    Symlink,
    Other,
    Unknown,  // the listing gave no type and the entry could not be examined
};

struct DirEntry {
    std::string Name;  // bytes as on disk
    EntryType Type;    // as listed: a symlink is a Symlink whatever it points to
    ino_t Ino = 0;     // the inode number the listing gave
    Errno Error = 0;   // Unknown: why the entry could not be examined
};

// Every entry of the directory open as `fd`, which has not been read from yet ("." and ".." left
// out), hidden ones included, read whole before the caller touches any of them. False when the
// directory cannot be listed.
bool ListDirectory(int fd, std::vector<DirEntry>& entries);

// The entry `name` of the directory open as `fd`, as a listing gives it, its type told by a look
// that follows no link; Unknown, with the error, where it cannot be examined.
DirEntry EntryNamed(int fd, const std::string& name);

// Identity of a directory, to check that ".." leads back where the walk came from.
struct DirId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool operator==(const DirId&) const = default;
};

// Where a directory lies: its identity and the mount it belongs to (a bind mount of a folder of
// the same file system has the same device but another mount).
struct DirPlace {
    DirId Id;
    uint64_t Mount = 0;  // the mount's id; 0 where the system cannot tell
    bool SameMount(const DirPlace& other) const {
        return Id.Dev == other.Id.Dev && Mount == other.Mount;
    }
};

// Opens the directory `name` in the directory `at` (a descriptor or AT_FDCWD) without following
// a link in its last component, and tells where it lies. A directory that can be entered but not
// listed is still opened (it then lists as nothing). An invalid descriptor when `name` is no
// directory or cannot be entered.
UniqueFd OpenDirectory(int at, const std::string& name, DirPlace& place);

// The mount points that lie strictly below one directory, read once from the system's table of
// the process's mounts: each by the identity of the directory that holds it and its name there,
// which stay the same when the walk renames directories above it. A mount made after the table
// was read is not in it.
class MountPointsBelow {
public:
    MountPointsBelow() = default;
    // The mount points below the directory open as `top`; none when the table cannot be read.
    // `mountInfo` names the table (tests give their own).
    explicit MountPointsBelow(int top, const char* mountInfo = "/proc/self/mountinfo");

    // The names of the mount points in the directory `dir`, or null when it holds none.
    const std::vector<std::string>* In(const DirId& dir) const;
    bool Empty() const { return FPoints.empty(); }

    // A path of the table with its escapes (\040 for a space, \011, \012, \134) undone.
    static std::string Unescape(std::string_view field);

private:
    struct DirIdHash {
        std::size_t operator()(const DirId& id) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(id.Ino) * 31 +
                                         static_cast<uint64_t>(id.Dev));
        }
    };
    std::unordered_map<DirId, std::vector<std::string>, DirIdHash> FPoints;
};

// The id of the mount the open file `fd` lies on; 0 where the system cannot tell.
uint64_t MountIdOf(int fd);

// Opens the parent of the directory `fd` when it is the directory `expected`; an invalid
// descriptor otherwise.
UniqueFd OpenParentIf(int fd, const DirId& expected);

// Makes the open directory `fd` the current one.
bool MakeCurrent(int fd);

// Makes the directory `name` (relative to the current one, or absolute) current without
// following a link in its last component; false when it is no directory or cannot be entered.
bool EnterDirectory(const std::string& name, DirId& id);

// Makes ".." current if it is the directory `expected`; false otherwise (nothing changes).
bool LeaveDirectory(const DirId& expected);

// Whether an entry can bear the name `name` (bytes): not empty, not "." or "..", no "/" or zero
// byte, at most NAME_MAX bytes.
bool ValidName(std::string_view name);

// Renames `from` to `to` inside the current directory; never replaces an existing entry
// (EEXIST then). Both must be single names. Uses renameat2(RENAME_NOREPLACE), and where the file
// system refuses that flag, RenameNoReplaceFallback.
Errno RenameNoReplace(const std::string& from, const std::string& to);

// The same without the flag, never as a check followed by a rename:
// - a directory claims `to` with mkdir and is renamed onto that empty directory (a rename onto
//   anything else fails), the claim being removed again when the rename fails;
// - anything else is hard-linked to `to` (which fails when `to` exists) and unlinked from `from`;
// - where hard links are refused, `to` is claimed as a new file (O_EXCL) holding kPlaceholder,
//   checked to be still that claim holding just that, and the entry renamed onto it. Only a
//   competitor that deletes the claim and puts its own file there in the moment between that check
//   and the rename could lose that file; no narrower step exists on such a file system.
Errno RenameNoReplaceFallback(const std::string& from, const std::string& to);

// Renames `from` to `to` inside the current directory by way of a new temporary name, for a
// spelling that a case-insensitive file system takes as the entry's own name. When `to` proves
// taken, the entry goes back to `from` (EEXIST); `bears` receives the name the entry bears
// afterwards (`to`, `from`, or, when even the way back is barred, the temporary name).
Errno RenameThroughTemporary(const std::string& from, const std::string& to, std::string& bears);
// Whether `name` has the form of the temporary name RenameThroughTemporary gives an entry
// (".velmora-" PID "-" number ".tmp"): where a run stopped half way left it.
bool IsSpellingTemporaryName(std::string_view name);

// Opens the regular file `name` of the current directory for reading, never through a link and
// never anything but a regular file: a device or FIFO is not opened at all (its type is told by
// a descriptor that opens nothing, through which the file is then opened again). An invalid
// descriptor with errno set otherwise (EEXIST for another kind of entry); `st` is the file's
// status.
UniqueFd OpenRegularFile(const std::string& name, struct stat& st);

// What the fallback's claim of a name holds where hard links are refused: a claim that a stopped
// run left behind is known by it, and removed when the name is claimed again and by undo.
inline constexpr std::string_view kPlaceholder = "velmora: this name is claimed for a rename\n";

// Removes the entry `name` of the current directory when it is a claim the fallback left
// behind: a regular file (never through a link) with one name, holding exactly kPlaceholder,
// that no other process has open. 0 when removed, else why not (EEXIST: it is something else;
// ETXTBSY: another program has it open; the system's error). `Remove` false: only tells
// whether it would be removed (a dry run). RenameNoReplace removes such a claim that stands
// where it renames to.
Errno RemoveLeftPlaceholder(const std::string& name, bool Remove = true);

// A fresh temporary name for a file written beside another: ".velmora-" and six letters or
// digits, drawn at random.
std::string TemporaryName();
// Whether `name` has the form of TemporaryName.
bool IsTemporaryName(std::string_view name);
// Removes the entry `name` of the current directory when it is a file written beside that a
// stopped write left behind: its name of the form of TemporaryName, a regular file (never
// through a link) with one name, that no other process has open (a write in progress). 0 when
// removed, else why not (EEXIST: it is something else; ETXTBSY: another program has it open;
// the system's error). `Remove` false: only tells whether it would be removed (a dry run).
Errno RemoveLeftTemporary(const std::string& name, bool Remove = true);

// Whether the inode numbers of the file system of the open file `fd` last: FAT, exFAT and FUSE
// file systems (exFAT, NTFS, ... through FUSE) number their files anew when mounted again or
// when their cache is dropped, so that a number names another file, or none, later on.
bool InodesLast(int fd);

// Whether an entry named `name` exists in the current directory, as the file system answers
// (a case-insensitive one finds any spelling); links are not followed.
bool NameExists(const std::string& name);

// Keeps the current directory of the process and restores it when it goes out of scope.
class CurrentDirectoryGuard {
public:
    CurrentDirectoryGuard();
    ~CurrentDirectoryGuard();
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

private:
    UniqueFd FFd;
};

// The system calls under the listing, the renames and the existence checks above, each returning as
// the system call does (-1 and errno on failure). Tests put a stand-in in place to play a file
// system that refuses a flag or folds letter case, or a competitor acting between two calls.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;
    virtual int RenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    virtual int RenameAt(int fromDir, const char* from, int toDir, const char* to);
    virtual int LinkAt(int fromDir, const char* from, int toDir, const char* to);
    virtual int UnlinkAt(int dir, const char* name, int flags);
    virtual int MkdirAt(int dir, const char* name, mode_t mode);
    // openat(O_CREAT | O_EXCL): a new empty file, or EEXIST.
    virtual int CreateExclusive(int dir, const char* name);
    virtual int StatAt(int dir, const char* name, struct stat* st, int flags);
    // getdents64: records of the directory `fd` into `buf`; a file system may leave their type
    // unknown.
    virtual long GetDents(int fd, void* buf, std::size_t size);
    // fcntl(F_SETLEASE): FUSE and network file systems refuse every lease.
    virtual int SetLease(int fd, int type);
    // fstatfs: the kind of file system, which tells whether inode numbers last.
    virtual int StatFs(int fd, struct statfs* st);
    // open(O_TMPFILE): a new file without a name in the directory `dir`, for reading and
    // writing; refused (EOPNOTSUPP, EISDIR) where the file system cannot make one.
    virtual int OpenUnnamed(const char* dir, mode_t mode);
};

// The calls in use: the system's unless a test put others in place.
FileSystemCalls& SystemCalls();

// Puts `calls` in place of the system's for as long as it lives.
class ReplaceSystemCalls {
public:
    explicit ReplaceSystemCalls(FileSystemCalls& calls);
    ~ReplaceSystemCalls();
    ReplaceSystemCalls(const ReplaceSystemCalls&) = delete;
    ReplaceSystemCalls& operator=(const ReplaceSystemCalls&) = delete;

private:
    FileSystemCalls* FPrevious;
};

}  // namespace velmora
