#include "core/TagReading.h"

#include "apev2/Mp3ApeTag.h"
#include "core/TagTranslationLenient.h"
#include "core/TagTranslationText.h"
#include "formats/FormatTags.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"
#include "platform/CodePage.h"
#include "platform/Streams.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

// What shows for a value that is no text in its encoding.
constexpr const char* kNoText = "\xEF\xBF\xBD";

// An APEv2 value, UTF-8 as stored; a value that is not shows U+FFFD.
std::string Utf8OfApe(std::span<const uint8_t> Bytes) {
    const std::string_view text(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
    return Utf8ToUtf16(text) ? std::string(text) : kNoText;
}

// The frames a player shows for artist, album artist, title and album, in that order.
constexpr std::array<std::string_view, 4> kFrames = {"TPE1", "TPE2", "TIT2", "TALB"};
// The same in version 2.2.
constexpr std::array<std::string_view, 4> kFrames22 = {"TP1", "TP2", "TT2", "TAL"};

}  // namespace

FileTagsView ReadFileTags(const std::string& FileName) {
    TFileStream file(FileName, TFileStream::Mode::Read);
    FileTagsView view;
    Tmp3Tag v1;
    v1.LoadFromOpenFile(file);
    if (v1.TagPresent()) {
        TagFieldsView tag{"ID3v1", {}};
        tag.Fields[0] = {Text8ToUtf8(v1.Artist())};
        tag.Fields[2] = {Text8ToUtf8(v1.Title())};
        tag.Fields[3] = {Text8ToUtf8(v1.Album())};
        view.Tags.push_back(std::move(tag));
    }
    std::vector<uint8_t> head(
        static_cast<std::size_t>(std::min<int64_t>(kDetectBytes, file.SizeAtOpen())));
    ReadAt(file.Handle(), 0, head);
    const TAudioFormat format = DetectFormat(head);
    if (format != TAudioFormat::None) {
        view.Format = FormatName(format);
        TFormatTags tags(file, file.StatusAtOpen(), format);
        TagFieldsView tag{TagsName(format), {}};
        for (const TTagValue& value : tags.Values())
            tag.Fields[static_cast<std::size_t>(value.Field)].push_back(
                value.Readable ? DisplayText(value.Text) : kNoText);
        view.Tags.push_back(std::move(tag));
        return view;
    }
    view.Format = "MP3";
    const TMp3ApeTag ape(file, file.StatusAtOpen());
    if (ape.Found() && ape.Refusal().empty()) {
        TagFieldsView fields{"APEv2", {}};
        for (const TMp3ApeTag::TValue& value : ape.Values())
            fields.Fields[value.Key].push_back(value.Text ? Utf8OfApe(value.Bytes) : kNoText);
        view.Tags.push_back(std::move(fields));
    }
    TagFieldsView tag{"ID3v2", {}};
    auto add = [&tag](std::string_view id, std::optional<std::vector<uint8_t>> payload) {
        for (std::size_t f = 0; f < kFrames.size(); ++f) {
            if (id != kFrames[f] && id != kFrames22[f]) continue;
            if (!payload) continue;
            for (std::string& text : FrameTexts(*payload)) tag.Fields[f].push_back(std::move(text));
        }
    };
    Tid3v2tag v2;
    const uint16_t loaded = v2.LoadFromOpenFile(file, 0);
    if (loaded == kLoadOk) {
        const TFrameIndex& index = v2.FrameIndex();
        // Decoding takes no more than the load may inflate, for all frames of the file together.
        uint64_t budget = kInflateFixed + kInflatePerTagByte * v2.TagSize();
        for (int i = 1; i <= static_cast<int>(index.Count()); ++i)
            add(std::string_view(index.Frame(i).ID.data(), index.Frame(i).ID.size()),
                TTagWriter::Payload(v2, i, budget));
        view.Tags.push_back(std::move(tag));
    } else {
        // The tags the translation reads leniently, as it reads them.
        TLenientTag lenient;
        std::string why;
        if (ReadsLeniently(loaded, false) && ReadLenientTag(file, lenient, why)) {
            uint64_t budget = kInflateFixed + kInflatePerTagByte * lenient.StoredSize();
            for (std::size_t i = 0; i < lenient.Frames().size(); ++i)
                add(lenient.Frames()[i].Id(), lenient.Payload(i, budget));
            view.Tags.push_back(std::move(tag));
        }
    }
    return view;
}

}  // namespace velmora
