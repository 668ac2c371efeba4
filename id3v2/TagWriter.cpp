#include "id3v2/TagWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "id3v2/FrameIndex.h"
#include "id3v2/Limits.h"
#include "id3v2/Tag.h"
#include "platform/Streams.h"

namespace velmora {

namespace {

// Room left after a tag written beside, so that the next change fits in place.
constexpr uint64_t kFreshPadding = 1024;
// The audio then starts on a multiple of this from the file start.
constexpr uint64_t kTagAlignment = 4096;

void PutBigEndian(uint8_t* Out, uint32_t Value) {
    for (int i = 0; i < 4; ++i) Out[i] = static_cast<uint8_t>(Value >> (24 - 8 * i));
}

void PutSyncsafe(uint8_t* Out, uint32_t Value) {
    for (int i = 0; i < 4; ++i) Out[i] = static_cast<uint8_t>((Value >> (21 - 7 * i)) & 0x7F);
}

uint32_t GetBigEndian(const uint8_t* In) {
    return uint32_t{In[0]} << 24 | uint32_t{In[1]} << 16 | uint32_t{In[2]} << 8 | In[3];
}

uint32_t GetSyncsafe(const uint8_t* In) {
    return uint32_t{In[0]} << 21 | uint32_t{In[1]} << 14 | uint32_t{In[2]} << 7 | In[3];
}

// ID3v2.3.0 section 3.3.1 and ID3v2.4.0 structure section 4.1.2: the format flag bits that
// describe how the stored payload is encoded, and the grouping bit.
struct TFormatBits {
    uint8_t Encoding;  // compression, unsynchronisation, data length: dropped from a new payload
    uint8_t Grouping;
};
constexpr TFormatBits kV3Format{0x80, 0x20};
constexpr TFormatBits kV4Format{0x08 | 0x02 | 0x01, 0x40};

}  // namespace

TTagWriter::TTagWriter(const std::string& FileName, Tid3v2tag& Tag)
    : FTag(Tag), FFile(OpenForRewrite(FileName)) {
    ReadLayout();
}

TTagWriter::TTagWriter(const TFileStream& File, const struct stat& Status, Tid3v2tag& Tag)
    : FTag(Tag) {
    FFile.Name = File.FileName();
    FFile.Fd = File.Handle();
    FFile.Status = Status;
    ReadLayout();
}

// The loaded frames must stand in the file as stored, one after the other: their bytes are what
// the new tag copies. A tag whose stored bytes differ from what the reader delivers (tag-level
// unsynchronisation) cannot be copied faithfully and is left alone.
void TTagWriter::ReadLayout() {
    if (FTag.Unsynchronised()) {
        FRefusal = "unsynchronised tag";
        return;
    }
    const bool footer = FTag.Version() == 4 && FTag.FooterPresent();
    const uint64_t tagEnd = uint64_t{kTagHeaderSize} + FTag.TagSize();
    const uint64_t size = tagEnd + (footer ? kTagHeaderSize : 0);
    if (static_cast<uint64_t>(FFile.Status.st_size) < size) {
        FRefusal = "file changed";
        return;
    }
    if (FTag.StoredTag().size() == size) {
        FOldStart = FTag.StoredTag();
    } else {
        FOldStart.resize(size);
        ReadAt(FFile.Fd, 0, FOldStart);
    }
    const uint8_t* h = FOldStart.data();
    if (std::memcmp(h, "ID3", 3) != 0 || h[3] != FTag.Version() || h[4] != FTag.Revision() ||
        h[5] != FTag.Flags() || GetSyncsafe(h + 6) != FTag.TagSize()) {
        FRefusal = "file changed";
        return;
    }

    const TFrameIndex& index = FTag.FrameIndex();
    uint64_t cursor = 0;
    for (int i = 1; i <= static_cast<int>(index.Count()); ++i) {
        const TFrameRecord& f = index.Frame(i);
        const uint64_t pos = static_cast<uint64_t>(f.Position);
        const uint64_t payload = static_cast<uint64_t>(index.GetDataSize(i));
        if (f.Position < static_cast<int32_t>(kTagHeaderSize) || (i > 1 && pos != cursor) ||
            f.HeaderSize < static_cast<int32_t>(kFrameHeaderSize) ||
            pos + static_cast<uint64_t>(f.HeaderSize) + payload > tagEnd) {
            FRefusal = "unexpected layout";
            return;
        }
        const uint8_t* raw = FOldStart.data() + pos;
        const uint64_t stated = FTag.Version() == 3 ? GetBigEndian(raw + 4) : GetSyncsafe(raw + 4);
        const uint64_t body = static_cast<uint64_t>(f.HeaderSize) - kFrameHeaderSize + payload;
        bool same = stated == body;
        for (int c = 0; c < 4 && same; ++c)
            same = (raw[c] >= 'a' && raw[c] <= 'z' ? raw[c] - 32 : raw[c]) ==
                   static_cast<uint8_t>(f.ID[static_cast<std::size_t>(c)]);
        if (!same || (payload != 0 && std::memcmp(raw + f.HeaderSize, index.Data(i).Memory(),
                                                  static_cast<std::size_t>(payload)) != 0)) {
            FRefusal = "file changed";
            return;
        }
        if (i == 1) FFramesStart = pos;
        FFrames.push_back({pos, static_cast<uint64_t>(f.HeaderSize) + payload});
        cursor = pos + FFrames.back().Size;
    }
    if (FFrames.empty()) FFramesStart = cursor = tagEnd;
    FFramesEnd = cursor;

    // The extended header is kept; the padding size (version 3) and the CRC it states are set anew.
    const uint64_t ext = FFramesStart - kTagHeaderSize;
    const bool extOk = !FTag.ExtendedHeader() ? ext == 0
                                              : (FTag.Version() == 3 ? (ext == 10 || ext == 14)
                                                                     : ext == FTag.ExtHeaderSize());
    if (!extOk && !FFrames.empty()) FRefusal = "unexpected layout";
}

std::string TTagWriter::FrameRefusal(const Tid3v2tag& Tag, int Index) {
    const TFrameIndex& index = Tag.FrameIndex();
    if (index.FrameEncrypted(Index)) return "encrypted";
    // ID3v2.4.0 structure section 4.1.1: a read-only frame is not to be changed without
    // knowing why it is read-only.
    if (index.Frame(Index).FrameFlags[0] & kStatusReadOnly) return "read-only frame";
    return {};
}

std::optional<std::vector<uint8_t>> TTagWriter::Payload(const Tid3v2tag& Tag, int Index) {
    if (!FrameRefusal(Tag, Index).empty()) return std::nullopt;
    // Decoded in a copy: the loaded payload stays as stored, for the writer to compare and keep.
    const TFrameRecord& f = Tag.FrameIndex().Frame(Index);
    TFrameIndex copy;
    const int k = copy.AddFrame(std::string(f.ID.data(), f.ID.size()));
    for (int which : {1, 2}) {
        copy.SetStreamFlags(k, which, f.StreamFlags[static_cast<std::size_t>(which - 1)]);
        copy.SetFrameFlags(k, which, f.FrameFlags[static_cast<std::size_t>(which - 1)]);
    }
    copy.SetDataLength(k, f.DataLength);
    std::span<const uint8_t> stored = Tag.FrameIndex().Data(Index).Bytes();
    if (!stored.empty()) copy.Data(k).WriteBuffer(stored.data(), stored.size());
    if (copy.GetStreamFlags(k, 2) & kFormatUnsynchronisation)
        if (copy.RemoveUnsynchronisation(k) != 0) return std::nullopt;
    if (copy.StreamCompressed(k)) {
        const int32_t result = copy.Decompress(k);
        if (result != 0 && result != -2) return std::nullopt;
    }
    std::span<const uint8_t> data = copy.Data(k).Bytes();
    return std::vector<uint8_t>(data.begin(), data.end());
}

void TTagWriter::SetPayload(int Index, std::vector<uint8_t> Payload) {
    FPayloads[Index] = std::move(Payload);
}

std::vector<uint8_t> TTagWriter::BuildFrame(int Index, const std::vector<uint8_t>& Payload) const {
    const TRawFrame& raw = FFrames[static_cast<std::size_t>(Index - 1)];
    const uint8_t* h = FOldStart.data() + raw.Offset;
    const TFormatBits& bits = FTag.Version() == 3 ? kV3Format : kV4Format;
    const uint8_t format = static_cast<uint8_t>(h[9] & ~bits.Encoding);
    const bool grouped = (format & bits.Grouping) != 0;
    const uint32_t size = static_cast<uint32_t>(Payload.size() + (grouped ? 1 : 0));
    std::vector<uint8_t> frame(kFrameHeaderSize);
    std::memcpy(frame.data(), h, 4);
    if (FTag.Version() == 3)
        PutBigEndian(frame.data() + 4, size);
    else
        PutSyncsafe(frame.data() + 4, size);
    frame[8] = h[8];
    frame[9] = format;
    if (grouped) frame.push_back(FTag.FrameIndex().Frame(Index).GroupID);
    frame.insert(frame.end(), Payload.begin(), Payload.end());
    return frame;
}

bool TTagWriter::UpdateExtendedHeader(std::vector<uint8_t>& Ext, std::span<const uint8_t> Frames,
                                      uint32_t Padding) const {
    if (Ext.empty()) return true;
    if (FTag.Version() == 3) {
        // ID3v2.3.0 section 3.2: the padding size, and the CRC of the frames alone.
        PutBigEndian(Ext.data() + 6, Padding);
        if (Ext.size() == 14) PutBigEndian(Ext.data() + 10, Crc32(Frames));
        return true;
    }
    if (!FTag.CRCPresent()) return true;
    // ID3v2.4.0 structure section 3.2: the CRC of everything after the extended header up to
    // the footer (frames and padding), as 35 bits in five 7-bit groups.
    std::size_t p = 5u + Ext[4];
    auto skip = [&] {
        if (p < Ext.size()) p += 1u + Ext[p];
    };
    if (Ext[5] & 0x80) skip();
    if (FTag.IsUpdate()) skip();
    if (p + 6 > Ext.size() || Ext[p] < 5) return false;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, Frames.data(), static_cast<uInt>(Frames.size()));
    static const uint8_t kZeros[4096] = {};
    for (uint32_t left = Padding; left > 0;) {
        const uInt n = std::min<uint32_t>(left, sizeof kZeros);
        crc = ::crc32(crc, kZeros, n);
        left -= n;
    }
    const uint32_t value = static_cast<uint32_t>(crc);
    for (int i = 0; i < 5; ++i)
        Ext[p + 1 + static_cast<std::size_t>(i)] =
            static_cast<uint8_t>((uint64_t{value} >> (28 - 7 * i)) & 0x7F);
    return true;
}

