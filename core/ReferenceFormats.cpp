/*
 * Locates values in cue sheets and playlists as byte ranges and changes no text. FindFields picks
 * a scanner by format: the line-based formats go through ForEachLine, which hands each line to the
 * format's own function, while .xspf is walked from one markup to the next. The scanners append to
 * one vector as they advance, so the fields come out in file order, with offsets into the whole
 * text even when the scan begins at a later start. A line that does not fit its syntax is skipped,
 * but markup without an end stops the .xspf scan and keeps the fields found before it.
 */
#include "core/ReferenceFormats.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

// Folds ASCII letters alone and ignores the locale, so bytes of 0x80 and above pass unchanged
// whatever the file's encoding is.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Calls `line(begin, end, number)` for each line of `text` from `start`; CR LF, LF and CR
// each end one.
template <class Line>
void ForEachLine(std::string_view text, std::size_t start, Line&& line) {
    std::size_t number = 1;
    for (std::size_t at = start; at < text.size();) {
        // The range leaves the line end out, and a last line without one is still reported. Empty
        // lines are reported too, which keeps the numbers right.
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        line(at, end, number++);
        at = end;
        // CR LF has to be skipped as one: in "a\r\nb" the scan goes from 1 to 3. Stepping by one
        // byte would report an empty line between the two and number "b" as 3 instead of 2.
        if (at < text.size()) at += text.compare(at, 2, "\r\n") == 0 ? 2 : 1;
    }
}

// Cue Sheet syntax (CDRWIN's, as players read it): a command, then its value, quoted or not.
constexpr std::array<std::string_view, 9> kCueFileTypes = {
    "WAVE", "MP3", "AIFF", "BINARY", "MOTOROLA", "FLAC", "WV", "APE", "OGG"};

struct CueCommand {
    std::string_view Name;
    FieldKind Kind;
};
// Commands missing here, such as TRACK or INDEX, yield no field, so their lines are never
// candidates for an edit.
constexpr std::array<CueCommand, 4> kCueCommands = {{{"FILE", FieldKind::Reference},
                                                     {"PERFORMER", FieldKind::Performer},
                                                     {"TITLE", FieldKind::Title},
                                                     {"SONGWRITER", FieldKind::Songwriter}}};

void CueLine(std::string_view text, std::size_t at, std::size_t end, std::size_t number,
             std::vector<ListField>& fields) {
    while (at < end && IsBlank(text[at])) ++at;
    std::size_t word = at;
    while (word < end && !IsBlank(text[word])) ++word;
    const std::string_view command = text.substr(at, word - at);
    const auto found =
        std::find_if(kCueCommands.begin(), kCueCommands.end(),
                     [&](const CueCommand& c) { return EqualsNoCase(c.Name, command); });
    // A word that reaches the line's end has no value after it. The command must be followed by a
    // blank, so FILE"a.wav" is not recognised.
    if (found == kCueCommands.end() || word == end) return;
    std::size_t value = word;
    while (value < end && IsBlank(text[value])) ++value;
    while (end > value && IsBlank(text[end - 1])) --end;
    if (value == end) return;
    ListField field{found->Kind, value, end, number};
    if (text[value] == '"') {
        // Searching back from the line's end keeps inner quotes in the value: TITLE "A "B" C"
        // gives A "B" C, and a type after the closing quote stays out. The search cannot leave the
        // line, because the opening quote at value stops it. An empty pair of quotes still gives a
        // field, with Begin equal to End.
        const std::size_t close = text.rfind('"', end - 1);
        if (close == value) return;  // no closing quote: not a value players agree on
        field.Begin = value + 1;
        field.End = close;
        field.Quoted = true;
    } else if (found->Kind == FieldKind::Reference) {
        // Unquoted names may hold blanks, so only the last word is tested as a type: FILE my
        // song.wav WAVE gives "my song.wav". With a single word, last equals value and the word is
        // kept as the name, even if it reads WAVE.
        std::size_t last = end;
        while (last > value && !IsBlank(text[last - 1])) --last;
        const std::string_view type = text.substr(last, end - last);
        if (last > value &&
            std::any_of(kCueFileTypes.begin(), kCueFileTypes.end(),
                        [&](std::string_view t) { return EqualsNoCase(t, type); })) {
            field.End = last;
            while (field.End > value && IsBlank(text[field.End - 1])) --field.End;
        }
    }
    fields.push_back(field);
}

