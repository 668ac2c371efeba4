/*
 * Handles one file's tags in a fixed order, ID3v1 first and ID3v2 only as the fallback, so a file
 * carrying both never reaches the second branch.
 */
#include "TagTranslation.h"

#include "app/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"

namespace velmora {

void TranslateTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                   LogSink& log) {
    // The caller owns this object, so loading must precede the check, which would otherwise
    // describe its earlier contents.
    mp3Tag1.LoadFromFile(FileName);
    if (mp3Tag1.TagPresent()) {
        log.AppendLine("Translating id3 tag v1");
        if (table) {
            mp3Tag1.SetArtist(table->TranslateTagText(mp3Tag1.Artist()));
            mp3Tag1.SetTitle(table->TranslateTagText(mp3Tag1.Title()));
            mp3Tag1.SetAlbum(table->TranslateTagText(mp3Tag1.Album()));
        }
        if (mp3Tag1.TagModified()) mp3Tag1.SaveToFile(FileName);
        return;
    }
    Tid3v2tag tag;
    // Zero means loaded; any other result ends the call without a log line.
    if (tag.LoadFromFile(FileName, 0) == 0) {
        log.AppendLine("Translating id3 tag v2");
        // The lead performer is read as the original did; nothing is done with it yet.
        std::string performer;
        tag.GetTextFrame("TPE1", performer);
    }
}

}  // namespace velmora
