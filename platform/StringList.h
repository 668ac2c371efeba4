#pragma once
// A list of 8-bit strings, each with an integer tag beside it, in the order they were added.
// Not sorted; duplicates are kept.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

class TStringList {
public:
    TStringList() = default;

    int Count() const { return static_cast<int>(FItems.size()); }
    // Appends an entry with tag 0 and returns its position.
    int Add(const std::string& s);
    void Clear() { FItems.clear(); }

    // A position outside 0 .. Count() - 1 raises EStringListError.
    const std::string& Strings(int index) const;
    void SetStrings(int index, const std::string& s);
    int64_t Objects(int index) const;
    void SetObjects(int index, int64_t tag);

    // Position of the first entry equal to `s` ignoring letter case in the user's locale, or -1.
    // The plain C/POSIX locale counts as UTF-8; a byte that does not decode matches only itself.
    int IndexOf(const std::string& s) const;

private:
    struct Item {
        std::string Text;
        int64_t Tag = 0;
    };
    const Item& At(int index) const;
    Item& At(int index);

    std::vector<Item> FItems;
};

}  // namespace velmora
