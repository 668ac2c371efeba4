#pragma once
// Replacing a file's content by pieces of its old content and new bytes (a tag, say, while the
// audio stays as it is). Every old byte at its old offset and the same size: the new bytes are
// written in place. Otherwise the new file is written beside the old one, without a name where
// the file system allows (else under a fresh temporary name), flushed, given the old file's
// permissions and owner, named and exchanged with the old name in one step, so the name always
// holds the complete old or the complete new file.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/Pieces.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {

// The points where a write can be stopped (by a test standing in for a power cut).
enum class TWriteStep : uint8_t {
    BeforeInPlaceWrite,  // the old file, opened for writing
    InPlaceWritten,      // the new bytes are in the file
    TempCreated,         // the file beside exists, empty
    TempStartWritten,    // it holds the new start (once per literal piece)
    RestChunkCopied,     // once per chunk of the rest
    TempSynced,          // it is complete, on disk, with the old file's permissions
    TempVerified,        // it passed the caller's check
    BeforeRename,        // the old file is still the one read
    Checked,             // the name was found to lead to it, unchanged
    Renamed,             // the name holds the new file
    DirectorySynced,     // the rename is on disk
};

// A file opened for a rewrite: a regular file, never through a link; for reading and writing
// where the file allows it, else for reading only (it is then opened again for the write).
struct TRewriteFile {
    std::string Name;
    int Fd = -1;
    UniqueFd Owned;  // holds Fd when OpenForRewrite opened it; empty when the caller holds it
    struct stat Status {};
    bool Writable = false;
};

// Opens `FileName`, for writing too where the file allows it; raises EFOpenError ("Cannot open
// file %s") when it is not a regular file or cannot be opened for reading.
TRewriteFile OpenForRewrite(const std::string& FileName);

// Bytes the caller read at an offset of the file.
struct TReadBytes {
    uint64_t Offset = 0;
    std::span<const uint8_t> Bytes;
};

struct TRewriteOptions {
    // Called at every step; whatever it raises ends the write there.
    std::function<void(TWriteStep)> Hook;
    // Checks the complete file beside, opened again for reading, before it replaces the old
    // one; false stops the write.
    std::function<bool(const TFileStream& Temp)> Verify;
    // Called once the new file's inode is known, right before the step that makes the change
    // visible (the in-place write or the rename): a journal records the write here.
    std::function<void(uint64_t NewInode)> BeforeCommit;
    // Minimum size of a chunk of the rest copied beside; tests make it small to get many steps.
    std::size_t ChunkSize = std::size_t{8} << 20;
    // False: behave as on a file system that grants no lease (FUSE, NFS): other writers are
    // then looked for among the processes this one can see (FileLease.h).
    bool Lease = true;
    // What the caller read of the file and built the new content from, each at its offset
    // (a tag, a block): checked again right before the write.
    std::vector<TReadBytes> Read;
    // Makes bytes [From, From + Length) of `In` the bytes at `At` of `Out` by sharing the file
    // system's blocks rather than copying them (a reflink); offsets and length are whole blocks.
    // False where the file system cannot share them: the bytes are then copied. Empty: the
    // system's FICLONERANGE. Tests stand in for a file system that can, or cannot.
    std::function<bool(int In, uint64_t From, int Out, uint64_t At, uint64_t Length)> ShareBlocks;
};

enum class TRewriteOutcome {
    WrittenInPlace,
    WrittenBeside,
    FileChanged,  // the file changed since it was read: nothing written
    NotVerified,  // the file beside failed the check: nothing written
    HardLinked,   // other names share the file and would keep the old one: nothing written
    InUse,        // another program has the file open for writing: nothing written
};

struct TRewriteResult {
    TRewriteOutcome Outcome;
    uint64_t Inode = 0;  // the inode that bears the name afterwards
};

// Replaces the content of `File` with `Pieces`, whose copies are ranges of the file as it was read.
// When every copied range keeps its offset and the size stays, the literal pieces are written in
// place, in one write from the first to the last of them; else the file is written beside and
// exchanged. Right before the write (in place) or the exchange (beside), through the descriptor
// read from, the file must still be the one read, of the size read, holding exactly the bytes
// of TRewriteOptions::Read: otherwise nothing is written (FileChanged). Where the file system
// grants a lease, the file is held against other writers for the check and the write, and a file
// another program has open for writing is left alone (InUse); elsewhere a moment remains between
// the check and the write. Raises EFOpenError when the file cannot be opened for writing or has
// no write bit at that moment (a read-only file), and the system's errors of the write as
// EInOutError or EWriteError, after removing the file beside. The old file is never changed by a
// failed write beside, and the new one takes the mode, owner and attributes the old one has
// right before the exchange.
// Written beside, the whole blocks of a copied range that keeps its offset within a block share
// the old file's blocks where the file system offers it (Btrfs, XFS), so that the audio of a
// large file is neither read nor written again.
TRewriteResult ReplaceFilePieces(const TRewriteFile& File, std::span<const TPiece> Pieces,
                                 const TRewriteOptions& Options);

// Replaces bytes [Start, Start + OldSize) of `File` with `New` and keeps the rest, as
// ReplaceFilePieces does; `Old` holds what the caller read there (only differing bytes are
// written in place), and is checked again right before the write.
TRewriteResult ReplaceFileRegion(const TRewriteFile& File, uint64_t Start,
                                 std::span<const uint8_t> Old, std::span<const uint8_t> New,
                                 const TRewriteOptions& Options);

// ReplaceFileRegion from the file's start.
TRewriteResult ReplaceFileStart(const TRewriteFile& File, std::span<const uint8_t> OldStart,
                                std::span<const uint8_t> NewStart, const TRewriteOptions& Options);

}  // namespace velmora
