#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/LogSink.h"

namespace velmora {

class Tmp3Tag;
class TranslationTable;

// One text of an ID3v1 tag that the translation changes.
struct TagTextChange {
    std::string_view Field;  // "Artist", "Title" or "Album"
    std::string Old;         // as loaded
    std::string New;         // as the component stores it, cut to the field's width
};

// Loads the file's ID3v1 tag into `mp3Tag1` and, when it has one, writes the transliterations of
// Artist, Title and Album (in that order) into the component without saving it. Returns the
// texts that changed. Errors of the load pass to the caller. `table` may be null.
std::vector<TagTextChange> TranslateTagTexts(const std::string& FileName, Tmp3Tag& mp3Tag1,
                                             TranslationTable* table);

// Transliterates the artist, title and album of the file's ID3v1 tag through the [mp3tag] table
// and saves the tag when a text changed ("Translating id3 tag v1"). A file without one has its
// ID3v2 tag loaded, never changed ("Translating id3 tag v2" when it loads cleanly). Errors of the
// ID3v1 file operations pass to the caller; a file that changed between its load and the save is
// not written (EFileChangedError). A name that no longer leads to a regular file is passed over.
// `table` may be null: the texts then stay. Returns whether the ID3v1 tag was saved.
bool TranslateTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                   LogSink& log);

}  // namespace velmora
