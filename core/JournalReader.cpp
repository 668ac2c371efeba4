// Reading a journal; the builder that collects the records is a helper of the reader alone.
#include "core/JournalReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/Escape.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

// Splits a line at its tabs and keeps empty fields, so "a<TAB><TAB>b" gives three. The result
// holds at least one field, even for an empty line, which is why the parsers read f[0] without a
// check. The fields are views into the caller's text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// Succeeds only when the whole text is one number that fits T: from_chars stops at the first
// character it cannot use, so "12x" is caught by comparing the end, and an overflowing number by
// the error code. The type of `value` therefore sets the range of a field.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::optional<uint64_t> Number(std::string_view text) {
    uint64_t value = 0;
    if (!ParseNumber(text, value)) return std::nullopt;
    return value;
}

// The name is checked after unescaping, so the rule applies to the bytes an entry would really
// bear and not to their written form.
std::optional<std::string> Name(std::string_view field) {
    std::optional<std::string> name = UnescapeBytes(field);
    if (!name || !ValidName(*name)) return std::nullopt;
    return name;
}

// Turns the pieces field into a list, in order. "c100+20 z4 x0aff" gives a copy of 20 bytes from
// offset 100, then four zero bytes, then the two bytes 0A FF. One malformed token refuses the
// whole field; an empty field is an empty list.
std::optional<std::vector<TUndoPiece>> DecodePieces(std::string_view text) {
    std::vector<TUndoPiece> pieces;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        std::string_view token = text.substr(0, space);
        // After the last token the rest becomes empty, which ends the loop.
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // Two spaces in a row give an empty token; refusing it here also keeps token[0] and
        // substr(1) below valid.
        if (token.empty()) return std::nullopt;
        const std::string_view value = token.substr(1);
        TUndoPiece piece;
        if (token[0] == 'c') {
            std::size_t plus = value.find('+');
            if (plus == std::string_view::npos ||
                !ParseNumber(value.substr(0, plus), piece.Offset) ||
                !ParseNumber(value.substr(plus + 1), piece.Length))
                return std::nullopt;
            piece.Copy = true;
        } else if (token[0] == 'z') {
            // The limit, 2^28 bytes (256 MiB), is tested before the assignment below allocates
            // that many bytes on the word of a number in the file.
            if (!ParseNumber(value, piece.Length) || piece.Length > (uint64_t{1} << 28))
                return std::nullopt;
            piece.Bytes.assign(piece.Length, 0);
        } else if (token[0] == 'x') {
            std::optional<std::string> bytes = FromHex(value);
            if (!bytes) return std::nullopt;
            // An "x" piece states no length of its own, so it is taken from the decoded bytes.
            piece.Bytes.assign(bytes->begin(), bytes->end());
            piece.Length = piece.Bytes.size();
        } else {
            return std::nullopt;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Builds a Journal from its lines; each Add returns false for a line that is none.
class JournalBuilder {
public:
    // Directory 0, the renamed directory, has no line of its own and is added here. From then on
    // Dirs.size() is the number the next "dir" line must carry. The builder fills the caller's
    // journal, which must outlive it.
    explicit JournalBuilder(Journal& journal) : FJournal(journal) { FJournal.Dirs.emplace_back(); }

    // The journal's format version, from its first line.
    int Version() const { return FVersion; }
    void SetVersion(int version) { FVersion = version; }

    // Directories must come in number order, and a parent must already be known: with 0 and 1
    // present, only number 2 with parent 0 or 1 is accepted. So a number is also an index into
    // Dirs, and following parents upwards goes to ever smaller numbers and ends at 0.
    bool AddDir(uint64_t number, uint64_t parent, std::string name) {
        if (number != FJournal.Dirs.size() || parent >= number) return false;
        JournalDir dir;
        dir.Parent = parent;
        // The run renamed it when a rename in its parent gave it this name.
        if (auto it = FRenamedInto.find({parent, name}); it != FRenamedInto.end()) {
            const JournalRecord& r = FJournal.Renames[it->second];
            dir.Renamed = true;
            dir.OldName = r.OldName;
            dir.Inode = r.Inode;
            dir.Printed = r.Print.has_value();
        }
        // The name is moved only now, because the lookup above still needed it.
        dir.Name = std::move(name);
        FJournal.Dirs.push_back(std::move(dir));
        return true;
    }

    // Refuses a rename in an undeclared directory, or one that changes nothing.
    bool AddRename(JournalRecord record) {
        if (record.Dir >= FJournal.Dirs.size() || record.OldName == record.NewName) return false;
        // The size before the push is the index the record is about to get. A later rename to the
        // same name in the same directory replaces the older index, so AddDir finds the latest
        // one.
        FRenamedInto[{record.Dir, record.NewName}] = FJournal.Renames.size();
        FJournal.Renames.push_back(std::move(record));
        FLastFailed = false;
        return true;
    }

    // The tag remembers how many renames came before it, which places it among them though the two
    // lists are separate. That count stays valid: after a tag, Failed() can only remove a rename
    // added later, so Renames never shrinks below it.
    bool AddTag(JournalTag tag) {
        if (tag.Dir >= FJournal.Dirs.size()) return false;
        tag.After = FJournal.Renames.size();
        FJournal.Tags.push_back(std::move(tag));
        FLastFailed = true;  // "failed" speaks of renames only
        return true;
    }

    // The run's lines come before every record, each at most once.
    bool AddFolder(std::string folder) {
        if (!FJournal.Folder.empty() || !NoRecords() || folder.empty() || folder[0] != '/' ||
            folder.find('\0') != std::string::npos)
            return false;
        FJournal.Folder = std::move(folder);
        return true;
    }
    bool AddBegan(int64_t seconds) {
        // Whether a time was recorded is asked of the optional, not of its value, so a run that
        // began at second 0 still counts as recorded.
        if (FJournal.Began || !NoRecords()) return false;
        FJournal.Began = seconds;
        return true;
    }

    // Takes back the latest rename, once: a second "failed" in a row is refused. FLastFailed is
    // cleared only by AddRename, so when it is false, Renames has a last element.
    bool Failed() {
        if (FLastFailed) return false;  // nothing before it to cancel
        const JournalRecord& r = FJournal.Renames.back();
        // The lookup entry has to go with the record, or a later "dir" line of that name would be
        // tied to a rename that did not happen. `r` refers into Renames, so it is used before the
        // pop.
        auto it = FRenamedInto.find({r.Dir, r.NewName});
        if (it != FRenamedInto.end() && it->second == FJournal.Renames.size() - 1)
            FRenamedInto.erase(it);
        FJournal.Renames.pop_back();
        FLastFailed = true;
        return true;
    }

    // Version 1: the directory of a relative path by the names during the run, declared as
    // version 2 would have declared it.
    std::optional<uint64_t> DirOfPath(std::string_view parent) {
        // Paths arrive with their trailing slash, as SplitPath leaves them; the empty one is the
        // renamed directory. On a fresh journal "a/b/" first resolves "a/", which becomes
        // directory 1, and is then declared itself as directory 2 with parent 1. Asking for "a/b/"
        // again returns 2 from the map.
        if (parent.empty()) return 0;
        if (auto it = FPathDirs.find(std::string(parent)); it != FPathDirs.end()) return it->second;
        parent.remove_suffix(1);
        auto [above, name] = SplitPath(parent);
        std::optional<uint64_t> up = DirOfPath(above);
        if (!up || !ValidName(name)) return std::nullopt;
        // Taken after the recursion, which may have added directories itself. With this number and
        // a parent already known, AddDir accepts the directory.
        uint64_t number = FJournal.Dirs.size();
        AddDir(number, *up, std::string(name));
        // The slash removed above is put back, so that the key matches the form the lookup uses.
        FPathDirs.emplace(std::string(parent) + "/", number);
        return number;
    }

private:
    bool NoRecords() const {
        return FJournal.Dirs.size() == 1 && FJournal.Renames.empty() && FJournal.Tags.empty();
    }

    Journal& FJournal;
    // From a directory and the new name an entry got there to the index of that rename in Renames.
    std::map<std::pair<uint64_t, std::string>, std::size_t> FRenamedInto;
    std::unordered_map<std::string, uint64_t> FPathDirs;
    // Starts as true so that a "failed" with no rename before it is refused.
    bool FLastFailed = true;
    int FVersion = 0;
};

// Fields 3 and 4, the directory and the name, stand in the same place in all tag lines and are
// read first. The number of fields then has to suit the tag's kind exactly. Nothing reaches the
// builder until the whole line has been parsed.
bool ParseTag(const std::vector<std::string_view>& f, JournalBuilder& builder) {
    JournalTag tag;
    std::optional<uint64_t> dir = f.size() > 4 ? Number(f[3]) : std::nullopt;
    std::optional<std::string> name = f.size() > 4 ? Name(f[4]) : std::nullopt;
    if (!dir || !name) return false;
    tag.Dir = *dir;
    tag.Name = std::move(*name);
    if (f[0] == "id3v1" && (f.size() == 6 || f.size() == 7)) {
        tag.Kind = JournalKind::Id3v1;
        std::optional<std::string> block = FromHex(f[5]);
        // The block written, in journals that record it.
        std::optional<std::string> written = f.size() == 7 ? FromHex(f[6]) : std::string();
        // A line of six fields leaves `written` empty, which passes; with a seventh field it must
        // decode to 128 bytes, that is 256 hex digits, like the old block.
        if (!ParseNumber(f[1], tag.Inode) || !ParseNumber(f[2], tag.FileSize) || !block ||
            block->size() != 128 || !written || (f.size() == 7 && written->size() != 128))
            return false;
        tag.OldBlock = std::move(*block);
        tag.NewBlock = std::move(*written);
        tag.NewInode = tag.Inode;  // written in place
    } else if (f[0] == "id3v2" && f.size() == 10) {
        tag.Kind = JournalKind::Id3v2;
        TUndoRecipe& undo = tag.Undo;
        std::optional<std::vector<TUndoPiece>> pieces = DecodePieces(f[9]);
        if (!ParseNumber(f[1], tag.Inode) || !ParseNumber(f[2], tag.NewInode) ||
            !ParseNumber(f[5], undo.NewSize) || !ParseNumber(f[6], undo.NewCrc) ||
            !ParseNumber(f[7], undo.OldSize) || !ParseNumber(f[8], undo.OldCrc) || !pieces)
            return false;
        undo.Pieces = std::move(*pieces);
    } else if ((f[0] == "region" || f[0] == "playlist") && f.size() == 11) {
        tag.Kind = f[0] == "region" ? JournalKind::Region : JournalKind::Playlist;
        TUndoRecipe& undo = tag.Undo;
        std::optional<std::vector<TUndoPiece>> pieces = DecodePieces(f[10]);
        // The start of the region takes field 5, so sizes, checksums and pieces stand one field
        // further on than in an "id3v2" line.
        if (!ParseNumber(f[1], tag.Inode) || !ParseNumber(f[2], tag.NewInode) ||
            !ParseNumber(f[5], undo.Start) || !ParseNumber(f[6], undo.NewSize) ||
            !ParseNumber(f[7], undo.NewCrc) || !ParseNumber(f[8], undo.OldSize) ||
            !ParseNumber(f[9], undo.OldCrc) || !pieces)
            return false;
        undo.Pieces = std::move(*pieces);
    } else {
        return false;
    }
    return builder.AddTag(std::move(tag));
}

// Parses the record lines of versions 2 to 4; ParseLine3 passes on whatever is not one of the
// run's own lines. An unknown tag or a wrong number of fields makes the line none.
bool ParseLine2(std::string_view line, JournalBuilder& builder) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 1 && f[0] == "failed") return builder.Failed();
    if (f[0] == "id3v1" || f[0] == "id3v2" || f[0] == "region" || f[0] == "playlist")
        return ParseTag(f, builder);
    if (f.size() == 4 && f[0] == "dir") {
        std::optional<uint64_t> number = Number(f[1]), parent = Number(f[2]);
        std::optional<std::string> name = Name(f[3]);
        return number && parent && name && builder.AddDir(*number, *parent, std::move(*name));
    }
    // The three print fields are accepted from version 4 on; in an older journal a rename of eight
    // fields is refused.
    if ((f.size() == 5 || (f.size() == 8 && builder.Version() >= 4)) && f[0] == "rename") {
        std::optional<uint64_t> inode = Number(f[1]), dir = Number(f[2]);
        std::optional<std::string> oldName = Name(f[3]), newName = Name(f[4]);
        if (!inode || !dir || !oldName || !newName) return false;
        JournalRecord record{*dir, std::move(*oldName), std::move(*newName), *inode};
        if (f.size() == 8) {
            TEntryPrint print;
            // The length is tested first, so that f[5][0] exists and a longer kind such as "fl"
            // does not pass by its first letter.
            if (f[5].size() != 1 || std::string_view("fldo").find(f[5][0]) == std::string::npos ||
                !ParseNumber(f[6], print.Size) || !ParseNumber(f[7], print.Crc))
                return false;
            print.Kind = f[5][0];
            record.Print = print;
        }
        return builder.AddRename(std::move(record));
    }
    return false;
}

