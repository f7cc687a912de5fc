// Failed operating-system calls, raised as EOSError.
//
// errno is mapped to a message in exactly one place (os_error.cc): "System Error.  Code: %d.\r\n%s"
// with the code and the system's text, or "A call to an OS function failed" when the call left
// no error code. Thread-safe: no shared state.
#pragma once

#include <stdexcept>
#include <string>

namespace nuvsec {

class EOSError : public std::runtime_error {
 public:
  EOSError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The system's text for an errno value ("No such file or directory").
std::string SysErrorMessage(int error_code);

// The exception for an errno value; code 0 gives "A call to an OS function failed".
EOSError OSErrorFromErrno(int error_code);

// Raises OSErrorFromErrno(errno) at the point of a failed call.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(int error_code);

}  // namespace nuvsec
