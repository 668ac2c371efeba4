#pragma once
// One pair for an INI file (TIniFile) and its parsed content (IniData), which TIniFile keeps and
// refreshes. Read-only access, with the reading rules the system relies on:
//  1. section and key names match without regard to (ASCII) letter case;
//  2. blanks (spaces, tabs) around a key name and around a value are not part of them;
//  3. a value between one pair of matching quotes (double or single) is read without them;
//  4. where a key stands twice in its section, the first one counts (and so does the first of
//     two sections with the same name);
//  5. a missing file, section or key gives the default;
//  6. at most kMaxValueLength bytes of a value are read.
// The file is parsed once and parsed again only after it changed (size, modification time,
// change time, inode), so lookups cost no file reading. A new content is taken only from a read
// during which the file stayed the same file of the same size and times.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "UniqueFd.h"

namespace velmora {

// The parsed content of one INI file: lower-cased section -> lower-cased key -> value.
class IniData {
public:
    using Section = std::unordered_map<std::string, std::string>;

    static IniData Parse(std::string_view text);

    // The value of `ident` in `section`, or nothing; names in any letter case.
    const std::string* Find(std::string_view section, std::string_view ident) const;
    // Every key of a section (lower-cased) with its value, or nothing when the section is absent.
    const Section* FindSection(std::string_view section) const;
    // Whether any key of any section has a value that is not empty.
    bool HasValues() const;

private:
    std::unordered_map<std::string, Section> FSections;
};

// A section's or key's name as lookups compare it: its ASCII letters in lower case.
std::string IniName(std::string_view name);

// One line of an INI text that opens a section or gives a key, as the reading rules see it: for
// telling a user what a file holds (lookups go through IniData).
struct IniLine {
    enum class Kinds { Section, Key };
    Kinds Kind;
    std::size_t Number;   // from 1; CR LF, CR and LF each end a line
    std::string Section;  // the section's name, lower-cased: its own, or the one the key is in
                          // (empty before the first section)
    std::string Key;      // a key's name as written, without the blanks around it
    std::string Value;    // a key's value as read
    bool Cut = false;     // the value was longer than TIniFile::kMaxValueLength
};

// The section and key lines of `text`, in order, repeated ones included. Other lines (blank,
// comments, lines without "=") hold nothing that is read.
std::vector<IniLine> IniLines(std::string_view text);

class TIniFile {
public:
    static constexpr std::size_t kMaxValueLength = 2047;
    // A larger file is not read (a table of every code unit with long values is far smaller):
    // it counts as unreadable, "larger than 16777216 bytes".
    static constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;

    // What tells one state of the file from another.
    struct FileState {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeSec = 0;
        long mtimeNsec = 0;
        int64_t ctimeSec = 0;
        long ctimeNsec = 0;
        bool operator==(const FileState&) const = default;
    };

    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return FFileName; }
    // The bytes Current() was parsed from.
    const std::string& Text() const { return FText; }

    // The value of `ident` in `section`, or `defaultValue`. Looks at the file first.
    std::string ReadString(std::string_view section, std::string_view ident,
                           std::string_view defaultValue);

    // Parses the file again when it changed since the last look, and returns its content; a
    // missing or unreadable file has no sections. `Generation()` changes whenever the content does.
    const IniData& Current();
    uint64_t Generation() const { return FGeneration; }

    // While set, a file that disappears, cannot be read, is too large, holds no values, or changed
    // so recently that it may still be being written keeps the content read before (when there
    // is one), and the next look tries again. For a run that must not see a table half-written
    // or emptied for a moment.
    void SetKeepLastGood(bool keep) { FKeepLastGood = keep; }
    // Why the last look kept the content read before, when the file is missing, unreadable, too
    // large or empty: the system's text ("No such file or directory"), "larger than 16777216
    // bytes" or "it holds no values"; empty otherwise (also when it kept it only because the file
    // was in the middle of a change).
    const std::string& KeptBecause() const { return FKeptBecause; }
    // Why the last look found no content in an existing file it did not keep from before: it
    // could not be read or is too large; empty otherwise.
    const std::string& RefusedBecause() const { return FRefusedBecause; }

    // The file the content was read from, when it exists.
    bool Identity(dev_t& dev, ino_t& ino) const {
        dev = FSeen.dev;
        ino = FSeen.ino;
        return FSeen.exists;
    }

private:
    std::string FFileName;
    std::string FBaseName;  // the last component of FFileName
    UniqueFd FFolder;       // the folder that holds it, when it could be opened
    std::string FText;      // the bytes FData was parsed from
    IniData FData;
    FileState FSeen;
    bool FLoaded = false;
    // The file changed so shortly before it was read that a later edit may leave the same
    // identity (timestamps are coarse): look again next time rather than trust it.
    bool FRacy = false;
    uint64_t FGeneration = 0;
    bool FKeepLastGood = false;
    std::string FKeptBecause;
    std::string FRefusedBecause;
};

}  // namespace velmora