bool TTagWriter::Build() {
    FNewStart.clear();
    FNewOffsets.clear();
    if (!FRefusal.empty()) return false;
    std::vector<uint8_t> ext(FOldStart.begin() + kTagHeaderSize,
                             FOldStart.begin() + static_cast<std::ptrdiff_t>(FFramesStart));
    std::vector<uint8_t> frames;
    for (int i = 1; i <= static_cast<int>(FFrames.size()); ++i) {
        FNewOffsets.push_back(kTagHeaderSize + ext.size() + frames.size());
        auto replaced = FPayloads.find(i);
        if (replaced != FPayloads.end()) {
            std::vector<uint8_t> frame = BuildFrame(i, replaced->second);
            frames.insert(frames.end(), frame.begin(), frame.end());
        } else {
            const TRawFrame& raw = FFrames[static_cast<std::size_t>(i - 1)];
            auto from = FOldStart.begin() + static_cast<std::ptrdiff_t>(raw.Offset);
            frames.insert(frames.end(), from, from + static_cast<std::ptrdiff_t>(raw.Size));
        }
    }

    const uint64_t body = ext.size() + frames.size();
    const uint64_t oldSize = FTag.TagSize();
    // ID3v2.4.0 structure section 3.4: a tag with a footer has no padding.
    const bool footer = FTag.Version() == 4 && FTag.FooterPresent();
    uint64_t padding = 0;
    if (!footer && body <= oldSize) {
        padding = oldSize - body;
    } else if (!footer) {
        const uint64_t least = kTagHeaderSize + body + kFreshPadding;
        padding = kFreshPadding + (kTagAlignment - least % kTagAlignment) % kTagAlignment;
    }
    if (body + padding > kMaxSyncsafeSize) {
        FRefusal = "tag too large";
        return false;
    }
    if (!UpdateExtendedHeader(ext, frames, static_cast<uint32_t>(padding))) {
        FRefusal = "unexpected layout";
        return false;
    }

    const uint32_t tagSize = static_cast<uint32_t>(body + padding);
    std::vector<uint8_t> header(FOldStart.begin(), FOldStart.begin() + kTagHeaderSize);
    PutSyncsafe(header.data() + 6, tagSize);
    FNewStart.reserve(kTagHeaderSize * 2 + tagSize);
    FNewStart = header;
    FNewStart.insert(FNewStart.end(), ext.begin(), ext.end());
    FNewStart.insert(FNewStart.end(), frames.begin(), frames.end());
    FNewStart.resize(FNewStart.size() + padding, 0);
    if (footer) {
        // ID3v2.4.0 structure section 3.4: the footer repeats the header with "3DI".
        header[0] = '3';
        header[1] = 'D';
        header[2] = 'I';
        FNewStart.insert(FNewStart.end(), header.begin(), header.end());
    }
    return true;
}

