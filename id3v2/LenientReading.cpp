/*
 * Takes a tag's stored bytes apart, tolerating some known deviations and refusing the rest with a
 * reason. Read copies the stored tag, builds FBody from the ten header bytes and the body, with
 * tag-level unsynchronisation undone where the rules say so, and finds where the frames start.
 * ReadFrames then walks FBody and notes each frame by its offset there. Payload later cuts a
 * frame's bytes out of FBody and decodes a copy, so neither buffer changes after Read. Rules, the
 * offsets and Payload are to be used only after Read has returned true.
 */
#include "id3v2/LenientReading.h"

#include <algorithm>

#include "id3v2/ByteReader.h"
#include "id3v2/ExtendedHeader.h"
#include "id3v2/FrameHeader.h"
#include "id3v2/Limits.h"
#include "id3v2/PayloadDecoding.h"

namespace velmora {

namespace {

// ID3v2.2.0 section 3.1: a compressed tag, of a scheme never defined.
constexpr uint8_t kV2FlagCompression = 0x40;

// Lower case is not accepted here, unlike in TFrameIndex::AddFrame, which converts it.
bool IdCharacter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::vector<uint8_t> RemoveEveryUnsyncZero(std::span<const uint8_t> Bytes) {
    std::vector<uint8_t> out;
    out.reserve(Bytes.size());
    // The look back goes to the input, not the output, so a removed zero does not take the next
    // one along: FF 00 00 becomes FF 00.
    for (std::size_t i = 0; i < Bytes.size(); ++i)
        if (!(Bytes[i] == 0 && i > 0 && Bytes[i - 1] == 0xFF)) out.push_back(Bytes[i]);
    return out;
}

std::vector<uint8_t> ApplyUnsynchronisation(std::span<const uint8_t> Bytes) {
    std::vector<uint8_t> out;
    out.reserve(Bytes.size() + Bytes.size() / 64);
    // A zero that already follows FF needs one more in front, or the removal would eat real data:
    // FF 00 becomes FF 00 00, FF E0 becomes FF 00 E0, and FF 41 stays. RemoveEveryUnsyncZero
    // restores the input in each case.
    for (std::size_t i = 0; i < Bytes.size(); ++i) {
        out.push_back(Bytes[i]);
        if (Bytes[i] == 0xFF &&
            (i + 1 == Bytes.size() || Bytes[i + 1] == 0 || Bytes[i + 1] >= 0xE0))
            out.push_back(0);
    }
    return out;
}

bool TLenientTag::IsFrameID(uint64_t At) const {
    // The whole frame header must fit, not just the ID, so callers can read the size field after a
    // true result without a further check.
    if (At + FRules->FrameHeaderSize > FBody.size()) return false;
    return std::all_of(FBody.begin() + static_cast<std::ptrdiff_t>(At),
                       FBody.begin() + static_cast<std::ptrdiff_t>(At + FRules->FrameIDSize),
                       IdCharacter);
}

// A frame leads on to the next frame, to the padding, or to the tag's end.
bool TLenientTag::LeadsOn(uint64_t At, const TVersionRules& Rules) const {
    TByteReader in{std::span(FBody).subspan(At)};
    const TFrameHeader header = TFrameHeader::Parse(in, Rules);
    if (!in.Ok()) return false;
    // Added in 64 bits, so a huge stated size cannot wrap back into the body; a `next` past the
    // end fails in IsFrameID.
    const uint64_t next = At + Rules.FrameHeaderSize + header.Size;
    return next == FBody.size() || (next < FBody.size() && FBody[next] == 0) || IsFrameID(next);
}

// The object is reset first, so no result of an earlier read survives a refusal. `Stored` must
// therefore not view this object's own buffers.
bool TLenientTag::Read(std::span<const uint8_t> Stored) {
    *this = TLenientTag();
    TByteReader in(Stored);
    const std::optional<TTagHeader> header = TTagHeader::Parse(in);
    if (!header) return Refuse("no tag");
    FHeader = *header;
    FRules = LenientRulesFor(FHeader.Version);
    if (!FRules) return Refuse("version 2." + std::to_string(FHeader.Version));
    // The bit has this meaning in version 2.2; versions 2.3 and 2.4 use it for the extended
    // header, hence the test for a layout without one.
    if (FRules->ExtLayout == TExtLayout::None && (FHeader.Flags & kV2FlagCompression))
        return Refuse("compressed tag");
    const uint64_t bodyEnd = uint64_t{kTagHeaderSize} + FHeader.Size;
    const uint64_t storedSize = bodyEnd + (FRules->HasFooter(FHeader.Flags) ? kTagHeaderSize : 0);
    if (Stored.size() < storedSize) return Refuse("file shorter than its tag");
    FStored.assign(Stored.begin(), Stored.begin() + static_cast<std::ptrdiff_t>(storedSize));
    if (FHeader.Version == 2) FLeniencies.push_back("version 2.2");

    const std::span<const uint8_t> body = Stored.subspan(kTagHeaderSize, FHeader.Size);
    FBody.assign(Stored.begin(), Stored.begin() + kTagHeaderSize);
    if ((FHeader.Flags & kFlagUnsynchronised) && FRules->TagUnsyncWholeBody) {
        const std::vector<uint8_t> plain = RemoveEveryUnsyncZero(body);
        FBody.insert(FBody.end(), plain.begin(), plain.end());
        FResynchronised = true;
        FLeniencies.push_back("unsynchronised tag");
    } else {
        FBody.insert(FBody.end(), body.begin(), body.end());
    }

    FFramesStart = kTagHeaderSize;
    if (FRules->ExtLayout != TExtLayout::None && (FHeader.Flags & kFlagExtendedHeader)) {
        // An extended header of ordinary size begins with a zero byte, the top of its size field,
        // so it does not pass for a frame ID.
        if (IsFrameID(kTagHeaderSize)) {
            // The flag is set, but a frame follows the header at once: no extended header.
            FLeniencies.push_back("extended header flag without one");
        } else {
            const TExtendedHeader ext =
                TExtendedHeader::Parse(std::span(FBody).subspan(kTagHeaderSize), FRules->ExtLayout);
            if (ext.Status != TExtStatus::Complete) return Refuse("broken extended header");
            FFramesStart += ext.StoredSize();
        }
    }
    return ReadFrames();
}

bool TLenientTag::ReadFrames() {
    const bool plainSizesKnown = FRules->SizeCoding == TSizeCoding::Syncsafe;
    bool plainSizes = false, syncsafeSizes = false;
    uint64_t at = FFramesStart;
    while (at < FBody.size() && FBody[at] != 0) {
        if (!IsFrameID(at)) return Refuse("frame ID refused");
        const TVersionRules* rules = FRules;
        // ID3v2.4.0 sizes are syncsafe; some writers stored plain numbers. Where the two readings
        // differ, the plain one is taken only when the syncsafe one leads nowhere and it does.
        if (plainSizesKnown) {
            TByteReader sizes{std::span(FBody).subspan(at + FRules->FrameIDSize, 4)};
            const uint32_t plain = sizes.UBE(4);
            TByteReader again{std::span(FBody).subspan(at + FRules->FrameIDSize, 4)};
            // A set top bit in any byte rules out a syncsafe number: plain 200 is 00 00 00 C8. The
            // bytes 00 00 01 01 are 257 plain and 129 syncsafe, so LeadsOn has to decide. Sizes
            // below 128 read the same both ways and count for neither coding.
            const bool noSyncsafe = (plain & 0x80808080u) != 0;
            if (noSyncsafe || plain != again.Syncsafe32()) {
                if ((noSyncsafe || !LeadsOn(at, kVersion4)) && LeadsOn(at, kVersion4PlainSizes)) {
                    rules = &kVersion4PlainSizes;
                    plainSizes = true;
                } else if (noSyncsafe) {
                    return Refuse("frame size neither syncsafe nor plain");
                } else {
                    syncsafeSizes = true;
                }
            }
        }
        TByteReader in{std::span(FBody).subspan(at)};
        const TFrameHeader header = TFrameHeader::Parse(in, *rules);
        const uint64_t end = at + rules->FrameHeaderSize + uint64_t{header.Size};
        if (end > FBody.size()) return Refuse("frame past the tag's end");
        TLenientFrame frame;
        frame.ID = header.ID;
        frame.Offset = at;
        frame.Size = end - at;
        frame.StatusFlags = header.StatusFlags(*rules);
        frame.FormatFlags = header.FormatFlags(*rules);
        if (rules->TagUnsyncMarksFrames && (FHeader.Flags & kFlagUnsynchronised))
            frame.FormatFlags |= kFormatUnsynchronisation;
        frame.Payload = at + rules->FrameHeaderSize;
        for (const TOptionalBytes& optional : rules->OptionalOrder) {
            if (!(frame.FormatFlags & optional.FormatBit)) continue;
            if (frame.Payload + optional.Count > end) {
                // More optional bytes announced than the frame holds: the peers pass it over.
                frame.Unread = true;
                FLeniencies.push_back("frame too short for its flags");
                break;
            }
            if (optional.Field == TOptionalField::GroupID) frame.GroupID = FBody[frame.Payload];
            frame.Payload += optional.Count;
        }
        FFrames.push_back(frame);
        at = end;
    }
    FFramesEnd = at;
    // One rule table has to serve the whole tag through Rules(), so a mixture of codings cannot be
    // expressed.
    if (plainSizes && syncsafeSizes) return Refuse("frame sizes in two codings");
    if (plainSizes) {
        FRules = &kVersion4PlainSizes;
        FLeniencies.push_back("plain frame sizes");
    }
    // The rest is padding, which a rewrite sets anew: anything but zeros in it would be lost.
    if (!std::all_of(FBody.begin() + static_cast<std::ptrdiff_t>(at), FBody.end(),
                     [](uint8_t b) { return b == 0; }))
        return Refuse("bytes after the frames that are no padding");
    return true;
}

// `Index` is not checked and must be below Frames().size(). The first reason that applies is
// returned.
std::string_view TLenientTag::FrameRefusal(std::size_t Index) const {
    const TLenientFrame& f = FFrames[Index];
    if (f.Unread) return "frame too short for its flags";
    if (f.FormatFlags & kFormatEncryption) return "encrypted";
    // ID3v2.4.0 structure section 4.1.1: a read-only frame is not to be changed without knowing
    // why it is read-only.
    if (f.StatusFlags & kStatusReadOnly) return "read-only frame";
    return {};
}

std::optional<std::vector<uint8_t>> TLenientTag::Payload(std::size_t Index,
                                                         uint64_t& Budget) const {
    if (!FrameRefusal(Index).empty()) return std::nullopt;
    const TLenientFrame& f = FFrames[Index];
    const auto from = FBody.begin() + static_cast<std::ptrdiff_t>(f.Payload);
    // What is left from the payload's start to the frame's end: Offset 10, Size 60 and Payload 21
    // (one optional byte) give 49 bytes.
    std::vector<uint8_t> payload(from,
                                 from + static_cast<std::ptrdiff_t>(f.Offset + f.Size - f.Payload));
    // Unsynchronisation lies over the compressed bytes, so it is undone first; the inflater would
    // otherwise meet the inserted zeros.
    if (f.FormatFlags & kFormatUnsynchronisation) payload = RemoveEveryUnsyncZero(payload);
    if (f.FormatFlags & kFormatCompression) {
        std::size_t produced = 0;
        auto charge = [&] { Budget -= std::min<uint64_t>(Budget, produced); };
        try {
            const TInflatedBuffer inflated = InflateBuffer(
                payload.data(), payload.size(),
                static_cast<std::size_t>(std::min<uint64_t>(kMaxInflatedSize, Budget)), &produced);
            charge();
            payload.assign(inflated.Bytes().begin(), inflated.Bytes().end());
        } catch (const EZLibError&) {
            charge();
            return std::nullopt;
        }
    }
    return payload;
}

std::optional<std::vector<uint8_t>> TLenientTag::Payload(std::size_t Index) const {
    // Each call starts with a fresh budget, so the limit covers one frame; to bound several
    // together, pass one budget to the other overload. A body of 1,000 bytes gives 33,554,432 +
    // 4,000 = 33,558,432.
    uint64_t budget = kInflateFixed + kInflatePerTagByte * FHeader.Size;
    return Payload(Index, budget);
}

}  // namespace velmora
