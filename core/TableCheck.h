#pragma once
// What a translation table holds that the program cannot use, told to its user line by line:
// the lookups themselves never complain (a key they do not ask for is simply never found).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class TranslationTable;

struct TableProblem {
    std::size_t Line;  // from 1
    std::string Text;
};

// The lines of a table's text that cannot be used as written: a key no lookup asks for (with
// the key meant, where that can be told: "К is f1050"), a value of [translate] or [id3v2] that
// is not valid UTF-8 or longer than is read, a key or section that stands twice (the first
// counts), a section the program does not read, a key before any section, an option it does
// not know. Lines beginning with ";" or "#" are comments, "=" or not.
std::vector<TableProblem> TableTextProblems(std::string_view text);

// The warnings for the table as it is now, each one line: "FILE:LINE: TEXT" per line of
// TableTextProblems, then "the table FILE cannot be read (REASON): ..." or "the table FILE has no
// entries: ..." where that is so. None for a table without a file name (none was found) or
// whose file does not exist (the caller tells where it looked).
std::vector<std::string> TableWarnings(TranslationTable& table);

// The entries of the table (keys that lookups ask for, with a value), all sections together.
std::size_t TableEntries(TranslationTable& table);

}  // namespace velmora
