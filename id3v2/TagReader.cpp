#include "id3v2/TagReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "id3v2/Limits.h"
#include "id3v2/Tag.h"
#include "platform/Exceptions.h"

namespace velmora {

TTagReader::TTagReader(Tid3v2tag& CurrentTag, uint32_t TagStart)
    : FCurrentTag(CurrentTag), FTagStart(TagStart) {}

void TTagReader::OpenFile(const std::string& FileName) {
    FReaderFile = std::make_unique<TFileStream>(FileName, TFileStream::Mode::Read);
    FFilePos = 0;
}

void TTagReader::SeekFile(int64_t Position) {
    FFilePos = FReaderFile->Seek(Position, SeekOrigin::Beginning);
}

void TTagReader::ReadFromFile(TMemoryStream& Dest, uint32_t Count) {
    std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(Count);
    FReaderFile->ReadBuffer(bytes.get(), Count);
    FFilePos += Count;
    Dest.WriteBuffer(bytes.get(), Count);
}

TMemoryStream& TTagReader::HeaderBuffer() {
    if (!FHeaderBuffer) FHeaderBuffer = std::make_unique<TMemoryStream>();
    return *FHeaderBuffer;
}

void TTagReader::CopyFromFile(uint32_t Count) {
    FReaderFile->ReadBuffer(FRing.get() + FWritePos, Count);
    FFilePos += Count;
}

uint32_t TTagReader::UpdateRemaining() {
    FRemaining = static_cast<uint32_t>(TagEnd() - FFilePos + FFillCount);
    return FRemaining;
}

void TTagReader::PrimeReader() {
    FFileExhausted = false;
    FUnsyncAtEnd = false;
    FRing = std::make_unique_for_overwrite<uint8_t[]>(kRingSize);

    const uint32_t count = std::min(FTagSize, kRingSize);
    for (FWritePos = 0; FWritePos < count;) {
        const uint32_t piece = std::min(count - FWritePos, kRingBlockSize);
        CopyFromFile(piece);
        FWritePos += piece;
    }
    FFillCount = count;
    if (FTagSize < kRingSize) FFileExhausted = true;
    FReadPos = 0;
    if (FCurrentTag.Unsynchronised() && FFillCount >= 2)
        FFillCount -= RemoveRingUnsync(0, FFillCount - 1);
    FWritePos = FFillCount & kRingMask;
    UpdateRemaining();
    UpdateProgress();
}

uint32_t TTagReader::ReadTagBytes(TMemoryStream& Dest, uint32_t ByteCount) {
    if (ByteCount > FRemaining) throw EReadError();
    if (ByteCount == 0) return 0;
    const int64_t start = Dest.Position();
    const int64_t oldSize = Dest.Size();
    const int64_t end = start + ByteCount;
    if (end > oldSize) Dest.SetSize(static_cast<std::size_t>(end));
    try {
        uint8_t* out = Dest.Memory() + start;
        uint32_t left = ByteCount;
        while (left > 0) {
            // A chunk never runs past the end of a block, so it never wraps around the ring.
            const uint32_t chunk = std::min(left, kRingBlockSize - FReadPos % kRingBlockSize);
            if (!FFileExhausted && FFillCount < chunk + kRingMargin) RefillRing();
            // Remaining counts bytes before a refill takes out unsynchronisation zeros; a
            // request it let through may still reach past the bytes really left.
            if (FFillCount < chunk) throw EReadError();
            std::memcpy(out, FRing.get() + FReadPos, chunk);
            out += chunk;
            FFillCount -= chunk;
            left -= chunk;
            FReadPos = (FReadPos + chunk) & kRingMask;
        }
    } catch (...) {
        Dest.SetSize(static_cast<std::size_t>(oldSize));
        Dest.SetPosition(start);
        throw;
    }
    Dest.SetPosition(end);
    UpdateRemaining();
    return ByteCount;
}

uint32_t TTagReader::ReadFramePayload(int Index, uint32_t ByteCount) {
    return ReadTagBytes(FCurrentTag.FFrameIndex.Data(Index), ByteCount);
}

void TTagReader::RefillRing() {
    const uint32_t oldEnd = (FReadPos + FFillCount) & kRingMask;
    uint32_t wanted =
        static_cast<uint32_t>(std::min<int64_t>(kRingSize - FFillCount, TagEnd() - FFilePos));
    const bool copies = wanted > 0;
    while (wanted > 0) {
        const uint32_t piece = std::min(wanted, kRingBlockSize - FWritePos % kRingBlockSize);
        CopyFromFile(piece);
        FWritePos = (FWritePos + piece) & kRingMask;
        wanted -= piece;
        // Equal positions after a copy mean a full ring.
        FFillCount =
            FReadPos < FWritePos ? FWritePos - FReadPos : kRingSize - (FReadPos - FWritePos);
        UpdateProgress();
    }
    if (FFilePos == TagEnd()) FFileExhausted = true;

    // Tag-level unsynchronisation is undone in every byte of the tag, in version 4 as in
    // version 3. The pass starts two bytes before the old end, so the last byte held (never
    // judged) is judged with its follower now in the ring. When the previous pass took out the
    // byte just before its end, the byte at old end - 1 is that zero's follower: it must not
    // be judged, but the first new byte must be, against its true predecessor.
    if (FCurrentTag.Unsynchronised() && copies) {
        const uint32_t first = (oldEnd - (FUnsyncAtEnd ? 1 : 2)) & kRingMask;
        const uint32_t last = (FWritePos - 1) & kRingMask;
        FFillCount -= RemoveRingUnsync(first, last);
        FWritePos = (FReadPos + FFillCount) & kRingMask;
    }
}

// ID3v2.3.0 section 5 / ID3v2.4.0 structure section 6.1: a 0x00 was inserted after every
// 0xFF that was followed by 0x00 or by a byte of 0xE0 and above. Judged on the bytes as they
// stood before the pass; the bytes at First and Last are never judged.
uint32_t TTagReader::RemoveRingUnsync(uint32_t First, uint32_t Last) {
    FUnsyncAtEnd = false;
    if (Last == First) return 0;
    uint8_t* const ring = FRing.get();
    const uint32_t length = ((Last - First) & kRingMask) + 1;
    uint32_t removed = 0;
    uint32_t lastRemoved = 0;
    uint32_t kept = 1;  // offset from First of the next kept byte
    uint8_t prev = ring[First];
    for (uint32_t i = 1; i + 1 < length; ++i) {
        const uint8_t cur = ring[(First + i) & kRingMask];
        const uint8_t next = ring[(First + i + 1) & kRingMask];
        if (cur == 0x00 && prev == 0xFF && (next == 0x00 || next >= 0xE0)) {
            ++removed;
            lastRemoved = i;
        } else {
            if (removed != 0) ring[(First + kept) & kRingMask] = cur;
            ++kept;
        }
        prev = cur;
    }
    if (removed != 0) ring[(First + kept) & kRingMask] = ring[Last];
    FUnsyncAtEnd = removed != 0 && lastRemoved == length - 2;
    return removed;
}

void TTagReader::UpdateProgress() {
    const double done = static_cast<double>(FFilePos - int64_t{FTagStart}) /
                        (static_cast<double>(FTagSize) + 10.0) * 100.0;
    FCurrentTag.FProgress = static_cast<uint8_t>(std::clamp(std::trunc(done), 0.0, 100.0));
}

bool TTagReader::IsPaddingBlock(const TMemoryStream& Buffer) {
    const std::span<const uint8_t> bytes = Buffer.Bytes();
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "MP3e", 4) == 0) return true;
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void TTagReader::ReleaseReader() {
    FReaderFile.reset();
    FRing.reset();
    FHeaderBuffer.reset();
}

}  // namespace velmora