// Takes the two lines about the run, which a version 2 journal may not have, and leaves the rest
// to ParseLine2.
bool ParseLine3(std::string_view line, JournalBuilder& builder) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 2 && f[0] == "folder") {
        std::optional<std::string> folder = UnescapeBytes(f[1]);
        return folder && builder.AddFolder(std::move(*folder));
    }
    if (f.size() == 2 && f[0] == "began") {
        int64_t seconds = 0;
        return ParseNumber(f[1], seconds) && builder.AddBegan(seconds);
    }
    return ParseLine2(line, builder);
}

// Version 1 gives whole paths and has no "dir" lines, so the directory is worked out from the path
// and declared on first use.
bool ParseLine1(std::string_view line, JournalBuilder& builder) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 1 && f[0] == "failed") return builder.Failed();
    if (f.size() != 4 || f[0] != "rename") return false;
    std::optional<uint64_t> inode = Number(f[1]);
    std::optional<std::string> oldPath = UnescapeBytes(f[2]), newPath = UnescapeBytes(f[3]);
    if (!inode || !oldPath || !newPath) return false;
    auto [oldParent, oldName] = SplitPath(*oldPath);
    auto [newParent, newName] = SplitPath(*newPath);
    // A rename keeps its entry in the same directory: "a/b/old" to "a/b/new" share "a/b/" and
    // pass, while "a/old" to "b/new" does not.
    if (oldParent != newParent || !ValidName(oldName) || !ValidName(newName)) return false;
    std::optional<uint64_t> dir = builder.DirOfPath(newParent);
    return dir && builder.AddRename({*dir, std::string(oldName), std::string(newName), *inode});
}

}  // namespace

