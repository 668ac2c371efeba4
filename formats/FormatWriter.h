#pragma once
// What each format's writer does, the same way for every format: it parses the tags of a content
// (the file, or its new content before it is written), telling the four fields' values, a
// skeleton of everything else, and where the audio lies; and it builds the file's new content
// with new texts for some values, as pieces of the old file and new bytes. TFormatTags
// (FormatTags.h) drives it and checks its work.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/Format.h"
#include "formats/PieceTable.h"
#include "formats/TagValues.h"

namespace velmora {

// The most bytes of tags a writer reads into memory (pictures included).
inline constexpr uint64_t kMaxTagBytes = uint64_t{64} << 20;

struct TRange {
    uint64_t From = 0;
    uint64_t To = 0;
    bool operator==(const TRange&) const = default;
};

struct TParsedTags {
    std::vector<TTagValue> Values;
    // Everything else the tags hold, in order, without the four fields' texts, the sizes that
    // follow from them and the padding: equal before and after a faithful write.
    std::vector<uint8_t> Skeleton;
    // Where the audio lies, which a write keeps byte for byte (it may move as a whole).
    std::vector<TRange> Audio;
    // Why the tags cannot be rewritten faithfully; empty when they can.
    std::string Refusal;
};

class TFormatWriter {
public:
    virtual ~TFormatWriter() = default;
    // Reads the tags of `Content` into Parsed(). Raises EReadError when the content is shorter
    // than its structures say, and what reading the content raises.
    virtual void Parse(const TContent& Content) = 0;
    const TParsedTags& Parsed() const { return FParsed; }
    // The file `Old`, which Parse read, with value i of Parsed() stored as `Texts[i]` where one is
    // given. Nothing, with `Refusal` set, when that cannot be written faithfully.
    virtual std::optional<TPieceTable> Build(
        const TSource& Old, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
        std::string& Refusal) const = 0;

protected:
    TParsedTags FParsed;
};

// The writer for `Format` (not None).
std::unique_ptr<TFormatWriter> MakeFormatWriter(TAudioFormat Format);

std::unique_ptr<TFormatWriter> MakeFlacWriter();
std::unique_ptr<TFormatWriter> MakeOggWriter(TAudioFormat Format);
std::unique_ptr<TFormatWriter> MakeMp4Writer();
std::unique_ptr<TFormatWriter> MakeAsfWriter();
std::unique_ptr<TFormatWriter> MakeApeWriter();

// Room left for later changes when a file is written beside anyway: at least kFreshPadding
// bytes, and as many more as put the audio at its old offset modulo kAlignment, so that a file
// system that shares blocks between files can share the audio's.
inline constexpr uint64_t kFreshPadding = 1024;
inline constexpr uint64_t kAlignment = 4096;
inline uint64_t FreshPadding(uint64_t OldAudioStart, uint64_t NewAudioStartWithout,
                             uint64_t Least = kFreshPadding) {
    const uint64_t at = NewAudioStartWithout + Least;
    return Least + (OldAudioStart % kAlignment + kAlignment - at % kAlignment) % kAlignment;
}

// Appends `Bytes` to a skeleton, with their length first, so that no two skeletons run together.
void AddToSkeleton(std::vector<uint8_t>& Skeleton, std::span<const uint8_t> Bytes);
void AddToSkeleton(std::vector<uint8_t>& Skeleton, std::string_view Bytes);
// Appends the mark of value `Index` where its text stood.
void MarkValue(std::vector<uint8_t>& Skeleton, std::size_t Index);

}  // namespace velmora
