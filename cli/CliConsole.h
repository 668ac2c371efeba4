#pragma once
// Standard output and standard error of velmora-cli: result lines on standard output, a
// progress line on standard error only while that is a terminal, messages on standard error,
// each "velmora-cli: " + text (CONTRIBUTING.md, "Messages", has their style).

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "core/ErrorReport.h"

namespace velmora {

class CliConsole {
public:
    CliConsole();

    // One line on standard output.
    void Line(std::string_view line);
    // "velmora-cli: " + text as one line on standard error, after what standard output holds
    // so far; Warning puts "warning: " before the text.
    void Message(std::string_view text);
    void Warning(std::string_view text);
    // Shows "N entries, DIR" on a terminal's standard error, at most 10 times a second; DIR is
    // `below` under `operand` as the lines show paths (ShownPath), made only when it is shown.
    void Progress(std::size_t done, std::string_view operand, std::string_view below);
    // Takes the progress line away and writes out standard output; false when a write failed.
    bool Finish();

private:
    void Erase();
    void ErrorLine(std::string text);

    bool FProgressShown = false;
    bool FTerminal;      // standard error is a terminal
    bool FSameTerminal;  // and standard output is one too
    std::chrono::steady_clock::time_point FNextDraw{};
};

}  // namespace velmora
