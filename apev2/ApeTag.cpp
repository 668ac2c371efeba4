/*
 * Splits an APEv2 tag held in memory into items and rebuilds it with new values for chosen ones.
 * The footer's numbers, once Refusal accepts them, bound the walk over the items, which records
 * offsets into the caller's bytes instead of copying them. Render copies stored ranges by those
 * offsets and writes only sizes and new values afresh. The free functions at the end work on one
 * value or key at a time.
 */
#include "apev2/ApeTag.h"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

constexpr std::string_view kPreamble = "APETAGEX";

uint32_t U32At(std::span<const uint8_t> Bytes, std::size_t At) {
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or
    // more would reach the sign bit.
    return static_cast<uint32_t>(Bytes[At]) | static_cast<uint32_t>(Bytes[At + 1]) << 8 |
           static_cast<uint32_t>(Bytes[At + 2]) << 16 | static_cast<uint32_t>(Bytes[At + 3]) << 24;
}

// Keeps only the low 32 bits of Value, so Render checks the range before each call.
void SetU32At(std::span<uint8_t> Bytes, std::size_t At, uint64_t Value) {
    for (std::size_t i = 0; i < 4; ++i) Bytes[At + i] = static_cast<uint8_t>(Value >> (8 * i));
}

void Append(std::vector<uint8_t>& Out, std::span<const uint8_t> Bytes) {
    Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}

uint8_t Lower(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

}  // namespace

std::optional<TApeFooter> TApeFooter::Parse(std::span<const uint8_t> Bytes) {
    if (Bytes.size() < kApeFrameSize ||
        std::memcmp(Bytes.data(), kPreamble.data(), kPreamble.size()) != 0)
        return std::nullopt;
    return TApeFooter{U32At(Bytes, 8), U32At(Bytes, 12), U32At(Bytes, 16), U32At(Bytes, 20)};
}

std::string_view TApeFooter::Refusal() const {
    if (Version != 2000) return Version == 1000 ? "APEv1 tag" : "unexpected layout";
    // TagSize counts the footer, so it is at least 32; ReadItems relies on this when it subtracts
    // the footer from the tag's length.
    if (TagSize < kApeFrameSize || IsHeader() || ItemCount > kMaxApeItems ||
        WholeSize() > kMaxApeTagBytes)
        return "unexpected layout";
    return {};
}

TApeTag::TApeTag(std::span<const uint8_t> Bytes, const TApeFooter& Footer)
    : FBytes(Bytes), FFooter(Footer) {
    FRefusal = Footer.Refusal();
    if (FRefusal.empty()) FRefusal = ReadItems();
    // Items read before a failure are dropped, so a refused tag shows none instead of the first
    // few.
    if (!FRefusal.empty()) FItems.clear();
}

std::string_view TApeTag::ReadItems() {
    constexpr std::string_view kLayout = "unexpected layout";
    if (FBytes.size() != FFooter.WholeSize()) return kLayout;
    std::size_t at = 0;
    if (FFooter.HasHeader()) {
        // The header repeats the footer's numbers and says that it is the header.
        const std::optional<TApeFooter> header = TApeFooter::Parse(FBytes);
        if (!header || header->Version != FFooter.Version || header->TagSize != FFooter.TagSize ||
            header->ItemCount != FFooter.ItemCount || !header->IsHeader())
            return kLayout;
        at = kApeFrameSize;
    }
    // With a header and a TagSize of 100 the tag has 132 bytes, and the items lie in 32 to 100.
    const std::size_t end = FBytes.size() - kApeFrameSize;
    FItems.reserve(FFooter.ItemCount);
    for (uint32_t i = 0; i < FFooter.ItemCount; ++i) {
        TApeItem item;
        item.From = at;
        // `at` never passes `end`, so the difference cannot wrap below zero.
        if (end - at < 8) return kLayout;
        const uint32_t length = U32At(FBytes, at);
        item.Flags = U32At(FBytes, at + 4);
        at += 8;
        // The search stops at `end`, so a zero byte in the footer cannot end a key.
        const void* zero = std::memchr(FBytes.data() + at, 0, end - at);
        if (!zero) return kLayout;
        const std::size_t keyLength =
            static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - (FBytes.data() + at));
        if (keyLength < 2 || keyLength > 255) return kLayout;
        item.Key = FBytes.subspan(at, keyLength);
        at += keyLength + 1;
        if (length > end - at) return kLayout;
        // An item at 32 with the key "Title" and a 3-byte value has its value at 46 and ends at
        // 49.
        item.ValueFrom = at;
        at += length;
        item.To = at;
        FItems.push_back(item);
    }
    // The items fill the tag: nothing between the last and the footer.
    return at == end ? std::string_view() : kLayout;
}

