/*
 * Turns a reference found in a playlist into a place in the tree before the run, and tells which
 * of its names the run changes. RenameMap keeps the renamed paths as a tree of nodes that can be
 * walked by old or by new names. ParseReference undoes the field's encoding, decides where the
 * path starts and splits it into parts that remember their source bytes. Resolve takes the names
 * of those parts, reduces them to steps below the chosen folder, and follows the steps through the
 * map to collect edits. No file is written here: an edit is a part's index and its new name.
 */
#include "core/ReferencePaths.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/Escape.h"
#include "platform/Utf.h"

namespace velmora {

// The root needs a node before the first Insert, because a node's number is its index in FNodes.
RenameMap::RenameMap() {
    FNodes.push_back({});
}

// The key is the raw bytes of the folder's number, then the name. The number has a fixed size, so
// no separator is needed and two folders cannot share a key. FKey is a buffer reused by const
// lookups, so one map must not be searched from several threads at once.
RenameMap::Node RenameMap::Find(const Index& index, Node dir, std::string_view name) const {
    FKey.assign(reinterpret_cast<const char*>(&dir), sizeof dir).append(name);
    auto it = index.find(std::string_view(FKey));
    return it == index.end() ? kNone : it->second;
}

RenameMap::Node RenameMap::Insert(Node dir, std::string_view oldName, std::string_view newName) {
    const Node node = static_cast<Node>(FNodes.size());
    FNodes.push_back({std::string(oldName), std::string(newName)});
    std::string key(reinterpret_cast<const char*>(&dir), sizeof dir);
    // This key is built first, while key still holds the bare folder number; the next line appends
    // to it and moves it away. A second entry under the same name replaces the first in the index,
    // though the older node stays in FNodes.
    FByOld.insert_or_assign(key + std::string(oldName), node);
    FByNew.insert_or_assign(std::move(key.append(newName)), node);
    return node;
}

// A folder that is only passed through gets a node with the same old and new name, so the chain
// from the root to a rename below it has no gap.
RenameMap::Node RenameMap::Directory(Node dir, std::string_view name, bool byOld) {
    const Node found = byOld ? ByOld(dir, name) : ByNew(dir, name);
    return found != kNone ? found : Insert(dir, name, name);
}

// Add a folder's own rename before those of names inside it. Insert gives the folder a new node,
// and names added earlier would stay under the old node, where lookups no longer lead.
void RenameMap::Add(std::string_view parent, bool parentByOld, std::string_view oldName,
                    std::string_view newName) {
    Node dir = kRoot;
    for (std::size_t at = 0; at < parent.size();) {
        std::size_t slash = parent.find('/', at);
        if (slash == std::string_view::npos) slash = parent.size();
        if (slash > at) dir = Directory(dir, parent.substr(at, slash - at), parentByOld);
        at = slash + 1;
    }
    Insert(dir, oldName, newName);
    // Counts calls of Add, not the folders that Directory inserts on the way.
    ++FRenames;
}

std::string RenameMap::Map(std::string_view path, bool forward) const {
    std::string out;
    out.reserve(path.size() + 16);
    Node dir = kRoot;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view name = path.substr(at, slash - at);
        // Once a name is unknown, no rename is recorded below it, so dir stays kNone and the
        // remaining names are copied. With a/x renamed to a/y, the path a/x/f becomes a/y/f.
        if (dir != kNone) dir = forward ? ByOld(dir, name) : ByNew(dir, name);
        if (dir == kNone)
            out += name;
        else
            out += forward ? NewName(dir) : OldName(dir);
        if (slash < path.size()) out += '/';
        at = slash + 1;
    }
    return out;
}

// Empty names from leading, trailing or doubled slashes are dropped, while "." and ".." are kept
// for Apply to handle.
std::vector<std::string> PathNames(std::string_view path) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) names.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A field's text with its XML references undone, and where each of its bytes came from: the
// bytes of one character come from one place, At[i] is where that place begins, and
// At[size] is the end of the field.
struct Decoded {
    std::string Text;
    std::vector<std::size_t> At;
    // i may equal Text.size(), which gives the field's end; Split relies on this for the end of
    // the last part.
    std::size_t SourceOf(std::size_t i) const { return At[i]; }
};

