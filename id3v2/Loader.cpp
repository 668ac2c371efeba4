#include "id3v2/Loader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "id3v2/ByteReader.h"
#include "id3v2/Limits.h"
#include "id3v2/ResultCodes.h"
#include "id3v2/Tag.h"
#include "id3v2/TagReader.h"
#include "platform/Exceptions.h"
#include "platform/FileAttributes.h"

namespace velmora {

namespace {

uint32_t ReadBigEndianSize(TByteReader& Reader) {
    return Reader.U32BE();
}
uint32_t ReadSyncsafeSize(TByteReader& Reader) {
    return Reader.Syncsafe32();
}

constexpr std::array<uint8_t, 256> IdentityMap() {
    std::array<uint8_t, 256> map{};
    for (std::size_t b = 0; b < map.size(); ++b) map[b] = static_cast<uint8_t>(b);
    return map;
}

// ID3v2.3.0 section 3.3.1: status flags 0x80, 0x40, 0x20 are 0x40, 0x20, 0x10 in version 4.
constexpr std::array<uint8_t, 256> V3StatusMap() {
    std::array<uint8_t, 256> map{};
    for (std::size_t b = 0; b < map.size(); ++b) map[b] = static_cast<uint8_t>(b >> 1);
    return map;
}

// ID3v2.3.0 section 3.3.1: compression 0x80, encryption 0x40, grouping 0x20; other bits are
// dropped. A compressed version 3 frame always carries its 4-byte decompressed size, so
// compression also sets the data length indicator.
constexpr std::array<uint8_t, 256> V3FormatMap() {
    std::array<uint8_t, 256> map{};
    for (std::size_t b = 0; b < map.size(); ++b) {
        uint8_t v = 0;
        if (b & 0x20) v |= kFormatGrouping;
        if (b & 0x80) v |= kFormatCompression | kFormatDataLength;
        if (b & 0x40) v |= kFormatEncryption;
        map[b] = v;
    }
    return map;
}

// The memory one frame takes beyond its payload: its record (twice: the index grows by
// doubling), its payload stream and the heap's bookkeeping of both blocks.
constexpr uint64_t kFrameRecordCost = 2 * sizeof(TFrameRecord) + sizeof(TMemoryStream) + 2 * 16;

constexpr TVersionRules kVersion3{
    .Version = 3,
    .RecordedHeaderFlags = kFlagUnsynchronised | kFlagExtendedHeader | kFlagExperimental,
    .UnknownHeaderFlags = 0x1F,
    .ExtHeaderAbove = 10,
    .PaddingStated = true,
    .TagUnsyncMarksFrames = false,
    .ReadSize = ReadBigEndianSize,
    .FrameEndLimit = kV3FrameEndLimit,
    .StatusMap = V3StatusMap(),
    .FormatMap = V3FormatMap(),
    .OptionalOrder = {{{TOptionalField::DataLength, kFormatCompression, 4},
                       {TOptionalField::EncryptionMethod, kFormatEncryption, 1},
                       {TOptionalField::GroupID, kFormatGrouping, 1}}},
};

constexpr TVersionRules kVersion4{
    .Version = 4,
    .RecordedHeaderFlags =
        kFlagUnsynchronised | kFlagExtendedHeader | kFlagExperimental | kFlagFooterPresent,
    .UnknownHeaderFlags = 0x0F,
    .ExtHeaderAbove = 6,
    .PaddingStated = false,
    // ID3v2.4.0 structure, section 6.1: the header flag states that every frame is
    // unsynchronised, each on its own and sized as stored.
    .TagUnsyncMarksFrames = true,
    .ReadSize = ReadSyncsafeSize,
    .FrameEndLimit = 0,
    .StatusMap = IdentityMap(),
    .FormatMap = IdentityMap(),
    .OptionalOrder = {{{TOptionalField::GroupID, kFormatGrouping, 1},
                       {TOptionalField::EncryptionMethod, kFormatEncryption, 1},
                       {TOptionalField::DataLength, kFormatDataLength, 4}}},
};

}  // namespace

uint16_t Tid3v2tag::LoadFromFile(const std::string& FileName, int64_t StartOffset) {
    return Load(FileName, nullptr, StartOffset);
}

uint16_t Tid3v2tag::LoadFromOpenFile(const TFileStream& File, int64_t StartOffset) {
    return Load(File.FileName(), &File, StartOffset);
}

uint16_t Tid3v2tag::Load(const std::string& FileName, const TFileStream* File,
                         int64_t StartOffset) {
    const uint32_t tagStart = static_cast<uint32_t>(StartOffset);
    TTagReader reader(*this, tagStart);
    uint16_t result = kLoadOk;
    FStoredTag.clear();
    try {
        // Opens regular files only, without following a link and without blocking on a FIFO
        // or device; anything else raises EFOpenError. Opening before the attributes are
        // taken spares a second lookup of the name for the file that opens; an entry that
        // does not open still gets its attributes, a name without an entry none.
        auto readOnly = [](const TFileAttributes& Attributes) {
            return Attributes.ReadOnly || Attributes.Hidden || Attributes.System;
        };
        if (File) {
            // Its holder learns whether it may write by opening it for writing.
            reader.UseFile(*File);
            FReadOnly = false;
        } else {
            try {
                reader.OpenFile(FileName);
            } catch (const EFOpenError&) {
                if (const std::optional<TFileAttributes> entry = EntryAttributes(FileName))
                    FReadOnly = readOnly(*entry);
                throw;
            }
            FReadOnly =
                readOnly(OpenFileAttributes(FileName, reader.FileHandle(), reader.FileStatus()));
        }
        if (reader.FileSize() <= int64_t{tagStart}) {
            result = kLoadOffsetPastEnd;
        } else {
            reader.SeekFile(tagStart);
            FFileName = FileName;
            result = TTagLoader(*this, reader).LoadTag();
            // Its holder may rewrite the file: the tag's bytes as stored save reading them again.
            if (File && result == kLoadOk && tagStart == 0) FStoredTag = reader.StoredTag();
        }
    } catch (const EReadError&) {
        result = kLoadReadError;
    } catch (const EInOutError&) {
        result = kLoadInOutError;
    } catch (const EFOpenError&) {
        result = kLoadOpenError;
    }
    reader.ReleaseReader();
    return result;
}

uint16_t TTagLoader::LoadTag() {
    FTag.FLoadComplete = false;
    FTag.FProgress = 0;
    FTag.FStatus = "Loading tag";
    if (FReader.FileSize() - FReader.FilePosition() < kTagHeaderSize) return kLoadNoTag;

    TMemoryStream& buffer = FReader.HeaderBuffer();
    FReader.ReadFromFile(buffer, kTagHeaderSize);
    // ID3v2.4.0 structure, section 3.1: "ID3", version and revision below 0xFF, and a
    // syncsafe size whose bytes are all below 0x80.
    const uint8_t* h = buffer.Memory();
    if (std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF || h[6] >= 0x80 ||
        h[7] >= 0x80 || h[8] >= 0x80 || h[9] >= 0x80)
        return kLoadNoTag;
    FReader.NoteHeader(h);
    FTag.FVersion = h[3];
    FTag.FRevision = h[4];
    FTag.FTagOffset = FReader.TagStart();
    if (FTag.FVersion != 3 && FTag.FVersion != 4) return kLoadBadVersion;
    if (FTag.FRevision != 0 && !FTag.FAcceptRevisions) return kLoadRevisionRefused;

    uint16_t result = kLoadOk;
    if (FTag.FRevision != 0) result |= kWarnRevision;
    if (FTag.FVersion == 3)
        ParseTagV3(result);
    else
        ParseTagV4(result);

    FTag.FLoadResult = result;
    FTag.FLoadComplete = true;
    FTag.FProgress = 100;
    FTag.FStatus = "Load Complete";
    return result;
}

void TTagLoader::ParseTagV3(uint16_t& Result) {
    ParseTag(kVersion3, Result);
}

void TTagLoader::ParseTagV4(uint16_t& Result) {
    ParseTag(kVersion4, Result);
}

void TTagLoader::ParseTag(const TVersionRules& Rules, uint16_t& Result) {
    TByteReader header(FReader.HeaderBuffer().Bytes());
    header.Seek(5);
    const uint8_t flags = header.U8();
    const uint32_t tagSize = header.Syncsafe32();

    for (uint8_t bit :
         {kFlagUnsynchronised, kFlagExtendedHeader, kFlagExperimental, kFlagFooterPresent})
        if (Rules.RecordedHeaderFlags & bit) FTag.WriteFlag(FTag.FFlags, bit, (flags & bit) != 0);
    if (flags & Rules.UnknownHeaderFlags) Result |= kWarnHeaderFlags;

    FTag.FTagSize = tagSize;
    FReader.SetTagSize(tagSize);
    if (FReader.FileSize() < FReader.TagEnd()) {
        SetLoadClass(Result, kLoadFileTooShort);
        return;
    }
    FReader.PrimeReader();
    const bool extHeaderRead =
        Rules.Version == 3 ? ReadExtHeaderV3(Result) : ReadExtHeaderV4(Result);
    if (!extHeaderRead) return;
    FTag.FFrameIndex.Clear();
    FTag.FFrameIndex.SetInflateBudget(kInflateFixed + kInflatePerTagByte * FTag.FTagSize);
    ReadFrames(Rules, Result);
}

void TTagLoader::ReadHeaderBytes(uint32_t Count) {
    TMemoryStream& buffer = FReader.HeaderBuffer();
    buffer.SetSize(0);
    buffer.SetPosition(0);
    FReader.ReadTagBytes(buffer, Count);
}

int64_t TTagLoader::DeliveredOffset() const {
    return FReader.FilePosition() - FReader.FillCount() - int64_t{FReader.TagStart()};
}

// ID3v2.3.0 section 3.2: size (excluding itself), two flag bytes, padding size, then the CRC
// when flagged.
bool TTagLoader::ReadExtHeaderV3(uint16_t& Result) {
    if (FTag.ExtendedHeader() && FReader.Remaining() > kVersion3.ExtHeaderAbove) {
        ReadHeaderBytes(10);
        TByteReader ext(FReader.HeaderBuffer().Bytes());
        FTag.FExtHeaderSize = ext.U32BE();
        const uint8_t flags1 = ext.U8();
        const uint8_t flags2 = ext.U8();
        FTag.SetCRCPresent((flags1 & 0x80) != 0);
        if ((flags1 & 0x7F) != 0 || flags2 != 0) Result |= kWarnExtFlags;
        FTag.FPaddingSize = ext.U32BE();
        if (FTag.CRCPresent() && FTag.FExtHeaderSize == 10) {
            FReader.ReadTagBytes(FReader.HeaderBuffer(), 4);
            TByteReader crc(FReader.HeaderBuffer().Bytes());
            crc.Skip(10);
            FTag.FCRC = crc.U32BE();
        } else {
            FTag.FCRC = 0;
        }
    } else {
        FTag.FExtHeaderSize = 0;
        FTag.SetCRCPresent(false);
        FTag.FPaddingSize = 0;
        FTag.FCRC = 0;
    }
    FTag.FRestrictions = 0;
    FTag.FModified = false;
    return true;
}

// ID3v2.4.0 structure, section 3.2: syncsafe size (including itself), the number of flag
// bytes, the flags, then for each flag set a length byte and that much data. Every byte read
// or skipped must lie within the size stated; anything past it is a broken structure.
bool TTagLoader::ReadExtHeaderV4(uint16_t& Result) {
    if (!(FTag.ExtendedHeader() && FReader.Remaining() > kVersion4.ExtHeaderAbove)) {
        FTag.FExtHeaderSize = 0;
        FTag.SetIsUpdate(false);
        FTag.SetCRCPresent(false);
        FTag.SetHasRestrictions(false);
        FTag.FPaddingSize = 0;
        FTag.FCRC = 0;
        FTag.FRestrictions = 0;
        FTag.FModified = false;
        return true;
    }
    auto broken = [&Result] {
        SetLoadClass(Result, kLoadBrokenStructure);
        return false;
    };

    ReadHeaderBytes(4);
    FTag.FExtHeaderSize = TByteReader(FReader.HeaderBuffer().Bytes()).Syncsafe32();
    if (FTag.FExtHeaderSize < 6) return broken();
    FReader.ReadTagBytes(FReader.HeaderBuffer(), FTag.FExtHeaderSize - 4);

    TByteReader ext(FReader.HeaderBuffer().Bytes());
    ext.Seek(4);
    const uint8_t flagBytes = ext.U8();
    const uint8_t flags = ext.U8();
    if (flagBytes == 0) return broken();
    FTag.FPaddingSize = 0;
    FTag.SetIsUpdate((flags & kExtFlagIsUpdate) != 0);
    FTag.SetCRCPresent((flags & kExtFlagCRCPresent) != 0);
    FTag.SetHasRestrictions((flags & kExtFlagHasRestrictions) != 0);

    // Moves past one flag's length byte and data; returns where its data starts.
    auto skipFlagData = [&ext] {
        const uint8_t length = ext.U8();
        const std::size_t data = ext.Position();
        ext.Skip(length);
        return std::pair{data, length};
    };
    ext.Seek(5u + flagBytes);
    if (flags & 0x80) skipFlagData();
    if (FTag.IsUpdate()) skipFlagData();
    if (!ext.Ok()) return broken();

    uint32_t crc = 0;
    if (FTag.CRCPresent()) {
        const auto [data, length] = skipFlagData();
        if (!ext.Ok() || length < 5) return broken();
        TByteReader crcBytes(FReader.HeaderBuffer().Bytes());
        crcBytes.Seek(data);
        crc = crcBytes.Groups7(5);
    }
    uint8_t restrictions = 0;
    if (FTag.HasRestrictions()) {
        const auto [data, length] = skipFlagData();
        TByteReader restrictionByte(FReader.HeaderBuffer().Bytes());
        restrictionByte.Seek(data);
        restrictions = restrictionByte.U8();
        if (!ext.Ok() || !restrictionByte.Ok()) return broken();
    }
    FTag.FCRC = crc;
    FTag.FRestrictions = restrictions;
    if ((flags & 0x8F) != 0 || flagBytes > 1) Result |= kWarnExtFlags;
    FTag.FModified = false;
    return true;
}

void TTagLoader::ReadFrames(const TVersionRules& Rules, uint16_t& Result) {
    TFrameIndex& index = FTag.FFrameIndex;
    TMemoryStream& buffer = FReader.HeaderBuffer();
    // What the frames may cost in all, and what they cost so far (Limits.h).
    const uint64_t budget = kLoadMemoryFixed + kLoadMemoryPerTagByte * FTag.FTagSize;
    uint64_t used = 0;
    while (FReader.Remaining() > 0) {
        ReadHeaderBytes(std::min(FReader.Remaining(), kFrameHeaderSize));
        FReader.UpdateProgress();
        if (TTagReader::IsPaddingBlock(buffer)) {
            const uint32_t block = static_cast<uint32_t>(buffer.Size());
            if (FReader.Remaining() > 0) {
                const uint32_t found = FReader.Remaining() + block;
                FReader.DiscardRemaining();
                if (!Rules.PaddingStated) {
                    FTag.FPaddingSize = found;
                } else if (FTag.FPaddingSize == 0) {
                    FTag.FPaddingSize = found;
                } else if (FTag.FPaddingSize != found) {
                    Result |= kWarnPaddingSize;
                }
            } else {
                FTag.FPaddingSize = block;
            }
            buffer.SetSize(0);
            buffer.SetPosition(0);
        }
        if (FReader.Remaining() == 0) {
            if (FTag.FPaddingSize == 0) SetLoadClass(Result, kLoadBrokenStructure);
            break;
        }

        TByteReader header(buffer.Bytes());
        header.Seek(4);
        uint32_t size = Rules.ReadSize(header);
        const uint64_t cost = kFrameRecordCost + std::min(size, FReader.Remaining());
        if (used + cost > budget) {
            SetLoadClass(Result, kLoadBudgetExceeded);
            break;
        }
        used += cost;
        const std::string id(reinterpret_cast<const char*>(buffer.Memory()), 4);
        const int frame = index.AddFrame(id);
        if (frame == 0) {
            SetLoadClass(Result, kLoadBadFrameID);
            break;
        }
        const uint8_t status = header.U8();
        const uint8_t format = header.U8();
        if (size > FReader.Remaining() ||
            (Rules.FrameEndLimit != 0 &&
             static_cast<uint64_t>(DeliveredOffset()) + size > Rules.FrameEndLimit)) {
            SetLoadClass(Result, kLoadBrokenStructure);
            break;
        }
        index.SetPosition(frame, static_cast<int32_t>(DeliveredOffset() - kFrameHeaderSize));
        index.SetStreamFlags(frame, 1, Rules.StatusMap[status]);
        const uint8_t frameUnsync =
            Rules.TagUnsyncMarksFrames && FTag.Unsynchronised() ? kFormatUnsynchronisation : 0;
        index.SetStreamFlags(frame, 2, static_cast<uint8_t>(Rules.FormatMap[format] | frameUnsync));
        index.SetFrameFlags(frame, 1, index.GetStreamFlags(frame, 1));
        index.SetFrameFlags(frame, 2, index.GetStreamFlags(frame, 2));

        for (const TOptionalBytes& optional : Rules.OptionalOrder) {
            if ((index.Frame(frame).FrameFlags[1] & optional.FormatBit) == 0) continue;
            ReadHeaderBytes(optional.Count);
            // A frame too small for its optional bytes wraps the payload size around; the
            // payload read then fails as reaching past the tag.
            size -= optional.Count;
            TByteReader value(buffer.Bytes());
            switch (optional.Field) {
                case TOptionalField::GroupID:
                    index.SetGroupID(frame, value.U8());
                    break;
                case TOptionalField::EncryptionMethod:
                    index.SetEncryptionMethod(frame, value.U8());
                    break;
                case TOptionalField::DataLength:
                    index.SetDataLength(frame, static_cast<int32_t>(Rules.ReadSize(value)));
                    break;
            }
        }
        index.SetHeaderSize(frame,
                            static_cast<int32_t>(DeliveredOffset() - index.GetPosition(frame)));
        FReader.ReadFramePayload(frame, size);
    }
}

}  // namespace velmora