TUndoRecipe TTagWriter::Undo() const {
    TUndoRecipe recipe;
    recipe.NewSize = FNewStart.size();
    recipe.NewCrc = Crc32(FNewStart);
    recipe.OldSize = FOldStart.size();
    recipe.OldCrc = Crc32(FOldStart);
    auto literal = [&](uint64_t From, uint64_t To) {
        if (From == To) return;
        auto begin = FOldStart.begin();
        if (recipe.Pieces.empty() || recipe.Pieces.back().Copy) recipe.Pieces.emplace_back();
        TUndoPiece& piece = recipe.Pieces.back();
        piece.Bytes.insert(piece.Bytes.end(), begin + static_cast<std::ptrdiff_t>(From),
                           begin + static_cast<std::ptrdiff_t>(To));
        piece.Length = piece.Bytes.size();
    };
    literal(0, FFramesStart);
    for (std::size_t i = 0; i < FFrames.size(); ++i) {
        const TRawFrame& raw = FFrames[i];
        if (FPayloads.count(static_cast<int>(i + 1))) {
            literal(raw.Offset, raw.Offset + raw.Size);
            continue;
        }
        if (!recipe.Pieces.empty() && recipe.Pieces.back().Copy &&
            recipe.Pieces.back().Offset + recipe.Pieces.back().Length == FNewOffsets[i]) {
            recipe.Pieces.back().Length += raw.Size;
        } else {
            recipe.Pieces.push_back({true, FNewOffsets[i], raw.Size, {}});
        }
    }
    literal(FFramesEnd, FOldStart.size());
    return recipe;
}

