// The translation of text frames; TTexts, which collects their texts for one look at the table,
// serves it alone.
#include "core/TagTranslationText.h"

#include <algorithm>
#include <optional>

#include "core/TranslationTable.h"
#include "platform/ByteCharset.h"
#include "platform/CodePage.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

using Outcome = FrameTextTranslation::Outcome;

// The texts of a file's frames are first collected, then translated together with one look at
// the table file, then put back: the same pass runs twice, collecting, then replaying.
class TTexts {
public:
    // While collecting, keeps the text and returns it as it came; while replaying, ignores its
    // argument and hands out the next stored translation. The two passes must therefore ask for
    // the same texts in the same order, or a frame would receive another frame's text.
    std::string Bytes(std::string Text) {
        if (!FReplay) {
            FBytes.push_back(Text);
            return Text;
        }
        return std::move(FBytes[FNextBytes++]);
    }
    // Works as Bytes does, with a list and a cursor of its own, so frames of 8-bit and Unicode
    // encodings may follow each other in any order.
    std::u16string Unicode(std::u16string Text) {
        if (!FReplay) {
            FUnicode.push_back(Text);
            return Text;
        }
        return std::move(FUnicode[FNextUnicode++]);
    }
    // Ends the collecting. After false the lists still hold the untranslated texts, so a replay
    // would be pointless and the caller gives up instead.
    bool Translate(TranslationTable& Table, std::size_t Limit) {
        FReplay = true;
        return Table.TranslateTagBatch(FBytes, FUnicode, Limit);
    }

private:
    bool FReplay = false;
    std::vector<std::string> FBytes;
    std::vector<std::u16string> FUnicode;
    std::size_t FNextBytes = 0, FNextUnicode = 0;
};

// The flag, not an empty Display, tells whether a separator is due: a list of an empty string and
// "A" must come out as a 0 byte and "A".
void AppendDisplay(std::string& Display, std::string_view Text, bool& First) {
    if (!First) Display += '\0';
    Display += Text;
    First = false;
}

// Drops the empty strings after the last text: they are terminators, not list entries.
void TrimTerminators(std::string& Display) {
    while (!Display.empty() && Display.back() == '\0') Display.pop_back();
}

// ID3v2.4.0 structure section 4.2: strings end with, and list entries are separated by, a 0 of
// the encoding's width.
FrameTextTranslation TranslateLatin1(std::span<const uint8_t> Body, TTexts& Table) {
    FrameTextTranslation t;
    t.Payload.push_back(0);
    for (std::size_t i = 0; i < Body.size();) {
        std::size_t end = i;
        while (end < Body.size() && Body[end] != 0) ++end;
        std::string text(Body.begin() + static_cast<std::ptrdiff_t>(i),
                         Body.begin() + static_cast<std::ptrdiff_t>(end));
        std::string translated = Table.Bytes(std::move(text));
        t.Payload.insert(t.Payload.end(), translated.begin(), translated.end());
        // A terminator is written only where the body had one: "AB", 0, "C" gives two strings and
        // one 0, and none is added after "C".
        if (end < Body.size()) t.Payload.push_back(0);
        i = end + 1;
    }
    t.Old.assign(Body.begin(), Body.end());
    t.New.assign(t.Payload.begin() + 1, t.Payload.end());
    TrimTerminators(t.Old);
    TrimTerminators(t.New);
    // Provisional: TranslateOne compares the payloads and lowers this to Unchanged when the bytes
    // are the same.
    t.Result = Outcome::Changed;
    return t;
}

