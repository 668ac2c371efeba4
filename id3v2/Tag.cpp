#include "id3v2/Tag.h"

#include <optional>

#include "id3v2/Loader.h"
#include "id3v2/ResultCodes.h"
#include "id3v2/TagReader.h"
#include "id3v2/TextReading.h"
#include "platform/Exceptions.h"
#include "platform/FileAttributes.h"
#include "platform/Streams.h"

namespace velmora {

// The index would release its frames by itself; clearing first keeps the documented order.
Tid3v2tag::~Tid3v2tag() {
    FFrameIndex.Clear();
}

uint16_t Tid3v2tag::LoadFromFile(const std::string& FileName, int64_t StartOffset) {
    return Load(FileName, nullptr, StartOffset);
}

uint16_t Tid3v2tag::LoadFromOpenFile(const TFileStream& File, int64_t StartOffset) {
    return Load(File.FileName(), &File, StartOffset);
}

uint16_t Tid3v2tag::Load(const std::string& FileName, const TFileStream* File,
                         int64_t StartOffset) {
    const uint32_t tagStart = static_cast<uint32_t>(StartOffset);
    TTagReader reader(*this, tagStart);
    uint16_t result = kLoadOk;
    FStoredTag.clear();
    try {
        // Opens regular files only, without following a link and without blocking on a FIFO
        // or device; anything else raises EFOpenError. Opening before the attributes are
        // taken spares a second lookup of the name for the file that opens; an entry that
        // does not open still gets its attributes, a name without an entry none.
        auto readOnly = [](const TFileAttributes& Attributes) {
            return Attributes.ReadOnly || Attributes.Hidden || Attributes.System;
        };
        if (File) {
            // Its holder learns whether it may write by opening it for writing.
            reader.UseFile(*File);
            FReadOnly = false;
        } else {
            try {
                reader.OpenFile(FileName);
            } catch (const EFOpenError&) {
                if (const std::optional<TFileAttributes> entry = EntryAttributes(FileName))
                    FReadOnly = readOnly(*entry);
                throw;
            }
            FReadOnly =
                readOnly(OpenFileAttributes(FileName, reader.FileHandle(), reader.FileStatus()));
        }
        if (reader.FileSize() <= int64_t{tagStart}) {
            result = kLoadOffsetPastEnd;
        } else {
            reader.SeekFile(tagStart);
            FFileName = FileName;
            result = TTagLoader(*this, reader).LoadTag();
            // Its holder may rewrite the file: the tag's bytes as stored save reading them again.
            if (File && result == kLoadOk && tagStart == 0) FStoredTag = reader.StoredTag();
        }
    } catch (const EReadError&) {
        result = kLoadReadError;
    } catch (const EInOutError&) {
        result = kLoadInOutError;
    } catch (const EFOpenError&) {
        result = kLoadOpenError;
    }
    reader.ReleaseReader();
    return result;
}

uint8_t Tid3v2tag::GetTextFrame(const std::string& ID, std::string& Text) {
    Text.clear();
    if (!IsTextFrameID(ID)) return TextNotTextFrame;
    TFrameIndex& frames = FFrameIndex;
    for (int i = 1; i <= static_cast<int>(frames.Count()); ++i) {
        if (frames.GetFrameID(i) != ID) continue;
        const uint8_t result = ReadTextOfFrame(frames, i, Text);
        if (result != TextNone) return result;
    }
    return TextNone;
}

}  // namespace velmora
