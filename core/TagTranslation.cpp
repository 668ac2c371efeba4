#include "core/TagTranslation.h"

#include <sys/stat.h>

#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"

namespace velmora {

namespace {

// A name that leads to something other than a regular file now (swapped for a device, a FIFO or
// a link since the walk listed it) has no tags to translate and is not opened: opening a device
// can act on it.
bool PassedOver(const std::string& FileName) {
    struct stat st {};
    return ::lstat(FileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

std::vector<TagTextChange> TranslateTagTexts(const std::string& FileName, Tmp3Tag& mp3Tag1,
                                             TranslationTable* table) {
    std::vector<TagTextChange> changes;
    if (PassedOver(FileName)) {
        mp3Tag1.SetTagPresent(false);
        return changes;
    }
    mp3Tag1.LoadFromFile(FileName);
    if (!mp3Tag1.TagPresent() || !table) return changes;
    struct Field {
        std::string_view name;
        const std::string& (Tmp3Tag::*get)() const;
        void (Tmp3Tag::*set)(const std::string&);
    };
    static constexpr Field kFields[] = {
        {"Artist", &Tmp3Tag::Artist, &Tmp3Tag::SetArtist},
        {"Title", &Tmp3Tag::Title, &Tmp3Tag::SetTitle},
        {"Album", &Tmp3Tag::Album, &Tmp3Tag::SetAlbum},
    };
    for (const Field& f : kFields) {
        std::string old = (mp3Tag1.*f.get)();
        (mp3Tag1.*f.set)(table->TranslateTagText(old));
        // The writer decides what is stored (and cut); compare with that.
        const std::string& stored = (mp3Tag1.*f.get)();
        if (stored != old) changes.push_back({f.name, std::move(old), stored});
    }
    return changes;
}

bool TranslateTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                   LogSink& log) {
    if (PassedOver(FileName)) return false;
    TranslateTagTexts(FileName, mp3Tag1, table);
    if (mp3Tag1.TagPresent()) {
        log.AppendLine("Translating id3 tag v1");
        if (!mp3Tag1.TagModified()) return false;
        mp3Tag1.SaveToLoadedFile(FileName);
        return true;
    }
    Tid3v2tag tag;
    if (tag.LoadFromFile(FileName, 0) == 0) {
        log.AppendLine("Translating id3 tag v2");
        // The lead performer is read, but nothing is done with it yet.
        std::string performer;
        tag.GetTextFrame("TPE1", performer);
    }
    return false;
}

}  // namespace velmora
