#pragma once
// The tag translation's lenient reading of an ID3v2 tag, over the same structure layer as the
// loader (TTagHeader, TExtendedHeader, TFrameHeader and the rule tables), from the tag's bytes as
// stored. It reads what the loader refuses, or what the writer cannot copy from the loaded
// frames, but both peer libraries read and players show:
//   - version 2.2 tags (3-character IDs, 3-byte sizes, no frame flags);
//   - tag-level unsynchronisation of versions 2.2 and 2.3, undone in the whole body as the peers
//     undo it (every 0x00 after a 0xFF goes);
//   - version 2.4 frame sizes stored as plain numbers: a size is taken so only when its syncsafe
//     reading leads to something that is not a frame and the plain one does;
//   - an extended header flag with no extended header after it (a frame follows at once);
//   - a frame whose flags announce more optional bytes than it holds: kept as stored, unread.
// Everything else must be as the documents say; what is not is refused with a reason. The
// loader's own results (Tid3v2tag::LoadFromFile) are not touched by any of this.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "id3v2/TagHeader.h"
#include "id3v2/VersionRules.h"

namespace velmora {

struct TLenientFrame {
    std::array<char, 4> ID{};  // as stored; a 3-character ID ends in 0
    uint64_t Offset = 0;       // of its header in Body()
    uint64_t Size = 0;         // header, optional bytes and payload
    uint64_t Payload = 0;      // where its payload starts in Body()
    uint8_t StatusFlags = 0;   // version 4 layout
    uint8_t FormatFlags = 0;   // version 4 layout, frame-level unsynchronisation included
    uint8_t GroupID = 0;
    bool Unread = false;  // its optional bytes do not fit in it: kept as stored, never decoded

    std::string_view Id() const { return {ID.data(), ID[3] ? 4u : 3u}; }
};

class TLenientTag {
public:
    // Reads the tag that `Stored` begins; `Stored` holds at least the whole tag, footer included.
    // False, with Refusal() saying why, when it is none that this reading can take.
    bool Read(std::span<const uint8_t> Stored);
    const std::string& Refusal() const { return FRefusal; }

    const TTagHeader& Header() const { return FHeader; }
    // The rules the frames were read by: the version's, or those of plain version 4 sizes.
    const TVersionRules& Rules() const { return *FRules; }
    // The bytes of the whole tag as stored, footer included.
    uint64_t StoredSize() const { return FStored.size(); }
    const std::vector<uint8_t>& Stored() const { return FStored; }
    // The tag header and body as the frames are read: tag-level unsynchronisation undone.
    const std::vector<uint8_t>& Body() const { return FBody; }
    // Whether tag-level unsynchronisation was undone in the whole body (versions 2.2 and 2.3
    // with the header flag), so that Body() is no longer the stored bytes.
    bool Resynchronised() const { return FResynchronised; }
    uint64_t FramesStart() const { return FFramesStart; }
    uint64_t FramesEnd() const { return FFramesEnd; }
    const std::vector<TLenientFrame>& Frames() const { return FFrames; }
    // What was read past, in the order met ("version 2.2", "unsynchronised tag", ...).
    const std::vector<std::string_view>& Leniencies() const { return FLeniencies; }

    // Why frame `Index` (0-based) cannot take a new payload; empty when it can.
    std::string_view FrameRefusal(std::size_t Index) const;
    // Its payload as players read it: unsynchronisation and compression undone. Nothing when it
    // is refused or does not decode. Inflating takes at most `Budget` bytes, and what it takes,
    // failed attempts included, is charged to it.
    std::optional<std::vector<uint8_t>> Payload(std::size_t Index, uint64_t& Budget) const;
    // The same with a budget of its own: as much as the tag's load may inflate.
    std::optional<std::vector<uint8_t>> Payload(std::size_t Index) const;

private:
    bool Refuse(std::string Reason) {
        FRefusal = std::move(Reason);
        return false;
    }
    // Where the frame header at `At` leads when its size is read by `Rules`.
    bool LeadsOn(uint64_t At, const TVersionRules& Rules) const;
    bool IsFrameID(uint64_t At) const;
    bool ReadFrames();

    std::string FRefusal;
    TTagHeader FHeader;
    const TVersionRules* FRules = nullptr;
    std::vector<uint8_t> FStored;
    std::vector<uint8_t> FBody;
    bool FResynchronised = false;
    uint64_t FFramesStart = 0;
    uint64_t FFramesEnd = 0;
    std::vector<TLenientFrame> FFrames;
    std::vector<std::string_view> FLeniencies;
};

// Undoes unsynchronisation as the peer libraries do: every 0x00 that follows a 0xFF goes.
std::vector<uint8_t> RemoveEveryUnsyncZero(std::span<const uint8_t> Bytes);
// Applies it as ID3v2.4.0 structure section 6.1 says: a 0x00 after every 0xFF that is followed
// by 0x00, by a byte of 0xE0 and above, or by nothing.
std::vector<uint8_t> ApplyUnsynchronisation(std::span<const uint8_t> Bytes);

}  // namespace velmora
