// Any bytes through Tmp3Tag::LoadFromBuffer; a tag found is saved and loaded again, and must
// come back with the same fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "id3v1/mp3Tag.h"
#include "platform/Exceptions.h"

using namespace velmora;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Tmp3Tag tag;
    // The tag is looked for at the start of the buffer, not at its end as in a file; bytes after
    // the first block are ignored.
    tag.LoadFromBuffer(std::span<const uint8_t>(data, size));
    if (!tag.TagPresent()) return 0;
    Check(tag.Title().size() <= 30 && tag.Artist().size() <= 30 && tag.Album().size() <= 30 &&
          tag.Year().size() <= 4 && tag.Comment().size() <= 30);
    Check(tag.Track() >= 0 && tag.Track() <= 255 && tag.GenreID() >= 0 && tag.GenreID() <= 255);

    std::array<uint8_t, Tmp3Tag::BlockSize> block{};
    tag.SaveToBuffer(block);
    Tmp3Tag again;
    again.LoadFromBuffer(block);
    Check(again.TagPresent());
    // Saving pads "Abc" with 27 spaces and loading drops them again, so the fields compare equal.
    // A comment loaded with a track ends before the zero byte, at 28 bytes or fewer, so writing
    // the track back overwrites padding only.
    Check(again.Title() == tag.Title() && again.Artist() == tag.Artist() &&
          again.Album() == tag.Album() && again.Year() == tag.Year() &&
          again.Comment() == tag.Comment() && again.Track() == tag.Track() &&
          again.v1Tag() == tag.v1Tag() && again.GenreID() == tag.GenreID() &&
          again.Genre() == tag.Genre());
    return 0;
}
