#pragma once
// References to files, as cue sheets and playlists hold them, against the renames of a run: the
// tree of names before and after the run (RenameMap), a reference taken apart into the names it
// passes through (ParseReference), and which of those names the run renamed (Resolve).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ReferenceFormats.h"
#include "platform/CodePage.h"

namespace velmora {

// Every entry a run renamed, as a tree of names relative to the chosen folder: per directory,
// its entries by their old and by their new names. Directories the run left as they are appear
// only on the way to an entry it renamed.
class RenameMap {
public:
    using Node = uint32_t;
    static constexpr Node kRoot = 0;
    static constexpr Node kNone = UINT32_MAX;

    RenameMap();

    // The entry `oldName` of the directory `parent` ("" or "a/b/") was renamed to `newName`.
    // `parent` names the directories above by their old names when `parentByOld`, else by their
    // new ones (as a run names them: it renames a directory before it walks into it).
    void Add(std::string_view parent, bool parentByOld, std::string_view oldName,
             std::string_view newName);
    std::size_t Renames() const { return FRenames; }

    // The entry `name` of the directory `dir`, by its name before or after the run; kNone when
    // neither it nor anything below it was renamed.
    Node ByOld(Node dir, std::string_view name) const { return Find(FByOld, dir, name); }
    Node ByNew(Node dir, std::string_view name) const { return Find(FByNew, dir, name); }
    const std::string& OldName(Node node) const { return FNodes[node].Old; }
    const std::string& NewName(Node node) const { return FNodes[node].New; }
    bool Renamed(Node node) const { return FNodes[node].Old != FNodes[node].New; }

    // A path of the tree before the run ("a/b/c", or "a/b/" for a directory) where it is after
    // the run, and back.
    std::string After(std::string_view before) const { return Map(before, true); }
    std::string Before(std::string_view after) const { return Map(after, false); }

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>()(s);
        }
    };
    using Index = std::unordered_map<std::string, Node, StringHash, std::equal_to<>>;
    struct Entry {
        std::string Old, New;
    };

    Node Find(const Index& index, Node dir, std::string_view name) const;
    // The directory `name` of `dir`, made as one the run left as it is when it is not known yet.
    Node Directory(Node dir, std::string_view name, bool byOld);
    Node Insert(Node dir, std::string_view oldName, std::string_view newName);
    std::string Map(std::string_view path, bool forward) const;

    std::vector<Entry> FNodes;
    Index FByOld, FByNew;  // keyed by the directory's node (4 bytes) and the name
    std::size_t FRenames = 0;
    mutable std::string FKey;
};

// Where a reference starts from.
enum class RefRoot {
    Outside,    // a URL, another host, a share, or nothing a path can be made of
    Relative,   // the folder of the file that holds it
    Absolute,   // the root of this system
    Drive,      // a Windows drive ("C:\Music\...", "file:///C:/Music/...")
    DriveRoot,  // the root of the drive of the file that holds it ("\Music\...")
};

// One name of a reference: its bytes as the reference means them (percent-encoding and XML
// references undone) and where it stands in the file.
struct RefPart {
    std::string Bytes;
    std::size_t Begin = 0, End = 0;
};

struct Reference {
    RefRoot Root = RefRoot::Outside;
    bool Windows = false;        // written with "\" or a drive letter
    bool Uri = false;            // a file: URI or an .xspf location: names percent-encoded
    bool RawHigh = false;        // bytes above 0x7F stand in it as they are (an IRI, not a URI)
    bool Xml = false;            // its text is XML (character and entity references)
    bool HighBytes = false;      // a name holds bytes above 0x7F
    std::vector<RefPart> Parts;  // in order, "." and ".." included
};

// The reference the field `field` of the file `file` holds. "file:" URIs (with an empty host or
// "localhost") in any format, and .xspf locations, are percent-decoded and end before "?" or
// "#"; other schemes of two letters or more are URLs. A path with "\" or a drive letter is
// Windows-style: "\" and "/" both separate its names, "\\" begins a share.
Reference ParseReference(std::string_view file, const ListField& field);

// The entries of one directory by their names in lower case, for matching a name as Windows
// does: ignoring letter case, to the one entry that bears it so.
class CaselessNames {
public:
    CaselessNames() = default;
    // `names` read as text by `codec` (null: the locale's NameCodec).
    CaselessNames(std::vector<std::string> names, const NameCodec* codec);
    // The one entry whose name is `name` in some letter case; nothing when none is, or several.
    std::optional<std::string> Find(std::string_view name) const;

private:
    const NameCodec* FCodec = nullptr;
    std::unordered_map<std::u16string, std::optional<std::string>> FByFolded;  // nothing: several
};

// The tree references are resolved against: the renames, the chosen folder and the disk.
struct RefTree {
    const RenameMap* Map = nullptr;
    // The chosen folder's absolute path as names, as it was given and with links resolved.
    std::vector<std::vector<std::string>> Roots;
    // The chosen folder is the root of its file system: a drive's root may be it.
    bool MountRoot = false;
    // Whether the path of the tree before the run ("a/b") names an entry.
    std::function<bool(const std::string& before)> Exists;
    // The entries of the directory of the tree before the run ("" or "a/b/") by the names they
    // had then, for matching a name in another letter case; the reference lives until the next
    // call. Null: no name is matched so.
    std::function<const CaselessNames&(const std::string& before)> Entries;
    // How the names read as text, for matching them in another letter case; null: the locale's.
    const NameCodec* Names = nullptr;
};

// A name of a reference that the run renamed: the index of its part, and its new name.
struct RefEdit {
    std::size_t Part = 0;
    std::string NewName;
};

struct Resolution {
    bool Inside = false;  // the reference lies inside the chosen folder
    bool Exists = false;  // and names an entry of the tree as it was before the run
    std::vector<RefEdit> Edits;
};

// What the reference `ref`, its parts' bytes being the names `names` (as on disk), meant before
// the run, for a file in the folder `base` of the tree before the run ("" or "a/b/"). A
// relative reference starts from `base`, ".." and "." as a path resolves them (no higher than
// the chosen folder); an absolute one must begin with one of the roots; a Windows drive's path
// (or a drive-rooted one) with one or more names that end a root ("Music\..." for
// "/home/u/Music"), or, when the chosen folder is the root of its file system, with none. Each
// name is looked up as it is; with `caseless`, a name that names no entry as it is may match,
// ignoring letter case, the one entry of its directory that does (as on Windows). Exists is
// only looked at when `wantExists`.
Resolution Resolve(const Reference& ref, const std::vector<std::string>& names,
                   std::string_view base, const RefTree& tree, bool caseless, bool wantExists);

// The names of a path, "a/b/c" or "/a//b/" -> {"a", "b", "c"}.
std::vector<std::string> PathNames(std::string_view path);

}  // namespace velmora
