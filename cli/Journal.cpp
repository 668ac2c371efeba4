/*
 * Records a run's renames and tag writes in a text file that only grows, and reads it back to undo
 * them one by one. JournalWriter syncs each record to disk before the call returns and names
 * directories by numbers that dir lines declare. ReadJournal hands each finished line to the
 * parser for the header's version, and JournalBuilder checks it against the records so far. Undoer
 * moves the process's working directory from one recorded directory to the next and compares
 * inodes, and for tags also content, before it changes a file. Line order matters, since numbers
 * and "failed" refer to earlier lines.
 */
#include "cli/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cli/ByteEscape.h"
#include "platform/FileRewrite.h"
#include "platform/Exceptions.h"

namespace velmora {

namespace {

constexpr std::string_view kHeader1 = "velmora-cli journal 1";
// The writer begins with this line, while the reader takes either header. The whole first line
// must match, so a change to the form of the records needs a new header and a parser of its own.
constexpr std::string_view kHeader2 = "velmora-cli journal 2";

std::string SystemError(int err) {
    return std::strerror(err);
}

// Tabs part the fields and newlines end the records, so neither may stand raw in a name. Name and
// ParseLine1 reverse the escaping with UnescapeBytes.
std::string Escaped(std::string_view bytes) {
    return EscapeBytes(bytes, EscapeSet::ControlsAndNonUtf8);
}

// "a/b/c" -> {"a/b/", "c"}.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
    // The first part keeps its slash, so the two parts joined give the path again. A path without
    // a slash has an empty parent, which DeclareDirs and DirOfPath take as the top directory,
    // number 0.
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A name that an entry can bear.
bool ValidName(std::string_view name) {
    // Dot names and slashes would lead out of the recorded directory, and a NUL would cut the name
    // short in a system call. The explicit length 2 keeps the NUL in the set, where a plain
    // literal would end before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Keeps empty fields, so the count of fields stays exact: "a" and a tab give "a" and an empty
// field. There is always at least one field, so the parsers may read f[0] even for an empty line.
// The views point into the line's text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// The whole field must be decimal digits that fit 64 bits: an empty field, "12x", "+5" or a larger
// number gives none.
std::optional<uint64_t> Number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The name is checked after unescaping, so an escaped slash or NUL is refused just like a raw one.
std::optional<std::string> Name(std::string_view field) {
    std::optional<std::string> name = UnescapeBytes(field);
    if (!name || !ValidName(*name)) return std::nullopt;
    return name;
}

// Like Number, but for a type and base of the caller's choice. With characters left over, as in
// "12x", it returns false although value has been set, so value counts only after true.
template <typename T>
bool ParseNumber(std::string_view text, T& value, int base = 10) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string ToHex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0xF];
    }
    return out;
}

// Two digits give one byte, so "5441" becomes "TA". An odd length or a pair that is not hex gives
// none, while an empty text is valid and gives no bytes.
std::optional<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (!ParseNumber(hex.substr(i, 2), value, 16)) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// Literal bytes as pieces: runs of zero bytes (padding) by their length, the rest in hex.
void AppendLiteral(std::string& out, const std::vector<uint8_t>& bytes) {
    // A run of 8 or more zeros gets a z piece of its own, and a shorter one joins the hex around
    // it. The byte 54, nine zeros and 41 become "x54 z9 x41", while 54 00 00 becomes "x540000".
    constexpr std::size_t kLeastRun = 8;
    std::size_t i = 0;
    std::string hex;
    auto flush = [&] {
        if (hex.empty()) return;
        out += (out.empty() ? "x" : " x") + hex;
        hex.clear();
    };
    while (i < bytes.size()) {
        std::size_t run = 0;
        while (i + run < bytes.size() && bytes[i + run] == 0) ++run;
        // A short run at the end becomes a z piece only when no hex is waiting, which happens when
        // the whole literal is zeros: three zero bytes alone give "z3".
        if (run >= kLeastRun || (run > 0 && i + run == bytes.size() && hex.empty())) {
            flush();
            out += (out.empty() ? "z" : " z") + std::to_string(run);
            i += run;
            continue;
        }
        // A run of 0 means that bytes[i] is not zero, and one byte is written. A short run is
        // written whole, so its zeros are not counted again.
        for (std::size_t k = 0; k < std::max<std::size_t>(run, 1); ++k, ++i) {
            hex += kHexDigits[bytes[i] >> 4];
            hex += kHexDigits[bytes[i] & 0xF];
        }
    }
    flush();
}

