#pragma once
// Delivers the bytes of one ID3v2 tag that follow its 10-byte header, in order, through a ring
// of four 16,384-byte blocks, undoing version 3 tag-level unsynchronisation while bytes come in.
// One reader serves one load and is released when the load ends.

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Streams.h"

namespace velmora {

class Tid3v2tag;

class TTagReader {
public:
    // A reader for a load into `CurrentTag` of the tag that starts at file offset `TagStart`.
    TTagReader(Tid3v2tag& CurrentTag, uint32_t TagStart);
    TTagReader(const TTagReader&) = delete;
    TTagReader& operator=(const TTagReader&) = delete;
    ~TTagReader() { ReleaseReader(); }

    // Opens the file for reading (regular files only; never blocks) and notes its size.
    void OpenFile(const std::string& FileName);
    // Reads a file its caller has open (and keeps open for the load) instead.
    void UseFile(const TFileStream& File);
    // The file's size when it was opened: the file is read forward only, once.
    int64_t FileSize() const { return FFileSize; }
    int FileHandle() const { return FFile->Handle(); }
    const struct stat& FileStatus() const { return FFile->StatusAtOpen(); }
    // Positions the file; the reader then reads it forward only.
    void SeekFile(int64_t Position) { FFilePos = Position; }
    // Reads exactly `Count` bytes straight from the file (the tag header), else EReadError.
    // What the file holds of a whole ring after them comes along in the same read, into the
    // ring for a prime that follows (it counts as held only once the prime takes it): a tag
    // below 64 KiB then costs a single read.
    void ReadFromFile(TMemoryStream& Dest, uint32_t Count);
    // The file position the chunked reading has reached; the reader's own reads may be ahead.
    int64_t FilePosition() const { return FFilePos; }

    // The loader's work buffer, created on first use.
    TMemoryStream& HeaderBuffer();

    void SetTagSize(uint32_t TagSize) { FTagSize = TagSize; }
    uint32_t TagStart() const { return FTagStart; }
    int64_t TagEnd() const { return int64_t{FTagStart} + 10 + FTagSize; }

    // Fills the ring from the file positioned just past the tag header.
    void PrimeReader();
    // Appends the next `ByteCount` bytes of the tag to `Dest` at its position; EReadError when
    // fewer remain (Dest then keeps none of them). Returns `ByteCount`.
    uint32_t ReadTagBytes(TMemoryStream& Dest, uint32_t ByteCount);
    // ReadTagBytes into the Data of frame `Index` of the tag being loaded.
    uint32_t ReadFramePayload(int Index, uint32_t ByteCount);
    // Progress of the tag being loaded, from the bytes copied from the file so far.
    void UpdateProgress();
    // Frees the file, the ring and the header buffer.
    void ReleaseReader();

    // Notes the tag header's bytes as read, for StoredTag.
    void NoteHeader(const uint8_t* Header) { std::memcpy(FHeader.data(), Header, FHeader.size()); }
    // The whole tag as the file holds it (header, extended header, frames, padding) when one
    // read brought all of it and the reader still holds it: a tag below the ring's size without
    // unsynchronisation to undo. Empty otherwise.
    std::vector<uint8_t> StoredTag() const;

    // True when `Buffer` begins the padding: "MP3e", or nothing but zero bytes.
    static bool IsPaddingBlock(const TMemoryStream& Buffer);

    // The counters of the chunked reading: what the ring holds by its rules, whichever way the
    // bytes travel (see ReadTagBytes).
    uint32_t Remaining() const { return FRemaining; }
    // Declares the rest of the tag consumed (the loader found the padding).
    void DiscardRemaining() { FRemaining = 0; }
    uint32_t FillCount() const { return FFillCount; }
    uint32_t ReadPos() const { return FReadPos; }
    uint32_t WritePos() const { return FWritePos; }
    bool FileExhausted() const { return FFileExhausted; }
    bool UnsyncAtEnd() const { return FUnsyncAtEnd; }

private:
    // Takes `ByteCount` bytes out of the ring chunk by chunk, refilling it as needed; copies
    // them to `Out` unless that is null.
    void TakeChunks(uint8_t* Out, uint32_t ByteCount);
    void RefillRing();
    // Brings `Count` bytes of the file into the ring at WritePos.
    void FillRing(uint32_t Count);
    uint32_t RemoveRingUnsync(uint32_t First, uint32_t Last);
    // Delivers `Count` bytes from file offset `From` on, without unsynchronisation to undo.
    void DeliverDirect(uint8_t* Out, int64_t From, uint32_t Count);
    // The ring's bytes from position `Position` on, `Count` of them, as at most two parts.
    int RingParts(uint32_t Position, uint32_t Count, iovec* Parts);
    // Reads the file from `Offset` into the parts until they are full or the file ends;
    // returns the count read.
    std::size_t ReadParts(int64_t Offset, iovec* Parts, int Count);
    uint32_t UpdateRemaining();

    Tid3v2tag& FCurrentTag;
    std::array<uint8_t, 10> FHeader{};
    std::unique_ptr<TFileStream> FReaderFile;  // the file, when the reader opened it
    const TFileStream* FFile = nullptr;        // the file read
    std::unique_ptr<TMemoryStream> FHeaderBuffer;
    std::unique_ptr<uint8_t[]> FRing;  // the four blocks, back to back

    uint32_t FTagStart;
    uint32_t FTagSize = 0;
    int64_t FFileSize = 0;
    int64_t FFilePos = 0;
    uint32_t FFillCount = 0;
    uint32_t FReadPos = 0;
    uint32_t FWritePos = 0;
    uint32_t FRemaining = 0;
    bool FFileExhausted = false;
    bool FUnsyncAtEnd = false;
    // Tag-level unsynchronisation undone here (version 3), as the tag stated it when the reader
    // was primed.
    bool FUnsynchronised = false;
    // The file's bytes from FAheadAt on that ReadFromFile brought into the ring, FAhead of them.
    int64_t FAheadAt = -1;
    uint32_t FAhead = 0;
    // Without unsynchronisation: the file offset just past the bytes the ring really holds.
    // Byte k of the tag body stands at ring position k mod 65,536, as in the chunked reading.
    int64_t FHeldEnd = 0;
    // The file position the progress was last set from.
    int64_t FProgressPos = -1;
};

}  // namespace velmora
