#pragma once
// Cue sheets and playlists as their syntax has them: where in a file's bytes each reference to
// another file stands, and each text a player shows (a cue sheet's PERFORMER, TITLE and
// SONGWRITER). Only positions: every other byte of the file is kept as it is, and the
// characters that carry the syntax are ASCII in every encoding these files come in.

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora {

enum class ListFormat {
    None,
    Cue,   // FILE "name" TYPE, and the texts of the disc and its tracks
    M3u,   // one reference per line, "#" lines are comments and directives
    M3u8,  // the same, UTF-8 by definition
    Pls,   // an INI-like [playlist] with FileN=reference
    Xspf,  // XML, <location>URI</location>
};

// The format of a file by its name's extension, of any letter case.
ListFormat ListFormatOf(std::string_view name);

// What the program calls a file of the format: "cue sheet" or "playlist".
std::string_view ListKind(ListFormat format);

enum class FieldKind { Reference, Performer, Title, Songwriter };

// "reference", "PERFORMER", "TITLE", "SONGWRITER".
std::string_view FieldName(FieldKind kind);

// One value of a file: bytes [Begin, End) of the file, quotes and line ends left out.
struct ListField {
    FieldKind Kind = FieldKind::Reference;
    std::size_t Begin = 0, End = 0;
    std::size_t Line = 0;  // 1-based
    bool Quoted = false;   // a cue sheet's value between quotes
    bool Xml = false;      // XML text: character and entity references stand for characters
    bool Uri = false;      // a URI reference (an .xspf location): names are percent-encoded
};

// The fields of `text`, a whole file, in their order, read from `start` (past a byte order
// mark). A cue sheet's FILE value in quotes ends at the line's last quote; one without quotes
// ends before a known file type (WAVE, MP3, ...) or, without one, at the line's end. An .xspf
// location is the text of a <location> element (of any namespace prefix), spaces around it left
// out; comments, CDATA sections and elements inside a location are passed over.
std::vector<ListField> FindFields(ListFormat format, std::string_view text, std::size_t start = 0);

}  // namespace velmora