// XML 1.0, section 4.1 (character references) and 4.6 (the predefined entities); any other
// "&" stands as it is.
std::optional<std::string> XmlReference(std::string_view text, std::size_t at,
                                        std::size_t& length) {
    // The distance limit keeps a stray "&" from pairing with a far-off ";". It leaves room for the
    // longest plain form, as in &#x10FFFF; where the ";" is 9 bytes away.
    const std::size_t semi = text.find(';', at);
    if (semi == std::string_view::npos || semi - at > 12) return std::nullopt;
    const std::string_view name = text.substr(at + 1, semi - at - 1);
    length = semi + 1 - at;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : kEntities)
        if (name == entity) return std::string(1, c);
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x';
    char32_t cp = 0;
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        const int v = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (v < 0) return std::nullopt;
        // The range is checked after every digit, so cp is at most 0x10FFFF before the next
        // multiplication and cannot overflow 32 bits.
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
        if (cp > 0x10FFFF) return std::nullopt;
    }
    // NUL and lone surrogates are not XML characters, so such a reference is left as literal text.
    if (cp == 0 || IsSurrogate(cp)) return std::nullopt;
    std::string out;
    AppendUtf8(out, cp);
    return out;
}

// For "a&amp;b" at offset 100, Text is "a&b" and At is 100, 101, 106, 107. An edit can thus
// replace the whole reference instead of a part of it.
Decoded DecodeField(std::string_view file, const ListField& field) {
    Decoded d;
    const std::string_view text = file.substr(field.Begin, field.End - field.Begin);
    d.Text.reserve(text.size());
    d.At.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        std::optional<std::string> ref;
        if (field.Xml && text[i] == '&') ref = XmlReference(text, i, length);
        // XmlReference may have set length before giving up, so it is put back to one byte;
        // otherwise the text after the "&" would be lost.
        if (!ref) length = 1;
        const std::string bytes = ref ? *ref : std::string(1, text[i]);
        for (std::size_t k = 0; k < bytes.size(); ++k) d.At.push_back(field.Begin + i);
        d.Text += bytes;
        i += length;
    }
    d.At.push_back(field.End);
    return d;
}

