// The decoding functions, with the zlib stream's holder (TInflateStream) private to them.
#include "id3v2/PayloadDecoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

namespace velmora {

namespace {

// Indexed by 2 minus the zlib return code.
const std::array<std::string, 10> ZLibMessages = {
    "need dictionary",
    "stream end",
    "",
    "file error",
    "stream error",
    "data error",
    "insufficient memory",
    "buffer error",
    "incompatible version",
    "",
};

// One inflate stream; inflateEnd runs on every way out.
class TInflateStream {
public:
    TInflateStream(const void* data, std::size_t count) {
        FStream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        FStream.avail_in = static_cast<uInt>(count);
        // zlib checks the version text and the record size against the library it runs with;
        // these are those of the zlib headers the stream record was compiled from.
        CheckInflate(inflateInit_(&FStream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))));
        FLive = true;
    }
    ~TInflateStream() {
        if (FLive) inflateEnd(&FStream);
    }
    TInflateStream(const TInflateStream&) = delete;
    TInflateStream& operator=(const TInflateStream&) = delete;

    z_stream& Stream() { return FStream; }
    void End() {
        FLive = false;
        CheckInflate(inflateEnd(&FStream));
    }

private:
    z_stream FStream{};
    bool FLive = false;
};

void Resize(std::unique_ptr<uint8_t, FreeDeleter>& memory, std::size_t size) {
    void* grown = std::realloc(memory.get(), std::max<std::size_t>(size, 1));
    if (!grown) throw std::bad_alloc();
    memory.release();
    memory.reset(static_cast<uint8_t*>(grown));
}

}  // namespace

const std::string& ZLibMessage(int code) {
    static const std::string none;
    if (code > 2 || code < -7) return none;
    return ZLibMessages[static_cast<std::size_t>(2 - code)];
}

int CheckInflate(int code) {
    if (code < 0) throw EZDecompressionError(ZLibMessage(code));
    return code;
}

TInflatedBuffer InflateBuffer(const void* data, std::size_t count, std::size_t limit,
                              std::size_t* produced) {
    std::size_t ignored = 0;
    std::size_t& done = produced ? *produced : ignored;
    done = 0;
    // zlib counts in 32 bits; a frame never holds that much anyway.
    if (count > UINT_MAX) throw EZDecompressionError(ZLibMessage(Z_MEM_ERROR));
    limit = std::min<std::size_t>(limit, UINT_MAX);

    // The first buffer is the input rounded up to 256 bytes; it then doubles, so a highly
    // compressed payload costs a logarithmic number of reallocations, never above `limit`.
    const std::size_t step = (count + 255) / 256 * 256;
    TInflatedBuffer out;
    std::size_t size = std::min(step, limit);
    Resize(out.Memory, size);

    TInflateStream inflater(data, count);
    z_stream& z = inflater.Stream();
    z.next_out = out.Memory.get();
    z.avail_out = static_cast<uInt>(size);

    // Once the buffer holds `limit` bytes, one more byte of room tells a stream that ends there
    // from one that goes on.
    uint8_t probe = 0;
    bool probing = false;
    for (;;) {
        const int code = inflate(&z, Z_NO_FLUSH);
        done = z.total_out;
        CheckInflate(code);
        if (probing && z.avail_out == 0) throw EZDecompressionError(ZLibMessage(Z_MEM_ERROR));
        if (code == Z_STREAM_END) break;
        // Without the dictionary the stream cannot go on; asking again would spin.
        if (code == Z_NEED_DICT) throw EZDecompressionError(ZLibMessage(Z_NEED_DICT));
        // Room left means the input ran out: the next call reports zlib's buffer error.
        if (z.avail_out > 0) continue;
        if (size >= limit) {
            probing = true;
            z.next_out = &probe;
            z.avail_out = 1;
            continue;
        }
        const std::size_t grown = std::min(limit, std::max({size * 2, size + step, size + 256}));
        Resize(out.Memory, grown);
        z.next_out = out.Memory.get() + size;
        z.avail_out = static_cast<uInt>(grown - size);
        size = grown;
    }
    out.Length = probing ? size : size - z.avail_out;
    inflater.End();
    Resize(out.Memory, out.Length);
    return out;
}

std::size_t RemoveUnsyncBytes(std::span<uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n < 2) return n;
    // The judging looks at the stored bytes: `prev` keeps the stored predecessor, and the byte
    // after k has not been moved yet when k is judged, since kept bytes only move down.
    std::size_t kept = 1;
    uint8_t prev = bytes[0];
    for (std::size_t k = 1; k < n; ++k) {
        const uint8_t b = bytes[k];
        // A final 0xFF 0x00 loses its 0x00: a writer appends it after a frame that ends in 0xFF
        // (ID3v2.4.0 structure, section 6.1), while a stored 0xFF 0x00 of the data itself
        // would have been written as 0xFF 0x00 0x00.
        const bool drop = prev == 0xFF && b == 0x00 &&
                          (k + 1 == n || bytes[k + 1] == 0x00 || bytes[k + 1] >= 0xE0);
        if (!drop) bytes[kept++] = b;
        prev = b;
    }
    return kept;
}

}  // namespace velmora
