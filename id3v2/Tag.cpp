#include "id3v2/Tag.h"

namespace velmora {

// The index would release its frames by itself; clearing first keeps the documented order.
Tid3v2tag::~Tid3v2tag() {
    FFrameIndex.Clear();
}

}  // namespace velmora
