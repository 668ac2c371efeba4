// The APEv2 tag of Monkey's Audio and WavPack files (apev2/ApeTag.h): at the end of the file,
// before an ID3v1 tag if there is one. The format has no room to spare: a tag of another size is
// written beside, the audio before it at its offset.

#include <algorithm>
#include <optional>

#include "apev2/ApeTag.h"
#include "formats/Bytes.h"
#include "formats/FormatWriter.h"

namespace velmora {

namespace {

constexpr std::size_t kId3v1 = 128;

// By the order of kApeTextKeys.
constexpr TTagField kFields[] = {TTagField::Artist, TTagField::AlbumArtist, TTagField::Title,
                                 TTagField::Album};

// Parse leaves the tag and the place of its values in the members, and Build renders from them
// without reading the tag again. TFormatTags::Build calls Build only while Parsed().Refusal is
// empty: a tag refused for its items still leaves FTag set.
class TApeWriter final : public TFormatWriter {
public:
    void Parse(const TContent& Content) override;
    std::optional<TPieceTable> Build(const TSource& Old,
                                     const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
                                     std::string& Refusal) const override;

private:
    // The run of entries in Parsed().Values that one item gave. An item may hold several parts,
    // each a value of its own, so an index alone would not do.
    struct TItemValues {
        std::size_t First = SIZE_MAX;  // its first value in Parsed().Values; SIZE_MAX: none
        std::size_t Count = 0;
    };

    std::optional<TApeTag> FTag;
    uint64_t FTagStart = 0;
    std::vector<TItemValues> FItems;  // per item of FTag
};

void TApeWriter::Parse(const TContent& Content) {
    const uint64_t size = Content.Size();
    auto refuse = [&](std::string_view why) { FParsed.Refusal = why; };
    uint64_t end = size;
    // In a 1000-byte file that ends in an ID3v1 tag, `end` is 872, and the footer is looked for
    // right before that.
    if (size >= kId3v1 && TByteView(Content.Fetch(size - kId3v1, 3)).Expect("TAG"))
        end = size - kId3v1;
    const std::optional<TApeFooter> footer =
        end < kApeFrameSize ? std::nullopt
                            : TApeFooter::Parse(Content.Fetch(end - kApeFrameSize, kApeFrameSize));
    if (!footer) {
        FParsed.Audio = {{0, end}};  // no tag: nothing to translate
        return;
    }
    if (const std::string_view why = footer->Refusal(); !why.empty()) return refuse(why);
    // A footer claiming more bytes than lie before `end` would make the subtraction below wrap
    // round.
    if (footer->WholeSize() > end) return refuse("unexpected layout");
    FTagStart = end - footer->WholeSize();
    FTag.emplace(Content.Fetch(FTagStart, static_cast<std::size_t>(footer->WholeSize())), *footer);
    if (!FTag->Refusal().empty()) return refuse(FTag->Refusal());
    // The skeleton must come out equal when the rewritten file is parsed, so it takes flags, keys
    // and untouched bytes but no sizes or offsets, which a longer text changes.
    PutLE(FParsed.Skeleton, footer->Flags, 4);
    for (const TApeItem& item : FTag->Items()) {
        TItemValues values;
        PutLE(FParsed.Skeleton, item.Flags, 4);
        AddToSkeleton(FParsed.Skeleton, item.Key);
        const std::span<const uint8_t> value = FTag->Value(item);
        const std::optional<std::size_t> name = ApeTextKey(item.Key);
        // Other items go in whole and keep First at SIZE_MAX, so Build passes them over.
        if (!name || item.Type() != TApeItemType::Text) {
            AddToSkeleton(FParsed.Skeleton, value);
            FItems.push_back(values);
            continue;
        }
        values.First = FParsed.Values.size();
        const TTagField field = kFields[*name];
        const std::string_view key = kApeTextKeys[*name];
        for (std::span<const uint8_t> part : ApeValueParts(value)) {
            // A read-only item is not to be changed.
            std::optional<std::u16string> decoded =
                item.ReadOnly() ? std::nullopt : DecodeText(part, TTextEncoding::Utf8);
            if (decoded) {
                // Only the value's index stands for its text here; the text itself would make each
                // translated file differ from the old skeleton.
                MarkValue(FParsed.Skeleton, FParsed.Values.size());
                FParsed.Values.push_back(
                    {field, key, std::move(*decoded), true, TTextEncoding::Utf8});
            } else {
                // The part still gets an entry, not Readable, so that the indices of Values and
                // Texts stay in step with the parts of the item.
                AddToSkeleton(FParsed.Skeleton, part);
                FParsed.Values.push_back({field, key, {}, false, TTextEncoding::Utf8});
            }
            ++values.Count;
        }
        FItems.push_back(values);
    }
    // An ID3v1 tag after it stays as it is.
    if (end != size) AddToSkeleton(FParsed.Skeleton, Content.Fetch(end, kId3v1));
    FParsed.Audio = {{0, FTagStart}};
}

std::optional<TPieceTable> TApeWriter::Build(
    const TSource& Old, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
    std::string& Refusal) const {
    if (!FTag) {
        Refusal = "no tags";
        return std::nullopt;
    }
    // An entry left empty means that the item keeps its old value.
    std::vector<std::optional<std::vector<uint8_t>>> values(FItems.size());
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        const TItemValues& item = FItems[i];
        if (item.First == SIZE_MAX) continue;
        // With two artist parts and one title, the items have First 0, Count 2 and First 2, Count
        // 1; a new text at index 1 alone rebuilds the artist item and leaves the title's entry
        // empty.
        const auto parts = std::span(Texts).subspan(item.First, item.Count);
        if (std::any_of(parts.begin(), parts.end(), [](const auto& t) { return t.has_value(); }))
            values[i] = ReplaceApeValueParts(FTag->Value(FTag->Items()[i]), parts);
    }
    std::optional<std::vector<uint8_t>> tag = FTag->Render(values);
    if (!tag) {
        Refusal = "tag too large";
        return std::nullopt;
    }
    // The edit ends where the old tag did, so an ID3v1 tag behind it is outside the replaced
    // range.
    return TPieceTable::Edited(Old,
                               {{FTagStart, FTagStart + FTag->Bytes().size(), std::move(*tag)}});
}

}  // namespace

std::unique_ptr<TFormatWriter> MakeApeWriter() {
    return std::make_unique<TApeWriter>();
}

}  // namespace velmora
