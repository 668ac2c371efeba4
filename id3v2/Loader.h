#pragma once
// Loading one ID3v2 tag of version 3 or 4 into a Tid3v2tag: the tag header test, the
// extended header and the frame loop. Tid3v2tag::LoadFromFile is the entry; one loader
// serves one load.

#include <cstdint>

#include "id3v2/ExtendedHeader.h"

namespace velmora {

class Tid3v2tag;
class TTagReader;
struct TTagHeader;

class TTagLoader {
public:
    TTagLoader(Tid3v2tag& Tag, TTagReader& Reader) : FTag(Tag), FReader(Reader) {}

    // Tests the tag header at the file position, runs the version's parser and records the
    // outcome in the tag; returns the load result.
    uint16_t LoadTag();

private:
    void ParseTag(const TTagHeader& Header, const TVersionRules& Rules, uint16_t& Result);
    // The extended header step of each layout; false when the parser must stop.
    bool ReadExtHeaderFixed(const TVersionRules& Rules, uint16_t& Result);
    bool ReadExtHeaderFlagData(const TVersionRules& Rules, uint16_t& Result);
    // The extended header's fields when the tag has none, or too few bytes for one.
    void NoExtHeader(const TVersionRules& Rules);
    // Reads what the extended header begun in the header buffer still misses (its first part
    // when the buffer is empty) and parses what the buffer then holds.
    TExtendedHeader ContinueExtHeader(TExtLayout Layout);
    void ReadFrames(const TVersionRules& Rules, uint16_t& Result);
    // The offset from the tag start of the next byte the reader delivers, counting the
    // unsynchronisation zeros it has taken out.
    int64_t DeliveredOffset() const;
    void ClearHeaderBuffer();
    // Empties the header buffer and reads the next `Count` tag bytes into it.
    void ReadHeaderBytes(uint32_t Count);

    Tid3v2tag& FTag;
    TTagReader& FReader;
};

}  // namespace velmora
