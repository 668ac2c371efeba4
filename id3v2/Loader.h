#pragma once
// Loading one ID3v2 tag of version 3 or 4 into a Tid3v2tag: the tag header test, the
// extended header and the frame loop. Tid3v2tag::LoadFromFile is the entry; one loader
// serves one load.

#include <array>
#include <cstdint>

namespace velmora {

class Tid3v2tag;
class TTagReader;
class TByteReader;

// The optional bytes that may follow a frame header.
enum class TOptionalField : uint8_t { GroupID, EncryptionMethod, DataLength };

struct TOptionalBytes {
    TOptionalField Field;
    uint8_t FormatBit;  // the frame's format flag (version 4 layout) that announces them
    uint8_t Count;
};

// Where versions 3 and 4 differ in the frame loop.
struct TVersionRules {
    uint8_t Version;
    uint8_t RecordedHeaderFlags;         // header flags the version defines
    uint8_t UnknownHeaderFlags;          // header flags that give a warning
    uint32_t ExtHeaderAbove;             // the extended header is read when more bytes remain
    bool PaddingStated;                  // the extended header states the padding size
    bool TagUnsyncMarksFrames;           // header flag 0x80 makes every frame unsynchronised
    uint32_t (*ReadSize)(TByteReader&);  // frame size and data length
    uint64_t FrameEndLimit;              // from the tag start; 0 for none beyond the tag
    std::array<uint8_t, 256> StatusMap;  // stored status byte -> version 4 layout
    std::array<uint8_t, 256> FormatMap;  // stored format byte -> version 4 layout
    std::array<TOptionalBytes, 3> OptionalOrder;
};

class TTagLoader {
public:
    TTagLoader(Tid3v2tag& Tag, TTagReader& Reader) : FTag(Tag), FReader(Reader) {}

    // Tests the tag header at the file position, runs the version's parser and records the
    // outcome in the tag; returns the load result.
    uint16_t LoadTag();

private:
    void ParseTagV3(uint16_t& Result);
    void ParseTagV4(uint16_t& Result);
    void ParseTag(const TVersionRules& Rules, uint16_t& Result);
    // Both return false when the parser must stop.
    bool ReadExtHeaderV3(uint16_t& Result);
    bool ReadExtHeaderV4(uint16_t& Result);
    void ReadFrames(const TVersionRules& Rules, uint16_t& Result);
    // The offset from the tag start of the next byte the reader delivers, counting the
    // unsynchronisation zeros it has taken out.
    int64_t DeliveredOffset() const;
    // Empties the header buffer and reads the next `Count` tag bytes into it.
    void ReadHeaderBytes(uint32_t Count);

    Tid3v2tag& FTag;
    TTagReader& FReader;
};

}  // namespace velmora
