#pragma once
// Whether other programs use a file while it is written: a lease where the file system grants
// one, and where it does not (FUSE, NFS, a file of another owner without the right to lease it),
// a look at the open files of the processes this one can see.

namespace velmora {

// Whether a process other than this one has the file open as `Fd` open: for writing, or with
// `Writers` false in any way. Only processes whose open files this one may look at count (those
// of its own user; every one for root); a file system other than /proc's own answers nothing.
bool OpenElsewhere(int Fd, bool Writers = true);

// The file held against other programs while it is checked and written. On a descriptor open
// for reading only, a read lease: granted only while no one has the file open for writing, broken
// when someone opens it so. On one open for writing, a write lease: granted only while no other
// descriptor is open on the file, broken by any open. The kernel holds a breaking opener back
// until the lease goes (or a grace of its own passes). Where no lease is granted for any other
// reason than another open, the processes this one can see are looked at instead, once: the
// file is in use when one of them has it open for writing (or at all, for a write lease).
class TFileLease {
public:
    TFileLease() = default;
    // `Ask` false: as where the file system grants no lease.
    TFileLease(int Fd, bool Ask = true);
    ~TFileLease() { Release(); }
    TFileLease(const TFileLease&) = delete;
    TFileLease& operator=(const TFileLease&) = delete;

    // Another program had the file open when the lease was asked for, or opened it since.
    bool InUse() const;
    // Whether the lease was granted.
    bool Held() const { return FHeld; }
    void Release();

private:
    int FFd = -1;
    int FType = 0;
    bool FHeld = false;
    bool FInUse = false;
};

}  // namespace velmora
