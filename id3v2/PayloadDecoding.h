#pragma once
// Restoring a frame's payload (frame-level unsynchronisation, zlib compression), with the small
// types these functions raise and return: the zlib errors, the inflated buffer. TFrameIndex's
// RemoveUnsynchronisation and Decompress are built on them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "id3v2/Limits.h"
#include "platform/Exceptions.h"

namespace velmora {

// Base of the zlib errors; never raised by itself.
class EZLibError : public Exception {
public:
    using Exception::Exception;
};

// A zlib stream could not be inflated; the message is zlib's text for the code.
class EZDecompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};

// The text for a zlib return code (2 down to -7); empty for 0, -7 and codes outside the table.
const std::string& ZLibMessage(int code);

// Returns `code` when it is 0 or above; raises EZDecompressionError with its text otherwise.
int CheckInflate(int code);

// A block from the C heap, released with free().
struct FreeDeleter {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// The bytes InflateBuffer produced, exactly `Length` of them.
struct TInflatedBuffer {
    std::unique_ptr<uint8_t, FreeDeleter> Memory;
    std::size_t Length = 0;

    std::span<const uint8_t> Bytes() const { return {Memory.get(), Length}; }
};

// Inflates one zlib-wrapped stream of `count` bytes. Raises EZDecompressionError when zlib
// reports an error, when the stream asks for a preset dictionary, or when it would inflate to
// more than `limit` bytes (a decompression bomb); nothing stays allocated then. `produced`, when
// given, receives the bytes inflated, on every way out: the work done, kept or not.
TInflatedBuffer InflateBuffer(const void* data, std::size_t count,
                              std::size_t limit = kMaxInflatedSize,
                              std::size_t* produced = nullptr);

// Undoes unsynchronisation in place (every 0x00 between a 0xFF and a 0x00 or a byte of 0xE0 and
// above, judged on the bytes as stored, and the 0x00 of a final 0xFF 0x00) and returns how many
// bytes are kept at the front of `bytes`.
std::size_t RemoveUnsyncBytes(std::span<uint8_t> bytes);

}  // namespace velmora
