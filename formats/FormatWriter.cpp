/*
 * Chooses the writer for a format and gives the writers the helpers that build a skeleton, a run
 * of length-prefixed parts and value marks. TFormatTags compares skeletons whole, so the same tags
 * must lead to the same calls in the same order.
 */
#include "formats/FormatWriter.h"

#include "formats/Bytes.h"

namespace velmora {

std::unique_ptr<TFormatWriter> MakeFormatWriter(TAudioFormat Format) {
    switch (Format) {
        case TAudioFormat::Flac:
            return MakeFlacWriter();
        case TAudioFormat::OggVorbis:
        case TAudioFormat::OggOpus:
        case TAudioFormat::OggFlac:
            return MakeOggWriter(Format);
        case TAudioFormat::Mp4:
            return MakeMp4Writer();
        case TAudioFormat::Asf:
            return MakeAsfWriter();
        case TAudioFormat::MonkeysAudio:
        case TAudioFormat::WavPack:
            return MakeApeWriter();
        case TAudioFormat::None:
            break;
    }
    return nullptr;
}

void AddToSkeleton(std::vector<uint8_t>& Skeleton, std::span<const uint8_t> Bytes) {
    PutLE(Skeleton, Bytes.size(), 8);
    Append(Skeleton, Bytes);
}

void AddToSkeleton(std::vector<uint8_t>& Skeleton, std::string_view Bytes) {
    PutLE(Skeleton, Bytes.size(), 8);
    Append(Skeleton, Bytes);
}

void MarkValue(std::vector<uint8_t>& Skeleton, std::size_t Index) {
    // All ones stand where a length would, and no part is that long, so a mark cannot pass for
    // one.
    PutLE(Skeleton, ~uint64_t{0}, 8);
    PutLE(Skeleton, Index, 8);
}

}  // namespace velmora
