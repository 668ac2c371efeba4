#pragma once
// What the tests of the tag file reader and of tag loading share: a fixture that loads a file
// written by the test, and the whole-string unsynchronisation rule the reader must follow.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Id3v2Builders.h"
#include "TempDir.h"
#include "id3v2/id3v2.h"

namespace velmora::test {

// One tag file per test, loaded from `offset` on.
class Id3v2Load : public ::testing::Test {
protected:
    TempDir dir;
    std::string path;

    uint16_t Run(Tid3v2tag& t, const Bytes& file, int64_t offset = 0) {
        path = dir.Write("tag.mp3", file);
        return t.LoadFromFile(path, offset);
    }
};

inline Bytes PayloadOf(const Tid3v2tag& t, int index) {
    auto data = t.FrameIndex().Data(index).Bytes();
    return Bytes(data.begin(), data.end());
}

inline Bytes Contents(const TMemoryStream& m) {
    return Bytes(m.Bytes().begin(), m.Bytes().end());
}

// The reader's rule on a whole byte string at once: a 0x00 is dropped when the stored byte
// before it is 0xFF and the stored byte after it is 0x00 or 0xE0 and above. Returns the offsets
// of the dropped zeros.
inline std::vector<uint32_t> DroppedZeros(const Bytes& s) {
    std::vector<uint32_t> dropped;
    for (std::size_t k = 1; k + 1 < s.size(); ++k)
        if (s[k] == '\0' && uint8_t(s[k - 1]) == 0xFF &&
            (s[k + 1] == '\0' || uint8_t(s[k + 1]) >= 0xE0))
            dropped.push_back(uint32_t(k));
    return dropped;
}

inline Bytes Resynchronise(const Bytes& s) {
    Bytes out;
    const std::vector<uint32_t> dropped = DroppedZeros(s);
    auto next = dropped.begin();
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (next != dropped.end() && *next == k) {
            ++next;
            continue;
        }
        out += s[k];
    }
    return out;
}

}  // namespace velmora::test
