#pragma once
// One pair for the byte streams, the base and its two kinds, which callers hold through the base:
// a 64-bit size and position; a file stream over an existing regular file and a growable memory
// stream. Read and Write transfer what they can; ReadBuffer and WriteBuffer
// transfer exactly the count asked or raise.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "UniqueFd.h"

namespace velmora {

enum class SeekOrigin { Beginning, Current, End };

class TStream {
public:
    virtual ~TStream() = default;

    // Transfers up to `count` bytes at the position and advances it; returns the count moved.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    // Moves the position and returns the new one.
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
    virtual int64_t Size() = 0;

    int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, SeekOrigin::Beginning); }

    // Exactly `count` bytes, else EReadError / EWriteError.
    void ReadBuffer(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);

protected:
    TStream() = default;
    TStream(const TStream&) = default;
    TStream& operator=(const TStream&) = default;
};

// An existing regular file, opened for reading or for reading and writing; never created.
// Opening refuses directories, FIFOs, sockets and devices with EFOpenError and never blocks.
class TFileStream final : public TStream {
public:
    enum class Mode { Read, ReadWrite };
    enum class Links { Follow, NoFollow };

    // Links::NoFollow refuses a name whose last component is a symbolic link.
    TFileStream(const std::string& fileName, Mode mode, Links links = Links::NoFollow);

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override;

    const std::string& FileName() const { return FFileName; }
    int Handle() const { return FFd.Get(); }
    // The file's status (type, size, owner, mode) as the open found it, without asking the
    // system again.
    const struct stat& StatusAtOpen() const { return FStatusAtOpen; }
    int64_t SizeAtOpen() const { return static_cast<int64_t>(FStatusAtOpen.st_size); }

private:
    std::string FFileName;
    UniqueFd FFd;
    struct stat FStatusAtOpen {};
};

// Bytes in memory with a position; writing past the end grows the stream.
class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }

    // Resizes the stream (new bytes are zero); the position is kept but not beyond the end.
    void SetSize(std::size_t size);
    // Writes `count` bytes at the position that `fill` puts straight into the stream's memory:
    // it is handed where they go and must write all of them. Advances the position; when `fill`
    // raises, the stream is left as it was. Spares a caller that reads from elsewhere both a
    // buffer of its own and the clearing of bytes about to be overwritten.
    template <typename Fill>
    void WriteWith(std::size_t count, Fill&& fill);
    // Empties the stream and releases its memory.
    void Clear();

    uint8_t* Memory() { return FBytes.data(); }
    const uint8_t* Memory() const { return FBytes.data(); }
    std::span<const uint8_t> Bytes() const { return FBytes; }
    std::size_t Length() const { return FBytes.size(); }

private:
    // Leaves new bytes as they are, for the stream to clear or have written.
    template <typename T>
    struct TUnclearedAllocator : std::allocator<T> {
        template <typename U>
        struct rebind {
            using other = TUnclearedAllocator<U>;
        };
        TUnclearedAllocator() = default;
        template <typename U>
        TUnclearedAllocator(const TUnclearedAllocator<U>&) noexcept {}
        template <typename U, typename... Args>
        void construct(U* p, Args&&... args) {
            if constexpr (sizeof...(Args) == 0)
                ::new (static_cast<void*>(p)) U;
            else
                ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };

    // Grows the stream to `size` bytes and clears the new ones before `writtenFrom`; the caller
    // writes the rest.
    void Grow(std::size_t size, std::size_t writtenFrom);

    std::vector<uint8_t, TUnclearedAllocator<uint8_t>> FBytes;
    std::size_t FPosition = 0;
};

template <typename Fill>
void TMemoryStream::WriteWith(std::size_t count, Fill&& fill) {
    const std::size_t oldSize = FBytes.size();
    const std::size_t start = FPosition;
    if (start + count > oldSize) Grow(start + count, start);
    try {
        fill(FBytes.data() + start);
    } catch (...) {
        FBytes.resize(oldSize);
        throw;
    }
    FPosition = start + count;
}

// Reads exactly `Bytes.size()` bytes of the file at `Offset`; raises EReadError when the file
// holds fewer.
void ReadAt(int Fd, uint64_t Offset, std::span<uint8_t> Bytes);

// Whether the file holds exactly `Expected` at `Offset` right now, read through `Fd` piece by
// piece: false when it holds other bytes, fewer bytes, or cannot be read. A writer calls it on
// the descriptor it writes through, right before the write, with the bytes it read.
bool HoldsAt(int Fd, uint64_t Offset, std::span<const uint8_t> Expected);

// Whether bytes [From, From + Length) of file `A` equal those at `At` of file `B`, compared a
// piece at a time: false also when either holds fewer or cannot be read.
bool SameBytesAt(int A, uint64_t From, int B, uint64_t At, uint64_t Length);

}  // namespace velmora
