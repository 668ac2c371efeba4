#include "id3v2/TagWriter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "id3v2/ByteReader.h"
#include "id3v2/ByteWriter.h"
#include "id3v2/ExtendedHeader.h"
#include "id3v2/FrameHeader.h"
#include "id3v2/FrameIndex.h"
#include "id3v2/LenientReading.h"
#include "id3v2/Limits.h"
#include "id3v2/Tag.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace velmora {

namespace {

// Room left after a tag written beside, so that the next change fits in place.
constexpr uint64_t kFreshPadding = 1024;
// The audio then starts on a multiple of this from the file start.
constexpr uint64_t kTagAlignment = 4096;

// The CRC of the bytes `Crc` was computed over, followed by `Count` zero bytes.
uint32_t Crc32OfZerosAfter(uint32_t Crc, uint64_t Count) {
    // One static block serves whatever the count is: 10,000 zeros go through as 4,096, 4,096 and
    // 1,808, each call continuing from the CRC of the one before.
    static constexpr std::array<uint8_t, 4096> kZeros{};
    while (Count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(Count, kZeros.size()));
        Crc = Crc32(std::span(kZeros).first(n), Crc);
        Count -= n;
    }
    return Crc;
}

}  // namespace

TTagWriter::TTagWriter(const std::string& FileName, Tid3v2tag& Tag)
    : FTag(&Tag), FFile(OpenForRewrite(FileName)) {
    ReadLayout();
}

// The descriptor is borrowed, not duplicated. ReadLayout measures the tag against the size in
// `Status`, so a status older than the caller's last write can end in "file changed".
TTagWriter::TTagWriter(const TFileStream& File, const struct stat& Status, Tid3v2tag& Tag)
    : FTag(&Tag) {
    FFile.Name = File.FileName();
    FFile.Fd = File.Handle();
    FFile.Status = Status;
    ReadLayout();
}

// ReadLayout is not run here: the lenient reading already supplies rules, header and frame places.
// FTag stays null, so later steps must test FLenient before they touch FTag.
TTagWriter::TTagWriter(const TFileStream& File, const struct stat& Status, const TLenientTag& Tag)
    : FLenient(&Tag) {
    FFile.Name = File.FileName();
    FFile.Fd = File.Handle();
    FFile.Status = Status;
    FRules = &Tag.Rules();
    FHeader = Tag.Header();
    FOldStart = Tag.Stored();
    // Frame offsets then refer to the resynchronised body, so that becomes the source of copies.
    // With the flag cleared, Build renders a header that matches the plain frames. FHeader.Size
    // keeps the old stored size, which Build needs as the space available.
    if (Tag.Resynchronised()) {
        FSource = Tag.Body();
        FHeader.Flags &= static_cast<uint8_t>(~kFlagUnsynchronised);
    }
    for (const TLenientFrame& f : Tag.Frames()) FFrames.push_back({f.Offset, f.Size, f.GroupID});
    FFramesStart = Tag.FramesStart();
    FFramesEnd = Tag.FramesEnd();
}