std::optional<std::vector<uint8_t>> TApeTag::Render(
    const std::vector<std::optional<std::vector<uint8_t>>>& Values,
    std::vector<std::size_t>* Starts) const {
    std::vector<uint8_t> tag;
    const std::size_t first = FFooter.HasHeader() ? kApeFrameSize : 0;
    Append(tag, FBytes.first(first));
    if (Starts) Starts->clear();
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        const TApeItem& item = FItems[i];
        if (Starts) Starts->push_back(tag.size());
        // A missing entry keeps the stored item; an entry that is present but empty gives the item
        // an empty value.
        if (i >= Values.size() || !Values[i]) {
            Append(tag, FBytes.subspan(item.From, item.To - item.From));
            continue;
        }
        const std::vector<uint8_t>& value = *Values[i];
        if (value.size() > 0xFFFFFFFFu) return std::nullopt;
        const std::size_t at = tag.size();
        tag.resize(at + 4);
        SetU32At(tag, at, value.size());
        // Skips the old 4-byte size and copies the flags, the key and its zero byte.
        Append(tag, FBytes.subspan(item.From + 4, item.ValueFrom - item.From - 4));
        Append(tag, value);
    }
    Append(tag, FBytes.last(kApeFrameSize));
    // The header is left out, as TagSize covers only items and footer; both frames get this same
    // number at offset 12.
    const uint64_t size = tag.size() - first;
    if (size > 0xFFFFFFFFu) return std::nullopt;
    if (first > 0) SetU32At(tag, 12, size);
    SetU32At(tag, tag.size() - kApeFrameSize + 12, size);
    return tag;
}

std::vector<std::span<const uint8_t>> ApeValueParts(std::span<const uint8_t> Value) {
    std::vector<std::span<const uint8_t>> parts;
    std::size_t at = 0;
    for (;;) {
        // A value ending in a zero byte yields a last, empty part: here `at` equals the size and
        // the search finds nothing.
        const std::size_t stop = static_cast<std::size_t>(
            std::find(Value.begin() + static_cast<std::ptrdiff_t>(at), Value.end(), 0) -
            Value.begin());
        parts.push_back(Value.subspan(at, stop - at));
        if (stop == Value.size()) return parts;
        at = stop + 1;
    }
}

std::vector<uint8_t> ReplaceApeValueParts(
    std::span<const uint8_t> Old, std::span<const std::optional<std::vector<uint8_t>>> New) {
    std::vector<uint8_t> value;
    const std::vector<std::span<const uint8_t>> parts = ApeValueParts(Old);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) value.push_back(0);
        // The count of parts stays that of Old: entries of New past it are ignored.
        if (k < New.size() && New[k])
            Append(value, *New[k]);
        else
            Append(value, parts[k]);
    }
    return value;
}

std::optional<std::size_t> ApeTextKey(std::span<const uint8_t> Key) {
    for (std::size_t n = 0; n < kApeTextKeys.size(); ++n) {
        const std::string_view name = kApeTextKeys[n];
        // The lengths are compared first because std::equal reads as many bytes of the name as Key
        // has.
        if (name.size() == Key.size() &&
            std::equal(Key.begin(), Key.end(), name.begin(), [](uint8_t a, char b) {
                return Lower(a) == Lower(static_cast<uint8_t>(b));
            }))
            return n;
    }
    return std::nullopt;
}

}  // namespace velmora
