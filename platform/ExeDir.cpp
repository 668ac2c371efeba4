/*
 * Finds the running program's directory from the target of the /proc/self/exe link.
 */
#include "ExeDir.h"

#include <unistd.h>

#include <vector>

namespace velmora {

std::string ExecutableDirectory() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink truncates silently, so a completely filled buffer, 4096 bytes at first, may
        // hold a cut path and is doubled.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<std::size_t>(n));
            auto slash = path.rfind('/');
            return slash == std::string::npos ? std::string() : path.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace velmora