// RFC 3986, section 2.1: "%" and two hex digits stand for a byte; any other "%" for itself.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi, lo;
        // Both digits must lie within the text, so "100%" and "%4" stay as they are, while "%41"
        // becomes "A".
        if (text[i] == '%' && i + 2 < text.size() && (hi = HexValue(text[i + 1])) >= 0 &&
            (lo = HexValue(text[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// RFC 3986, section 3.1: a scheme is a letter, then letters, digits, "+", "-" and "."; its
// length, 0 when there is none.
std::size_t SchemeLength(std::string_view text) {
    // The result is also the index of the ":", and a separator or other character before it means
    // there is no scheme.
    if (text.empty() || !IsAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// Only text is folded, so prefix must be given in lower case.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != prefix[i]) return false;
    return true;
}

// Splits d.Text[from, to) at the separators into parts.
void Split(const Decoded& d, std::size_t from, std::size_t to, bool backslash, bool uri,
           Reference& ref) {
    std::size_t start = from;
    // Runs to to inclusive, so that the end closes the last part as a separator would. Empty parts
    // are dropped: "a//b" gives a and b.
    for (std::size_t i = from; i <= to; ++i) {
        if (i < to && d.Text[i] != '/' && !(backslash && d.Text[i] == '\\')) continue;
        if (i > start) {
            const std::string_view raw = std::string_view(d.Text).substr(start, i - start);
            // Decoding follows the split, so an encoded slash, %2F, stays inside its name and does
            // not separate.
            RefPart part{uri ? PercentDecoded(raw) : std::string(raw), d.SourceOf(start),
                         d.SourceOf(i)};
            // RawHigh looks at the text before percent-decoding and HighBytes after it: "%C3%A9"
            // sets HighBytes alone.
            for (char c : raw) ref.RawHigh |= static_cast<unsigned char>(c) >= 0x80;
            for (char c : part.Bytes) ref.HighBytes |= static_cast<unsigned char>(c) >= 0x80;
            ref.Parts.push_back(std::move(part));
        }
        start = i + 1;
    }
}

}  // namespace

// An early return leaves Parts empty and Root as constructed; it marks a form that is not
// followed, such as another host or a path relative to a drive's current folder.
Reference ParseReference(std::string_view file, const ListField& field) {
    Reference ref;
    ref.Xml = field.Xml;
    const Decoded d = DecodeField(file, field);
    const std::string_view text = d.Text;
    std::size_t from = 0, to = text.size();
    const std::size_t scheme = SchemeLength(text);
    // A scheme of one letter is taken for a drive: "C:\a.mp3" gives 1 and goes on to the plain
    // path rules.
    if (scheme >= 2) {
        if (!StartsNoCase(text, "file:")) return ref;  // a URL
        ref.Uri = true;
        from = scheme + 1;
        if (text.compare(from, 2, "//") == 0) {
            const std::size_t slash = text.find('/', from + 2);
            if (slash == std::string_view::npos) return ref;
            const std::string_view host = text.substr(from + 2, slash - from - 2);
            // The size is compared as well because StartsNoCase would also accept a longer host
            // that begins with "localhost".
            if (!host.empty() && !(host.size() == 9 && StartsNoCase(host, "localhost"))) return ref;
            from = slash;
        }
        if (from >= to || text[from] != '/') return ref;
    } else if (field.Uri) {
        ref.Uri = true;
    }
    // Percent-encoding, "?" and "#" have meaning in URIs alone; in a plain path they are ordinary
    // characters of a name.
    if (ref.Uri) {
        // The path ends where a query or a fragment begins.
        to = std::min(text.find_first_of("?#", from), to);
        // "/C:/..." : a Windows drive in a URI (RFC 8089, appendix E.2).
        if (to - from >= 3 && text[from] == '/' && IsAlpha(text[from + 1]) &&
            text[from + 2] == ':' && (to - from == 3 || text[from + 3] == '/')) {
            // For "/C:/Music/a.mp3" the scan goes on at "/Music/a.mp3". The drive letter is
            // dropped, as BelowDriveRoot matches by folder names.
            ref.Root = RefRoot::Drive;
            ref.Windows = true;
            from += 3;
        } else {
            ref.Root = text.compare(from, 1, "/") == 0 ? RefRoot::Absolute : RefRoot::Relative;
        }
        Split(d, from, to, false, true, ref);
        return ref;
    }
    const bool drive = text.size() >= 2 && IsAlpha(text[0]) && text[1] == ':';
    // One backslash anywhere makes the whole path a Windows one, and then "/" separates as well.
    // Without a drive or a backslash, a path such as "Music/a.mp3" is split at "/" alone.
    ref.Windows = drive || text.find('\\') != std::string_view::npos;
    if (drive) {
        if (text.size() < 3 || (text[2] != '\\' && text[2] != '/')) return ref;  // "C:name"
        ref.Root = RefRoot::Drive;
        from = 2;
    } else if (ref.Windows && text.compare(0, 2, "\\\\") == 0) {
        return ref;  // a share
    } else if (!text.empty() && (text[0] == '/' || (ref.Windows && text[0] == '\\'))) {
        // "\Music\a.mp3" starts at the root of an unnamed drive, "/Music/a.mp3" at the root of the
        // file system.
        ref.Root = ref.Windows ? RefRoot::DriveRoot : RefRoot::Absolute;
    } else {
        ref.Root = RefRoot::Relative;
    }
    Split(d, from, to, ref.Windows, false, ref);
    return ref;
}

namespace {

// A name with every letter in lower case, for matching it as Windows does.
std::u16string Folded(std::string_view name, const NameCodec* codec) {
    std::u16string wide = (codec ? *codec : LocaleNames()).Decode(name);
    // Folds one UTF-16 unit at a time and leaves surrogates alone, so the length stays the same
    // and letters outside the basic plane keep their case.
    for (char16_t& c : wide)
        if (!IsSurrogate(c)) c = static_cast<char16_t>(utf8proc_tolower(c));
    return wide;
}

// A name of the path being resolved: the part of the reference it comes from (-1 for the
// folder the reference starts from).
struct Step {
    std::string Name;
    std::ptrdiff_t Part;
};

// "." and ".." of `names` applied to `steps`; false when ".." climbs above where `steps` began.
bool Apply(const std::vector<std::string>& names, std::vector<Step>& steps) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == ".") continue;
        if (names[i] == "..") {
            // For a relative reference the steps already hold the base folder, so ".." may climb
            // through it but not out of the tree.
            if (steps.empty()) return false;
            steps.pop_back();
            continue;
        }
        // The index counts "." and ".." too, so it still matches the position in names: in
        // "../c.mp3" the name c.mp3 is part 1.
        steps.push_back({names[i], static_cast<std::ptrdiff_t>(i)});
    }
    return true;
}

bool SameNames(std::string_view a, std::string_view b, const RefTree& tree) {
    // Decoding and folding are spared when the bytes already agree.
    return a == b || Folded(a, tree.Names) == Folded(b, tree.Names);
}

// The steps below the chosen folder of `steps`, a Windows path from its drive's root: those after
// the longest run of first names that ends a root; with none, all of them where the chosen folder
// is the root of its file system.
std::optional<std::vector<Step>> BelowDriveRoot(std::vector<Step> steps, const RefTree& tree) {
    std::size_t best = 0;
    for (const std::vector<std::string>& root : tree.Roots) {
        // Tries the longest run first, and only runs longer than the best so far. With root mnt,
        // music, Rock and steps Music, Rock, a.mp3, k = 3 fails at Music against mnt; k = 2
        // matches music and Rock, leaving a.mp3.
        for (std::size_t k = std::min(root.size(), steps.size()); k > best; --k) {
            bool match = true;
            for (std::size_t i = 0; i < k && match; ++i)
                match = SameNames(steps[i].Name, root[root.size() - k + i], tree);
            if (match) {
                best = k;
                break;
            }
        }
    }
    if (best == 0 && !tree.MountRoot) return std::nullopt;
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(best));
    return steps;
}

}  // namespace

