#include "core/TagTranslationLenient.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "id3v2/ByteReader.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace velmora {

bool ReadsLeniently(uint16_t Loaded, bool Unsynchronised) {
    switch (Loaded & 0xFF00) {
        case kLoadOk:
            return Loaded == kLoadOk && Unsynchronised;
        case kLoadReadError:        // a frame's optional bytes past its end, say
        case kLoadBadVersion:       // version 2.2
        case kLoadFileTooShort:     // told with its reason
        case kLoadBadFrameID:       // version 2.4 sizes as plain numbers
        case kLoadBrokenStructure:  // an extended header flag without one
            return true;
        default:
            return false;
    }
}

bool ReadLenientTag(const TFileStream& File, TLenientTag& Tag, std::string& Why) {
    const uint64_t fileSize = static_cast<uint64_t>(File.SizeAtOpen());
    std::vector<uint8_t> stored(std::min<uint64_t>(fileSize, kTagHeaderSize));
    try {
        ReadAt(File.Handle(), 0, stored);
        TByteReader in(stored);
        const std::optional<TTagHeader> header = TTagHeader::Parse(in);
        if (header) {
            // Footer included; a file shorter than that is refused by the reading.
            const uint64_t size =
                std::min<uint64_t>(fileSize, uint64_t{header->Size} + 2 * kTagHeaderSize);
            stored.resize(size);
            ReadAt(File.Handle(), 0, stored);
        }
    } catch (const Exception&) {
        Why = "file changed";
        return false;
    }
    if (Tag.Read(stored)) return true;
    Why = "tag not read: " + Tag.Refusal();
    return false;
}

std::string_view TranslatedFrameID(std::string_view ID) {
    static constexpr std::array<std::string_view, 8> kFrames = {"TPE1", "TPE2", "TIT2", "TALB",
                                                                "TP1",  "TP2",  "TT2",  "TAL"};
    for (std::string_view id : kFrames)
        if (ID == id) return id;
    return {};
}

}  // namespace velmora
