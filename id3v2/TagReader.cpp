#include "id3v2/TagReader.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "id3v2/Limits.h"
#include "id3v2/Tag.h"
#include "id3v2/VersionRules.h"
#include "platform/Exceptions.h"

namespace velmora {

TTagReader::TTagReader(Tid3v2tag& CurrentTag, uint32_t TagStart)
    : FCurrentTag(CurrentTag), FTagStart(TagStart) {}

void TTagReader::OpenFile(const std::string& FileName) {
    FReaderFile = std::make_unique<TFileStream>(FileName, TFileStream::Mode::Read);
    UseFile(*FReaderFile);
}

void TTagReader::UseFile(const TFileStream& File) {
    FFile = &File;
    FFileSize = File.SizeAtOpen();
    FFilePos = 0;
}

std::size_t TTagReader::ReadParts(int64_t Offset, iovec* Parts, int Count) {
    std::size_t done = 0;
    while (Count > 0) {
        const ssize_t n = ::preadv(FFile->Handle(), Parts, Count,
                                   static_cast<off_t>(Offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t step = std::min(left, Parts->iov_len);
            Parts->iov_base = static_cast<uint8_t*>(Parts->iov_base) + step;
            Parts->iov_len -= step;
            left -= step;
            if (Parts->iov_len == 0) {
                ++Parts;
                --Count;
            }
        }
    }
    return done;
}

int TTagReader::RingParts(uint32_t Position, uint32_t Count, iovec* Parts) {
    const uint32_t first = std::min(Count, kRingSize - Position);
    int parts = 0;
    if (first > 0) Parts[parts++] = {FRing.get() + Position, first};
    if (Count > first) Parts[parts++] = {FRing.get(), Count - first};
    return parts;
}

void TTagReader::ReadFromFile(TMemoryStream& Dest, uint32_t Count) {
    if (!FRing) FRing = std::make_unique_for_overwrite<uint8_t[]>(kRingSize);
    const int64_t after = FFilePos + Count;
    const uint32_t ahead =
        static_cast<uint32_t>(std::clamp<int64_t>(FFileSize - after, 0, kRingSize));
    std::size_t got = 0;
    Dest.WriteWith(Count, [&](uint8_t* Out) {
        iovec parts[2] = {{Out, Count}, {FRing.get(), ahead}};
        got = ReadParts(FFilePos, parts, ahead > 0 ? 2 : 1);
        if (got < Count) throw EReadError();
    });
    FFilePos = after;
    FAheadAt = after;
    FAhead = static_cast<uint32_t>(got - Count);
}

std::vector<uint8_t> TTagReader::StoredTag() const {
    // A primed ring below its size is never refilled: it holds the body from its first byte on,
    // as read, unless unsynchronisation was taken out of it.
    std::vector<uint8_t> stored;
    if (!FRing || FUnsynchronised || FTagSize >= kRingSize || FHeldEnd != TagEnd()) return stored;
    stored.reserve(FHeader.size() + FTagSize);
    stored.insert(stored.end(), FHeader.begin(), FHeader.end());
    stored.insert(stored.end(), FRing.get(), FRing.get() + FTagSize);
    return stored;
}

TMemoryStream& TTagReader::HeaderBuffer() {
    if (!FHeaderBuffer) FHeaderBuffer = std::make_unique<TMemoryStream>();
    return *FHeaderBuffer;
}

uint32_t TTagReader::UpdateRemaining() {
    FRemaining = static_cast<uint32_t>(TagEnd() - FFilePos + FFillCount);
    return FRemaining;
}

void TTagReader::PrimeReader() {
    FFileExhausted = false;
    FUnsyncAtEnd = false;
    // ID3v2.4.0 structure, section 6.1: in version 4 the header flag means every frame is
    // unsynchronised on its own and sized as stored, so the loader marks the frames and no
    // byte is taken out here.
    const TVersionRules* rules = RulesFor(FCurrentTag.FVersion);
    FUnsynchronised =
        FCurrentTag.Unsynchronised() && rules != nullptr && !rules->TagUnsyncMarksFrames;
    if (!FRing) FRing = std::make_unique_for_overwrite<uint8_t[]>(kRingSize);

    // One read for what the chunked reading copies block by block, less what came along with
    // the tag header.
    const uint32_t count = std::min(FTagSize, kRingSize);
    const uint32_t have = FAheadAt == FFilePos ? std::min(FAhead, count) : 0;
    iovec part{FRing.get() + have, count - have};
    if (ReadParts(FFilePos + have, &part, count > have ? 1 : 0) != count - have) throw EReadError();
    FFilePos += count;
    FHeldEnd = FFilePos;
    FFillCount = count;
    if (FTagSize < kRingSize) FFileExhausted = true;
    FReadPos = 0;
    if (FUnsynchronised && FFillCount >= 2) FFillCount -= RemoveRingUnsync(0, FFillCount - 1);
    FWritePos = FFillCount & kRingMask;
    UpdateRemaining();
    UpdateProgress();
}

// Without tag-level unsynchronisation the ring's counters still step as the chunked reading
// steps them (Remaining, the positions and the progress come out the same), but the bytes take
// the short way: what the ring holds is copied out, the rest is read straight into `Dest`, and
// the same read call fills the ring behind it. With unsynchronisation every byte goes through
// the ring, where the zeros are taken out.
uint32_t TTagReader::ReadTagBytes(TMemoryStream& Dest, uint32_t ByteCount) {
    if (ByteCount > FRemaining) throw EReadError();
    if (ByteCount == 0) return 0;
    Dest.WriteWith(ByteCount, [&](uint8_t* Out) {
        if (FUnsynchronised) {
            TakeChunks(Out, ByteCount);
        } else {
            const int64_t from = FFilePos - FFillCount;
            TakeChunks(nullptr, ByteCount);
            DeliverDirect(Out, from, ByteCount);
        }
    });
    UpdateRemaining();
    return ByteCount;
}

void TTagReader::TakeChunks(uint8_t* Out, uint32_t ByteCount) {
    for (uint32_t left = ByteCount; left > 0;) {
        // A chunk never runs past the end of a block, so it never wraps around the ring.
        const uint32_t chunk = std::min(left, kRingBlockSize - FReadPos % kRingBlockSize);
        if (!FFileExhausted && FFillCount < chunk + kRingMargin) RefillRing();
        // Remaining counts bytes before a refill takes out unsynchronisation zeros; a
        // request it let through may still reach past the bytes really left.
        if (FFillCount < chunk) throw EReadError();
        if (Out != nullptr) {
            std::memcpy(Out, FRing.get() + FReadPos, chunk);
            Out += chunk;
        }
        FFillCount -= chunk;
        left -= chunk;
        FReadPos = (FReadPos + chunk) & kRingMask;
    }
}

void TTagReader::DeliverDirect(uint8_t* Out, int64_t From, uint32_t Count) {
    const int64_t bodyStart = int64_t{FTagStart} + kTagHeaderSize;
    const uint32_t held = static_cast<uint32_t>(std::min<int64_t>(Count, FHeldEnd - From));
    const uint32_t position = static_cast<uint32_t>(From - bodyStart) & kRingMask;
    const uint32_t first = std::min(held, kRingSize - position);
    std::memcpy(Out, FRing.get() + position, first);
    std::memcpy(Out + first, FRing.get(), held - first);
    if (held == Count) return;

    // The request's end lies beyond the bytes held, so the whole ring is free behind it.
    const int64_t end = From + Count;
    const uint32_t ahead = static_cast<uint32_t>(std::min<int64_t>(kRingSize, TagEnd() - end));
    iovec parts[3] = {{Out + held, Count - held}, {}, {}};
    const int count =
        1 + RingParts(static_cast<uint32_t>(end - bodyStart) & kRingMask, ahead, parts + 1);
    const std::size_t got = ReadParts(FHeldEnd, parts, count);
    // The size was checked when the file was opened: it has shrunk since.
    if (got < Count - held) throw EReadError();
    FHeldEnd = end + static_cast<int64_t>(got - (Count - held));
}

void TTagReader::FillRing(uint32_t Count) {
    // What the file holds of the bytes wanted. With unsynchronisation they are read into the
    // ring now, in one call; without, they are read when delivered (DeliverDirect), and the
    // size noted at opening stands for the file.
    std::size_t got;
    if (FUnsynchronised) {
        iovec parts[2];
        got = ReadParts(FFilePos, parts, RingParts(FWritePos, Count, parts));
    } else {
        got = static_cast<std::size_t>(std::clamp<int64_t>(FFileSize - FFilePos, 0, Count));
    }
    // The chunked reading copies pieces that never run past the end of a block, moving the
    // counters and the progress after each; a piece the file cannot fill fails.
    while (Count > 0) {
        const uint32_t piece = std::min(Count, kRingBlockSize - FWritePos % kRingBlockSize);
        if (piece > got) throw EReadError();
        got -= piece;
        Count -= piece;
        FFilePos += piece;
        FWritePos = (FWritePos + piece) & kRingMask;
        // Equal positions after a copy mean a full ring.
        FFillCount =
            FReadPos < FWritePos ? FWritePos - FReadPos : kRingSize - (FReadPos - FWritePos);
        UpdateProgress();
    }
}

uint32_t TTagReader::ReadFramePayload(int Index, uint32_t ByteCount) {
    return ReadTagBytes(FCurrentTag.FFrameIndex.Data(Index), ByteCount);
}

void TTagReader::RefillRing() {
    const uint32_t oldEnd = (FReadPos + FFillCount) & kRingMask;
    const uint32_t wanted =
        static_cast<uint32_t>(std::min<int64_t>(kRingSize - FFillCount, TagEnd() - FFilePos));
    if (wanted > 0) FillRing(wanted);
    if (FFilePos == TagEnd()) FFileExhausted = true;

    // Tag-level unsynchronisation of version 3 is undone in every byte of the tag. The pass starts
    // two bytes before the old end, so the last byte held (never judged) is judged with its
    // follower now in the ring. When the previous pass took out the byte just before its end, the
    // byte at old end - 1 is that zero's follower: it must not be judged, but the first new byte
    // must be, against its true predecessor.
    if (FUnsynchronised && wanted > 0) {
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
    // The loader asks once per frame; the figure moves only when the file position does.
    if (FFilePos == FProgressPos) return;
    FProgressPos = FFilePos;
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
    FFile = nullptr;
    FReaderFile.reset();
    FRing.reset();
    FHeaderBuffer.reset();
}

}  // namespace velmora
