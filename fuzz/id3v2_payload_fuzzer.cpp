// Frames built from the input go through RemoveUnsynchronisation, Decompress, DecodeText and
// GetTextFrame; their results are checked against plain reference code.
//
// Input: records of [mode] [format flags] [length, 2 bytes big-endian] [payload]. Mode bit 0x01
// has the harness compress the payload first, 0x02 unsynchronise it, 0x04 state the
// decompressed length; the matching format bits are then set. A short last record takes what
// is left.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Id3v2Builders.h"
#include "id3v2/FrameIndex.h"
#include "id3v2/PayloadDecoding.h"
#include "id3v2/Tag.h"
#include "id3v2/TextReading.h"

using namespace velmora;
using Bytes = std::vector<uint8_t>;
using velmora::test::Compress;
using velmora::test::Unsynchronise;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The unsynchronisation rule on a copy, judged on the stored bytes.
Bytes ReferenceResync(const Bytes& in) {
    Bytes out;
    for (std::size_t k = 0; k < in.size(); ++k) {
        const bool drop = k > 0 && in[k - 1] == 0xFF && in[k] == 0x00 &&
                          (k + 1 == in.size() || in[k + 1] == 0x00 || in[k + 1] >= 0xE0);
        if (!drop) out.push_back(in[k]);
    }
    return out;
}

Bytes DataOf(const TFrameIndex& index, int i) {
    const auto bytes = index.Data(i).Bytes();
    return Bytes(bytes.begin(), bytes.end());
}

struct Frame {
    Bytes plain;     // before the harness compressed or unsynchronised it
    bool roundTrip;  // the harness compressed it, and the flags let it come back
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Tid3v2tag tag;
    TFrameIndex& index = tag.FrameIndex();
    std::vector<Frame> frames;
    std::size_t pos = 0;
    while (pos + 4 <= size && frames.size() < 64) {
        const uint8_t mode = data[pos];
        uint8_t format = data[pos + 1];
        std::size_t length = std::size_t{data[pos + 2]} << 8 | data[pos + 3];
        pos += 4;
        if (length > size - pos) length = size - pos;
        Bytes payload(data + pos, data + pos + length);
        pos += length;

        // Flagged as unsynchronised without being so, the payload is damaged on purpose.
        const bool damaged = (format & kFormatUnsynchronisation) && !(mode & 0x02);
        Frame frame{payload, (mode & 0x01) && !(format & kFormatEncryption) && !damaged};
        if (mode & 0x01) {
            payload = Compress(payload);
            format |= kFormatCompression | kFormatDataLength;
        }
        if (mode & 0x02) {
            payload = Unsynchronise(payload);
            format |= kFormatUnsynchronisation;
        }
        const int i = index.AddFrame("TIT2");
        index.SetStreamFlags(i, 2, format);
        index.SetFrameFlags(i, 2, format);
        if (mode & 0x04) index.SetDataLength(i, static_cast<int32_t>(frame.plain.size()));
        index.Data(i).WriteBuffer(payload.data(), payload.size());
        frames.push_back(frame);
    }

    for (int i = 1; i <= static_cast<int>(index.Count()); ++i) {
        const Frame& frame = frames[static_cast<std::size_t>(i) - 1];
        int32_t inflated = -1;  // the Decompress result that inflated the payload, if any

        // Inflates the payload, or else leaves the frame exactly as it was.
        auto decompress = [&] {
            const Bytes before = DataOf(index, i);
            const uint8_t flags = index.GetStreamFlags(i, 2);
            const int32_t length = index.Frame(i).DataLength;
            const int32_t result = index.Decompress(i);
            if (result == 0 || result == -2) {
                Check((flags & kFormatCompression) && !(flags & 0x06));
                Check(index.GetStreamFlags(i, 2) == (flags & ~kFormatCompression));
                Check(index.Frame(i).DataLength == 0);
                Check((result == 0) == (index.GetDataSize(i) == length));
                inflated = result;
            } else {
                Check(result == 4 || result == 2 || result == 1 || result == -1);
                Check(result != 2 || (flags & kFormatUnsynchronisation));
                Check(result != 1 || (flags & 0x06) == kFormatEncryption);
                Check(result != -1 || (flags & 0x0E) == 0);
                Check(result != 4 || (flags & 0x0E) == kFormatCompression);
                Check(DataOf(index, i) == before && index.GetStreamFlags(i, 2) == flags &&
                      index.Frame(i).DataLength == length);
            }
        };

        decompress();
        const Bytes stored = DataOf(index, i);
        const uint8_t format = index.GetStreamFlags(i, 2);
        const int32_t unsync = index.RemoveUnsynchronisation(i);
        if (format & kFormatUnsynchronisation) {
            Check(unsync == 0);
            Check(DataOf(index, i) == ReferenceResync(stored));
            Check(index.GetStreamFlags(i, 2) == (format & ~kFormatUnsynchronisation));
        } else {
            Check(unsync == -1 && DataOf(index, i) == stored);
        }
        decompress();

        if (frame.roundTrip) {
            Check(inflated == 0 || inflated == -2);
            Check(DataOf(index, i) == frame.plain);
        }

        std::string text;
        const uint8_t decoded = DecodeText(index.Data(i), text);
        Check(decoded == 0 || decoded == 2 || decoded == 4 || decoded == 5 || decoded == 8);
        Check(text.size() <= static_cast<std::size_t>(index.GetDataSize(i)));
    }

    // Once more through the tag: the payloads are restored now, so no operation runs again.
    std::string text;
    const uint8_t result = tag.GetTextFrame("TIT2", text);
    Check(result <= 9 && result != 3 && result != 6 && result != 7);
    Check(result != 0 || !text.empty());
    return 0;
}
