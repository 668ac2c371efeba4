/*
 * Loads a tag from the file into the tag object. LoadTag judges the ten header bytes and picks the
 * version's rule table, ParseTag records the flags and has the extended header read, and
 * ReadFrames fills the frame index up to the padding or the tag's end. They share FReader's header
 * buffer, which holds in turn the tag header, the extended header and each frame's header and
 * optional bytes, so it must be cleared between uses. Result collects warning bits by OR and a
 * failure class through SetLoadClass; a failure stops the reading but keeps the frames already
 * indexed.
 */
#include "id3v2/Loader.h"

#include <algorithm>
#include <optional>
#include <string>

#include "id3v2/ByteReader.h"
#include "id3v2/ExtendedHeader.h"
#include "id3v2/FrameHeader.h"
#include "id3v2/Limits.h"
#include "id3v2/ResultCodes.h"
#include "id3v2/Tag.h"
#include "id3v2/TagHeader.h"
#include "id3v2/TagReader.h"
#include "id3v2/VersionRules.h"

namespace velmora {

namespace {

// The memory one frame takes beyond its payload: its record (twice: the index grows by
// doubling), its payload stream and the heap's bookkeeping of both blocks.
constexpr uint64_t kFrameRecordCost = 2 * sizeof(TFrameRecord) + sizeof(TMemoryStream) + 2 * 16;

}  // namespace

uint16_t TTagLoader::LoadTag() {
    FTag.FLoadComplete = false;
    FTag.FProgress = 0;
    FTag.FStatus = "Loading tag";
    // This and the other early returns leave FLoadComplete false and FLoadResult unwritten, so the
    // reason reaches the caller by the return value alone.
    if (FReader.FileSize() - FReader.FilePosition() < kTagHeaderSize) return kLoadNoTag;

    TMemoryStream& buffer = FReader.HeaderBuffer();
    FReader.ReadFromFile(buffer, kTagHeaderSize);
    TByteReader bytes(buffer.Bytes());
    const std::optional<TTagHeader> header = TTagHeader::Parse(bytes);
    if (!header) return kLoadNoTag;
    FReader.NoteHeader(buffer.Memory());
    FTag.FVersion = header->Version;
    FTag.FRevision = header->Revision;
    FTag.FTagOffset = FReader.TagStart();
    const TVersionRules* rules = RulesFor(header->Version);
    if (!rules) return kLoadBadVersion;
    if (FTag.FRevision != 0 && !FTag.FAcceptRevisions) return kLoadRevisionRefused;

    uint16_t result = kLoadOk;
    if (FTag.FRevision != 0) result |= kWarnRevision;
    ParseTag(*header, *rules, result);

    // Reached also when ParseTag stopped at a failure: complete means that the load ran, and the
    // class in `result` tells how it went.
    FTag.FLoadResult = result;
    FTag.FLoadComplete = true;
    FTag.FProgress = 100;
    FTag.FStatus = "Load Complete";
    return result;
}

void TTagLoader::ParseTag(const TTagHeader& Header, const TVersionRules& Rules, uint16_t& Result) {
    for (uint8_t bit :
         {kFlagUnsynchronised, kFlagExtendedHeader, kFlagExperimental, kFlagFooterPresent})
        if (Rules.RecordedHeaderFlags & bit)
            FTag.WriteFlag(FTag.FFlags, bit, (Header.Flags & bit) != 0);
    if (Header.Flags & Rules.UnknownHeaderFlags) Result |= kWarnHeaderFlags;

    FTag.FTagSize = Header.Size;
    FReader.SetTagSize(Header.Size);
    // The size is passed to the reader before TagEnd is asked for, and the length is checked
    // before any of the body is read.
    if (FReader.FileSize() < FReader.TagEnd()) {
        SetLoadClass(Result, kLoadFileTooShort);
        return;
    }
    FReader.PrimeReader();
    const bool extHeaderRead = Rules.ExtLayout == TExtLayout::Fixed
                                   ? ReadExtHeaderFixed(Rules, Result)
                                   : ReadExtHeaderFlagData(Rules, Result);
    if (!extHeaderRead) return;
    FTag.FFrameIndex.Clear();
    FTag.FFrameIndex.SetInflateBudget(kInflateFixed + kInflatePerTagByte * FTag.FTagSize);
    ReadFrames(Rules, Result);
}

void TTagLoader::ClearHeaderBuffer() {
    TMemoryStream& buffer = FReader.HeaderBuffer();
    buffer.SetSize(0);
    buffer.SetPosition(0);
}

void TTagLoader::ReadHeaderBytes(uint32_t Count) {
    ClearHeaderBuffer();
    FReader.ReadTagBytes(FReader.HeaderBuffer(), Count);
}

TExtendedHeader TTagLoader::ContinueExtHeader(TExtLayout Layout) {
    TMemoryStream& buffer = FReader.HeaderBuffer();
    // Parsing what the buffer holds, nothing at first, tells how many bytes are missing; they are
    // appended and the whole is parsed again. One call is one such step, so the caller clears the
    // buffer before the first and calls again when more is needed.
    FReader.ReadTagBytes(buffer, TExtendedHeader::Parse(buffer.Bytes(), Layout).Missing);
    return TExtendedHeader::Parse(buffer.Bytes(), Layout);
}

int64_t TTagLoader::DeliveredOffset() const {
    // Bytes taken from the file, less those still waiting in the ring, less the tag's start:
    // 65,636 - 65,516 - 100 = 20, the offset just past the first frame header of a tag without an
    // extended header.
    return FReader.FilePosition() - FReader.FillCount() - int64_t{FReader.TagStart()};
}

void TTagLoader::NoExtHeader(const TVersionRules& Rules) {
    FTag.FExtHeaderSize = 0;
    for (uint8_t bit : {kExtFlagIsUpdate, kExtFlagCRCPresent, kExtFlagHasRestrictions})
        if (Rules.RecordedExtFlags & bit) FTag.WriteFlag(FTag.FExtFlags, bit, false);
    // Zero means that no padding size is stated; ReadFrames then records the size it finds.
    FTag.FPaddingSize = 0;
    FTag.FCRC = 0;
    FTag.FRestrictions = 0;
    FTag.FModified = false;
}

// ID3v2.3.0 section 3.2. The flags and the padding size are taken before the CRC's bytes are
// read: those come only when the flags and the size call for them.
bool TTagLoader::ReadExtHeaderFixed(const TVersionRules& Rules, uint16_t& Result) {
    // A flagged header with too few bytes behind it counts as absent, and the frames are read from
    // the same place.
    if (!(FTag.ExtendedHeader() && FReader.Remaining() > Rules.ExtHeaderAbove)) {
        NoExtHeader(Rules);
        return true;
    }
    ClearHeaderBuffer();
    TExtendedHeader ext = ContinueExtHeader(TExtLayout::Fixed);
    FTag.FExtHeaderSize = ext.Size;
    FTag.SetCRCPresent((ext.Flags & kExtFlagCRCPresent) != 0);
    if (ext.UnknownFlags) Result |= kWarnExtFlags;
    FTag.FPaddingSize = ext.PaddingSize;
    if (ext.Status == TExtStatus::Short) ext = ContinueExtHeader(TExtLayout::Fixed);
    FTag.FCRC = ext.CRC;
    FTag.FRestrictions = 0;
    FTag.FModified = false;
    return true;
}

// ID3v2.4.0 structure, section 3.2. The size is taken before the rest is read, the flags before
// their data is judged.
bool TTagLoader::ReadExtHeaderFlagData(const TVersionRules& Rules, uint16_t& Result) {
    if (!(FTag.ExtendedHeader() && FReader.Remaining() > Rules.ExtHeaderAbove)) {
        NoExtHeader(Rules);
        return true;
    }
    auto broken = [&Result] {
        SetLoadClass(Result, kLoadBrokenStructure);
        return false;
    };
    ClearHeaderBuffer();
    TExtendedHeader ext = ContinueExtHeader(TExtLayout::FlagData);
    FTag.FExtHeaderSize = ext.Size;
    if (ext.Status == TExtStatus::Broken) return broken();
    ext = ContinueExtHeader(TExtLayout::FlagData);
    if (ext.Status == TExtStatus::Broken) return broken();
    FTag.FPaddingSize = 0;
    // Recorded before completeness is judged, so the flags stay visible when their data turns out
    // broken.
    for (uint8_t bit : {kExtFlagIsUpdate, kExtFlagCRCPresent, kExtFlagHasRestrictions})
        if (Rules.RecordedExtFlags & bit)
            FTag.WriteFlag(FTag.FExtFlags, bit, (ext.Flags & bit) != 0);
    if (ext.Status != TExtStatus::Complete) return broken();
    FTag.FCRC = ext.CRC;
    FTag.FRestrictions = ext.Restrictions;
    if (ext.UnknownFlags) Result |= kWarnExtFlags;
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
                // Added up before DiscardRemaining, which leaves nothing to count: a padding block
                // of 10 with 90 bytes after it makes 100. A stated size that differs is kept and
                // draws a warning.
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
            ClearHeaderBuffer();
        }
        // Padding ends the loop here, its remainder discarded. A block that is no padding and has
        // nothing after it is broken structure, unless a padding size is already on record.
        if (FReader.Remaining() == 0) {
            if (FTag.FPaddingSize == 0) SetLoadClass(Result, kLoadBrokenStructure);
            break;
        }

