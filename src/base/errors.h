// Exception classes with a fixed meaning, split by how the catcher reacts.
//
// EBugCheckError: an internal assumption failed (a programming error or an impossible state),
// never a fault of the operator or the data; the control channel hands it to the crash reporter.
// EDisplayError: a message written for the operator, shown unchanged and never crash-reported.
#pragma once

#include <fmt/printf.h>

#include <stdexcept>
#include <string>

namespace nuvsec {

class EBugCheckError : public std::runtime_error {
 public:
  // "BUGCHECK: " + message.
  explicit EBugCheckError(const std::string& message)
      : std::runtime_error("BUGCHECK: " + message) {}

  // The printf-style format filled with the arguments, without the prefix.
  template <typename... Args>
  EBugCheckError(const char* format, const Args&... args)
      requires(sizeof...(Args) > 0)
      : std::runtime_error(fmt::sprintf(format, args...)) {}
};

class EDisplayError : public std::runtime_error {
 public:
  explicit EDisplayError(const std::string& message) : std::runtime_error(message) {}

  template <typename... Args>
  EDisplayError(const char* format, const Args&... args)
      requires(sizeof...(Args) > 0)
      : std::runtime_error(fmt::sprintf(format, args...)) {}
};

}  // namespace nuvsec
