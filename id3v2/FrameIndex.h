#pragma once
// The frames of one loaded ID3v2 tag, in tag order, addressed by a 1-based index.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "id3v2/Flags.h"
#include "id3v2/Limits.h"
#include "platform/Streams.h"

namespace velmora {

// One frame: where its header stood, its flags, the values of its optional header bytes and
// its payload. A new record is all zero until AddFrame fills ID, Data and Modified.
struct TFrameRecord {
    bool Modified = false;
    int32_t Position = 0;    // offset of the frame header from the tag's first byte
    int32_t HeaderSize = 0;  // frame header plus the optional bytes after it
    std::array<char, 4> ID{};
    // Byte 1 status, byte 2 format flags (stored at [0] and [1]). StreamFlags describe the
    // bytes now in Data; FrameFlags stay as loaded.
    std::array<uint8_t, 2> StreamFlags{};
    std::array<uint8_t, 2> FrameFlags{};
    int32_t DataLength = 0;  // size once decoded, from the optional bytes; 0 when absent
    uint8_t EncryptionMethod = 0;
    uint8_t GroupID = 0;
    std::unique_ptr<TMemoryStream> Data;
};

// Every operation naming a frame checks 1 <= Index <= Count (and Which in 1..2) and raises
// ERangeError "Array range out of bounds." otherwise, changing nothing.
class TFrameIndex {
public:
    TFrameIndex() = default;
    TFrameIndex(const TFrameIndex&) = delete;
    TFrameIndex& operator=(const TFrameIndex&) = delete;
    ~TFrameIndex() { Clear(); }

    // Appends a frame with the ID in upper case; returns its index, or 0 when the ID is not
    // four characters A-Z, 0-9 after upper-casing a-z.
    int AddFrame(const std::string& ID);
    // Releases every frame's Data, last frame first, and empties the index.
    void Clear();
    uint32_t Count() const { return FCount; }

    std::string GetFrameID(int Index) const;
    int32_t GetPosition(int Index) const;
    void SetPosition(int Index, int32_t Value);
    void SetHeaderSize(int Index, int32_t Value);
    void SetDataLength(int Index, int32_t Value);
    // Both set Modified only when the value changes.
    void SetEncryptionMethod(int Index, uint8_t Value);
    void SetGroupID(int Index, uint8_t Value);
    // The current size of the frame's Data.
    int64_t GetDataSize(int Index) const;
    uint8_t GetStreamFlags(int Index, int Which) const;
    void SetStreamFlags(int Index, int Which, uint8_t Value);
    // Always sets Modified.
    void SetFrameFlags(int Index, int Which, uint8_t Value);

    // Bits of FrameFlags byte 2, as loaded.
    bool FrameGrouped(int Index) const { return FormatFlag(Index, kFormatGrouping); }
    bool FrameCompressed(int Index) const { return FormatFlag(Index, kFormatCompression); }
    bool FrameEncrypted(int Index) const { return FormatFlag(Index, kFormatEncryption); }
    bool FrameUnsynchronised(int Index) const {
        return FormatFlag(Index, kFormatUnsynchronisation);
    }
    bool FrameHasDataLength(int Index) const { return FormatFlag(Index, kFormatDataLength); }
    // The payload in Data is still compressed (StreamFlags byte 2, bit 0x08).
    bool StreamCompressed(int Index) const;

    // Undoes frame-level unsynchronisation in Data; 0, -1 (nothing to undo) or 4 (failed).
    int32_t RemoveUnsynchronisation(int Index);
    // Inflates a compressed Data; 0, -2 (size differs from DataLength), 2, 1, -1 or 4.
    int32_t Decompress(int Index);
    // Bytes that Decompress may still produce for this index, all frames together; a load sets
    // it from the tag's size (Limits.h), and each inflation uses it up.
    uint64_t InflateBudget() const { return FInflateBudget; }
    void SetInflateBudget(uint64_t Bytes) { FInflateBudget = Bytes; }

    // The whole record, for reading.
    const TFrameRecord& Frame(int Index) const { return Item(Index); }
    // The frame's payload stream.
    TMemoryStream& Data(int Index) { return *Item(Index).Data; }
    const TMemoryStream& Data(int Index) const { return *Item(Index).Data; }

private:
    TFrameRecord& Item(int Index);
    const TFrameRecord& Item(int Index) const;
    static std::size_t FlagByte(int Which);
    bool FormatFlag(int Index, uint8_t Bit) const { return (Item(Index).FrameFlags[1] & Bit) != 0; }

    uint32_t FCount = 0;
    std::vector<TFrameRecord> FItems;
    uint64_t FInflateBudget = kMaxInflatedSize;
};

}  // namespace velmora
