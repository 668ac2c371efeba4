// A cue sheet or playlist of any bytes (the first byte picks the format) read against a fixed
// set of renames: every edit lies inside the file, in order and apart from the others; a file
// left alone gets no edit; and the file the edits make, read again in the same encoding, needs
// none. (Read again, an 8-bit file may be taken for another code page: the references that told
// the first one are ASCII now.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/PlaylistText.h"
#include "core/ReferencePaths.h"
#include "platform/CodePage.h"

using namespace velmora;

namespace {

// Кино -> Kino and Звезда.mp3 in it, a -> "b b" (a blank: quotes in a cue sheet), x -> y"z (a
// quote: a quoted value cannot hold it), in the chosen folder /home/u/Music; no new name is an
// old one.
const RenameMap& Map() {
    static const RenameMap map = [] {
        RenameMap m;
        m.Add("", true, "Кино", "Kino");
        m.Add("Кино/", true, "Звезда.mp3", "Zvezda.mp3");
        m.Add("", true, "a", "b b");
        m.Add("lists/", true, "x", "y\"z");
        return m;
    }();
    return map;
}

const RefTree& Tree() {
    static const RefTree tree = [] {
        RefTree t;
        t.Map = &Map();
        t.Roots = {{"home", "u", "Music"}};
        // Paths of up to two names exist; a folder lists two names that differ in case alone.
        t.Exists = [](const std::string& path) {
            return std::count(path.begin(), path.end(), '/') < 2;
        };
        t.Entries = [](const std::string&) -> const CaselessNames& {
            static const CaselessNames names({"Кино", "A", "a"}, nullptr);
            return names;
        };
        t.Names = &LocaleNames();
        return t;
    }();
    return tree;
}

void Check(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr ListFormat kFormats[] = {ListFormat::Cue, ListFormat::M3u, ListFormat::M3u8,
                                              ListFormat::Pls, ListFormat::Xspf};
    const ListFormat format = kFormats[data[0] % 5];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const PlaylistText text = ReadPlaylist(bytes, format, "lists/", Tree(), nullptr, 1 << 20);
    if (!text.Report.NotWritten.empty()) Check(text.Edits.empty() && text.Report.Changes.empty());
    std::size_t at = 0;
    for (const PlaylistEdit& e : text.Edits) {
        Check(e.Begin >= at && e.Begin <= e.End && e.End <= bytes.size());
        at = e.End;
    }
    if (text.Edits.empty()) return 0;
    const std::string now = Spliced(bytes, 0, bytes.size(), text.Edits);
    const PlaylistText again = ReadPlaylist(now, format, "lists/", Tree(), nullptr, 1 << 20);
    if (again.Report.Encoding == text.Report.Encoding) Check(again.Edits.empty());
    return 0;
}