// A copy from offset 10 of length 200 is written "c10+200". One literal may turn into several
// tokens, so DecodePieces can return more pieces than went in, with the same bytes in the same
// order.
std::string EncodePieces(const TUndoRecipe& undo) {
    std::string out;
    for (const TUndoPiece& piece : undo.Pieces) {
        if (piece.Copy) {
            out += (out.empty() ? "c" : " c") + std::to_string(piece.Offset) + "+" +
                   std::to_string(piece.Length);
        } else {
            AppendLiteral(out, piece.Bytes);
        }
    }
    return out;
}

// An empty text is a valid recipe of no pieces. One bad token fails the whole text, and so do two
// spaces in a row, which leave an empty token between them.
std::optional<std::vector<TUndoPiece>> DecodePieces(std::string_view text) {
    std::vector<TUndoPiece> pieces;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        std::string_view token = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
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
            // The length is read from the file and allocated at once, so it is capped at 2^28
            // bytes (256 MiB); a longer run makes the record invalid.
            if (!ParseNumber(value, piece.Length) || piece.Length > (uint64_t{1} << 28))
                return std::nullopt;
            piece.Bytes.assign(piece.Length, 0);
        } else if (token[0] == 'x') {
            std::optional<std::string> bytes = FromHex(value);
            if (!bytes) return std::nullopt;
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
    // Entry 0 stands for the top directory and has no line in the journal, so the first dir line
    // must bear number 1.
    explicit JournalBuilder(Journal& journal) : FJournal(journal) { FJournal.Dirs.emplace_back(); }

    bool AddDir(uint64_t number, uint64_t parent, std::string name) {
        // Numbers must run without gaps, and a parent must come before its child. A walk up the
        // parents therefore always reaches 0, which PathOf and Undoer::Enter need in order to end.
        if (number != FJournal.Dirs.size() || parent >= number) return false;
        JournalDir dir;
        dir.Parent = parent;
        // The run renamed it when a rename in its parent gave it this name.
        if (auto it = FRenamedInto.find({parent, name}); it != FRenamedInto.end()) {
            // After a rename of x to y in directory 0, a directory y declared in 0 gets OldName x
            // and the inode of that rename. Undoer::Down can then look for it under both names and
            // tell it from another directory.
            const JournalRecord& r = FJournal.Renames[it->second];
            dir.Renamed = true;
            dir.OldName = r.OldName;
            dir.Inode = r.Inode;
        }
        dir.Name = std::move(name);
        FJournal.Dirs.push_back(std::move(dir));
        return true;
    }

    bool AddRename(JournalRecord record) {
        if (record.Dir >= FJournal.Dirs.size() || record.OldName == record.NewName) return false;
        // A later rename into the same name replaces the earlier one here, so a directory declared
        // afterwards is tied to the newest.
        FRenamedInto[{record.Dir, record.NewName}] = FJournal.Renames.size();
        FJournal.Renames.push_back(std::move(record));
        FLastFailed = false;
        return true;
    }

    bool AddTag(JournalTag tag) {
        if (tag.Dir >= FJournal.Dirs.size()) return false;
        // The count of renames so far gives the tag's place among them: with After 3, renames 0 to
        // 2 came before it. UndoTag looks for an old name only among those.
        tag.After = FJournal.Renames.size();
        FJournal.Tags.push_back(std::move(tag));
        FLastFailed = true;  // "failed" speaks of renames only
        return true;
    }

    bool Failed() {
        if (FLastFailed) return false;  // nothing before it to cancel
        // Takes the last rename out again, lookup included, so that a directory declared later
        // under that name does not count as renamed. FLastFailed then refuses a second "failed" in
        // a row, so one line cancels one rename.
        const JournalRecord& r = FJournal.Renames.back();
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
        if (parent.empty()) return 0;
        if (auto it = FPathDirs.find(std::string(parent)); it != FPathDirs.end()) return it->second;
        parent.remove_suffix(1);
        auto [above, name] = SplitPath(parent);
        // For "a/b/" this resolves "a/" first and then declares b beneath it, which gives numbers
        // 1 and 2 in an empty journal. With the parent declared first and the next free number,
        // AddDir cannot refuse. FPathDirs gives later records with the same path the same number.
        std::optional<uint64_t> up = DirOfPath(above);
        if (!up || !ValidName(name)) return std::nullopt;
        uint64_t number = FJournal.Dirs.size();
        AddDir(number, *up, std::string(name));
        FPathDirs.emplace(std::string(parent) + "/", number);
        return number;
    }

private:
    Journal& FJournal;
    std::map<std::pair<uint64_t, std::string>, std::size_t> FRenamedInto;
    std::unordered_map<std::string, uint64_t> FPathDirs;
    // Starts as true because no rename stands before the first record.
    bool FLastFailed = true;
};

