// One pair for the family of error classes, which differ in their message alone.
#include "Exceptions.h"

#include <cstring>

namespace velmora {

EFOpenError::EFOpenError(const std::string& fileName)
    : EStreamError("Cannot open file " + fileName) {}

EReadError::EReadError() : EStreamError("Stream read error") {}

EWriteError::EWriteError() : EStreamError("Stream write error") {}

// Zero means no error number is known: strerror(0) would add a reason that describes success, so
// the plain text is used.
EWriteError::EWriteError(int errorCode)
    : EStreamError(errorCode == 0
                       ? std::string("Stream write error")
                       : std::string("Stream write error: ") + std::strerror(errorCode)) {}

EFileChangedError::EFileChangedError(const std::string& fileName)
    : EStreamError("File " + fileName + " changed since it was read") {}

// The strerror text is copied into the message at once, as a later call may overwrite its buffer;
// the number is kept for ErrorCode().
EInOutError::EInOutError(int errorCode)
    : Exception(std::strerror(errorCode)), FErrorCode(errorCode) {}

// The index is signed, so -1 reads "(-1)".
EStringListError::EStringListError(long long index)
    : Exception("List index out of bounds (" + std::to_string(index) + ")") {}

ERangeError::ERangeError() : Exception("Array range out of bounds.") {}

}  // namespace velmora
