#include "id3v2/ExtendedHeader.h"

#include <algorithm>
#include <utility>

#include "id3v2/ByteReader.h"
#include "id3v2/ByteWriter.h"

namespace velmora {

namespace {

// ID3v2.3.0 section 3.2: the size, two flag bytes and the padding size; then the CRC.
constexpr std::size_t kFixedSize = 10;
constexpr std::size_t kFixedCrcSize = 4;
// The CRC follows only when the size says so: the six bytes after the size field and its four.
constexpr uint32_t kFixedSizeWithCrc = 10;
// ID3v2.4.0 structure section 3.2: the size, the number of flag bytes and the first of them.
constexpr uint32_t kFlagDataLeast = 6;
constexpr std::size_t kFlagDataSizeBytes = 4;
constexpr uint8_t kFlagDataKnown = kExtFlagIsUpdate | kExtFlagCRCPresent | kExtFlagHasRestrictions;
// Flag 0x80 has no meaning, but data of its own that is skipped like the others'.
constexpr uint8_t kFlagDataReserved = 0x80;
constexpr uint8_t kFlagDataCrcLength = 5;

}  // namespace

TExtendedHeader TExtendedHeader::Parse(std::span<const uint8_t> Bytes, TExtLayout Layout) {
    TExtendedHeader ext;
    if (Layout == TExtLayout::Fixed)
        ParseFixed(Bytes, ext);
    else if (Layout == TExtLayout::FlagData)
        ParseFlagData(Bytes, ext);
    else
        ext.Status = TExtStatus::Complete;
    return ext;
}

void TExtendedHeader::ParseFixed(std::span<const uint8_t> Bytes, TExtendedHeader& Ext) {
    if (Bytes.size() < kFixedSize) {
        Ext.Missing = static_cast<uint32_t>(kFixedSize - Bytes.size());
        return;
    }
    TByteReader in(Bytes);
    Ext.Size = in.U32BE();
    const uint8_t flags1 = in.U8();
    const uint8_t flags2 = in.U8();
    Ext.FPaddingAt = in.Position();
    Ext.PaddingSize = in.U32BE();
    Ext.Flags = (flags1 & kV3ExtFlagCRCPresent) ? kExtFlagCRCPresent : 0;
    Ext.UnknownFlags = (flags1 & ~kV3ExtFlagCRCPresent) != 0 || flags2 != 0;
    Ext.FStored = kFixedSize;
    if ((Ext.Flags & kExtFlagCRCPresent) && Ext.Size == kFixedSizeWithCrc) {
        Ext.FStored += kFixedCrcSize;
        if (in.Left() < kFixedCrcSize) {
            Ext.Missing = static_cast<uint32_t>(kFixedCrcSize - in.Left());
            return;
        }
        Ext.FCrcAt = in.Position();
        Ext.CRC = in.U32BE();
    }
    Ext.Status = TExtStatus::Complete;
}

// Every byte read or skipped must lie within the size stated; anything past it is broken.
void TExtendedHeader::ParseFlagData(std::span<const uint8_t> Bytes, TExtendedHeader& Ext) {
    if (Bytes.size() < kFlagDataSizeBytes) {
        Ext.Missing = static_cast<uint32_t>(kFlagDataSizeBytes - Bytes.size());
        return;
    }
    Ext.Size = TByteReader(Bytes).Syncsafe32();
    if (Ext.Size < kFlagDataLeast) {
        Ext.Status = TExtStatus::Broken;
        return;
    }
    Ext.FStored = Ext.Size;
    if (Bytes.size() < Ext.Size) {
        Ext.Missing = static_cast<uint32_t>(Ext.Size - Bytes.size());
        return;
    }
    const std::span<const uint8_t> header = Bytes.first(Ext.Size);
    TByteReader in(header);
    in.Seek(kFlagDataSizeBytes);
    const uint8_t flagBytes = in.U8();
    const uint8_t flags = in.U8();
    if (flagBytes == 0) {
        Ext.Status = TExtStatus::Broken;
        return;
    }
    Ext.Flags = flags & kFlagDataKnown;
    Ext.Status = TExtStatus::FlagDataBroken;

    // Moves past one flag's length byte and data; returns where its data starts.
    auto skipFlagData = [&in] {
        const uint8_t length = in.U8();
        const std::size_t data = in.Position();
        in.Skip(length);
        return std::pair{data, length};
    };
    in.Seek(kFlagDataSizeBytes + 1u + flagBytes);
    if (flags & kFlagDataReserved) skipFlagData();
    if (flags & kExtFlagIsUpdate) skipFlagData();
    if (!in.Ok()) return;
    if (flags & kExtFlagCRCPresent) {
        const auto [data, length] = skipFlagData();
        if (!in.Ok() || length < kFlagDataCrcLength) return;
        TByteReader crc(header);
        crc.Seek(data);
        Ext.CRC = crc.Groups7(kFlagDataCrcLength);
        Ext.FCrcAt = data;
        Ext.FCrcSyncsafe = true;
    }
    if (flags & kExtFlagHasRestrictions) {
        const auto [data, length] = skipFlagData();
        TByteReader restrictions(header);
        restrictions.Seek(data);
        Ext.Restrictions = restrictions.U8();
        if (!in.Ok() || !restrictions.Ok()) return;
    }
    Ext.UnknownFlags = (flags & ~kFlagDataKnown) != 0 || flagBytes > 1;
    Ext.Status = TExtStatus::Complete;
}

void TExtendedHeader::Render(TByteWriter& Out, std::span<const uint8_t> Stored, uint32_t Padding,
                             uint32_t Crc) const {
    std::size_t at = 0;
    auto copyTo = [&](std::size_t end) {
        end = std::clamp(end, at, Stored.size());
        Out.Bytes(Stored.subspan(at, end - at));
        at = end;
    };
    if (FPaddingAt != 0 && FPaddingAt + 4 <= Stored.size()) {
        copyTo(FPaddingAt);
        Out.U32BE(Padding);
        at += 4;
    }
    const std::size_t crcSize = FCrcSyncsafe ? kFlagDataCrcLength : kFixedCrcSize;
    if (FCrcAt != 0 && FCrcAt + crcSize <= Stored.size()) {
        copyTo(FCrcAt);
        if (FCrcSyncsafe)
            Out.Groups7(kFlagDataCrcLength, Crc);
        else
            Out.U32BE(Crc);
        at += crcSize;
    }
    copyTo(Stored.size());
}

}  // namespace velmora