// The loaded frames must stand in the file as stored, one after the other: their bytes are what
// the new tag copies. A tag whose stored bytes differ from what the reader delivers (tag-level
// unsynchronisation) cannot be copied faithfully and is left alone.
void TTagWriter::ReadLayout() {
    if (FTag->Unsynchronised()) {
        FRefusal = "unsynchronised tag";
        return;
    }
    FRules = RulesFor(FTag->Version());
    if (FRules == nullptr) {
        FRefusal = "unexpected layout";
        return;
    }
    const bool footer = FRules->HasFooter(FTag->Flags());
    // TagSize counts neither header nor footer: a TagSize of 1,000 gives a tagEnd of 1,010, and a
    // size of 1,020 with a footer. Frames must end by tagEnd, while the replaced bytes run to
    // `size`.
    const uint64_t tagEnd = uint64_t{kTagHeaderSize} + FTag->TagSize();
    const uint64_t size = tagEnd + (footer ? kTagHeaderSize : 0);
    if (static_cast<uint64_t>(FFile.Status.st_size) < size) {
        FRefusal = "file changed";
        return;
    }
    // The copy kept from loading saves a read, but only when it has exactly the expected length.
    // Any other length, empty included, means reading the tag again from offset 0.
    if (FTag->StoredTag().size() == size) {
        FOldStart = FTag->StoredTag();
    } else {
        FOldStart.resize(size);
        ReadAt(FFile.Fd, 0, FOldStart);
    }
    // Frame positions come from the load, so they mean something only if these bytes still carry
    // the same header.
    TByteReader start(FOldStart);
    const std::optional<TTagHeader> header = TTagHeader::Parse(start);
    if (!header || header->Version != FTag->Version() || header->Revision != FTag->Revision() ||
        header->Flags != FTag->Flags() || header->Size != FTag->TagSize()) {
        FRefusal = "file changed";
        return;
    }
    FHeader = *header;

    const TFrameIndex& index = FTag->FrameIndex();
    // Some writers store version 4 frame sizes as plain numbers, and the loader reads a size with
    // a high bit set as one: such a tag keeps its coding, in the frames written anew too.
    if (FRules->SizeCoding == TSizeCoding::Syncsafe) {
        // Syncsafe bytes have their top bit clear, so one set bit proves a plain number: 200 is 00
        // 00 00 C8 plain, but 00 00 01 48 syncsafe. A single such frame switches the rules for the
        // whole tag, and this must come before the loop below, which parses sizes by FRules.
        for (int i = 1; i <= static_cast<int>(index.Count()); ++i) {
            const auto at = static_cast<uint64_t>(index.Frame(i).Position) + FRules->FrameIDSize;
            if (at + 4 > FOldStart.size()) break;
            if ((FOldStart[at] | FOldStart[at + 1] | FOldStart[at + 2] | FOldStart[at + 3]) &
                0x80) {
                FRules = &kVersion4PlainSizes;
                break;
            }
        }
    }
    // `cursor` is where the previous frame ended. A frame at 10 with an 11-byte header and 50
    // bytes of payload ends at 71, so the next must start at 71. Only the first frame may start
    // later than the tag header's end, to leave room for an extended header.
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
        TByteReader raw{std::span(FOldStart).subspan(pos)};
        const TFrameHeader stored = TFrameHeader::Parse(raw, *FRules);
        // HeaderSize includes the optional bytes after the fixed header, which the stored size
        // counts as well: with a HeaderSize of 11 and a payload of 50, the stored size must be 51.
        const uint64_t body = static_cast<uint64_t>(f.HeaderSize) - kFrameHeaderSize + payload;
        bool same = stored.Size == body;
        for (std::size_t c = 0; c < stored.ID.size() && same; ++c) {
            const char id = stored.ID[c];
            // Stored letters are raised to upper case before comparing, so a stored "tit2" matches
            // a loaded "TIT2". The copy in the new tag still keeps the stored spelling.
            same = (id >= 'a' && id <= 'z' ? static_cast<char>(id - 'a' + 'A') : id) == f.ID[c];
        }
        if (!same || (payload != 0 &&
                      std::memcmp(FOldStart.data() + pos + f.HeaderSize, index.Data(i).Memory(),
                                  static_cast<std::size_t>(payload)) != 0)) {
            FRefusal = "file changed";
            return;
        }
        if (i == 1) FFramesStart = pos;
        FFrames.push_back({pos, static_cast<uint64_t>(f.HeaderSize) + payload, f.GroupID});
        cursor = pos + FFrames.back().Size;
    }
    // Without frames both marks stand at the tag's end, so ExtendedHeaderBytes covers the whole
    // body and the check below does not refuse it.
    if (FFrames.empty()) FFramesStart = cursor = tagEnd;
    FFramesEnd = cursor;

    // The extended header is kept, as one whole header before the first frame; the padding size
    // and the CRC it states are set anew.
    const std::span<const uint8_t> ext = ExtendedHeaderBytes();
    const TExtendedHeader parsed = TExtendedHeader::Parse(ext, FRules->ExtLayout);
    // The bytes before the first frame must be fully accounted for: none when the load saw no
    // extended header, otherwise exactly one complete header of that length.
    const bool extOk = !FTag->ExtendedHeader() ? ext.empty()
                                               : parsed.Status == TExtStatus::Complete &&
                                                     parsed.StoredSize() == ext.size();
    if (!extOk && !FFrames.empty()) FRefusal = "unexpected layout";
}