FrameTextTranslation TranslateUtf16(uint8_t Encoding, std::span<const uint8_t> Body,
                                    TTexts& Table) {
    FrameTextTranslation t;
    t.Payload.push_back(Encoding);
    // Rounds down, so an odd last byte belongs to no string; it is copied behind the strings at
    // the end.
    const std::size_t units = Body.size() / 2;
    auto unitAt = [&](std::size_t k, bool bigEndian) {
        const uint8_t a = Body[2 * k], b = Body[2 * k + 1];
        return static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    auto put = [&](char16_t c, bool bigEndian) {
        t.Payload.push_back(static_cast<uint8_t>(bigEndian ? c >> 8 : c & 0xFF));
        t.Payload.push_back(static_cast<uint8_t>(bigEndian ? c & 0xFF : c >> 8));
    };
    bool firstOld = true, firstNew = true;
    bool holds = true;
    for (std::size_t k = 0; k < units;) {
        // The search steps by whole units. The single 0 byte inside 41 00 is half of a character
        // and must not end the string.
        std::size_t end = k;
        while (end < units && (Body[2 * end] | Body[2 * end + 1]) != 0) ++end;
        bool bigEndian = Encoding == 2;
        std::size_t from = k;
        // An empty string may lack a byte order mark, so none is asked for or added. Each other
        // string is read and written back in the order its own mark names.
        if (Encoding == 1 && end > k) {
            // ID3v2.4.0 structure section 4: encoding 1 starts every string with its byte order
            // mark.
            if (Body[2 * k] == 0xFF && Body[2 * k + 1] == 0xFE)
                bigEndian = false;
            else if (Body[2 * k] == 0xFE && Body[2 * k + 1] == 0xFF)
                bigEndian = true;
            else
                return {};
            put(0xFEFF, bigEndian);
            ++from;
        }
        std::u16string text;
        for (std::size_t u = from; u < end; ++u) text += unitAt(u, bigEndian);
        // This return, like the one for a missing mark, depends on the body alone and never on a
        // translation. Both passes thus leave the frame at the same string, and the replay stays
        // in step for the frames after it.
        if (!WellFormedUtf16(text)) return {};
        std::u16string translated = Table.Unicode(text);
        // Only noted, without leaving the loop: the frame's remaining translations must still be
        // taken from the list, or the next frame would get them. Ill-formed text can arise because
        // the table replaces single code units, possibly one half of a surrogate pair.
        if (!WellFormedUtf16(translated)) holds = false;
        for (char16_t c : translated) put(c, bigEndian);
        if (end < units) put(0, bigEndian);
        AppendDisplay(t.Old, Utf16ToUtf8(text), firstOld);
        AppendDisplay(t.New, Utf16ToUtf8(translated), firstNew);
        k = end + 1;
    }
    if (Body.size() % 2) t.Payload.push_back(Body.back());  // a stray last byte stays
    TrimTerminators(t.Old);
    TrimTerminators(t.New);
    t.Result = holds ? Outcome::Changed : Outcome::CannotHold;
    return t;
}

FrameTextTranslation TranslateUtf8(std::span<const uint8_t> Body, TTexts& Table) {
    FrameTextTranslation t;
    t.Payload.push_back(3);
    bool firstOld = true, firstNew = true;
    bool holds = true;
    for (std::size_t i = 0; i < Body.size();) {
        std::size_t end = i;
        while (end < Body.size() && Body[end] != 0) ++end;
        std::optional<std::u16string> text =
            Utf8ToUtf16({reinterpret_cast<const char*>(Body.data()) + i, end - i});
        // Strings collected before this one stay in the list; the replay takes them again and
        // stops here too.
        if (!text) return {};
        std::u16string translated = Table.Unicode(*text);
        // As for UTF-16, the loop goes on so that every collected string is taken in the replay.
        if (!WellFormedUtf16(translated)) holds = false;
        std::string bytes = Utf16ToUtf8(translated);
        t.Payload.insert(t.Payload.end(), bytes.begin(), bytes.end());
        if (end < Body.size()) t.Payload.push_back(0);
        AppendDisplay(t.Old, Utf16ToUtf8(*text), firstOld);
        AppendDisplay(t.New, bytes, firstNew);
        i = end + 1;
    }
    TrimTerminators(t.Old);
    TrimTerminators(t.New);
    t.Result = holds ? Outcome::Changed : Outcome::CannotHold;
    return t;
}

// A Unicode payload (encodings 1, 2, 3) as encoding 0, each string and terminator kept, the byte
// order marks dropped; nothing when a character lies beyond Latin-1 or the bytes do not decode.
std::optional<std::vector<uint8_t>> AsLatin1(std::span<const uint8_t> Payload) {
    std::vector<uint8_t> out{0};
    // One character above 0xFF refuses the whole payload, since a frame has a single encoding byte
    // for all its strings.
    auto put = [&out](char32_t c) {
        if (c > 0xFF) return false;
        out.push_back(static_cast<uint8_t>(c));
        return true;
    };
    const std::span<const uint8_t> body = Payload.subspan(1);
    if (Payload[0] == 3) {
        const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
        for (std::size_t i = 0; i < bytes.size();) {
            char32_t c = 0;
            const std::size_t n = DecodeUtf8(bytes, i, c);
            if (n == 0 || !put(c)) return std::nullopt;
            i += n;
        }
        return out;
    }
    // A stray last byte has no counterpart in one-byte text, so such a payload keeps its encoding.
    if (body.size() % 2) return std::nullopt;
    bool bigEndian = Payload[0] == 2, start = true;
    for (std::size_t i = 0; i < body.size(); i += 2) {
        // At the start of a string, a unit other than 0 is the mark: it sets the byte order and is
        // dropped. For example 01 FF FE E9 00 00 00 becomes 00 E9 00. A 0 unit there is the
        // terminator of an empty string and is kept.
        if (Payload[0] == 1 && start && (body[i] | body[i + 1]) != 0) {
            // Every string of encoding 1 begins with its byte order mark (TranslateUtf16 keeps it).
            bigEndian = body[i] == 0xFE;
            start = false;
            continue;
        }
        const char16_t c = static_cast<char16_t>(bigEndian ? body[i] << 8 | body[i + 1]
                                                           : body[i + 1] << 8 | body[i]);
        // After a terminator the next string of encoding 1 brings its own mark, possibly of the
        // other byte order.
        start = c == 0;
        if (!put(c)) return std::nullopt;
    }
    return out;
}

}  // namespace

