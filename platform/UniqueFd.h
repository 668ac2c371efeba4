/*
 * Keeps a descriptor number in one object at a time: moving hands it over and leaves -1, which
 * stands for no descriptor.
 */
#pragma once
// Owns one open file descriptor and closes it on every way out.

#include <unistd.h>

#include <utility>

namespace velmora {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : FFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.FFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return FFd; }
    explicit operator bool() const noexcept { return FFd >= 0; }
    // `fd` must not be the one already held: it would be closed and its number kept.
    void Reset(int fd = -1) noexcept {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }

private:
    int FFd = -1;
};

}  // namespace velmora
