#pragma once
// One ID3v2 tag (major versions 3 and 4) in memory: the header fields and flags, the extended
// header's values, the state a load leaves behind, and the index of the tag's frames.

#include <cstdint>
#include <string>
#include <vector>

#include "id3v2/Flags.h"
#include "id3v2/FrameIndex.h"

namespace velmora {

class TFileStream;
class TTagReader;
class TTagLoader;

class Tid3v2tag {
public:
    Tid3v2tag() = default;
    Tid3v2tag(const Tid3v2tag&) = delete;
    Tid3v2tag& operator=(const Tid3v2tag&) = delete;
    virtual ~Tid3v2tag();

    // Loads the tag that starts at the low 32 bits of `StartOffset` in the file; returns the
    // 16-bit load result (ResultCodes.h), 0 on success. Never writes to the file.
    uint16_t LoadFromFile(const std::string& FileName, int64_t StartOffset);
    // LoadFromFile from a file the caller has open for reading: no second open of the name.
    // ReadOnly is not judged (it stays False): the caller finds out by opening for writing.
    // A tag at offset 0 that came in one read keeps its bytes as stored (StoredTag).
    uint16_t LoadFromOpenFile(const TFileStream& File, int64_t StartOffset);
    // The decoded text of the first text frame with that ID that yields text; 0 on success.
    uint8_t GetTextFrame(const std::string& ID, std::string& Text);

    // Flag properties: a write changes only its bit and always sets FModified.
    bool Unsynchronised() const { return (FFlags & kFlagUnsynchronised) != 0; }
    void SetUnsynchronised(bool Value) { WriteFlag(FFlags, kFlagUnsynchronised, Value); }
    bool ExtendedHeader() const { return (FFlags & kFlagExtendedHeader) != 0; }
    void SetExtendedHeader(bool Value) { WriteFlag(FFlags, kFlagExtendedHeader, Value); }
    bool Experimental() const { return (FFlags & kFlagExperimental) != 0; }
    void SetExperimental(bool Value) { WriteFlag(FFlags, kFlagExperimental, Value); }
    bool FooterPresent() const { return (FFlags & kFlagFooterPresent) != 0; }
    void SetFooterPresent(bool Value) { WriteFlag(FFlags, kFlagFooterPresent, Value); }
    bool IsUpdate() const { return (FExtFlags & kExtFlagIsUpdate) != 0; }
    void SetIsUpdate(bool Value) { WriteFlag(FExtFlags, kExtFlagIsUpdate, Value); }
    bool CRCPresent() const { return (FExtFlags & kExtFlagCRCPresent) != 0; }
    void SetCRCPresent(bool Value) { WriteFlag(FExtFlags, kExtFlagCRCPresent, Value); }
    bool HasRestrictions() const { return (FExtFlags & kExtFlagHasRestrictions) != 0; }
    void SetHasRestrictions(bool Value) { WriteFlag(FExtFlags, kExtFlagHasRestrictions, Value); }

    // Whether a tag with a revision byte other than 0 is still loaded (with a warning).
    bool AcceptRevisions() const { return FAcceptRevisions; }
    void SetAcceptRevisions(bool Value) { FAcceptRevisions = Value; }

    // The fields, read-only to callers; a load fills them.
    uint8_t Version() const { return FVersion; }
    uint8_t Revision() const { return FRevision; }
    uint32_t TagSize() const { return FTagSize; }
    uint8_t Flags() const { return FFlags; }
    uint8_t ExtFlags() const { return FExtFlags; }
    uint32_t PaddingSize() const { return FPaddingSize; }
    uint32_t ExtHeaderSize() const { return FExtHeaderSize; }
    uint32_t CRC() const { return FCRC; }
    uint8_t Restrictions() const { return FRestrictions; }
    uint16_t LoadResult() const { return FLoadResult; }
    bool Modified() const { return FModified; }
    bool ReadOnly() const { return FReadOnly; }
    const std::string& FileName() const { return FFileName; }
    uint32_t TagOffset() const { return FTagOffset; }
    bool LoadComplete() const { return FLoadComplete; }
    uint8_t Progress() const { return FProgress; }
    const std::string& Status() const { return FStatus; }
    TFrameIndex& FrameIndex() { return FFrameIndex; }
    const TFrameIndex& FrameIndex() const { return FFrameIndex; }
    // After LoadFromOpenFile: the whole tag as the file held it, when the load kept it; empty
    // otherwise.
    const std::vector<uint8_t>& StoredTag() const { return FStoredTag; }

private:
    friend class TTagReader;
    friend class TTagLoader;

    // Either entry: reads through `File` when given, else opens `FileName`.
    uint16_t Load(const std::string& FileName, const TFileStream* File, int64_t StartOffset);

    void WriteFlag(uint8_t& Byte, uint8_t Bit, bool Value) {
        Byte = static_cast<uint8_t>(Value ? (Byte | Bit) : (Byte & ~Bit));
        FModified = true;
    }

    uint8_t FVersion = 3;
    uint8_t FRevision = 0;
    uint32_t FTagSize = 0;
    uint8_t FFlags = 0;
    uint8_t FExtFlags = 0;
    uint32_t FPaddingSize = 0;
    uint32_t FExtHeaderSize = 0;
    uint32_t FCRC = 0;
    uint8_t FRestrictions = 0;
    uint16_t FLoadResult = 0;
    bool FModified = false;
    bool FReadOnly = false;
    std::string FFileName;
    uint32_t FTagOffset = 0;
    bool FLoadComplete = true;
    uint8_t FProgress = 0;
    std::string FStatus;
    TFrameIndex FFrameIndex;
    std::vector<uint8_t> FStoredTag;
    bool FAcceptRevisions = true;
};

}  // namespace velmora