CaselessNames::CaselessNames(std::vector<std::string> names, const NameCodec* codec)
    : FCodec(codec) {
    for (std::string& name : names) {
        auto [it, first] = FByFolded.try_emplace(Folded(name, FCodec), std::move(name));
        // Two names that differ only in case make the entry empty, and it stays so for further
        // ones: no guess is made between Song.mp3 and song.mp3.
        if (!first) it->second.reset();
    }
}

std::optional<std::string> CaselessNames::Find(std::string_view name) const {
    // An ambiguous name and an absent one both give an empty result.
    auto it = FByFolded.find(Folded(name, FCodec));
    return it == FByFolded.end() ? std::nullopt : it->second;
}

Resolution Resolve(const Reference& ref, const std::vector<std::string>& names,
                   std::string_view base, const RefTree& tree, bool caseless, bool wantExists) {
    Resolution result;
    std::vector<Step> steps;
    switch (ref.Root) {
        case RefRoot::Outside:
            return result;
        case RefRoot::Relative:
            // Part -1 marks names the reference does not spell out; they steer the walk but can
            // never be edited.
            for (std::string& name : PathNames(base)) steps.push_back({std::move(name), -1});
            if (!Apply(names, steps)) return result;
            break;
        case RefRoot::Absolute: {
            // Dots are resolved before the root is cut off, so a path may pass through folders
            // outside the tree as long as it ends inside.
            if (!Apply(names, steps)) return result;
            std::size_t below = SIZE_MAX;
            for (const std::vector<std::string>& root : tree.Roots) {
                if (root.size() > steps.size()) continue;
                bool match = true;
                for (std::size_t i = 0; i < root.size() && match; ++i)
                    match = steps[i].Name == root[i];
                // Names must match exactly here, unlike on a drive path. When several roots match,
                // the shortest is cut off; SIZE_MAX means none did.
                if (match) below = std::min(below, root.size());
            }
            if (below == SIZE_MAX) return result;
            steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(below));
            break;
        }
        case RefRoot::Drive:
        case RefRoot::DriveRoot: {
            if (!Apply(names, steps)) return result;
            std::optional<std::vector<Step>> below = BelowDriveRoot(std::move(steps), tree);
            if (!below) return result;
            steps = std::move(*below);
            break;
        }
    }
    result.Inside = true;
    // Down the tree before the run, name by name, as long as the names lead to what the run
    // renamed.
    std::string path;  // before the run, "" or ending in "/"
    RenameMap::Node node = RenameMap::kRoot;
    std::size_t i = 0;
    // Stops after the first name the map does not know. That name is already in path and i is past
    // it, so the loop below can go on from there.
    for (; i < steps.size() && node != RenameMap::kNone; ++i) {
        const std::string* name = &steps[i].Name;
        RenameMap::Node next = tree.Map->ByOld(node, *name);
        std::string matched;
        // The case-insensitive search is a fallback for a name neither in the map nor present as
        // written, so an exact match wins. Exists is called without a check, so a tree that sets
        // Entries has to set it too.
        if (next == RenameMap::kNone && caseless && tree.Entries && !tree.Exists(path + *name)) {
            if (std::optional<std::string> found = tree.Entries(path).Find(*name)) {
                matched = std::move(*found);
                name = &matched;
                next = tree.Map->ByOld(node, *name);
            }
        }
        node = next;
        // Unrenamed folders on the way have nodes but need no edit. With folder a renamed to b and
        // base "a/", "x.mp3" gets no edit for the folder, while "../a/x.mp3" gets part 1 changed
        // to b.
        if (node != RenameMap::kNone && tree.Map->Renamed(node) && steps[i].Part >= 0)
            result.Edits.push_back(
                {static_cast<std::size_t>(steps[i].Part), tree.Map->NewName(node)});
        path += *name;
        if (i + 1 < steps.size()) path += '/';
    }
    // The remaining names are added as written, so the question is whether the target was there
    // before the run. Without an Exists function the answer is false.
    if (wantExists) {
        for (; i < steps.size(); ++i) {
            path += steps[i].Name;
            if (i + 1 < steps.size()) path += '/';
        }
        result.Exists = tree.Exists && tree.Exists(path);
    }
    return result;
}

}  // namespace velmora