// FFramesStart must be at least kTagHeaderSize, or the unsigned length wraps. A refused layout can
// leave it at 0, which is why Build tests FRefusal before calling this.
std::span<const uint8_t> TTagWriter::ExtendedHeaderBytes() const {
    return std::span(Source()).subspan(kTagHeaderSize, FFramesStart - kTagHeaderSize);
}

std::string_view TTagWriter::FrameRefusal(const Tid3v2tag& Tag, int Index) {
    const TFrameIndex& index = Tag.FrameIndex();
    if (index.FrameEncrypted(Index)) return "encrypted";
    // ID3v2.4.0 structure section 4.1.1: a read-only frame is not to be changed without
    // knowing why it is read-only.
    if (index.Frame(Index).FrameFlags[0] & kStatusReadOnly) return "read-only frame";
    return {};
}

std::optional<std::vector<uint8_t>> TTagWriter::Payload(const Tid3v2tag& Tag, int Index,
                                                        uint64_t& Budget) {
    if (!FrameRefusal(Tag, Index).empty()) return std::nullopt;
    // Decoded in a copy: the loaded payload stays as stored, for the writer to compare and keep.
    const TFrameRecord& f = Tag.FrameIndex().Frame(Index);
    TFrameIndex copy;
    const int k = copy.AddFrame(std::string(f.ID.data(), f.ID.size()));
    // The setters number the two flag bytes from 1, the record's arrays from 0.
    for (int which : {1, 2}) {
        copy.SetStreamFlags(k, which, f.StreamFlags[static_cast<std::size_t>(which - 1)]);
        copy.SetFrameFlags(k, which, f.FrameFlags[static_cast<std::size_t>(which - 1)]);
    }
    copy.SetDataLength(k, f.DataLength);
    std::span<const uint8_t> stored = Tag.FrameIndex().Data(Index).Bytes();
    if (!stored.empty()) copy.Data(k).WriteBuffer(stored.data(), stored.size());
    // Unsynchronisation is the last change made when a frame is written, so it is undone first;
    // the inflater needs the original compressed bytes.
    if (copy.GetStreamFlags(k, 2) & kFormatUnsynchronisation)
        if (copy.RemoveUnsynchronisation(k) != 0) return std::nullopt;
    if (copy.StreamCompressed(k)) {
        copy.SetInflateBudget(Budget);
        const int32_t result = copy.Decompress(k);
        // The budget is taken back before the result is tested, so a failed attempt is charged to
        // the caller too.
        Budget = copy.InflateBudget();
        if (result != 0 && result != -2) return std::nullopt;
    }
    std::span<const uint8_t> data = copy.Data(k).Bytes();
    return std::vector<uint8_t>(data.begin(), data.end());
}

// A second payload for the same frame replaces the first. Nothing is laid out until the next
// Build, which looks up indexes from 1 to the number of frames.
void TTagWriter::SetPayload(int Index, std::vector<uint8_t> Payload) {
    FPayloads[Index] = std::move(Payload);
}

// Starts from the stored header, parsed again, so that the ID and the flags not cleared below
// carry over. Optional bytes after the old header are not copied; the group byte alone is written
// again, from the frame's record.
std::vector<uint8_t> TTagWriter::BuildFrame(int Index, const std::vector<uint8_t>& Payload) const {
    const TRawFrame& raw = FFrames[static_cast<std::size_t>(Index - 1)];
    TByteReader stored{std::span(Source()).subspan(raw.Offset)};
    TFrameHeader header = TFrameHeader::Parse(stored, *FRules);
    // The new payload is written plain: no compression, unsynchronisation or data length;
    // except that in a version 4 tag whose header flag says every frame is unsynchronised, it is
    // unsynchronised, its own flag saying so too (some readers look at that flag alone).
    header.Format &= static_cast<uint8_t>(~FRules->StoredFormatBits(
        kFormatCompression | kFormatUnsynchronisation | kFormatDataLength));
    const bool unsync = FRules->TagUnsyncMarksFrames && (FHeader.Flags & kFlagUnsynchronised);
    const std::vector<uint8_t> unsynced =
        unsync ? ApplyUnsynchronisation(Payload) : std::vector<uint8_t>();
    const std::vector<uint8_t>& data = unsync ? unsynced : Payload;
    if (unsync) header.Format |= FRules->StoredFormatBits(kFormatUnsynchronisation);
    const bool grouped = (header.FormatFlags(*FRules) & kFormatGrouping) != 0;
    // The size is taken after unsynchronisation, which can lengthen the data: FF E0 becomes FF 00
    // E0. The group byte counts as part of the frame body, so 50 bytes of data in a grouped frame
    // give a size of 51.
    header.Size = static_cast<uint32_t>(data.size() + (grouped ? 1 : 0));
    std::vector<uint8_t> frame;
    frame.reserve(FRules->FrameHeaderSize + header.Size);
    TByteWriter out(frame);
    header.Render(out, *FRules);
    if (grouped) out.U8(raw.GroupID);
    out.Bytes(data);
    return frame;
}

