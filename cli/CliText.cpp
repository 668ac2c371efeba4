#include "cli/CliText.h"

#include <typeinfo>

#include "core/ErrorReport.h"
#include "platform/Escape.h"
#include "platform/Exceptions.h"

namespace velmora {

std::string Counted(std::size_t n, std::string_view one, std::string_view many) {
    std::string text = std::to_string(n);
    text += ' ';
    text += n == 1 ? one : many;
    return text;
}

std::string ErrorText(std::exception_ptr error) {
    std::string message = ErrorMessage(error);
    bool own = false;
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        // The classes derived from Exception carry the platform's fixed texts.
        own = typeid(e) == typeid(Exception);
    } catch (...) {
    }
    // A sentence begins with a capital and a small letter ("Cannot open the journal ..."); the
    // core's messages begin with a word, never with a path, so that only a word is changed.
    if (own && message.size() > 1 && message[0] >= 'A' && message[0] <= 'Z' && message[1] >= 'a' &&
        message[1] <= 'z')
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return EscapeBytes(message);
}

std::string ShownPath(std::string_view operand, std::string_view below) {
    if (!below.empty() && below.back() == '/') below.remove_suffix(1);
    std::string path(operand);
    if (!below.empty()) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += below;
    }
    return EscapeBytes(path);
}

}  // namespace velmora
