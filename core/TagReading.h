#pragma once
// What a file's tags hold of the four fields the translation changes (artist, album artist,
// title, album), read as the translation reads them, for showing: each tag kind the file has,
// its values as UTF-8.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct TagFieldsView {
    std::string_view Kind;  // "ID3v1", "ID3v2", "Vorbis comment", "MP4", "ASF", "APEv2"
    // Artist, album artist, title, album; each value as UTF-8 (a value that is no text in its
    // encoding shows its stray bytes as U+FFFD).
    std::array<std::vector<std::string>, 4> Fields;
};

struct FileTagsView {
    // "MP3" for a file the translation handles the MP3 way (ID3 tags), else the format told by
    // the content ("FLAC", "Opus", ...).
    std::string_view Format;
    std::vector<TagFieldsView> Tags;  // in the order the translation handles them
};

// The four fields of `FileName`'s tags. Raises EFOpenError when the file cannot be opened, and
// the read errors.
FileTagsView ReadFileTags(const std::string& FileName);

// "artist", "album artist", "title", "album".
inline constexpr std::array<std::string_view, 4> kTagFieldNames = {"artist", "album artist",
                                                                   "title", "album"};

}  // namespace velmora
