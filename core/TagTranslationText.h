#pragma once
// The text of one ID3v2 text frame translated: every string of the payload (a version 4 frame
// may hold a list), in the frame's own encoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

class TranslationTable;

struct FrameTextTranslation {
    enum class Outcome {
        Unchanged,
        Changed,
        CannotHold,   // the translation has text the frame's encoding cannot store
        Undecodable,  // the payload is no text this translation can read back exactly
    };
    Outcome Result = Outcome::Undecodable;
    std::vector<uint8_t> Payload;  // the new payload, when Changed
    // For display: UTF-8 for the Unicode encodings, the stored bytes for encoding 0; the strings
    // of a list joined by a 0 byte, the final terminators left out.
    std::string Old, New;
};

// The payloads of one file's text frames translated, with one look at the table file for all of
// them (TranslationTable::TranslateTagBatch). Encoding 0 (8-bit text, in practice often a code
// page such as Windows-1251) goes byte by byte through [mp3tag]; UTF-16 (encodings 1 and 2) and
// UTF-8 (encoding 3) per UTF-16 code unit through [id3v2] or [translate]. The encoding byte, byte
// order marks and terminators are kept; with `Latin1`, a changed Unicode text whose translation
// fits in Latin-1 is stored in encoding 0 instead, terminators of that width. Nothing when the
// translated texts would take more than `Limit` bytes in all.
std::optional<std::vector<FrameTextTranslation>> TranslateTextPayloads(
    const std::vector<std::span<const uint8_t>>& Payloads, TranslationTable& Table,
    bool Latin1 = false, std::size_t Limit = SIZE_MAX);

// The strings of a text frame's payload, for display as UTF-8: encoding 0 through Text8ToUtf8.
// Empty for a payload that is no text.
std::vector<std::string> FrameTexts(std::span<const uint8_t> Payload);

// An 8-bit tag text (ID3v1, ID3v2 encoding 0) as UTF-8, for display: as the [mp3tag] section
// reads it. Where the locale's character set is an 8-bit one, in that; in a UTF-8 locale, a text
// that is valid UTF-8 as it is, any other in Windows-1251, the code page that the [mp3tag] keys
// of tt.ini and of every shipped table stand for. A byte without a character there stays as it
// is (EscapeBytes shows it as \xNN).
std::string Text8ToUtf8(std::string_view Text);

}  // namespace velmora
