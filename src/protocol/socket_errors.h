// Failures of control-channel connections. All of them end the connection; all but
// EAssertionFailed are expected (logged as a warning, never crash-reported). EAssertionFailed is
// a broken assumption of this program, so the crash reporter gets it.
//
// Socket errors are mapped from asio/errno codes in exactly one place (MapSocketError) and worded
// as "Socket error #<code> - <system text>".
#pragma once

#include <asio/error_code.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace nuvsec {

// The peer closed the connection, or this side closed it and read on.
class EConnClosedGracefully : public std::runtime_error, public EExpectedFailure {
 public:
  EConnClosedGracefully() : std::runtime_error("Connection Closed Gracefully.") {}
};

// A read waited longer than the connection's read time-out.
class EReadTimeout : public std::runtime_error, public EExpectedFailure {
 public:
  EReadTimeout() : std::runtime_error("Read timed out.") {}
  explicit EReadTimeout(const std::string& message) : std::runtime_error(message) {}
};

class ESocketError : public std::runtime_error, public EExpectedFailure {
 public:
  ESocketError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// An operation was given up on purpose; ends the connection silently.
class EAbort : public std::runtime_error, public EExpectedFailure {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
};

// A broken internal assumption of the connection layer; the text is fixed by the raiser.
class EAssertionFailed : public std::logic_error {
 public:
  explicit EAssertionFailed(const std::string& message) : std::logic_error(message) {}
};

// Rewrites the socket layer's "Socket Error # %d\r\n%s" text: one trailing "." removed,
// "\r\n" becomes " - ", "# " becomes "#", and an "E" as 8th character becomes "e".
std::string RewriteSocketErrorText(std::string text);

// The worded message for a socket error code and the system's description of it.
std::string SocketErrorMessage(int code, std::string_view description);

// Raises the exception for a failed socket operation: end of stream as EConnClosedGracefully,
// a receive time-out as EReadTimeout, anything else as ESocketError.
[[noreturn]] void RaiseSocketError(const asio::error_code& error);

}  // namespace nuvsec
