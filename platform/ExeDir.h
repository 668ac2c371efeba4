#pragma once
#include <string>

namespace velmora {

// The running executable's directory: its full path up to, not including, the last "/".
// Empty when the path cannot be read.
std::string ExecutableDirectory();

}  // namespace velmora
