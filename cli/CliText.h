#pragma once
// The wording that every command of velmora-cli shares: a count with its noun, an error's message
// after "velmora-cli: ", and a path as the command line reaches it.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"

namespace velmora {

// An error whose message is written for the command line and stands as it is after
// "velmora-cli: " ("PATH: not a directory").
class CliError : public Exception {
public:
    using Exception::Exception;
};

// `n` and the noun for that number: "1 entry", "2 entries", "0 entries".
std::string Counted(std::size_t n, std::string_view one, std::string_view many);

// The message of an error, to follow "velmora-cli: ". The platform's texts (the streams'
// "Cannot open file %s", "Stream read error", "Stream write error", the system's reasons) stand
// as they are; a sentence of the program's own, which the window shows as it stands in its error
// box, begins here in lower case. No full stop is added; escaped as paths are (EscapeBytes).
std::string ErrorText(std::exception_ptr error);

// The path `below` (relative to `operand`; a directory's may end in "/") under the operand as the
// command line named it, escaped (EscapeBytes): the path by which a shell reaches the entry.
std::string ShownPath(std::string_view operand, std::string_view below);

}  // namespace velmora
