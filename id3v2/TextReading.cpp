#include "id3v2/TextReading.h"

#include "id3v2/FrameIndex.h"
#include "platform/Streams.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

constexpr uint8_t EncodingLatin1 = 0;
constexpr uint8_t EncodingUtf16Bom = 1;
constexpr uint8_t EncodingUtf16BE = 2;
constexpr uint8_t EncodingUtf8 = 3;
constexpr uint8_t EncodingUtf16LE = 9;

bool IsControl(unsigned c) {
    return c >= 0x01 && c <= 0x1F;
}

// One byte per character up to and including the first below 0x20.
uint8_t DecodeLatin1(std::span<const uint8_t> text, std::string& Text) {
    for (uint8_t b : text) {
        Text.push_back(static_cast<char>(b));
        if (b < 0x20) break;
    }
    const auto last = static_cast<uint8_t>(Text.back());
    if (IsControl(last) || last == 0xFF) {
        Text.clear();
        return TextInvalid;
    }
    return TextFound;
}

// 16-bit units in the given byte order up to a 0x0000 unit; a final odd byte is ignored.
uint8_t DecodeUtf16(std::span<const uint8_t> text, bool bigEndian, std::string& Text) {
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const unsigned unit =
            bigEndian ? (text[i] << 8 | text[i + 1]) : (text[i + 1] << 8 | text[i]);
        if (unit == 0) break;
        if (IsControl(unit)) {
            Text.clear();
            return TextInvalid;
        }
        if (unit > 0xFF) return TextBeyondLatin1;
        Text.push_back(static_cast<char>(unit));
    }
    return TextFound;
}

// UTF-8 limited to the code points up to 0xFF: lead bytes 0xC0 to 0xC3 start a pair, and a
// stray continuation byte stands for its low six bits.
uint8_t DecodeUtf8(std::span<const uint8_t> text, std::string& Text) {
    unsigned c = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const uint8_t b = text[i];
        if (b < 0x80) {
            c = b;
        } else if (b < 0xC0) {
            c = b & 0x3Fu;
        } else if (b < 0xC4) {
            if (i + 1 == text.size()) return TextInvalid;
            c = (b & 0x03u) << 6 | (text[++i] & 0x3Fu);
        } else {
            return TextBeyondLatin1;
        }
        Text.push_back(static_cast<char>(c));
        if (c < 0x20) break;
    }
    if (IsControl(c) || c == 0xFF) {
        Text.clear();
        return TextInvalid;
    }
    return TextFound;
}

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16 units to UTF-8; a byte order mark at the start of a string sets the order when `Bom`.
void Utf16AsUtf8(std::span<const uint8_t> text, bool bigEndian, bool Bom, std::string& Out) {
    std::u16string units;
    bool start = true;
    auto flush = [&] {
        EncodeUtf8(units, Out, [&Out](char16_t) {
            AppendUtf8(Out, kReplacement);
            return true;
        });
        units.clear();
    };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        if (Bom && start &&
            ((text[i] == 0xFF && text[i + 1] == 0xFE) ||
             (text[i] == 0xFE && text[i + 1] == 0xFF))) {
            bigEndian = text[i] == 0xFE;
            start = false;
            continue;
        }
        start = false;
        const char16_t unit = static_cast<char16_t>(bigEndian ? (text[i] << 8 | text[i + 1])
                                                              : (text[i + 1] << 8 | text[i]));
        if (unit == 0) {
            flush();
            Out += '\0';
            start = true;
            continue;
        }
        units += unit;
    }
    flush();
    if (text.size() % 2) AppendUtf8(Out, kReplacement);
}

// UTF-8 as it stands where it is well-formed, U+FFFD for each byte where it is not.
void Utf8AsUtf8(std::span<const uint8_t> text, std::string& Out) {
    const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t n = velmora::DecodeUtf8(bytes, i, cp);
        AppendUtf8(Out, n == 0 ? kReplacement : cp);
        i += n == 0 ? 1 : n;
    }
}

}  // namespace

std::string TextAsUtf8(std::span<const uint8_t> payload) {
    std::string out;
    if (payload.empty()) return out;
    const std::span<const uint8_t> text = payload.subspan(1);
    switch (payload[0]) {
        case EncodingLatin1:
            for (uint8_t b : text) AppendUtf8(out, b);
            break;
        case EncodingUtf8:
            Utf8AsUtf8(text, out);
            break;
        case EncodingUtf16Bom:
            Utf16AsUtf8(text, false, true, out);
            break;
        case EncodingUtf16BE:
            Utf16AsUtf8(text, true, false, out);
            break;
        case EncodingUtf16LE:
            Utf16AsUtf8(text, false, false, out);
            break;
        default:
            return {};
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

uint8_t DecodeText(std::span<const uint8_t> payload, std::string& Text) {
    Text.clear();
    if (payload.empty()) return TextEmptyPayload;
    const uint8_t encoding = payload[0];
    if (encoding != EncodingLatin1 && encoding != EncodingUtf16Bom && encoding != EncodingUtf16BE &&
        encoding != EncodingUtf8 && encoding != EncodingUtf16LE)
        return TextBadEncoding;
    std::span<const uint8_t> text = payload.subspan(1);
    if (text.empty()) return TextEmptyPayload;

    switch (encoding) {
        case EncodingLatin1:
            return DecodeLatin1(text, Text);
        case EncodingUtf8:
            return DecodeUtf8(text, Text);
        case EncodingUtf16BE:
            return DecodeUtf16(text, true, Text);
        case EncodingUtf16LE:
            return DecodeUtf16(text, false, Text);
        default:
            break;
    }
    // UTF-16 with a byte-order mark: FF FE little-endian, FE FF big-endian.
    if (text.size() >= 2 && text[0] == 0xFF && text[1] == 0xFE)
        return DecodeUtf16(text.subspan(2), false, Text);
    if (text.size() >= 2 && text[0] == 0xFE && text[1] == 0xFF)
        return DecodeUtf16(text.subspan(2), true, Text);
    return TextInvalid;
}

uint8_t DecodeText(const TMemoryStream& Data, std::string& Text) {
    return DecodeText(Data.Bytes(), Text);
}

bool IsTextFrameID(const std::string& ID) {
    // TXXX is a text frame too, but its payload starts with a description.
    return ID.size() == 4 && ID[0] == 'T' && ID != "TXXX";
}

uint8_t ReadTextOfFrame(TFrameIndex& Frames, int Index, std::string& Text) {
    Text.clear();
    // Both operations refuse a frame whose payload they have restored already, so a later call
    // decodes the restored bytes; their codes are not needed here.
    if (Frames.FrameUnsynchronised(Index)) Frames.RemoveUnsynchronisation(Index);
    if (Frames.FrameEncrypted(Index)) return TextEncrypted;
    if (Frames.FrameCompressed(Index)) Frames.Decompress(Index);
    if (Frames.GetDataSize(Index) == 0) return TextEmptyPayload;
    const uint8_t result = DecodeText(Frames.Data(Index), Text);
    if (result != TextFound) return result;
    // A frame whose text is empty does not count: a later frame with the ID may have one.
    return Text.empty() ? TextNone : TextFound;
}

}  // namespace velmora
