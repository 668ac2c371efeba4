#pragma once
// Decoding the text of a text frame's payload into 8-bit text (code points 0x00 to 0xFF taken
// as bytes). Tid3v2tag::GetTextFrame, declared with the tag object, is built on this.

#include <cstdint>
#include <span>
#include <string>

namespace velmora {

class TMemoryStream;
class TFrameIndex;

// Result codes of GetTextFrame and DecodeText.
enum TextResult : uint8_t {
    TextFound = 0,         // text found, not empty
    TextNone = 1,          // no frame with that ID yields text
    TextEmptyPayload = 2,  // payload empty or only the encoding byte
    TextNotTextFrame = 3,  // not a text-frame ID (length, first letter, TXXX)
    TextBeyondLatin1 = 4,  // a character above 0xFF
    TextBadEncoding = 5,   // an encoding byte other than 0, 1, 2, 3 and 9
    TextInvalid = 8,       // control character, missing BOM, final 0xFF, cut-off UTF-8 pair
    TextEncrypted = 9,     // the frame is encrypted
};

// Decodes a text frame's payload (byte 0 the encoding: 0 ISO-8859-1, 1 UTF-16 with BOM, 2
// UTF-16BE, 3 UTF-8, 9 UTF-16LE) into `Text`; returns a TextResult.
uint8_t DecodeText(std::span<const uint8_t> payload, std::string& Text);
// The same over a frame's Data stream, all of it whatever its position.
uint8_t DecodeText(const TMemoryStream& Data, std::string& Text);

// The text of a text frame's payload as UTF-8, whatever its encoding (0 ISO-8859-1, 1 UTF-16 with
// a BOM per string, 2 UTF-16BE, 3 UTF-8, 9 UTF-16LE), for display: every string of a list, joined
// by a 0 byte, the final terminators left out; bytes that do not decode become U+FFFD. Empty for
// an empty payload or another encoding byte.
std::string TextAsUtf8(std::span<const uint8_t> payload);

// Whether GetTextFrame reads frames of this ID: four characters, "T" first, not TXXX.
bool IsTextFrameID(const std::string& ID);
// GetTextFrame's reading of one frame, whatever its ID: restores its payload, then decodes it.
// TextNone when the frame yields no text (a search goes on to the next frame of the ID), else
// GetTextFrame's result. Lets a caller read every ID in one pass over the frames.
uint8_t ReadTextOfFrame(TFrameIndex& Frames, int Index, std::string& Text);

}  // namespace velmora
