#include "id3v2/FrameIndex.h"

#include "platform/Exceptions.h"

namespace velmora {

int TFrameIndex::AddFrame(const std::string& ID) {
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
        FItems[FCount - 1].Data.reset();
        --FCount;
    }
    FItems.clear();
}

TFrameRecord& TFrameIndex::Item(int Index) {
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

}  // namespace velmora
