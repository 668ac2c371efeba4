#pragma once
// The APEv2 tag, as described with Monkey's Audio: items, each a 32-bit value size, 32-bit flags,
// a key (2 to 255 bytes, ending in a zero byte) and the value; then a 32-byte footer "APETAGEX"
// with the version (2000), the size of the items and the footer, the count of items, the flags
// and 8 reserved bytes; the same 32 bytes as a header before the items where the flags say so.
// Integers are little-endian. A text item's value is UTF-8, several values separated by zero
// bytes. Read from a bounded view; written with new values for some items and every other byte
// as stored. The files that carry it (Monkey's Audio, WavPack, MP3) tell where it lies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

// The size of the footer, and of the header.
inline constexpr std::size_t kApeFrameSize = 32;
// The most bytes of a tag read into memory (pictures included), and the most items.
inline constexpr uint64_t kMaxApeTagBytes = uint64_t{64} << 20;
inline constexpr uint32_t kMaxApeItems = 65536;

// The items players show as artist, album artist, title and album, in that order.
inline constexpr std::array<std::string_view, 4> kApeTextKeys = {"Artist", "Album Artist", "Title",
                                                                 "Album"};

// The footer, or the header.
struct TApeFooter {
    uint32_t Version = 0;
    uint32_t TagSize = 0;  // of the items and the footer
    uint32_t ItemCount = 0;
    uint32_t Flags = 0;

    // The first 32 of `Bytes`; nothing when they are fewer or do not begin with "APETAGEX".
    static std::optional<TApeFooter> Parse(std::span<const uint8_t> Bytes);
    bool HasHeader() const { return (Flags & 0x80000000u) != 0; }
    bool IsHeader() const { return (Flags & 0x20000000u) != 0; }
    // Header, items and footer.
    uint64_t WholeSize() const { return uint64_t{TagSize} + (HasHeader() ? kApeFrameSize : 0); }
    // Why the tag of this footer is not read ("APEv1 tag", "unexpected layout"); empty when its
    // numbers are those of an APEv2 footer within the limits above.
    std::string_view Refusal() const;
};

// Item flags, bits 1 and 2.
enum class TApeItemType : uint8_t { Text, Binary, Locator, Reserved };

struct TApeItem {
    std::size_t From = 0;       // where it begins in the tag (its value size)
    std::size_t ValueFrom = 0;  // where its value begins
    std::size_t To = 0;         // where it ends
    uint32_t Flags = 0;
    std::span<const uint8_t> Key;

    TApeItemType Type() const { return static_cast<TApeItemType>((Flags >> 1) & 3); }
    bool ReadOnly() const { return (Flags & 1) != 0; }
};

class TApeTag {
public:
    // The tag in `Bytes` (header where `Footer` says so, items, footer), `Footer` read from their
    // last 32 bytes; the caller keeps the bytes while this lives. Refusal() tells a tag that
    // cannot be read and written back faithfully.
    TApeTag(std::span<const uint8_t> Bytes, const TApeFooter& Footer);

    std::string_view Refusal() const { return FRefusal; }
    const TApeFooter& Footer() const { return FFooter; }
    std::span<const uint8_t> Bytes() const { return FBytes; }
    const std::vector<TApeItem>& Items() const { return FItems; }
    std::span<const uint8_t> Value(const TApeItem& Item) const {
        return FBytes.subspan(Item.ValueFrom, Item.To - Item.ValueFrom);
    }

    // The tag with `Values[i]`, where there is one, as the value of item i: the items in their
    // order with their flags and keys, every other one as stored; header and footer as stored
    // but for the tag's size. `Starts`, when given, receives where each item begins in it.
    // Nothing when the tag would outgrow its 32-bit size.
    std::optional<std::vector<uint8_t>> Render(
        const std::vector<std::optional<std::vector<uint8_t>>>& Values,
        std::vector<std::size_t>* Starts = nullptr) const;

private:
    // The items, or why they cannot be read.
    std::string_view ReadItems();

    std::span<const uint8_t> FBytes;
    TApeFooter FFooter;
    std::vector<TApeItem> FItems;
    std::string_view FRefusal;
};

// The parts of a text item's value, between its zero bytes (one, empty, for an empty value).
std::vector<std::span<const uint8_t>> ApeValueParts(std::span<const uint8_t> Value);
// A value made of `Old`'s parts, part k replaced by `New[k]` where there is one.
std::vector<uint8_t> ReplaceApeValueParts(std::span<const uint8_t> Old,
                                          std::span<const std::optional<std::vector<uint8_t>>> New);
// Which of kApeTextKeys `Key` is, compared without regard to the case of ASCII letters; nothing
// when none.
std::optional<std::size_t> ApeTextKey(std::span<const uint8_t> Key);

}  // namespace velmora