// Reads the whole file into memory, then lets the first line choose the parser for all the others.
// The first refused line raises an exception, so a partly built journal is never returned.
Journal ReadJournal(const std::string& fileName) {
    UniqueFd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Exception("Cannot open the journal " + fileName + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw Exception("Cannot read the journal " + fileName + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    Journal journal;
    JournalBuilder builder(journal);
    bool (*parse)(std::string_view, JournalBuilder&) = nullptr;
    std::size_t start = 0;
    int lineNumber = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // an unfinished last line announced no rename
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++lineNumber;
        bool ok;
        if (lineNumber == 1) {
            static constexpr std::pair<std::string_view,
                                       bool (*)(std::string_view, JournalBuilder&)>
                kVersions[] = {{kJournalHeader1, ParseLine1},
                               {kJournalHeader2, ParseLine2},
                               {kJournalHeader3, ParseLine3},
                               {kJournalHeader4, ParseLine3}};
            // The position in the table gives the version: index 3 is version 4. Versions 3 and 4
            // share a parser, so the builder has to be told which one it is.
            for (std::size_t v = 0; v < std::size(kVersions); ++v) {
                if (line != kVersions[v].first) continue;
                parse = kVersions[v].second;
                builder.SetVersion(static_cast<int>(v + 1));
            }
            // An unknown header leaves `parse` null and raises the exception below, so no later
            // line is handed to a null parser.
            ok = parse != nullptr;
        } else {
            ok = parse(line, builder);
        }
        if (!ok)
            throw Exception("The file " + fileName + " is not a velmora-cli journal (line " +
                            std::to_string(lineNumber) + ")");
    }
    // Reached by an empty file, and by one whose header was cut off before its line end.
    if (lineNumber == 0)
        throw Exception("The file " + fileName + " is not a velmora-cli journal (line 1)");
    return journal;
}

}  // namespace velmora