bool TTagWriter::Build() {
    FNewStart.clear();
    FNewOffsets.clear();
    if (!FRefusal.empty()) return false;
    const std::span<const uint8_t> ext = ExtendedHeaderBytes();
    std::vector<uint8_t> frames;
    std::size_t lastFrame = 0;    // where the last frame starts in `frames`
    std::vector<uint64_t> sizes;  // of each frame, header included
    for (int i = 1; i <= static_cast<int>(FFrames.size()); ++i) {
        if (i > 1) sizes.push_back(frames.size() - lastFrame);
        lastFrame = frames.size();
        FNewOffsets.push_back(kTagHeaderSize + ext.size() + frames.size());
        auto replaced = FPayloads.find(i);
        if (replaced != FPayloads.end()) {
            std::vector<uint8_t> frame = BuildFrame(i, replaced->second);
            frames.insert(frames.end(), frame.begin(), frame.end());
        } else {
            const TRawFrame& raw = FFrames[static_cast<std::size_t>(i - 1)];
            auto from = Source().begin() + static_cast<std::ptrdiff_t>(raw.Offset);
            frames.insert(frames.end(), from, from + static_cast<std::ptrdiff_t>(raw.Size));
        }
    }

    if (!FFrames.empty()) sizes.push_back(frames.size() - lastFrame);
    const uint64_t body = ext.size() + frames.size();
    const uint64_t oldSize = FHeader.Size;
    // ID3v2.4.0 structure section 3.4: a tag with a footer has no padding.
    const bool footer = FRules->HasFooter(FHeader.Flags);
    // The reader takes a last frame without payload only with padding after it (its header
    // would end the tag): such a tag does not fill the old space to its last byte.
    const bool emptyLast = !FFrames.empty() && frames.size() - lastFrame == FRules->FrameHeaderSize;
    uint64_t padding = 0;
    if (!footer && (body < oldSize || (body == oldSize && !emptyLast))) {
        padding = oldSize - body;
    } else if (!footer) {
        const uint64_t least = kTagHeaderSize + body + kFreshPadding;
        padding = kFreshPadding + (kTagAlignment - least % kTagAlignment) % kTagAlignment;
    }
    if (body + padding > kMaxSyncsafeSize) {
        FRefusal = "tag too large";
        return false;
    }

    TTagHeader header = FHeader;
    header.Size = static_cast<uint32_t>(body + padding);
    FNewStart.reserve(kTagHeaderSize * 2 + header.Size);
    TByteWriter out(FNewStart);
    header.Render(out);
    if (!ext.empty()) {
        const TExtendedHeader parsed = TExtendedHeader::Parse(ext, FRules->ExtLayout);
        uint32_t crc = 0;
        if (parsed.HasCrc()) {
            crc = Crc32(frames);
            if (FRules->CrcCoversPadding) crc = Crc32OfZerosAfter(crc, padding);
        }
        parsed.Render(out, ext, static_cast<uint32_t>(padding), crc);
    }
    out.Bytes(frames);
    out.Zeros(padding);
    if (footer) header.RenderFooter(out);
    // Plain frame sizes are told from syncsafe ones only where a size's bytes tell (one of 0x80
    // and above), else by where the frames lead: a new size of plain bytes all below 0x80 might
    // lead a reader astray. The new tag must read back, as the lenient reading tells the coding,
    // frame for frame as built.
    if (FRules == &kVersion4PlainSizes && !ReadsAsBuilt(sizes)) {
        FNewStart.clear();
        FRefusal = "a frame size the tag's plain coding cannot hold";
        return false;
    }
    return true;
}