bool ParseTag(const std::vector<std::string_view>& f, JournalBuilder& builder) {
    JournalTag tag;
    // Both kinds hold the directory and the name in fields 3 and 4; id3v1 has 6 fields in all,
    // id3v2 has 10. Nothing reaches the journal until every field has been read, so a bad record
    // leaves no half of itself behind.
    std::optional<uint64_t> dir = f.size() > 4 ? Number(f[3]) : std::nullopt;
    std::optional<std::string> name = f.size() > 4 ? Name(f[4]) : std::nullopt;
    if (!dir || !name) return false;
    tag.Dir = *dir;
    tag.Name = std::move(*name);
    if (f[0] == "id3v1" && f.size() == 6) {
        tag.Kind = JournalKind::Id3v1;
        std::optional<std::string> block = FromHex(f[5]);
        // An ID3v1 tag is 128 bytes long, and UndoId3v1 writes that many from OldBlock, so a block
        // of another length is refused here.
        if (!ParseNumber(f[1], tag.Inode) || !ParseNumber(f[2], tag.FileSize) || !block ||
            block->size() != 128)
            return false;
        tag.OldBlock = std::move(*block);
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
    } else {
        return false;
    }
    return builder.AddTag(std::move(tag));
}

bool ParseLine2(std::string_view line, JournalBuilder& builder) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 1 && f[0] == "failed") return builder.Failed();
    if (f[0] == "id3v1" || f[0] == "id3v2") return ParseTag(f, builder);
    if (f.size() == 4 && f[0] == "dir") {
        std::optional<uint64_t> number = Number(f[1]), parent = Number(f[2]);
        std::optional<std::string> name = Name(f[3]);
        return number && parent && name && builder.AddDir(*number, *parent, std::move(*name));
    }
    if (f.size() == 5 && f[0] == "rename") {
        std::optional<uint64_t> inode = Number(f[1]), dir = Number(f[2]);
        std::optional<std::string> oldName = Name(f[3]), newName = Name(f[4]);
        if (!inode || !dir || !oldName || !newName) return false;
        return builder.AddRename({*dir, std::move(*oldName), std::move(*newName), *inode});
    }
    return false;
}

// Version 1 knows only renames and "failed", with whole paths in place of directory numbers. Both
// paths must share their parent, since a JournalRecord holds a single directory.
bool ParseLine1(std::string_view line, JournalBuilder& builder) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 1 && f[0] == "failed") return builder.Failed();
    if (f.size() != 4 || f[0] != "rename") return false;
    std::optional<uint64_t> inode = Number(f[1]);
    std::optional<std::string> oldPath = UnescapeBytes(f[2]), newPath = UnescapeBytes(f[3]);
    if (!inode || !oldPath || !newPath) return false;
    auto [oldParent, oldName] = SplitPath(*oldPath);
    auto [newParent, newName] = SplitPath(*newPath);
    if (oldParent != newParent || !ValidName(oldName) || !ValidName(newName)) return false;
    std::optional<uint64_t> dir = builder.DirOfPath(newParent);
    return dir && builder.AddRename({*dir, std::string(oldName), std::string(newName), *inode});
}

}  // namespace

