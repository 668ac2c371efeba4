#pragma once
// The APEv2 tag at the end of an MP3 file (ApeTag.h): right before the ID3v1 tag, before a
// Lyrics3v2 block that comes before the ID3v1 tag, or at the very end of a file without one; with
// or without its header. The values of its artist, album artist, title and album items are read,
// given new bytes and written back; every other item keeps its bytes, flags and place, and the
// bytes before the tag (the ID3v2 tag, the audio) and after it (Lyrics3v2, ID3v1) keep theirs. A
// new tag of the old one's size is written in place; any other goes to a file beside that is
// flushed, read back and checked, and exchanged with the old one (platform/FileRewrite.h).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apev2/ApeTag.h"
#include "platform/FileRewrite.h"
#include "platform/UndoRecipe.h"

namespace velmora {

class TFileStream;

class TMp3ApeTag {
public:
    // One value of an artist, album artist, title or album item: a part of a text item's value
    // (between its zero bytes), or the whole value of an item that holds no text.
    struct TValue {
        std::size_t Item = 0;  // in Tag().Items()
        std::size_t Part = 0;  // among the item's parts
        std::size_t Key = 0;   // in kApeTextKeys
        std::span<const uint8_t> Bytes;
        bool Text = true;  // the item holds text (UTF-8), read-only or not
        // Why it cannot take new bytes ("read-only item", "binary item", ...); empty when it can.
        std::string_view Refusal;
    };

    // Looks for the tag at the end of `File`, which its caller keeps open while this lives;
    // `Status` is the file's status as the caller last knew it, after its own writes. Raises
    // EReadError when the file is shorter than `Status` says.
    TMp3ApeTag(const TFileStream& File, const struct stat& Status);
    TMp3ApeTag(const TMp3ApeTag&) = delete;
    TMp3ApeTag& operator=(const TMp3ApeTag&) = delete;

    // Whether an APEv2 footer (or an APEv1 one) lies where a tag belongs; when not, the file has
    // no tag and nothing else here holds anything.
    bool Found() const { return FFound; }
    // Why the tag cannot be rewritten faithfully; empty when it can.
    const std::string& Refusal() const { return FRefusal; }
    // Where the tag lies: header (if any), items and footer.
    uint64_t Start() const { return FStart; }
    std::span<const uint8_t> Stored() const { return FStored; }
    const std::vector<TValue>& Values() const { return FValues; }
    // Gives value `Index`, one that can take them, new bytes (UTF-8).
    void SetValue(std::size_t Index, std::vector<uint8_t> Bytes);
    bool Changed() const;
    uint64_t OldInode() const { return static_cast<uint64_t>(FFile.Status.st_ino); }

    // Builds the new tag and checks it by reading it back; false, with Refusal() set, when it
    // cannot be written faithfully, or must be written beside while other names share the file
    // ("hard-linked file").
    bool Build();
    // After Build: whether the new tag takes the old one's space exactly.
    bool InPlace() const { return FNew.size() == FStored.size(); }
    const std::vector<uint8_t>& NewTag() const { return FNew; }
    // After Build: what puts the old tag back, from the new one's bytes.
    TUndoRecipe Undo() const;
    // Writes what Build built. Right before the write the tag and the blocks after it must hold
    // the bytes read; a file written beside must hold the new tag, read back as any tag is found,
    // and every other byte as before, before it replaces the old one. Raises EFOpenError for a file
    // that cannot be opened for writing.
    TRewriteResult Write(const TRewriteOptions& Options);

private:
    // Whether `Tag`, found where the new tag belongs, holds its items as Build made them.
    bool HoldsNewItems(const TApeTag& Tag) const;
    bool VerifyBeside(const TFileStream& Temp) const;

    TRewriteFile FFile;
    bool FFound = false;
    std::string FRefusal;
    std::vector<uint8_t> FEnd;  // the file's last bytes as read, from FEndFrom
    uint64_t FEndFrom = 0;
    uint64_t FStart = 0;                // of the tag
    std::span<const uint8_t> FStored;   // the tag, in FEnd
    std::span<const uint8_t> FTrailer;  // what follows it (Lyrics3v2, ID3v1), in FEnd
    std::optional<TApeTag> FTag;
    std::vector<TValue> FValues;
    std::vector<std::optional<std::vector<uint8_t>>> FParts;       // new bytes per value
    std::vector<std::optional<std::vector<uint8_t>>> FItemValues;  // new value per item
    std::vector<uint8_t> FNew;
    std::vector<std::size_t> FNewStarts;  // of each item in FNew
};

}  // namespace velmora
