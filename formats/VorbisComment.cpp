/*
 * Splits a Vorbis comment into views of the caller's bytes, picks out the values to translate and
 * puts the comment together again with new texts. The parsed comment owns no bytes, so the buffer
 * it came from must outlive it. Reading records which field each value came from; rendering needs
 * that list, and the position the comment's first value got in the shared value list, to match
 * texts to fields.
 */
#include "formats/VorbisComment.h"

#include <array>
#include <string_view>

#include "formats/Bytes.h"
#include "formats/FormatWriter.h"

namespace velmora {

namespace {

struct TVorbisName {
    std::string_view Name;
    TTagField Field;
};
constexpr std::array<TVorbisName, 4> kNames = {{
    {"ARTIST", TTagField::Artist},
    {"ALBUMARTIST", TTagField::AlbumArtist},
    {"TITLE", TTagField::Title},
    {"ALBUM", TTagField::Album},
}};

// Section 5.2.3: field names are ASCII and compared without regard to case.
std::optional<TVorbisName> FieldOf(std::span<const uint8_t> Field, std::size_t& Equals) {
    Equals = 0;
    while (Equals < Field.size() && Field[Equals] != '=') ++Equals;
    if (Equals == Field.size()) return std::nullopt;
    for (const TVorbisName& n : kNames) {
        // "title=x" gives Equals 5, so the bytes of TITLE and ALBUM alone are compared.
        if (n.Name.size() != Equals) continue;
        bool same = true;
        for (std::size_t i = 0; i < Equals && same; ++i) {
            uint8_t c = Field[i];
            if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
            same = c == static_cast<uint8_t>(n.Name[i]);
        }
        if (same) return n;
    }
    return std::nullopt;
}

}  // namespace

std::optional<TVorbisComment> ParseVorbisComment(std::span<const uint8_t> Bytes) {
    TByteView view(Bytes);
    TVorbisComment comment;
    comment.Vendor = view.Take(view.U32LE());
    const uint32_t count = view.U32LE();
    // Every field takes at least its four length bytes: a count beyond that is no comment.
    if (!view.Ok() || count > view.Remaining() / 4) return std::nullopt;
    // Must follow the check above: with 40 bytes left the count is at most 10, so a forged count
    // cannot ask for a huge allocation.
    comment.Fields.reserve(count);
    for (uint32_t i = 0; i < count; ++i) comment.Fields.push_back(view.Take(view.U32LE()));
    if (!view.Ok()) return std::nullopt;
    comment.End = view.Position();
    return comment;
}

void ReadVorbisValues(const TVorbisComment& Comment, std::vector<TTagValue>& Values,
                      std::vector<std::size_t>& Fields, std::vector<uint8_t>& Skeleton) {
    AddToSkeleton(Skeleton, Comment.Vendor);
    for (std::size_t i = 0; i < Comment.Fields.size(); ++i) {
        std::span<const uint8_t> field = Comment.Fields[i];
        std::size_t equals = 0;
        std::optional<TVorbisName> name = FieldOf(field, equals);
        if (!name) {
            AddToSkeleton(Skeleton, field);
            continue;
        }
        std::span<const uint8_t> value = field.subspan(equals + 1);
        std::optional<std::u16string> text = DecodeText(value, TTextEncoding::Utf8);
        // The name goes in as stored, so "Title=" keeps its case although Key reads "TITLE".
        AddToSkeleton(Skeleton, field.first(equals + 1));
        if (!text) {
            // Not UTF-8: the value stays as it is, a part of the skeleton.
            AddToSkeleton(Skeleton, value);
            Values.push_back({name->Field, name->Name, {}, false, TTextEncoding::Utf8});
        } else {
            // Marked before the push, while Values.size() is still the index this value is about
            // to get.
            MarkValue(Skeleton, Values.size());
            Values.push_back(
                {name->Field, name->Name, std::move(*text), true, TTextEncoding::Utf8});
        }
        // Unreadable values are recorded too, which keeps Fields in step with the entries added to
        // Values.
        Fields.push_back(i);
    }
}

std::vector<uint8_t> RenderVorbisComment(
    const TVorbisComment& Comment, const std::vector<std::size_t>& Fields, std::size_t First,
    const std::vector<std::optional<std::vector<uint8_t>>>& Texts) {
    std::vector<const std::vector<uint8_t>*> replaced(Comment.Fields.size(), nullptr);
    // With First 2 and Fields {0, 3}, Texts[2] goes to field 0 and Texts[3] to field 3. A missing
    // or empty entry leaves the pointer null, and the field is copied as it was.
    for (std::size_t k = 0; k < Fields.size(); ++k)
        if (First + k < Texts.size() && Texts[First + k]) replaced[Fields[k]] = &*Texts[First + k];

    std::vector<uint8_t> out;
    PutLE(out, Comment.Vendor.size(), 4);
    Append(out, Comment.Vendor);
    PutLE(out, Comment.Fields.size(), 4);
    for (std::size_t i = 0; i < Comment.Fields.size(); ++i) {
        std::span<const uint8_t> field = Comment.Fields[i];
        if (!replaced[i]) {
            PutLE(out, field.size(), 4);
            Append(out, field);
            continue;
        }
        // Needs no bound: a field is listed in Fields only after FieldOf found its '='.
        std::size_t equals = 0;
        while (field[equals] != '=') ++equals;
        // The length covers name, '=' and new text: "TITLE=" with a 3-byte text gives 5 + 1 + 3 =
        // 9.
        PutLE(out, equals + 1 + replaced[i]->size(), 4);
        Append(out, field.first(equals + 1));
        Append(out, *replaced[i]);
    }
    return out;
}

}  // namespace velmora
