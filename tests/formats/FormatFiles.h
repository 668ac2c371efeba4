#pragma once
// Tiny files of the formats built in the tests, and what the tests do with them: translate
// chosen values through TFormatTags, read them back through TagLib straight from the disk, undo
// a write with its recipe.

#include <fileref.h>
#include <tpropertymap.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "formats/FormatTags.h"
#include "platform/Streams.h"

namespace velmora::test {

inline std::string Le(uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += char(v >> (8 * i));
    return out;
}
inline std::string Be(uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += char(v >> (8 * i));
    return out;
}

// Vorbis comment bytes (vendor, fields), without a framing bit.
inline std::string VorbisComment(const std::string& vendor,
                                 const std::vector<std::string>& fields) {
    std::string out = Le(vendor.size(), 4) + vendor + Le(fields.size(), 4);
    for (const std::string& f : fields) out += Le(f.size(), 4) + f;
    return out;
}

namespace flac {
inline std::string Block(int type, const std::string& body, bool last = false) {
    return char(type | (last ? 0x80 : 0)) + Be(body.size(), 3) + body;
}
// One second of 16-bit stereo at 44.1 kHz.
inline std::string StreamInfo() {
    const uint64_t packed =
        (uint64_t{44100} << 44) | (uint64_t{1} << 41) | (uint64_t{15} << 36) | 44100;
    return Block(0, Be(4096, 2) + Be(4096, 2) + Be(0, 3) + Be(0, 3) + Be(packed, 8) +
                        std::string(16, '\x11'));
}
inline std::string Picture(const std::string& data, bool last = false) {
    return Block(6,
                 Be(3, 4) + Be(9, 4) + "image/png" + Be(0, 4) + Be(1, 4) + Be(1, 4) + Be(24, 4) +
                     Be(0, 4) + Be(data.size(), 4) + data,
                 last);
}
inline std::string Padding(std::size_t n, bool last = false) {
    return Block(1, std::string(n, '\0'), last);
}
inline std::string Comment(const std::vector<std::string>& fields, bool last = false) {
    return Block(4, VorbisComment("reference libFLAC 1.4.2", fields), last);
}
// Frames that begin with a frame's sync code; TagLib reads only the metadata.
inline std::string Audio(std::size_t n = 6000) {
    std::string audio = "\xFF\xF8\x69\x18";
    for (std::size_t i = 0; audio.size() < n; ++i) audio += char(i * 7 + 3);
    return audio;
}
}  // namespace flac

// What a translation through TFormatTags did.
struct Rewrite {
    std::string Refusal;
    std::optional<TRewriteResult> Result;
    bool InPlace = false;
    TUndoRecipe Undo;
    std::vector<TTagValue> Values;  // as read before
};

// Opens `path`, gives the values at the map's indices their new texts, builds and writes.
inline Rewrite RewriteFile(const std::string& path,
                           const std::map<std::size_t, std::u16string>& texts,
                           const TRewriteOptions& options = {}) {
    TFileStream file(path, TFileStream::Mode::Read);
    std::vector<uint8_t> head(
        std::min<std::size_t>(kDetectBytes, static_cast<std::size_t>(file.SizeAtOpen())));
    file.ReadBuffer(head.data(), head.size());
    TFormatTags tags(file, file.StatusAtOpen(), DetectFormat(head));
    Rewrite r;
    r.Values = tags.Values();
    for (const auto& [i, text] : texts) EXPECT_TRUE(tags.SetText(i, text)) << i;
    if (!tags.Build()) {
        r.Refusal = tags.Refusal();
        return r;
    }
    r.InPlace = tags.InPlace();
    r.Undo = tags.Undo();
    r.Result = tags.Write(options);
    return r;
}

// The file's content with the recipe applied: the old bytes when the recipe fits.
inline std::string Undone(const std::string& fresh, const TUndoRecipe& recipe) {
    if (recipe.Start + recipe.NewSize > fresh.size()) return "(too short for the recipe)";
    std::vector<uint8_t> region(
        fresh.begin() + static_cast<std::ptrdiff_t>(recipe.Start),
        fresh.begin() + static_cast<std::ptrdiff_t>(recipe.Start + recipe.NewSize));
    std::optional<std::vector<uint8_t>> old = ApplyUndo(recipe, region);
    if (!old) return "(the recipe does not apply)";
    return fresh.substr(0, recipe.Start) + std::string(old->begin(), old->end()) +
           fresh.substr(recipe.Start + recipe.NewSize);
}

// TagLib's properties of the file on disk, "KEY=value" in its order; empty when TagLib cannot
// read it.
inline std::vector<std::string> TagLibProperties(const std::string& path) {
    TagLib::FileRef file(path.c_str(), true);
    std::vector<std::string> out;
    if (file.isNull()) return out;
    for (const auto& [key, values] : file.file()->properties())
        for (const TagLib::String& v : values)
            out.push_back(key.to8Bit(true) + "=" + v.to8Bit(true));
    if (file.audioProperties())
        out.push_back("length=" + std::to_string(file.audioProperties()->lengthInMilliseconds()));
    return out;
}

}  // namespace velmora::test
