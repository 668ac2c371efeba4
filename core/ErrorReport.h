#pragma once
// How an error that ends a handler or a command is told to the user.

#include <exception>
#include <string>

namespace velmora {

// The message of an error (the system's own texts for the errors it raises).
std::string ErrorMessage(std::exception_ptr error);

// The text of the standard error report: the message, with a full stop after it when its last
// character comes after "." in the code table.
std::string ErrorReportText(std::string message);

}  // namespace velmora
