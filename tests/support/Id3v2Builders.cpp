/*
 * Builds tag bytes from the inside out: integers are coded first, frames are joined from them, and
 * a tag's body is complete before its header is made, because the header states the body's length.
 * The version handed down picks the coding of each frame's size, while the size in the tag header
 * is syncsafe for either version. Unsynchronisation and compression take bytes that are already
 * laid out and return new ones, so the caller decides at which level they apply. Stated sizes and
 * flags are written as given and not checked against the content, which lets a test build a
 * malformed tag too.
 */
#include "Id3v2Builders.h"

#include <zlib.h>

#include <random>
#include <stdexcept>

namespace velmora::test {

namespace {

template <typename B>
B UnsynchroniseBytes(const B& plain, bool zeroAfterFinal) {
    B out;
    out.reserve(plain.size() + plain.size() / 8);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        out.push_back(plain[i]);
        // Plain char may be signed, and 0xFF would then compare as -1 and never match without the
        // cast.
        if (static_cast<uint8_t>(plain[i]) != 0xFF) continue;
        const bool last = i + 1 == plain.size();
        // The test looks at the input and not at the output, so an inserted zero never calls for
        // another: FF 00 41 FF becomes FF 00 00 41 FF, plus a last 00 if zeroAfterFinal is set.
        if ((last && zeroAfterFinal) || (!last && (static_cast<uint8_t>(plain[i + 1]) == 0x00 ||
                                                   static_cast<uint8_t>(plain[i + 1]) >= 0xE0)))
            out.push_back(0);
    }
    return out;
}

template <typename B>
B CompressBytes(const B& plain) {
    // The bound is the worst case, so compress() cannot run out of room. It takes `size` as the
    // room and leaves the length used in it, to which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    B out(size, 0);
    if (compress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(plain.data()),
                 static_cast<uLong>(plain.size())) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(size);
    return out;
}

}  // namespace

Bytes ByteList(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::vector<uint8_t> ToVector(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

Bytes ToBytes(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

Bytes BigEndian32(uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

Bytes Syncsafe(uint32_t value) {
    // 300 is 2 * 128 + 44 and gives 00 00 02 2C. Only 28 bits fit, so higher ones are dropped.
    return {char((value >> 21) & 0x7F), char((value >> 14) & 0x7F), char((value >> 7) & 0x7F),
            char(value & 0x7F)};
}

Bytes Size32(int version, uint32_t value) {
    // Below 128 both codings give the same bytes, so only a larger value shows which one was used.
    return version == 3 ? BigEndian32(value) : Syncsafe(value);
}

FrameSpec Frame(Bytes id, Bytes body, uint16_t flags) {
    return {std::move(id), std::move(body), uint8_t(flags >> 8), uint8_t(flags & 0xFF), {}};
}

FrameSpec Sized(FrameSpec frame, uint32_t size) {
    frame.size = size;
    return frame;
}

Bytes EncodeFrame(int version, const FrameSpec& frame) {
    // The body is written whole whatever size is stated, so a frame from Sized can claim more or
    // less than it holds.
    const uint32_t size = frame.size.value_or(static_cast<uint32_t>(frame.body.size()));
    return frame.id + Size32(version, size) + char(frame.status) + char(frame.format) + frame.body;
}

Bytes EncodeFrames(int version, const std::vector<FrameSpec>& frames) {
    Bytes out;
    for (const FrameSpec& f : frames) out += EncodeFrame(version, f);
    return out;
}

Bytes Header(int version, uint8_t flags, uint32_t size, uint8_t revision) {
    return "ID3" + ByteList({version, revision, flags}) + Syncsafe(size);
}

Bytes Tag(int version, const std::vector<FrameSpec>& frames, uint8_t flags, const Bytes& ext,
          std::size_t padding) {
    // The extended header and the padding count in the stated size, the footer does not: a 20-byte
    // body with a footer makes 40 bytes that state 20.
    const Bytes body = ext + EncodeFrames(version, frames) + Bytes(padding, '\0');
    const Bytes header = Header(version, flags, static_cast<uint32_t>(body.size()));
    // ID3v2.4.0 structure, section 3.4: the footer repeats the header with "3DI".
    const Bytes footer = version == 4 && (flags & 0x10) ? "3DI" + header.substr(3) : "";
    return header + body + footer;
}

Bytes Unsynchronise(const Bytes& plain) {
    return UnsynchroniseBytes(plain, true);
}

std::vector<uint8_t> Unsynchronise(const std::vector<uint8_t>& plain) {
    return UnsynchroniseBytes(plain, true);
}

Bytes UnsynchroniseTag(const Bytes& plain) {
    return UnsynchroniseBytes(plain, false);
}

Bytes Compress(const Bytes& plain) {
    return CompressBytes(plain);
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& plain) {
    return CompressBytes(plain);
}

Bytes Bomb(std::size_t mebibytes) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    const Bytes zeros(1 << 20, '\0');
    Bytes first(8192, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(first.data());
    z.avail_out = static_cast<uInt>(first.size());
    // The full flush ends on a byte boundary and forgets earlier data, so copies can be joined as
    // they are. The result is checked after deflateEnd, so the state is freed before a throw.
    const int result = deflate(&z, Z_FULL_FLUSH);
    first.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_OK) throw std::runtime_error("deflate");
    Bytes out = first.substr(0, 2);  // the zlib header
    out.reserve(2 + mebibytes * (first.size() - 2));
    for (std::size_t i = 0; i < mebibytes; ++i) out.append(first, 2);
    return out;
}

Bytes Noisy(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    // Seven of the ten values call for a zero after a preceding 0xFF; 0xDF lies just below the
    // limit of 0xE0 and does not.
    static const uint8_t pool[] = {0xFF, 0xFF, 0x00, 0x00, 0xE0, 0xE5, 0xFE, 0x41, 0x01, 0xDF};
    Bytes out(n, '\0');
    // The generator's sequence is fixed by the C++ standard, while the standard distributions may
    // differ between libraries; the plain remainder keeps the bytes the same everywhere.
    for (char& c : out) c = static_cast<char>(pool[rng() % sizeof pool]);
    return out;
}

Bytes EmptyFrames(int version, uint32_t count, uint32_t ids) {
    Bytes body;
    body.reserve(count * 10u + 10);
    for (uint32_t i = 0; i < count; ++i) {
        // The number is written as three base-26 letters, so 27 gives "TABB". `ids` must not be 0,
        // and names repeat beyond 17576 of them.
        const uint32_t n = i % ids;
        body += 'T';
        body += static_cast<char>('A' + n / 676 % 26);
        body += static_cast<char>('A' + n / 26 % 26);
        body += static_cast<char>('A' + n % 26);
        body += Size32(version, 0) + '\0' + '\0';
    }
    body += Bytes(10, '\0');
    return Header(version, 0, static_cast<uint32_t>(body.size())) + body;
}

}  // namespace velmora::test
