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

#include "FormatBytes.h"
#include "TempDir.h"
#include "formats/FormatTags.h"
#include "platform/Streams.h"

namespace velmora::test {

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