bool TTagWriter::ReadsAsBuilt(const std::vector<uint64_t>& Sizes) const {
    TLenientTag check;
    // (Where no size differs in the two readings, the reading takes them as syncsafe: the same.)
    if (!check.Read(FNewStart) || check.Frames().size() != Sizes.size()) return false;
    for (std::size_t i = 0; i < Sizes.size(); ++i)
        if (check.Frames()[i].Offset != FNewOffsets[i] || check.Frames()[i].Size != Sizes[i])
            return false;
    return true;
}

// Describes the old tag from front to back as pieces: bytes to copy out of the new tag, and
// literal bytes it no longer holds. With old frames at 10, 70 and 150 and the second grown from 80
// to 100 bytes, the pieces are literal 0 to 70 less the first frame, a copy from 10, literal 70 to
// 150, a copy from 170, and the old tail. Both sizes and CRCs go along to identify the two states.
TUndoRecipe TTagWriter::Undo() const {
    TUndoRecipe recipe;
    recipe.NewSize = FNewStart.size();
    recipe.NewCrc = Crc32(FNewStart);
    recipe.OldSize = FOldStart.size();
    recipe.OldCrc = Crc32(FOldStart);
    if (!FSource.empty()) {
        // The kept frames were resynchronised: none stands in the new tag as it stood.
        recipe.Pieces.push_back({false, 0, FOldStart.size(), FOldStart});
        return recipe;
    }
    // Neighbouring literals grow into one piece, and an empty range adds none.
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
        // Unchanged neighbours that also touch in the new tag extend the last copy, so a long run
        // of kept frames costs one piece.
        if (!recipe.Pieces.empty() && recipe.Pieces.back().Copy &&
            recipe.Pieces.back().Offset + recipe.Pieces.back().Length == FNewOffsets[i]) {
            recipe.Pieces.back().Length += raw.Size;
        } else {
            recipe.Pieces.push_back({true, FNewOffsets[i], raw.Size, {}});
        }
    }
    // The old padding, and the footer if there is one, are kept as literal bytes because the new
    // tag may have a different amount.
    literal(FFramesEnd, FOldStart.size());
    return recipe;
}

TRewriteResult TTagWriter::Write(const TRewriteOptions& Options) {
    TRewriteOptions options = Options;
    options.Verify = [this, &Options](const TFileStream& Temp) {
        if (FLenient) return VerifyLenient(Temp) && (!Options.Verify || Options.Verify(Temp));
        Tid3v2tag check;
        if (check.LoadFromOpenFile(Temp, 0) != 0) return false;
        const TFrameIndex& index = check.FrameIndex();
        if (index.Count() != FFrames.size()) return false;
        for (int i = 1; i <= static_cast<int>(FFrames.size()); ++i) {
            const TFrameRecord& f = index.Frame(i);
            if (f.ID != FTag->FrameIndex().Frame(i).ID) return false;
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
        return !Options.Verify || Options.Verify(Temp);
    };
    return ReplaceFileStart(FFile, FOldStart, FNewStart, options);
}

// The file beside, read leniently as the old one was: the same frames in order, each new payload
// as given, every other frame with the bytes it was copied from.
bool TTagWriter::VerifyLenient(const TFileStream& Temp) const {
    std::vector<uint8_t> start(FNewStart.size());
    try {
        if (static_cast<uint64_t>(Temp.SizeAtOpen()) < start.size()) return false;
        ReadAt(Temp.Handle(), 0, start);
    } catch (const Exception&) {
        return false;
    }
    TLenientTag check;
    if (start != FNewStart || !check.Read(start) || check.Frames().size() != FFrames.size())
        return false;
    for (std::size_t i = 0; i < FFrames.size(); ++i) {
        const TLenientFrame& f = check.Frames()[i];
        if (f.Id() != FLenient->Frames()[i].Id()) return false;
        auto replaced = FPayloads.find(static_cast<int>(i + 1));
        if (replaced != FPayloads.end()) {
            if (check.Payload(i) != replaced->second) return false;
            continue;
        }
        const TRawFrame& raw = FFrames[i];
        const auto at = [](const std::vector<uint8_t>& v, uint64_t k) {
            return v.begin() + static_cast<std::ptrdiff_t>(k);
        };
        if (f.Size != raw.Size ||
            !std::equal(at(Source(), raw.Offset), at(Source(), raw.Offset + raw.Size),
                        at(check.Body(), f.Offset)))
            return false;
    }
    return true;
}

}  // namespace velmora
