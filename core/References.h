#pragma once
// Cue sheets and playlists follow a run's renames: after the walk, each file of the tree whose
// name ends in .cue, .m3u, .m3u8, .pls or .xspf has the references that name an entry the run
// renamed (or lie below a directory it renamed) written with the new names, and, with tags
// translated, a cue sheet's PERFORMER, TITLE and SONGWRITER texts translated; every other byte
// stays. A file is written as tags are (platform/FileRewrite.h): in place when nothing moves,
// else beside and exchanged, only when it still holds the bytes read; the journal records it.
// In the code, "playlist" means a cue sheet too.
//
// How a file's text is read:
// - UTF-8 with or without a byte order mark, when every byte is well-formed UTF-8 (plain ASCII
//   included); an .m3u8 file must be; an .xspf file is read in the encoding its XML declaration
//   names (UTF-8 without one), which must be UTF-8 or one byte per character.
// - Otherwise 8-bit text. A reference with bytes above 0x7F is first matched byte for byte with
//   the names on disk (names and file in the same code page). One that does not match so is
//   read in the character set the run reads names in that are not UTF-8 (--names-from, or the
//   locale's), when that is one byte per character and some such reference then names an
//   entry of the tree; else through Windows-1251, KOI8-R or CP866: the one of them, if exactly
//   one, in which every byte above 0x7F of the file is a Cyrillic letter or a common mark
//   (« » – — … № quotes) and some such reference then names an entry of the tree. A name read
//   so is looked for in UTF-8, and in that legacy character set. When no single code page
//   does and the file holds such a reference inside the tree, the file is left alone with that
//   reason. Texts of an
//   8-bit cue sheet go byte by byte through [mp3tag], as ID3v1 texts do; those of a Unicode one
//   through [id3v2] or [translate], as Unicode ID3v2 texts do.
// - UTF-16, text with zero bytes, and files over kMaxPlaylistFile are left alone with a reason.
// A Windows-style reference (with "\", a drive letter, or in a file whose lines end in CR LF)
// whose name names no entry as it is may match, ignoring letter case, the one entry of its
// directory that does (ReferencePaths.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/LogSink.h"
#include "core/ReferenceFormats.h"
#include "core/ReferencePaths.h"
#include "core/RunEvents.h"
#include "platform/CodePage.h"
#include "platform/FileRewrite.h"

namespace velmora {

class TranslationTable;

// The largest cue sheet or playlist read; a larger one is left alone.
inline constexpr uint64_t kMaxPlaylistFile = uint64_t{32} << 20;

struct ReferenceOptions {
    bool Update = false;  // cue sheets and playlists follow the renames
    // Passed to the write (tests stop it, or change the file, there).
    std::function<void(TWriteStep)> WriteHook = {};
    uint64_t MaxFileSize = kMaxPlaylistFile;
};

// One reference or text of a file that changes.
struct PlaylistChange {
    std::string_view Field;  // "reference", or a cue sheet's "PERFORMER", "TITLE", "SONGWRITER"
    std::size_t Line = 0;
    // The field's text as the file holds it, before and after, as UTF-8: an 8-bit file's through
    // the code page it is read in, as its bytes where none is known.
    std::string Old, New;
    // Empty for a change that is written; "cannot hold" for one the file's syntax or encoding
    // cannot store (it stays as it was).
    std::string_view Note;
};

// What became of one cue sheet or playlist.
struct PlaylistReport {
    std::string_view Kind;  // "cue sheet" or "playlist"
    // How its text was read: "UTF-8", "UTF-8 with BOM", "8-bit", or the code page ("Windows-1251",
    // ...); empty when it was not read.
    std::string Encoding;
    bool CodePageFound = false;  // the code page was picked by the rule above, not declared
    std::vector<PlaylistChange> Changes;
    bool Written = false;  // or, in a dry run, would be
    // Why the file is left alone: not read, not read with confidence, or not written; empty
    // when it is written or has nothing to change.
    std::string NotWritten;

    // The references that change (those the file can hold).
    std::size_t References() const;
};

// The reference pass of one run (RenamingRun drives it): told of every entry of the walk, then
// run once after it.
class ReferencePass {
public:
    // `texts`: the table that translates cue sheet texts, or null when tags are not translated;
    // `names`: how the run reads names (it lives as long as the pass).
    ReferencePass(const ReferenceOptions& options, bool dryRun, bool crossMounts,
                  TranslationTable* texts, const NameCodec& names, LogSink& log,
                  const std::vector<RunObserver*>& observers);
    ~ReferencePass();

    // An entry of the walk, in the directory `parent` as the walk names it (by the names the
    // directories above bear after their renames; in a dry run: would bear): `newName` when the
    // run renamed it (in a dry run: would), else empty.
    void Entry(std::string_view parent, std::string_view oldName, std::string_view newName,
               EntryType type);
    // The pass over the tree of the chosen folder `dir` (as the run was given it, for messages),
    // open as `top` where the walk found it at `place`. With `findRest` (after a stopped run),
    // the files the walk did not reach are found by a walk of their own (not in a dry run). The
    // current directory is left at `top`.
    void Run(const std::string& dir, UniqueFd top, const DirPlace& place, bool findRest);

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

// What a run's log, the window and velmora-cli call a file whose name is `name`.
std::string_view PlaylistKind(std::string_view name);

}  // namespace velmora
