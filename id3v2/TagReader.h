#pragma once
// Delivers the bytes of one ID3v2 tag that follow its 10-byte header, in order, through a ring
// of four 16,384-byte blocks, undoing tag-level unsynchronisation while bytes come in.
// One reader serves one load and is released when the load ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

    // Opens the file for reading (regular files only; never blocks).
    void OpenFile(const std::string& FileName);
    TFileStream& ReaderFile() { return *FReaderFile; }
    int64_t FileSize() { return FReaderFile->Size(); }
    // Positions the file; the reader then reads it forward only.
    void SeekFile(int64_t Position);
    // Reads exactly `Count` bytes straight from the file (the tag header), else EReadError.
    void ReadFromFile(TMemoryStream& Dest, uint32_t Count);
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

    // True when `Buffer` begins the padding: "MP3e", or nothing but zero bytes.
    static bool IsPaddingBlock(const TMemoryStream& Buffer);

    uint32_t Remaining() const { return FRemaining; }
    // Declares the rest of the tag consumed (the loader found the padding).
    void DiscardRemaining() { FRemaining = 0; }
    uint32_t FillCount() const { return FFillCount; }
    uint32_t ReadPos() const { return FReadPos; }
    uint32_t WritePos() const { return FWritePos; }
    bool FileExhausted() const { return FFileExhausted; }
    bool UnsyncAtEnd() const { return FUnsyncAtEnd; }

  private:
    void RefillRing();
    uint32_t RemoveRingUnsync(uint32_t First, uint32_t Last);
    // Copies `Count` bytes from the file into the ring at WritePos, one block at most.
    void CopyFromFile(uint32_t Count);
    uint32_t UpdateRemaining();

    Tid3v2tag& FCurrentTag;
    std::unique_ptr<TFileStream> FReaderFile;
    std::unique_ptr<TMemoryStream> FHeaderBuffer;
    std::unique_ptr<uint8_t[]> FRing;  // the four blocks, back to back

    uint32_t FTagStart;
    uint32_t FTagSize = 0;
    int64_t FFilePos = 0;
    uint32_t FFillCount = 0;
    uint32_t FReadPos = 0;
    uint32_t FWritePos = 0;
    uint32_t FRemaining = 0;
    bool FFileExhausted = false;
    bool FUnsyncAtEnd = false;
};

}  // namespace velmora
