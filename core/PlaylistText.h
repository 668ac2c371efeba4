#pragma once
// One cue sheet or playlist read against the renames of a run, by the rules References.h
// states: how its text is encoded, the references and texts that change, and the edits of its
// bytes that make the changes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ReferenceFormats.h"
#include "core/ReferencePaths.h"
#include "core/References.h"

namespace velmora {

class TranslationTable;

// Bytes [Begin, End) of a file become Bytes (an insertion where Begin is End).
struct PlaylistEdit {
    std::size_t Begin = 0, End = 0;
    std::string Bytes;
};

struct PlaylistText {
    PlaylistReport Report;
    std::vector<PlaylistEdit> Edits;  // in their order in the file, none overlapping another
};

// Reads `bytes`, the whole file of the format `format` in the folder `base` of the tree before
// the run ("" or "a/b/"), against `tree` (whose Names must be set); `texts`, when not null,
// translates a cue sheet's texts, to at most `limit` bytes. Report.NotWritten tells why a file
// is not read.
PlaylistText ReadPlaylist(std::string_view bytes, ListFormat format, std::string_view base,
                          const RefTree& tree, TranslationTable* texts, uint64_t limit);

// `text` from `from` to `to` with `edits` (within that range, offsets of `text`) made.
std::string Spliced(std::string_view text, std::size_t from, std::size_t to,
                    const std::vector<PlaylistEdit>& edits);

}  // namespace velmora