JournalWriter::JournalWriter(std::string fileName) : FFileName(std::move(fileName)) {
    // There is no O_TRUNC: an existing file keeps its content, and the size check below then
    // refuses it, so an earlier journal is not overwritten. O_APPEND puts each write at the end,
    // and O_NOFOLLOW refuses a symbolic link as the last part of the path.
    FFd.Reset(
        ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!FFd) throw Exception("Cannot open the journal " + FFileName + ": " + SystemError(errno));
    struct stat st {};
    if (::fstat(FFd.Get(), &st) != 0)
        throw Exception("Cannot open the journal " + FFileName + ": " + SystemError(errno));
    if (!S_ISREG(st.st_mode) || st.st_size != 0)
        throw Exception("The journal " + FFileName + " is not a new, empty file");
    Append(std::string(kHeader2) + "\n");
}

uint64_t JournalWriter::DeclareDirs(std::string_view parent, std::string& text) {
    // The walk goes depth first, so the directories of one record and the next share most of
    // their way down: only those not declared on the way to the last record get a line.
    std::size_t level = 0;
    // The parent is empty or ends in a slash, as SplitPath gives it, so each pass finds a slash
    // and takes one name off the front.
    for (std::string_view rest = parent; !rest.empty(); ++level) {
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (level < FChain.size() && FChain[level].first == name) continue;
        FChain.resize(level);
        // After "a/b/", the path "a/c/" keeps a, drops b from the chain and declares c below a. A
        // later return to "a/b/" declares b again under a new number, so two numbers may stand for
        // one directory.
        const uint64_t above = level == 0 ? 0 : FChain[level - 1].second;
        const uint64_t number = FNextDir++;
        text += "dir\t" + std::to_string(number) + "\t" + std::to_string(above) + "\t" +
                Escaped(name) + "\n";
        FChain.emplace_back(std::string(name), number);
    }
    // A shorter path writes no line but must still cut the chain: after "a/b/", the parent "a/"
    // has to return a's number, not b's.
    FChain.resize(level);
    return FChain.empty() ? 0 : FChain.back().second;
}

// The directory comes from newPath alone, so both paths must lie in the same one. The dir lines go
// out ahead of the rename that uses them, in one Append. A caller that renames after this call has
// the old name on disk first.
void JournalWriter::Rename(std::string_view oldPath, std::string_view newPath, uint64_t inode) {
    auto [parent, newName] = SplitPath(newPath);
    std::string_view oldName = SplitPath(oldPath).second;
    std::string text;
    const uint64_t dir = DeclareDirs(parent, text);
    text += "rename\t" + std::to_string(inode) + "\t" + std::to_string(dir) + "\t" +
            Escaped(oldName) + "\t" + Escaped(newName) + "\n";
    Append(text);
}

// Cancels the rename recorded last. The reader refuses this line straight after a tag record or
// another "failed".
void JournalWriter::Failed() {
    Append("failed\n");
}

// The undo finds the block from the end of the file, so fileSize tells it whether that place still
// holds. oldBlock must be 128 bytes, or ParseTag refuses the line.
void JournalWriter::Id3v1(std::string_view path, uint64_t inode, uint64_t fileSize,
                          std::string_view oldBlock) {
    auto [parent, name] = SplitPath(path);
    std::string text;
    const uint64_t dir = DeclareDirs(parent, text);
    text += "id3v1\t" + std::to_string(inode) + "\t" + std::to_string(fileSize) + "\t" +
            std::to_string(dir) + "\t" + Escaped(name) + "\t" + ToHex(oldBlock) + "\n";
    Append(text);
}

// Both inodes are kept because a write beside the file gives the name a new one. The old size and
// CRC let UndoId3v2 recognise a start that has been restored already.
void JournalWriter::Id3v2(std::string_view path, uint64_t oldInode, uint64_t newInode,
                          const TUndoRecipe& undo) {
    auto [parent, name] = SplitPath(path);
    std::string text;
    const uint64_t dir = DeclareDirs(parent, text);
    text += "id3v2\t" + std::to_string(oldInode) + "\t" + std::to_string(newInode) + "\t" +
            std::to_string(dir) + "\t" + Escaped(name) + "\t" + std::to_string(undo.NewSize) +
            "\t" + std::to_string(undo.NewCrc) + "\t" + std::to_string(undo.OldSize) + "\t" +
            std::to_string(undo.OldCrc) + "\t" + EncodePieces(undo) + "\n";
    Append(text);
}

