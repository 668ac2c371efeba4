#pragma once
// One pair for the family of error classes, which differ in their message alone: raised by the
// platform layer and by the components built on it. Every class carries one message text; the
// texts are the system's own and are used exactly.

#include <exception>
#include <string>

namespace velmora {

// Root of every error the system raises; `what()` and `Message()` give the same text.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

// "Cannot open file %s", filled with the name exactly as the caller passed it.
class EFOpenError : public EStreamError {
public:
    explicit EFOpenError(const std::string& fileName);
};

// "Stream read error": a read delivered fewer bytes than asked.
class EReadError : public EStreamError {
public:
    EReadError();
};

// "Stream write error": a write took fewer bytes than asked; with the system's error number,
// its reason follows ("Stream write error: No space left on device").
class EWriteError : public EStreamError {
public:
    EWriteError();
    explicit EWriteError(int errorCode);
};

// "File %s changed since it was read": a file that was read to be written back is no longer the
// file or the content that was read, so it is not written.
class EFileChangedError : public EStreamError {
public:
    explicit EFileChangedError(const std::string& fileName);
};

// A file operation other than a read or write failed (the size or position of an open file
// could not be had, a file beside could not be made, the disk is full): the system's text for
// the error number ("No space left on device"), never the bare number.
class EInOutError : public Exception {
public:
    explicit EInOutError(int errorCode);
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// "List index out of bounds (%d)", filled with the index.
class EStringListError : public Exception {
public:
    explicit EStringListError(long long index);
};

// "Array range out of bounds."
class ERangeError : public Exception {
public:
    ERangeError();
};

}  // namespace velmora
