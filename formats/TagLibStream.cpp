#include "formats/TagLibStream.h"

#include <algorithm>

#include "platform/Exceptions.h"

namespace velmora {

TagLib::ByteVector TTagLibStream::readBlock(unsigned long length) {
    const uint64_t size = FContent.Size();
    const uint64_t at = static_cast<uint64_t>(std::max<long>(FPosition, 0));
    if (at >= size || length == 0) return {};
    const unsigned int count = static_cast<unsigned int>(
        std::min<uint64_t>({static_cast<uint64_t>(length), size - at, uint64_t{0x7FFFFFFF}}));
    TagLib::ByteVector bytes(count, 0);
    try {
        const std::size_t n =
            FContent.ReadSome(at, std::span(reinterpret_cast<uint8_t*>(bytes.data()), count));
        bytes.resize(static_cast<unsigned int>(n));
    } catch (const Exception&) {
        // TagLib has no way to hear of an error: it sees the end of the file, and the caller
        // learns of the failure from ReadFailed.
        FReadFailed = true;
        return {};
    }
    FPosition += static_cast<long>(bytes.size());
    return bytes;
}

void TTagLibStream::seek(long offset, Position p) {
    switch (p) {
        case Beginning:
            FPosition = offset;
            break;
        case Current:
            FPosition += offset;
            break;
        case End:
            FPosition = static_cast<long>(FContent.Size()) + offset;
            break;
    }
    FPosition = std::max<long>(FPosition, 0);
}

}  // namespace velmora
