#pragma once
// The texts of an MP3 file's APEv2 tag translated: every value of its artist, album artist, title
// and album items, UTF-8, per UTF-16 code unit as ID3v2 texts are.

#include <string>
#include <vector>

namespace velmora {

class TMp3ApeTag;
class TranslationTable;
struct TagTextChange;

// Translates the values of `Tag` with one look at the table (TranslationTable::TranslateTagBatch)
// and gives each that changes and can take new bytes its translation. Every value that changes,
// or might, goes to `Changes` ("APEv2 Artist", ...), with a note for one that stays: "read-only
// item", "binary item", "not UTF-8", "cannot hold"; `Refused` receives the first of those notes
// that leave the tag alone if nothing else changes ("Artist: read-only item"). False, with nothing
// set, when the translations would outgrow a tag.
bool TranslateApeTexts(TMp3ApeTag& Tag, TranslationTable& Table,
                       std::vector<TagTextChange>& Changes, std::string& Refused);

}  // namespace velmora
