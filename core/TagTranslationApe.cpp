#include "core/TagTranslationApe.h"

#include <array>
#include <optional>

#include "apev2/Mp3ApeTag.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

// The fields as reports name them, by kApeTextKeys; apart from the ID3v1 tag's Artist, Title and
// Album of the same file.
constexpr std::array<std::string_view, 4> kFields = {"APEv2 Artist", "APEv2 Album Artist",
                                                     "APEv2 Title", "APEv2 Album"};

std::string_view AsText(std::span<const uint8_t> Bytes) {
    return {reinterpret_cast<const char*>(Bytes.data()), Bytes.size()};
}

}  // namespace

bool TranslateApeTexts(TMp3ApeTag& Tag, TranslationTable& Table,
                       std::vector<TagTextChange>& Changes, std::string& Refused) {
    const std::vector<TMp3ApeTag::TValue>& values = Tag.Values();
    std::vector<std::optional<TagTextChange>> changes(values.size());  // in the tag's order
    std::vector<std::size_t> texts;  // the values translated, by index
    std::vector<std::u16string> unicode;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const TMp3ApeTag::TValue& value = values[i];
        const std::string_view field = kFields[value.Key];
        // An item that holds no text may hold anything: it is left alone, and says so.
        if (!value.Text) {
            changes[i] = {field, {}, {}, value.Refusal};
            continue;
        }
        std::optional<std::u16string> decoded = Utf8ToUtf16(AsText(value.Bytes));
        if (!decoded) {
            changes[i] = {field, {}, {}, "not UTF-8"};
            continue;
        }
        texts.push_back(i);
        unicode.push_back(std::move(*decoded));
    }
    std::vector<std::u16string> translated = unicode;
    std::vector<std::string> none;
    if (!Table.TranslateTagBatch(none, translated, kMaxApeTagBytes)) return false;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        if (translated[k] == unicode[k]) continue;
        const TMp3ApeTag::TValue& value = values[texts[k]];
        TagTextChange change{
            kFields[value.Key], Utf16ToUtf8(unicode[k]), Utf16ToUtf8(translated[k]), {}};
        std::string bytes;
        if (!value.Refusal.empty()) {
            // A read-only item whose text would change.
            change.Note = value.Refusal;
        } else if (!EncodeUtf8(translated[k], bytes, [](char16_t) { return false; })) {
            change.Note = "cannot hold";
        } else {
            Tag.SetValue(texts[k], std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        changes[texts[k]] = std::move(change);
    }
    Changes.clear();
    Refused.clear();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i]) continue;
        const std::string_view note = changes[i]->Note;
        if (Refused.empty() && !note.empty() && note != "cannot hold")
            (Refused = kApeTextKeys[values[i].Key]) += std::string(": ") + std::string(note);
        Changes.push_back(std::move(*changes[i]));
    }
    return true;
}

}  // namespace velmora
