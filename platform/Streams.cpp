// One pair for the byte streams, the base and its two kinds, which callers hold through the base.
#include "Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Exceptions.h"

namespace velmora {

// Read may give fewer bytes than asked, but here a short count becomes an exception. The bytes
// that did arrive stay in the buffer and the position has moved past them, so a caller that
// catches the error must not assume nothing was read.
void TStream::ReadBuffer(void* buffer, std::size_t count) {
    if (count != 0 && Read(buffer, count) != count) throw EReadError();
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    if (count == 0) return;
    // A file stream's Write stops at the failing call, leaving its reason in errno.
    errno = 0;
    // The count comes back short when only part was written, and that part is not taken back.
    if (Write(buffer, count) != count) throw EWriteError(errno);
}

// ---------------------------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, Mode mode, Links links)
    : FFileName(fileName) {
    // O_NONBLOCK keeps a FIFO or device from blocking the open itself; such files are refused
    // right after by the type check. The flag stays on the regular file that remains: Linux
    // ignores it for regular files, whose reads and writes wait for the disk as usual.
    int flags = (mode == Mode::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Only a link in the last component makes the open fail; links in the folders above it are
    // still followed.
    if (links == Links::NoFollow) flags |= O_NOFOLLOW;
    // The system call sees the name only up to its first zero byte, so a name of "a", a zero byte
    // and "b" would open the file "a" instead.
    if (fileName.find('\0') != std::string::npos) throw EFOpenError(fileName);
    int fd;
    do {
        fd = ::open(fileName.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw EFOpenError(fileName);
    // The member takes the descriptor before the type check because a throwing constructor never
    // runs the stream's own destructor, only those of its finished members.
    FFd.Reset(fd);
    if (::fstat(fd, &FStatusAtOpen) != 0 || !S_ISREG(FStatusAtOpen.st_mode))
        throw EFOpenError(fileName);
}

// Loops over partial reads, so a count below the one asked for means end of file or a failed call;
// the result does not tell which.
std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(FFd.Get(), out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(FFd.Get(), in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
    int whence = origin == SeekOrigin::Beginning ? SEEK_SET
                 : origin == SeekOrigin::Current ? SEEK_CUR
                                                 : SEEK_END;
    // A position past the end is accepted, and a later write there leaves a gap that reads as
    // zeros. One before the start fails and throws, whereas the memory stream stops at 0.
    off_t pos = ::lseek(FFd.Get(), static_cast<off_t>(offset), whence);
    if (pos < 0) throw EInOutError(errno);
    return static_cast<int64_t>(pos);
}

int64_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(FFd.Get(), &st) != 0) throw EInOutError(errno);
    return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------------------------------------

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // Seek can leave the position past the end; without this test the subtraction below would wrap
    // to a huge count.
    if (FPosition >= FBytes.size()) return 0;
    std::size_t n = std::min(count, FBytes.size() - FPosition);
    std::memcpy(buffer, FBytes.data() + FPosition, n);
    FPosition += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    // With 4 bytes held, position 6 and 3 bytes to write, this calls Grow(9, 6): bytes 4 and 5
    // become zero and the copy fills 6 to 8.
    if (FPosition + count > FBytes.size()) Grow(FPosition + count, FPosition);
    std::memcpy(FBytes.data() + FPosition, buffer, count);
    FPosition += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t base = origin == SeekOrigin::Beginning ? 0
                   : origin == SeekOrigin::Current ? static_cast<int64_t>(FPosition)
                                                   : static_cast<int64_t>(FBytes.size());
    int64_t pos;
    // A sum too large for the type stops at the limit instead of wrapping: position 10 moved by
    // INT64_MAX gives INT64_MAX.
    if (__builtin_add_overflow(base, offset, &pos)) pos = offset < 0 ? 0 : INT64_MAX;
    if (pos < 0) pos = 0;
    FPosition = static_cast<std::size_t>(pos);
    return pos;
}

void TMemoryStream::SetSize(std::size_t size) {
    if (size > FBytes.size())
        Grow(size, size);
    else
        FBytes.resize(size);
    if (FPosition > size) FPosition = size;
}

// Zeroes only the gap between the old end and `writtenFrom`; the caller must fill whatever lies
// from there on. SetSize writes nothing itself, so it passes the new size for both.
void TMemoryStream::Grow(std::size_t size, std::size_t writtenFrom) {
    const std::size_t oldSize = FBytes.size();
    FBytes.resize(size);
    if (writtenFrom > oldSize) std::memset(FBytes.data() + oldSize, 0, writtenFrom - oldSize);
}

void TMemoryStream::Clear() {
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    decltype(FBytes)().swap(FBytes);
    FPosition = 0;
}

// pread leaves the descriptor's own position alone, so this can be mixed with sequential reads.
// Reaching the end of the file before the span is full throws, with the span partly filled.
void ReadAt(int Fd, uint64_t Offset, std::span<uint8_t> Bytes) {
    while (!Bytes.empty()) {
        ssize_t n = ::pread(Fd, Bytes.data(), Bytes.size(), static_cast<off_t>(Offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw EReadError();
        Bytes = Bytes.subspan(static_cast<std::size_t>(n));
        Offset += static_cast<uint64_t>(n);
    }
}

// A file that ends early or cannot be read counts as not holding the bytes; an empty expectation
// holds at any offset.
bool HoldsAt(int Fd, uint64_t Offset, std::span<const uint8_t> Expected) {
    std::array<uint8_t, 65536> buffer;
    while (!Expected.empty()) {
        const std::size_t want = std::min(Expected.size(), buffer.size());
        ssize_t n = ::pread(Fd, buffer.data(), want, static_cast<off_t>(Offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const std::size_t got = static_cast<std::size_t>(n);
        if (!std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                        Expected.begin()))
            return false;
        Expected = Expected.subspan(got);
        Offset += got;
    }
    return true;
}

bool SameBytesAt(int A, uint64_t From, int B, uint64_t At, uint64_t Length) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::vector<uint8_t> piece;
    while (Length > 0) {
        // Resized each round because the piece's size decides how much is read from A and compared
        // in B: 2.5 MiB goes as 1, 1 and 0.5 MiB.
        piece.resize(static_cast<std::size_t>(std::min<uint64_t>(Length, kPiece)));
        try {
            ReadAt(A, From, piece);
        } catch (const EReadError&) {
            // A failed read of A gives the same answer as a difference, as HoldsAt does for B, so
            // false does not prove that the bytes differ.
            return false;
        }
        if (!HoldsAt(B, At, piece)) return false;
        From += piece.size();
        At += piece.size();
        Length -= piece.size();
    }
    return true;
}

}  // namespace velmora