void JournalWriter::Append(const std::string& text) {
    std::string_view rest = text;
    // write may take only part of the text, so the loop goes on with the rest, and it tries again
    // after a signal. A result of 0 sets no errno and is reported as a full disk, not tried for
    // ever.
    while (!rest.empty()) {
        ssize_t n = ::write(FFd.Get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw Exception("Cannot write the journal " + FFileName + ": " +
                            SystemError(n < 0 ? errno : ENOSPC));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Without the sync, a power loss could take a record whose rename or tag write had already
    // reached the disk.
    if (::fdatasync(FFd.Get()) != 0)
        throw Exception("Cannot write the journal " + FFileName + ": " + SystemError(errno));
}

std::string Journal::PathOf(uint64_t dir, std::string_view name) const {
    std::vector<const std::string*> names;
    std::size_t length = name.size();
    // Gathers the names from the inside out, to be joined in reverse. With directory 1 as a in the
    // top and 2 as b in 1, PathOf(2, "c") gathers b and a and gives "a/b/c". The length comes to 1
    // + 2 + 2 = 5, so the path is allocated once.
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

Journal ReadJournal(const std::string& fileName) {
    UniqueFd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Exception("Cannot open the journal " + fileName + ": " + SystemError(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw Exception("Cannot read the journal " + fileName + ": " + SystemError(errno));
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
            // The first line picks the parser for all the others. An unknown header leaves parse
            // null, and the throw below comes before the pointer could be used.
            parse = line == kHeader2 ? ParseLine2 : line == kHeader1 ? ParseLine1 : nullptr;
            ok = parse != nullptr;
        } else {
            ok = parse(line, builder);
        }
        if (!ok)
            throw Exception(fileName + " is not a velmora-cli journal (line " +
                            std::to_string(lineNumber) + ")");
    }
    // Reached when the file has no newline at all: it is empty, or its header was cut short.
    if (lineNumber == 0) throw Exception(fileName + " is not a velmora-cli journal (line 1)");
    return journal;
}

// ---------------------------------------------------------------------------------------------

namespace {

UndoResult UndoId3v1(const std::string& name, const JournalTag& record) {
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return UndoResult::NotPermitted;
    struct stat st {};
    // The size must match exactly because the block is counted from the end: in a file of 5000
    // bytes it starts at 4872. With bytes added or removed since, that place would hold something
    // else.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != record.FileSize || record.FileSize < 128)
        return UndoResult::Changed;
    std::vector<uint8_t> block(128);
    ReadAt(fd.Get(), record.FileSize - 128, block);
    // Compared before the check for "TAG", so a second undo reports InPlace and writes nothing.
    if (std::string_view(reinterpret_cast<const char*>(block.data()), 128) == record.OldBlock)
        return UndoResult::InPlace;
    // Only a block that is still an ID3v1 tag is taken for the one written.
    if (std::memcmp(block.data(), "TAG", 3) != 0) return UndoResult::Changed;
    if (::pwrite(fd.Get(), record.OldBlock.data(), 128,
                 static_cast<off_t>(record.FileSize - 128)) != 128)
        return UndoResult::NotPermitted;
    return UndoResult::Restored;
}

UndoResult UndoId3v2(const std::string& name, const JournalTag& record, uint64_t& inode) {
    TRewriteFile file = OpenForRewrite(name);
    const TUndoRecipe& undo = record.Undo;
    const uint64_t size = static_cast<uint64_t>(file.Status.st_size);
    // Holds the start that the run wrote, or the whole file when that is shorter by now.
    std::vector<uint8_t> now(std::min(size, undo.NewSize));
    ReadAt(file.Fd, 0, now);
    std::optional<std::vector<uint8_t>> old = ApplyUndo(undo, now);
    if (!old) {
        // Without a result from ApplyUndo, the start may be the old one already. Its first OldSize
        // bytes are read afresh and compared with OldCrc, which tells InPlace from Changed; the
        // size check keeps that read within the file.
        if (size >= undo.OldSize) {
            now.resize(undo.OldSize);
            ReadAt(file.Fd, 0, now);
            if (Crc32(now) == undo.OldCrc) return UndoResult::InPlace;
        }
        return UndoResult::Changed;
    }
    try {
        TRewriteResult result = ReplaceFileStart(file, now, *old, {});
        switch (result.Outcome) {
            case TRewriteOutcome::WrittenInPlace:
            case TRewriteOutcome::WrittenBeside:
                // A write beside leaves the name with another inode. Undo finds files by inode, so
                // a caller that goes on to undo the file's rename needs the new one.
                inode = result.Inode;
                return UndoResult::Restored;
            case TRewriteOutcome::HardLinked:
                return UndoResult::NotPermitted;
            default:
                return UndoResult::Changed;
        }
    } catch (const EFOpenError&) {
        return UndoResult::NotPermitted;
    }
}

}  // namespace

Undoer::Undoer(const std::string& dir, const Journal& journal)
    : FJournal(journal), FLevelOf(journal.Dirs.size(), -1) {
    // The descriptor holds the directory itself, so BackToTop can return there even if its path
    // has changed since.
    FTop.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    DirId id;
    if (!FTop || !EnterDirectory(dir, id))
        throw Exception("Cannot open directory " + dir + ": " + SystemError(errno));
    // FLevels is the way from the top to the working directory, and FLevelOf gives a directory's
    // index in it, or -1 when it is not on the way. The two must change together. Level 0 stays in
    // place, so Enter finds a common directory for any target.
    FLevels.push_back({0, id});
    FLevelOf[0] = 0;
}

bool Undoer::BackToTop() {
    // The levels are cleared while FLevels still lists which directories they belong to. The top,
    // at index 0, keeps its level.
    for (std::size_t i = 1; i < FLevels.size(); ++i) FLevelOf[FLevels[i].Dir] = -1;
    FLevels.resize(1);
    return ::fchdir(FTop.Get()) == 0;
}

bool Undoer::Enter(uint64_t dir) {
    // Up to the nearest directory above that is on the way, then down from there: records
    // that follow each other lie close together, so most moves are a level or two.
    std::vector<uint64_t> down;
    uint64_t common = dir;
    // From directory 2, a/b, to 3, a/c, the walk stops at 1, a: one step up and one down. It ends
    // at the top at the latest, whose level is 0.
    while (FLevelOf[common] < 0) {
        down.push_back(common);
        common = FJournal.Dirs[common].Parent;
    }
    // Each level is dropped before the step up is tried. Should that step fail, Enter starts again
    // from the top, where no level is left to climb, so this happens at most once per call.
    while (FLevels.back().Dir != common) {
        FLevelOf[FLevels.back().Dir] = -1;
        FLevels.pop_back();
        // ".." is not where the way down came from: something moved; go down again.
        if (!LeaveDirectory(FLevels.back().Id)) return BackToTop() && Enter(dir);
    }
    // The deepest directory was added first, hence the reverse order. If a step down fails, the
    // levels already entered stay recorded, and the next Enter starts from them.
    for (auto it = down.rbegin(); it != down.rend(); ++it)
        if (!Down(*it)) return false;
    return true;
}

bool Undoer::Down(uint64_t dir) {
    const JournalDir& d = FJournal.Dirs[dir];
    // By its name during the run; one the run renamed may be back under its old name.
    for (const std::string* name : {&d.Name, &d.OldName}) {
        if (name->empty()) continue;
        struct stat st {};
        if (::lstat(name->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // A name that now belongs to another directory is passed over, and the old name gets its
        // turn. A directory that the run did not rename has no recorded inode and is taken by its
        // name.
        if (d.Renamed && st.st_ino != d.Inode) continue;
        DirId id;
        if (!EnterDirectory(*name, id)) return false;
        if (d.Renamed && id.Ino != d.Inode) {  // swapped between the look and the step
            if (!LeaveDirectory(FLevels.back().Id)) BackToTop();
            return false;
        }
        // Set only after the step has succeeded; the size before the push is the index of the new
        // level.
        FLevelOf[dir] = static_cast<int64_t>(FLevels.size());
        FLevels.push_back({dir, id});
        return true;
    }
    return false;
}

UndoResult Undoer::Undo(const JournalRecord& record) {
    if (!Enter(record.Dir)) return UndoResult::Missing;
    struct stat st {};
    // The old name comes first, so a rename undone before reports InPlace. Otherwise the new name
    // must still hold the recorded inode, and another file under it is left alone as Changed.
    if (::lstat(record.OldName.c_str(), &st) == 0 && st.st_ino == record.Inode)
        return UndoResult::InPlace;
    if (::lstat(record.NewName.c_str(), &st) != 0) return UndoResult::Missing;
    if (st.st_ino != record.Inode) return UndoResult::Changed;
    // Whether the old name is free is left to the rename itself, since a look beforehand could be
    // out of date. If something holds it, the file keeps its new name and the result is Taken.
    switch (RenameNoReplace(record.NewName, record.OldName)) {
        case 0:
            return UndoResult::Restored;
        case EEXIST:
        case ENOTEMPTY:
            return UndoResult::Taken;
        case ENOENT:
            return UndoResult::Missing;
        default:
            return UndoResult::NotPermitted;
    }
}

namespace {

// Whether the regular file `name` holds the tag as it was before `tag`'s write, and `inode` its
// inode; reads only.
bool HoldsOldTag(const std::string& name, const JournalTag& tag, uint64_t& inode) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a pipe; the
    // check for a regular file then turns the pipe away.
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    inode = st.st_ino;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    try {
        if (tag.Kind == JournalKind::Id3v1) {
            if (size != tag.FileSize || size < 128) return false;
            std::vector<uint8_t> block(128);
            ReadAt(fd.Get(), size - 128, block);
            return std::string_view(reinterpret_cast<const char*>(block.data()), 128) ==
                   tag.OldBlock;
        }
        // Keeps the buffer below no larger than the file, whatever size the record gives.
        if (size < tag.Undo.OldSize) return false;
        std::vector<uint8_t> start(tag.Undo.OldSize);
        ReadAt(fd.Get(), 0, start);
        return Crc32(start) == tag.Undo.OldCrc;
    } catch (const Exception&) {
        // A file that cannot be read does not count as holding the old tag, and UndoTag then
        // reports Missing.
        return false;
    }
}

}  // namespace

UndoResult Undoer::UndoTag(const JournalTag& tag, uint64_t& inode) {
    // The caller passes the inode the file should have and gets back the one found. It stays 0
    // when the name is gone without a trace of an earlier undo, or belongs to another file.
    const uint64_t expected = std::exchange(inode, 0);
    if (!Enter(tag.Dir)) return UndoResult::Missing;
    struct stat st {};
    if (::lstat(tag.Name.c_str(), &st) != 0) {
        // Undone before, rename and all: the file is back under its old name, with its old tag.
        // Only reported; nothing is written under the old name. The file's inode goes back to
        // the caller, so that the rename is found undone too.
        if (FRenamedInto.empty())
            for (std::size_t r = 0; r < FJournal.Renames.size(); ++r)
                FRenamedInto[{FJournal.Renames[r].Dir, FJournal.Renames[r].NewName}] = r;
        // Only a rename made before the tag write can have given the file this name, hence the
        // comparison with After.
        auto it = FRenamedInto.find({tag.Dir, tag.Name});
        uint64_t found = 0;
        if (it != FRenamedInto.end() && it->second < tag.After &&
            HoldsOldTag(FJournal.Renames[it->second].OldName, tag, found)) {
            inode = found;
            return UndoResult::InPlace;
        }
        return UndoResult::Missing;
    }
    // The inode before the write: a write beside that never reached its rename.
    if (!S_ISREG(st.st_mode) || (st.st_ino != expected && st.st_ino != tag.Inode))
        return UndoResult::Changed;
    // Set before the undo, so the caller learns the inode even if the result is Changed or
    // NotPermitted. UndoId3v2 replaces it after a restore.
    inode = st.st_ino;
    try {
        return tag.Kind == JournalKind::Id3v1 ? UndoId3v1(tag.Name, tag)
                                              : UndoId3v2(tag.Name, tag, inode);
    } catch (const EStreamError&) {
        return UndoResult::Changed;  // shorter than the tag recorded
    } catch (const EInOutError&) {
        return UndoResult::NotPermitted;
    }
}

}  // namespace velmora
