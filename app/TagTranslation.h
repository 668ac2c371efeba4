#pragma once
#include <string>

#include "app/LogSink.h"

namespace velmora {

class Tmp3Tag;
class TranslationTable;

// Transliterates the artist, title and album of the file's ID3v1 tag through the [mp3tag] table
// and saves the tag when a text changed ("Translating id3 tag v1"). A file without one has its
// ID3v2 tag loaded, never changed ("Translating id3 tag v2" when it loads cleanly). Errors of the
// ID3v1 file operations pass to the caller. `table` may be null: the texts then stay.
void TranslateTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                   LogSink& log);

}  // namespace velmora