namespace {

// Handles one frame in either pass. An empty payload or an unknown encoding byte gives the default
// result, Undecodable, and asks for no text.
FrameTextTranslation TranslateOne(std::span<const uint8_t> Payload, TTexts& Texts, bool Latin1) {
    if (Payload.empty()) return {};
    const std::span<const uint8_t> body = Payload.subspan(1);
    FrameTextTranslation t;
    switch (Payload[0]) {
        case 0:
            t = TranslateLatin1(body, Texts);
            break;
        case 1:
        case 2:
            t = TranslateUtf16(Payload[0], body, Texts);
            break;
        case 3:
            t = TranslateUtf8(body, Texts);
            break;
        default:
            return {};
    }
    if (t.Result == Outcome::Changed &&
        std::equal(t.Payload.begin(), t.Payload.end(), Payload.begin(), Payload.end()))
        t.Result = Outcome::Unchanged;
    // Comes after the comparison with the stored payload, so a text the table leaves alone is not
    // re-encoded just because it would fit in Latin-1.
    if (Latin1 && t.Result == Outcome::Changed && Payload[0] != 0)
        if (std::optional<std::vector<uint8_t>> narrow = AsLatin1(t.Payload))
            t.Payload = std::move(*narrow);
    // Only a Changed result carries bytes to write; Old and New stay for display.
    if (t.Result != Outcome::Changed) t.Payload.clear();
    return t;
}

}  // namespace

// The result has one entry per payload, in the same order, so the caller can match them by index.
std::optional<std::vector<FrameTextTranslation>> TranslateTextPayloads(
    const std::vector<std::span<const uint8_t>>& Payloads, TranslationTable& Table, bool Latin1,
    std::size_t Limit) {
    TTexts texts;
    // The collecting pass: its results are dropped, and narrowing to Latin-1 would be wasted work.
    for (std::span<const uint8_t> payload : Payloads) TranslateOne(payload, texts, false);
    if (!texts.Translate(Table, Limit)) return std::nullopt;
    std::vector<FrameTextTranslation> out;
    for (std::span<const uint8_t> payload : Payloads)
        out.push_back(TranslateOne(payload, texts, Latin1));
    return out;
}

std::vector<std::string> FrameTexts(std::span<const uint8_t> Payload) {
    // Texts that are only collected come back as they are: the frame read, translated by none.
    TTexts none;
    const FrameTextTranslation t = TranslateOne(Payload, none, false);
    std::vector<std::string> out;
    if (t.Result == Outcome::Undecodable) return out;
    // With "<=" an empty text still yields one empty string. "A", 0, "B" has size 3: the rounds
    // start at 0 and 2, and 4 ends the loop.
    for (std::size_t at = 0; at <= t.Old.size();) {
        const std::size_t end = std::min(t.Old.find('\0', at), t.Old.size());
        const std::string_view text(t.Old.data() + at, end - at);
        out.push_back(Payload[0] == 0 ? Text8ToUtf8(text) : std::string(text));
        at = end + 1;
    }
    return out;
}

namespace {

// Appends `c` as UTF-8; a lone surrogate U+DC80..U+DCFF (a byte that did not decode) as that byte.
void AppendShown(std::string& out, std::u16string_view units, std::size_t& i) {
    const char16_t c = units[i];
    if (c >= 0xDC80 && c <= 0xDCFF) {
        out += static_cast<char>(c - 0xDC00);
        ++i;
        return;
    }
    // Both halves of a surrogate pair go to the conversion together, as neither means anything
    // alone in UTF-8.
    const std::size_t n =
        IsHighSurrogate(c) && i + 1 < units.size() && IsLowSurrogate(units[i + 1]) ? 2 : 1;
    out += Utf16ToUtf8(units.substr(i, n));
    i += n;
}

}  // namespace

std::string Text8ToUtf8(std::string_view Text) {
    std::u16string units;
    if (AnsiCharset() != "UTF-8") {
        units = AnsiToUtf16(Text);
    } else {
        if (ValidUtf8(Text)) return std::string(Text);
        static const ByteCharset* const windows1251 = ByteCharset::Find("WINDOWS-1251");
        for (const char b : Text) {
            const auto byte = static_cast<unsigned char>(b);
            // A byte from 0x80 up without a character decodes to 0 and becomes a lone surrogate:
            // 0x98 would be U+DC98, which AppendShown turns back into the byte 0x98.
            const char16_t c = byte < 0x80 ? byte : windows1251 ? windows1251->Decode(byte) : 0;
            units += c ? c : static_cast<char16_t>(0xDC00 + byte);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < units.size();) AppendShown(out, units, i);
    return out;
}

}  // namespace velmora
