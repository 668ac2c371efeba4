// The APEv2 tag (the format Monkey's Audio and WavPack files carry, as described with Monkey's
// Audio): at the end of the file, before an ID3v1 tag if there is one; items of a 32-bit value
// size, 32-bit flags, a key (printable ASCII ending in a zero byte) and the value, then a 32-byte
// footer "APETAGEX" with the version, the tag's size, the count of items and the flags, the same
// header before the items where the flags say so. A text item's value is UTF-8, several values
// separated by zero bytes. The format has no room to spare: a tag of another size is written
// beside, the audio before it at its offset.

#include <algorithm>
#include <array>

#include "formats/Bytes.h"
#include "formats/FormatWriter.h"

namespace velmora {

namespace {

constexpr std::size_t kFooter = 32;
constexpr std::size_t kId3v1 = 128;
constexpr uint32_t kHasHeader = 0x80000000u, kIsHeader = 0x20000000u;
constexpr uint32_t kMaxItems = 65536;

struct TName {
    std::string_view Key;
    TTagField Field;
};
constexpr std::array<TName, 4> kNames = {{
    {"Artist", TTagField::Artist},
    {"Album Artist", TTagField::AlbumArtist},
    {"Title", TTagField::Title},
    {"Album", TTagField::Album},
}};

// Keys compare without regard to case.
const TName* NameOf(std::span<const uint8_t> Key) {
    for (const TName& n : kNames) {
        if (n.Key.size() != Key.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < Key.size() && same; ++i) {
            auto lower = [](uint8_t c) {
                return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
            };
            same = lower(Key[i]) == lower(static_cast<uint8_t>(n.Key[i]));
        }
        if (same) return &n;
    }
    return nullptr;
}

class TApeWriter final : public TFormatWriter {
public:
    void Parse(const TContent& Content) override;
    std::optional<TPieceTable> Build(const TSource& Old,
                                     const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
                                     std::string& Refusal) const override;

private:
    struct TItem {
        std::size_t From = 0, To = 0;       // in FTag
        std::size_t ValueFrom = 0;          // where its value begins
        std::size_t FirstValue = SIZE_MAX;  // its first value in Parsed().Values; SIZE_MAX: none
        std::size_t Values = 0;
    };

