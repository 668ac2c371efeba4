/*
 * Holds the frames of a tag as records and keeps their flags in step with their payload bytes.
 * AddFrame appends a record, the setters fill it, and the frame accessors go through Item, which
 * turns the 1-based index into a vector position or throws. The two decoders rewrite a record's
 * Data and then clear the matching StreamFlags bit, so that bit tells what is still to be undone.
 * RemoveUnsynchronisation has to run before Decompress on a frame that needs both, and the
 * inflations of one index share FInflateBudget.
 */
#include "id3v2/FrameIndex.h"

#include <algorithm>
#include <memory>

#include "id3v2/PayloadDecoding.h"
#include "platform/Exceptions.h"

namespace velmora {

int TFrameIndex::AddFrame(const std::string& ID) {
    // The ID is checked in full before anything is appended, so a refused ID leaves the index
    // unchanged. "tit2" becomes "TIT2"; a 3-character ID padded with a 0 byte has size 4 but fails
    // on that byte.
    if (ID.size() != 4) return 0;
    std::array<char, 4> id{};
    for (std::size_t i = 0; i < 4; ++i) {
        char c = ID[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
        id[i] = c;
    }
    FItems.emplace_back();
    ++FCount;
    TFrameRecord& record = FItems.back();
    record.ID = id;
    record.Data = std::make_unique<TMemoryStream>();
    record.Modified = true;
    return static_cast<int>(FCount);
}

void TFrameIndex::Clear() {
    while (FCount > 0) {
        // std::vector::clear promises no order of destruction, so the payloads are released here
        // and FCount falls along with them.
        FItems[FCount - 1].Data.reset();
        --FCount;
    }
    FItems.clear();
}

TFrameRecord& TFrameIndex::Item(int Index) {
    // The test for less than 1 comes first, so the cast to unsigned sees positive values alone.
    if (Index < 1 || static_cast<uint32_t>(Index) > FCount) throw ERangeError();
    return FItems[static_cast<std::size_t>(Index) - 1];
}

const TFrameRecord& TFrameIndex::Item(int Index) const {
    if (Index < 1 || static_cast<uint32_t>(Index) > FCount) throw ERangeError();
    return FItems[static_cast<std::size_t>(Index) - 1];
}

std::size_t TFrameIndex::FlagByte(int Which) {
    if (Which != 1 && Which != 2) throw ERangeError();
    return static_cast<std::size_t>(Which) - 1;
}

std::string TFrameIndex::GetFrameID(int Index) const {
    const TFrameRecord& record = Item(Index);
    return std::string(record.ID.data(), record.ID.size());
}

int32_t TFrameIndex::GetPosition(int Index) const {
    return Item(Index).Position;
}

void TFrameIndex::SetPosition(int Index, int32_t Value) {
    Item(Index).Position = Value;
}

void TFrameIndex::SetHeaderSize(int Index, int32_t Value) {
    Item(Index).HeaderSize = Value;
}

void TFrameIndex::SetDataLength(int Index, int32_t Value) {
    Item(Index).DataLength = Value;
}

void TFrameIndex::SetEncryptionMethod(int Index, uint8_t Value) {
    TFrameRecord& record = Item(Index);
    if (record.EncryptionMethod == Value) return;
    record.EncryptionMethod = Value;
    record.Modified = true;
}

void TFrameIndex::SetGroupID(int Index, uint8_t Value) {
    TFrameRecord& record = Item(Index);
    if (record.GroupID == Value) return;
    record.GroupID = Value;
    record.Modified = true;
}

int64_t TFrameIndex::GetDataSize(int Index) const {
    return Item(Index).Data->Size();
}

uint8_t TFrameIndex::GetStreamFlags(int Index, int Which) const {
    const TFrameRecord& record = Item(Index);
    return record.StreamFlags[FlagByte(Which)];
}

void TFrameIndex::SetStreamFlags(int Index, int Which, uint8_t Value) {
    TFrameRecord& record = Item(Index);
    record.StreamFlags[FlagByte(Which)] = Value;
}

void TFrameIndex::SetFrameFlags(int Index, int Which, uint8_t Value) {
    TFrameRecord& record = Item(Index);
    record.FrameFlags[FlagByte(Which)] = Value;
    record.Modified = true;
}

bool TFrameIndex::StreamCompressed(int Index) const {
    return (Item(Index).StreamFlags[1] & kFormatCompression) != 0;
}

// The refusals come in this order whether or not the payload is compressed: frame-level
// unsynchronisation has to go first, and an encrypted payload cannot be inflated.
int32_t TFrameIndex::Decompress(int Index) {
    TFrameRecord& record = Item(Index);
    const uint8_t format = record.StreamFlags[1];
    if (format & kFormatUnsynchronisation) return 2;
    if (format & kFormatEncryption) return 1;
    if (!(format & kFormatCompression)) return -1;
    // Failed attempts use up the budget too: it bounds the work of all of the index's
    // inflating, however many bombs the tag holds.
    std::size_t produced = 0;
    // Capping the charge at what is left keeps the unsigned budget from wrapping: 100 left and 150
    // produced give 0.
    auto charge = [&] { FInflateBudget -= std::min<uint64_t>(FInflateBudget, produced); };
    try {
        const TMemoryStream& data = *record.Data;
        const TInflatedBuffer inflated = InflateBuffer(
            data.Memory(), data.Length(),
            static_cast<std::size_t>(std::min(kMaxInflatedSize, FInflateBudget)), &produced);
        // The stated length is advisory: a mismatch is reported, not refused.
        const int32_t result = static_cast<int64_t>(inflated.Length) == record.DataLength ? 0 : -2;
        // The new stream is filled before the old one goes, so a failure leaves the frame whole.
        auto restored = std::make_unique<TMemoryStream>();
        restored->WriteBuffer(inflated.Memory.get(), inflated.Length);
        // The payload is replaced even when the result is -2, which an absent length (0) gives for
        // any non-empty output. A later call finds the compression bit gone and returns -1, while
        // FrameCompressed still reports the bit as loaded.
        record.Data = std::move(restored);
        record.DataLength = 0;
        record.StreamFlags[1] = static_cast<uint8_t>(format & ~kFormatCompression);
        record.Modified = true;
        charge();
        return result;
    } catch (const std::exception&) {
        charge();
        return 4;
    }
}

int32_t TFrameIndex::RemoveUnsynchronisation(int Index) {
    TFrameRecord& record = Item(Index);
    const uint8_t format = record.StreamFlags[1];
    if (!(format & kFormatUnsynchronisation)) return -1;
    try {
        TMemoryStream& data = *record.Data;
        // The call gets the stream's own memory, and the count it returns becomes the new size.
        // The flag is cleared after that, so a failure returns 4 with the flag still set.
        data.SetSize(RemoveUnsyncBytes({data.Memory(), data.Length()}));
    } catch (const std::exception&) {
        return 4;
    }
    record.StreamFlags[1] = static_cast<uint8_t>(format & ~kFormatUnsynchronisation);
    record.Modified = true;
    return 0;
}

}  // namespace velmora
