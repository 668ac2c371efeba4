#pragma once
// The 10-byte tag header, ID3v2.4.0 structure section 3.1 (ID3v2.3.0 section 3.1 alike): "ID3",
// major version, revision, flags and the syncsafe size of what follows; the footer of section
// 3.4 repeats it with "3DI".

#include <cstdint>
#include <optional>

namespace velmora {

class TByteReader;
class TByteWriter;

struct TTagHeader {
    uint8_t Version = 0;
    uint8_t Revision = 0;
    uint8_t Flags = 0;
    uint32_t Size = 0;  // of everything after the header, footer excluded

    // The header at the reader's position; nothing when fewer than 10 bytes are left or they are
    // no header: not "ID3", a version or revision byte of 0xFF, a size byte with its high bit.
    // Any version is taken; the caller decides which it reads.
    static std::optional<TTagHeader> Parse(TByteReader& In);
    void Render(TByteWriter& Out) const;
    void RenderFooter(TByteWriter& Out) const;
};

}  // namespace velmora