TRewriteResult TTagWriter::Write(const TRewriteOptions& Options) {
    TRewriteOptions options = Options;
    options.Verify = [this, &Options](const std::string& TempName) {
        Tid3v2tag check;
        if (check.LoadFromFile(TempName, 0) != 0) return false;
        const TFrameIndex& index = check.FrameIndex();
        if (index.Count() != FFrames.size()) return false;
        for (int i = 1; i <= static_cast<int>(FFrames.size()); ++i) {
            const TFrameRecord& f = index.Frame(i);
            if (f.ID != FTag.FrameIndex().Frame(i).ID) return false;
            std::span<const uint8_t> data = index.Data(i).Bytes();
            auto replaced = FPayloads.find(i);
            if (replaced != FPayloads.end()) {
                if (!std::equal(data.begin(), data.end(), replaced->second.begin(),
                                replaced->second.end()))
                    return false;
                continue;
            }
            const TRawFrame& raw = FFrames[static_cast<std::size_t>(i - 1)];
            const uint64_t stored = raw.Offset + static_cast<uint64_t>(f.HeaderSize);
            if (raw.Size < static_cast<uint64_t>(f.HeaderSize) ||
                !std::equal(data.begin(), data.end(),
                            FOldStart.begin() + static_cast<std::ptrdiff_t>(stored),
                            FOldStart.begin() + static_cast<std::ptrdiff_t>(raw.Offset + raw.Size)))
                return false;
        }
        return !Options.Verify || Options.Verify(TempName);
    };
    return ReplaceFileStart(FFile, FOldStart, FNewStart, options);
}

}  // namespace velmora
