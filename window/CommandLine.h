#pragma once
// The window program's command line, read whole before Qt starts, so that a wrong one is told as
// such with or without a display.

#include <optional>
#include <string>

namespace velmora {

struct CommandLine {
    bool help = false, version = false;
    bool platform = false;  // Qt's -platform is given: a display is not needed
    std::optional<std::string> folder, namesFrom;
};

// Reads `argv`, leaving Qt's own options for QApplication; the usage error, or nothing.
std::optional<std::string> ParseCommandLine(int argc, char* argv[], CommandLine& line);

// The text of --help.
const char* CommandLineHelp();

}  // namespace velmora
