#include "core/ErrorReport.h"

#include "platform/Exceptions.h"

namespace velmora {

std::string ErrorMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string ErrorReportText(std::string message) {
    // Bytes compare as the characters they end: the last byte of a multi-byte character is
    // above 0x7F, as the character's code is above that of ".".
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
    return message;
}

}  // namespace velmora
