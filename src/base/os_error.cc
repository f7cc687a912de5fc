#include "base/os_error.h"

#include <fmt/printf.h>

#include <cerrno>
#include <cstring>

namespace nuvsec {

std::string SysErrorMessage(int error_code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be into buffer.
  const char* text = strerror_r(error_code, buffer, sizeof(buffer));
  return text != nullptr ? std::string(text) : std::string();
}

EOSError OSErrorFromErrno(int error_code) {
  if (error_code == 0) return EOSError(0, "A call to an OS function failed");
  return EOSError(error_code, fmt::sprintf("System Error.  Code: %d.\r\n%s", error_code,
                                           SysErrorMessage(error_code)));
}

void RaiseLastOSError() { RaiseLastOSError(errno); }

void RaiseLastOSError(int error_code) { throw OSErrorFromErrno(error_code); }

}  // namespace nuvsec
