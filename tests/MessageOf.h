#pragma once
// The message of the error of type E that `f` raises, or "(nothing raised)".

#include <string>

namespace velmora::test {

template <class E, class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

}  // namespace velmora::test
