#pragma once
// Rewriting chosen frames of the ID3v2 tag (versions 3 and 4) at the start of a file. Every other
// frame keeps its stored bytes, in order; the audio after the tag is never changed. A new tag that
// fits the old one's space (header, frames, padding) is written in place, else the file is
// replaced whole and atomically with fresh padding (FileRewrite.h).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "id3v2/TagHeader.h"
#include "platform/FileRewrite.h"
#include "platform/UndoRecipe.h"

namespace velmora {

class TFileStream;
class TLenientTag;
class Tid3v2tag;
struct TVersionRules;

class TTagWriter {
public:
    // Reads the tag of `FileName`, which `Tag` holds as loaded from that file with result 0,
    // opening it for writing too where allowed. Raises EFOpenError when the file cannot be
    // opened. When the file no longer holds the tag loaded, or holds one that cannot be
    // rewritten faithfully, Refusal() says why.
    TTagWriter(const std::string& FileName, Tid3v2tag& Tag);
    // The same for a file its caller has open for reading and keeps open while the writer lives;
    // `Status` is the file's status as the caller last knew it, after its own writes. The write
    // opens the file again, for writing.
    TTagWriter(const TFileStream& File, const struct stat& Status, Tid3v2tag& Tag);
    // The same for a tag the lenient reading read from the file's first bytes. The new tag keeps
    // the old one's version, flags and size coding, except that tag-level unsynchronisation
    // undone in the whole body (versions 2.2 and 2.3) is not applied again: the frames are
    // written plain and the flag cleared, as the documents allow. A version 2.4 tag that has the
    // flag keeps it, and a new frame is unsynchronised with its own flag set too.
    TTagWriter(const TFileStream& File, const struct stat& Status, const TLenientTag& Tag);

    // Why the tag cannot be rewritten; empty when it can.
    const std::string& Refusal() const { return FRefusal; }
    // Why frame `Index` of `Tag` cannot take a new payload ("encrypted", "read-only frame");
    // empty when it can.
    static std::string_view FrameRefusal(const Tid3v2tag& Tag, int Index);
    // The frame's payload as players read it: unsynchronisation and compression undone (the
    // loaded tag keeps the payload as stored). Nothing when that fails. Inflating takes at most
    // `Budget` bytes, failed attempts included, and what it takes is charged to it: one budget
    // for all frames of a file bounds their work as the load's budget bounds the load's.
    static std::optional<std::vector<uint8_t>> Payload(const Tid3v2tag& Tag, int Index,
                                                       uint64_t& Budget);
    // Gives frame `Index` a new payload; it is written without compression or unsynchronisation,
    // with the frame's ID, status flags and group as stored.
    void SetPayload(int Index, std::vector<uint8_t> Payload);
    bool Changed() const { return !FPayloads.empty(); }
    // The inode of the file read.
    uint64_t OldInode() const { return static_cast<uint64_t>(FFile.Status.st_ino); }

    // Builds the new tag; false, with Refusal() set, when it cannot be written.
    bool Build();
    // After Build: whether it fits the old tag's space.
    bool InPlace() const { return FNewStart.size() == FOldStart.size(); }
    const std::vector<uint8_t>& OldStart() const { return FOldStart; }
    const std::vector<uint8_t>& NewStart() const { return FNewStart; }
    // After Build: how to put the old start back.
    TUndoRecipe Undo() const;

    // Writes the built tag. The file beside must load with result 0 and the same frames before
    // it replaces the old one. Raises EFOpenError for a file that cannot be opened for writing.
    TRewriteResult Write(const TRewriteOptions& Options);

private:
    struct TRawFrame {
        uint64_t Offset = 0;  // of the frame header from the tag start
        uint64_t Size = 0;    // header, optional bytes and payload as stored
        uint8_t GroupID = 0;
    };

    void ReadLayout();
    // The bytes the frames are copied from: the old tag, or its body resynchronised.
    const std::vector<uint8_t>& Source() const { return FSource.empty() ? FOldStart : FSource; }
    bool VerifyLenient(const TFileStream& Temp) const;
    // Whether the new tag reads back leniently with its frames where Build put them, each of
    // the size given (header included).
    bool ReadsAsBuilt(const std::vector<uint64_t>& Sizes) const;
    // The old tag's bytes between its header and its first frame (all of it without frames).
    std::span<const uint8_t> ExtendedHeaderBytes() const;
    std::vector<uint8_t> BuildFrame(int Index, const std::vector<uint8_t>& Payload) const;

    Tid3v2tag* FTag = nullptr;              // the loaded tag, or
    const TLenientTag* FLenient = nullptr;  // the tag read leniently
    TRewriteFile FFile;
    std::string FRefusal;
    const TVersionRules* FRules = nullptr;  // of the tag's version
    TTagHeader FHeader;                     // of the old tag
    std::vector<uint8_t> FOldStart;         // the whole old tag, footer included
    std::vector<uint8_t> FSource;           // its header and body resynchronised, or empty
    uint64_t FFramesStart = 0;              // end of the tag header and the extended header
    uint64_t FFramesEnd = 0;                // start of the padding
    std::vector<TRawFrame> FFrames;         // FFrames[i - 1] is frame i
    std::map<int, std::vector<uint8_t>> FPayloads;
    std::vector<uint8_t> FNewStart;
    std::vector<uint64_t> FNewOffsets;  // of each frame in the new tag
};

}  // namespace velmora
