#pragma once
// The tags of a FLAC, Ogg Vorbis, Opus, Ogg FLAC, MP4, WMA, Monkey's Audio or WavPack file: the
// values of artist, album artist, title and album read, given new texts and written back. Every
// other field keeps its bytes and its order, the audio keeps its bytes. A write either stays in
// the space the old tags and their padding take (nothing after them moves) or goes to a file
// beside that is flushed, checked and exchanged with the old one (platform/FileRewrite.h).
//
// Each format has a small writer of its own (FormatWriter.h). TagLib, read through the program's
// own read-only stream, checks every write: it must read the old tags as the writer does, and
// the new file, before it is written and again once written beside, must show the new texts,
// every other field and picture as they were and the audio's properties unchanged; the audio
// written beside is compared byte for byte with the old.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/Format.h"
#include "formats/TagValues.h"
#include "platform/FileRewrite.h"
#include "platform/UndoRecipe.h"

namespace velmora {

class TFileStream;
class TFormatWriter;
class TPieceTable;
class TSource;
struct TTagLibView;

class TFormatTags {
public:
    // Reads the tags of `File`, a file of `Format` (as DetectFormat told) that its caller keeps
    // open while this lives; `Status` is the file's status as the caller last knew it, after its
    // own writes. Raises EReadError when the file cannot be read.
    TFormatTags(const TFileStream& File, const struct stat& Status, TAudioFormat Format);
    ~TFormatTags();
    TFormatTags(const TFormatTags&) = delete;
    TFormatTags& operator=(const TFormatTags&) = delete;

    TAudioFormat Format() const { return FFormat; }
    // The four fields' values in the order the file holds them.
    const std::vector<TTagValue>& Values() const { return FValues; }
    // Why the tags cannot be rewritten; empty when they can.
    const std::string& Refusal() const { return FRefusal; }
    // Gives value `Index` a new text; false, and the value stays, when its encoding cannot store
    // the text (or the value is not Readable).
    bool SetText(std::size_t Index, std::u16string Text);
    bool Changed() const;
    uint64_t OldInode() const { return static_cast<uint64_t>(FFile.Status.st_ino); }

    // Builds the new file and checks it (TagLib, the writer's own reading); false, with Refusal()
    // set, when it cannot be written faithfully, or must be written beside while other names
    // share the file ("hard-linked file").
    bool Build();
    // After Build: whether the write stays in place.
    bool InPlace() const;
    // After Build: what puts the old bytes back.
    TUndoRecipe Undo() const;
    // Writes what Build built; a file written beside must pass the same checks, read from the
    // disk, and keep its audio byte for byte before it replaces the old one. Raises EFOpenError for
    // a file that cannot be opened for writing.
    TRewriteResult Write(const TRewriteOptions& Options);

private:
    // Whether `Content` (the new content, or the file beside) holds what Build expects.
    bool Holds(const TPieceTable& Content) const;

    TRewriteFile FFile;
    TAudioFormat FFormat;
    std::unique_ptr<TSource> FSource;
    std::unique_ptr<TFormatWriter> FWriter;
    std::vector<TTagValue> FValues;
    std::vector<std::optional<std::vector<uint8_t>>> FTexts;  // new stored bytes per value
    std::string FRefusal;
    std::unique_ptr<TPieceTable> FNew;
    std::unique_ptr<TTagLibView> FExpected;  // what TagLib must read in the new file
};

}  // namespace velmora
