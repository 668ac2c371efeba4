#pragma once
// What TagLib, an independent reader, sees in a content: the four fields' values, every other
// field and picture, and the audio's properties, in forms that compare. The writers' work is
// checked against it: before a write, TagLib must read the old tags as the writer does; the new
// content, before it is written and once written beside, must show the new texts and everything
// else as it was.

#include <array>
#include <string>
#include <vector>

#include "formats/Format.h"
#include "formats/PieceTable.h"
#include "formats/TagValues.h"

namespace velmora {

struct TTagLibView {
    bool Valid = false;  // TagLib read the content as a file of the format
    std::array<std::vector<std::u16string>, kTagFields> Fields;
    std::vector<std::string> Others;  // every other field, picture and tag, one per line
    std::vector<std::string> Audio;   // the audio's properties
    bool operator==(const TTagLibView&) const = default;
};

TTagLibView ReadTagLibView(TAudioFormat Format, const TPieceTable& Content);

}  // namespace velmora
