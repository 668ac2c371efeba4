#pragma once
#include <string_view>

namespace velmora {

// Where a run's log lines go: the window's text area, a test's list, standard output.
class LogSink {
public:
    virtual ~LogSink() = default;
    // One whole line of 8-bit text in the locale's character set, without a line end.
    virtual void AppendLine(std::string_view line) = 0;
};

}  // namespace velmora
