/*
 * Builds an entry's path from a directory number by following parent numbers up to 0, and splits a
 * path after its last slash.
 */
#include "core/Journal.h"

namespace velmora {

std::string Journal::PathOf(uint64_t dir, std::string_view name) const {
    std::vector<const std::string*> names;
    std::size_t length = name.size();
    // Ends in a journal built by AddDir, which accepts only a parent below the directory's own
    // number.
    for (uint64_t d = dir; d != 0; d = Dirs[d].Parent) {
        names.push_back(&Dirs[d].Name);
        length += Dirs[d].Name.size() + 1;
    }
    std::string path;
    path.reserve(length);
    for (auto it = names.rbegin(); it != names.rend(); ++it) (path += **it) += '/';
    path += name;
    return path;
}

std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace velmora