    std::span<const uint8_t> FTag;  // header (if any), items, footer
    uint64_t FTagStart = 0;
    bool FHeader = false;
    std::vector<TItem> FItems;
};

void TApeWriter::Parse(const TContent& Content) {
    const uint64_t size = Content.Size();
    auto refuse = [&](const char* why) { FParsed.Refusal = why; };
    uint64_t end = size;
    if (size >= kId3v1 && TByteView(Content.Fetch(size - kId3v1, 3)).Expect("TAG"))
        end = size - kId3v1;
    if (end < kFooter) {
        FParsed.Audio = {{0, end}};
        return;
    }
    TByteView footer(Content.Fetch(end - kFooter, kFooter));
    if (!footer.Expect("APETAGEX")) {
        FParsed.Audio = {{0, end}};  // no tag: nothing to translate
        return;
    }
    const uint32_t version = footer.U32LE();
    const uint32_t tagSize = footer.U32LE();
    const uint32_t count = footer.U32LE();
    const uint32_t flags = footer.U32LE();
    if (version != 2000) return refuse(version == 1000 ? "APEv1 tag" : "unexpected layout");
    FHeader = (flags & kHasHeader) != 0;
    const uint64_t whole = uint64_t{tagSize} + (FHeader ? kFooter : 0);
    if (tagSize < kFooter || whole > end || (flags & kIsHeader) || count > kMaxItems ||
        whole > kMaxTagBytes)
        return refuse("unexpected layout");
    FTagStart = end - whole;
    FTag = Content.Fetch(FTagStart, static_cast<std::size_t>(whole));
    const std::size_t first = FHeader ? kFooter : 0;
    if (FHeader) {
        TByteView header(FTag.first(kFooter));
        if (!header.Expect("APETAGEX") || header.U32LE() != version || header.U32LE() != tagSize ||
            header.U32LE() != count || !(header.U32LE() & kIsHeader))
            return refuse("unexpected layout");
    }
    PutLE(FParsed.Skeleton, flags, 4);
    TByteView items(FTag.subspan(first, FTag.size() - first - kFooter));
    for (uint32_t i = 0; i < count; ++i) {
        TItem item;
        item.From = first + items.Position();
        const uint32_t length = items.U32LE();
        const uint32_t itemFlags = items.U32LE();
        std::size_t keyLength = 0;
        while (keyLength < items.Remaining() && FTag[first + items.Position() + keyLength] != 0)
            ++keyLength;
        std::span<const uint8_t> key = items.Take(keyLength);
        items.Skip(1);
        item.ValueFrom = first + items.Position();
        std::span<const uint8_t> value = items.Take(length);
        if (!items.Ok() || keyLength < 2 || keyLength > 255) return refuse("unexpected layout");
        item.To = first + items.Position();
        PutLE(FParsed.Skeleton, itemFlags, 4);
        AddToSkeleton(FParsed.Skeleton, key);
        const TName* name = NameOf(key);
        // Flags bits 1 and 2: 0 is UTF-8 text; bit 0: read-only, not to be changed.
        const bool text = ((itemFlags >> 1) & 3) == 0;
        if (!name || !text) {
            AddToSkeleton(FParsed.Skeleton, value);
            FItems.push_back(item);
            continue;
        }
        item.FirstValue = FParsed.Values.size();
        const bool readOnly = (itemFlags & 1) != 0;
        std::size_t at = 0;
        while (true) {
            std::size_t stop = at;
            while (stop < value.size() && value[stop] != 0) ++stop;
            std::span<const uint8_t> part = value.subspan(at, stop - at);
            std::optional<std::u16string> decoded =
                readOnly ? std::nullopt : DecodeText(part, TTextEncoding::Utf8);
            if (decoded) {
                MarkValue(FParsed.Skeleton, FParsed.Values.size());
                FParsed.Values.push_back(
                    {name->Field, name->Key, std::move(*decoded), true, TTextEncoding::Utf8});
            } else {
                AddToSkeleton(FParsed.Skeleton, part);
                FParsed.Values.push_back({name->Field, name->Key, {}, false, TTextEncoding::Utf8});
            }
            ++item.Values;
            if (stop == value.size()) break;
            at = stop + 1;
        }
        FItems.push_back(item);
    }
    if (!items.Ok() || items.Remaining() != 0) return refuse("unexpected layout");
    // An ID3v1 tag after it stays as it is.
    if (end != size) AddToSkeleton(FParsed.Skeleton, Content.Fetch(end, kId3v1));
    FParsed.Audio = {{0, FTagStart}};
}

std::optional<TPieceTable> TApeWriter::Build(
    const TSource& Old, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
    std::string& Refusal) const {
    if (FTag.empty()) {
        Refusal = "no tags";
        return std::nullopt;
    }
    std::vector<uint8_t> items;
    for (const TItem& item : FItems) {
        bool changed = false;
        for (std::size_t v = 0; v < item.Values; ++v)
            changed = changed || Texts[item.FirstValue + v].has_value();
        if (!changed) {
            Append(items, FTag.subspan(item.From, item.To - item.From));
            continue;
        }
        // The values again, the changed ones new, separated by zero bytes.
        std::vector<uint8_t> value;
        std::span<const uint8_t> old = FTag.subspan(item.ValueFrom, item.To - item.ValueFrom);
        std::size_t at = 0;
        for (std::size_t v = 0; v < item.Values; ++v) {
            std::size_t stop = at;
            while (stop < old.size() && old[stop] != 0) ++stop;
            if (v > 0) value.push_back(0);
            if (Texts[item.FirstValue + v])
                Append(value, *Texts[item.FirstValue + v]);
            else
                Append(value, old.subspan(at, stop - at));
            at = stop + 1;
        }
        PutLE(items, value.size(), 4);
        Append(items, FTag.subspan(item.From + 4, item.ValueFrom - item.From - 4));
        Append(items, value);
    }
    if (items.size() + kFooter > 0xFFFFFFFFu - kFooter) {
        Refusal = "tag too large";
        return std::nullopt;
    }
    const uint32_t tagSize = static_cast<uint32_t>(items.size() + kFooter);
    std::vector<uint8_t> tag;
    if (FHeader) {
        Append(tag, FTag.first(kFooter));
        SetLE(tag, 12, tagSize, 4);
    }
    Append(tag, items);
    Append(tag, FTag.subspan(FTag.size() - kFooter));
    SetLE(tag, tag.size() - kFooter + 12, tagSize, 4);
    return TPieceTable::Edited(Old, {{FTagStart, FTagStart + FTag.size(), std::move(tag)}});
}

}  // namespace

std::unique_ptr<TFormatWriter> MakeApeWriter() {
    return std::make_unique<TApeWriter>();
}

}  // namespace velmora