void M3uLine(std::string_view text, std::size_t at, std::size_t end, std::size_t number,
             std::vector<ListField>& fields) {
    // Nothing is trimmed here: blanks at either end belong to the reference, and "#" marks a
    // comment only as the line's first byte.
    if (at == end || text[at] == '#') return;
    fields.push_back({FieldKind::Reference, at, end, number});
}

// PLS: "FileN=reference", the key of any letter case, spaces around it allowed.
void PlsLine(std::string_view text, std::size_t at, std::size_t end, std::size_t number,
             std::vector<ListField>& fields) {
    // The search runs on into later lines when this one has no "=", hence the test against end.
    // Taking the first "=" leaves later ones to the value, as in File1=a=b.mp3.
    const std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos || equals >= end) return;
    std::size_t key = at, keyEnd = equals;
    while (key < keyEnd && IsBlank(text[key])) ++key;
    while (keyEnd > key && IsBlank(text[keyEnd - 1])) --keyEnd;
    const std::string_view name = text.substr(key, keyEnd - key);
    // Five characters are the least that "file" and one digit need. File12 passes, while File,
    // Title1 and NumberOfEntries do not.
    if (name.size() < 5 || !EqualsNoCase(name.substr(0, 4), "file") ||
        name.find_first_not_of("0123456789", 4) != std::string_view::npos)
        return;
    std::size_t value = equals + 1;
    while (value < end && IsBlank(text[value])) ++value;
    if (value < end) fields.push_back({FieldKind::Reference, value, end, number});
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the markup that begins at `at` ("<"), or npos.
std::size_t MarkupEnd(std::string_view text, std::size_t at) {
    auto after = [&](std::string_view close) {
        const std::size_t end = text.find(close, at);
        return end == std::string_view::npos ? end : end + close.size();
    };
    // These three come before the general scan because a ">" or a lone quote inside them does not
    // end or open anything.
    if (text.compare(at, 4, "<!--") == 0) return after("-->");
    if (text.compare(at, 9, "<![CDATA[") == 0) return after("]]>");
    if (text.compare(at, 2, "<?") == 0) return after("?>");
    // A tag, or a declaration; ">" may stand inside a quoted attribute value.
    char quote = 0;
    // In <a b="x>y"> the first ">" is passed over because quote is set, and only the same quote
    // character clears it. The result is one past the closing ">".
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (quote) {
            if (text[i] == quote) quote = 0;
        } else if (text[i] == '"' || text[i] == '\'') {
            quote = text[i];
        } else if (text[i] == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The local name of the tag [at, end) ("<x:location a='1'>" -> "location"), and whether it is
// an end tag or empty.
struct Tag {
    std::string_view Local;
    bool Closing = false;
    bool Empty = false;
};

// Expects end from MarkupEnd, one past the ">", which is why the slash of an empty tag is looked
// for at end - 2.
Tag TagOf(std::string_view text, std::size_t at, std::size_t end) {
    Tag tag;
    std::size_t i = at + 1;
    if (i < end && text[i] == '/') {
        tag.Closing = true;
        ++i;
    }
    std::size_t name = i;
    while (i < end && !IsXmlSpace(text[i]) && text[i] != '>' && text[i] != '/') ++i;
    std::string_view qualified = text.substr(name, i - name);
    if (std::size_t colon = qualified.rfind(':'); colon != std::string_view::npos)
        qualified.remove_prefix(colon + 1);
    tag.Local = qualified;
    tag.Empty = end >= 2 && text[end - 2] == '/';
    return tag;
}

// The caller keeps from and line between calls, so the text is counted once over the whole scan.
// This needs at never to go backwards. A CR before LF is not counted, as its LF will be, which
// agrees with ForEachLine.
std::size_t LineOf(std::string_view text, std::size_t at, std::size_t& from, std::size_t& line) {
    for (; from < at; ++from) {
        if (text[from] == '\n' ||
            (text[from] == '\r' && (from + 1 >= text.size() || text[from + 1] != '\n')))
            ++line;
    }
    return line;
}

void XspfFields(std::string_view text, std::size_t start, std::vector<ListField>& fields) {
    std::size_t counted = start, line = 1;
    for (std::size_t at = text.find('<', start); at != std::string_view::npos;
         at = text.find('<', at)) {
        const std::size_t end = MarkupEnd(text, at);
        if (end == std::string_view::npos) return;
        const Tag tag = TagOf(text, at, end);
        // Moved on before the checks below, so that each continue resumes after this tag.
        at = end;
        if (tag.Closing || tag.Empty || tag.Local != "location") continue;
        // The text up to the next markup must be the whole content: </location> follows.
        const std::size_t next = text.find('<', end);
        if (next == std::string_view::npos) return;
        const std::size_t nextEnd = MarkupEnd(text, next);
        if (nextEnd == std::string_view::npos) return;
        const Tag close = TagOf(text, next, nextEnd);
        // When something else follows the text, such as a comment or a child element, the scan
        // resumes right after the opening tag and examines that markup in its turn.
        if (!close.Closing || close.Local != "location") continue;
        std::size_t begin = end, stop = next;
        while (begin < stop && IsXmlSpace(text[begin])) ++begin;
        while (stop > begin && IsXmlSpace(text[stop - 1])) --stop;
        at = nextEnd;
        if (begin == stop) continue;
        ListField field{FieldKind::Reference, begin, stop, LineOf(text, begin, counted, line)};
        // Both layers apply to a location: XML references are undone first, then percent-encoding.
        field.Xml = true;
        field.Uri = true;
        fields.push_back(field);
    }
}

}  // namespace

ListFormat ListFormatOf(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A leading dot makes a hidden name, not an extension, so ".cue" is None. The last dot counts:
    // "disc.1.CUE" is a cue sheet.
    if (dot == std::string_view::npos || dot == 0) return ListFormat::None;
    const std::string_view ext = name.substr(dot + 1);
    static constexpr std::pair<std::string_view, ListFormat> kExtensions[] = {
        {"cue", ListFormat::Cue}, {"m3u", ListFormat::M3u},   {"m3u8", ListFormat::M3u8},
        {"pls", ListFormat::Pls}, {"xspf", ListFormat::Xspf},
    };
    for (const auto& [e, format] : kExtensions)
        if (EqualsNoCase(ext, e)) return format;
    return ListFormat::None;
}

std::string_view ListKind(ListFormat format) {
    return format == ListFormat::Cue ? "cue sheet" : "playlist";
}

std::string_view FieldName(FieldKind kind) {
    switch (kind) {
        case FieldKind::Reference:
            return "reference";
        case FieldKind::Performer:
            return "PERFORMER";
        case FieldKind::Title:
            return "TITLE";
        case FieldKind::Songwriter:
            return "SONGWRITER";
    }
    return {};
}

std::vector<ListField> FindFields(ListFormat format, std::string_view text, std::size_t start) {
    std::vector<ListField> fields;
    switch (format) {
        case ListFormat::None:
            break;
        case ListFormat::Cue:
            ForEachLine(text, start, [&](std::size_t b, std::size_t e, std::size_t n) {
                CueLine(text, b, e, n, fields);
            });
            break;
        // Both share a scanner, since they differ in encoding and not in where a reference stands.
        case ListFormat::M3u:
        case ListFormat::M3u8:
            ForEachLine(text, start, [&](std::size_t b, std::size_t e, std::size_t n) {
                M3uLine(text, b, e, n, fields);
            });
            break;
        case ListFormat::Pls:
            ForEachLine(text, start, [&](std::size_t b, std::size_t e, std::size_t n) {
                PlsLine(text, b, e, n, fields);
            });
            break;
        case ListFormat::Xspf:
            XspfFields(text, start, fields);
            break;
    }
    return fields;
}

}  // namespace velmora