        // Fewer than 10 bytes would have left nothing to read.
        TByteReader block(buffer.Bytes());
        const TFrameHeader header = TFrameHeader::Parse(block, Rules);
        uint32_t size = header.Size;
        // Charging no more than the tag still holds keeps an absurd stated size from looking like
        // a budget overrun; it is refused below as broken structure. With 500 bytes remaining, a
        // size of 4,000,000,000 costs 500 plus the record. The budget is tested before AddFrame
        // takes the memory.
        const uint64_t cost = kFrameRecordCost + std::min(size, FReader.Remaining());
        if (used + cost > budget) {
            SetLoadClass(Result, kLoadBudgetExceeded);
            break;
        }
        used += cost;
        const int frame = index.AddFrame(std::string(header.ID.data(), header.ID.size()));
        if (frame == 0) {
            SetLoadClass(Result, kLoadBadFrameID);
            break;
        }
        // The header is already delivered, so the offset plus `size` is the frame's end; a
        // FrameEndLimit of 0 means no limit. The frame refused here stays in the index with an
        // empty payload.
        if (size > FReader.Remaining() ||
            (Rules.FrameEndLimit != 0 &&
             static_cast<uint64_t>(DeliveredOffset()) + size > Rules.FrameEndLimit)) {
            SetLoadClass(Result, kLoadBrokenStructure);
            break;
        }
        index.SetPosition(frame, static_cast<int32_t>(DeliveredOffset() - kFrameHeaderSize));
        index.SetStreamFlags(frame, 1, header.StatusFlags(Rules));
        const uint8_t frameUnsync =
            Rules.TagUnsyncMarksFrames && FTag.Unsynchronised() ? kFormatUnsynchronisation : 0;
        index.SetStreamFlags(frame, 2,
                             static_cast<uint8_t>(header.FormatFlags(Rules) | frameUnsync));
        // Both sets start equal, the tag-level unsynchronisation mark included; Decompress and
        // RemoveUnsynchronisation later clear bits in StreamFlags alone.
        index.SetFrameFlags(frame, 1, index.GetStreamFlags(frame, 1));
        index.SetFrameFlags(frame, 2, index.GetStreamFlags(frame, 2));

        // The bytes are consumed in the table's order, which must match the stored order, and
        // `size` shrinks to the payload alone. The subtraction is modulo 2^32: a size of 0 less
        // one byte gives 4,294,967,295.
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
                    index.SetDataLength(frame,
                                        static_cast<int32_t>(value.Size32(Rules.SizeCoding)));
                    break;
            }
        }
        // Measured from the offsets: position 10 and a delivered offset of 21 after one optional
        // byte give 11.
        index.SetHeaderSize(frame,
                            static_cast<int32_t>(DeliveredOffset() - index.GetPosition(frame)));
        FReader.ReadFramePayload(frame, size);
    }
}

}  // namespace velmora
