#pragma once
// The ID3v2 tags the tag translation reads leniently (TLenientTag): which loads lead there, and
// the tag's bytes read from the open file.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class TFileStream;
class TLenientTag;

// Whether a load with result `Loaded` found a tag that the lenient reading may take: one the
// loader refused for its version or its structure, or one that loaded but whose stored bytes the
// writer cannot copy (`Unsynchronised`). A load that found no tag, or warned, does not lead there.
bool ReadsLeniently(uint16_t Loaded, bool Unsynchronised);

// Reads the tag at the start of `File` into `Tag`; false, with `Why` set, when it cannot be read.
bool ReadLenientTag(const TFileStream& File, TLenientTag& Tag, std::string& Why);

// The four frames the translation handles, in either naming: TPE1, TPE2, TIT2, TALB, and version
// 2.2's TP1, TP2, TT2, TAL. Empty for any other ID.
std::string_view TranslatedFrameID(std::string_view ID);

}  // namespace velmora
