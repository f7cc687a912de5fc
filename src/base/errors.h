// Exception classes with a fixed meaning, split by how the catcher reacts.
//
// EExpectedFailure: the marker of every expected failure (the operator's or the environment's,
// not the program's): it ends the operation with its message and is never crash-reported. An
// expected exception class derives from it besides its standard base; IsExpectedFailure is the
// one place that tells expected failures from those the crash reporter gets.
// EBugCheckError: an internal assumption failed (a programming error or an impossible state),
// never a fault of the operator or the data; the control channel hands it to the crash reporter.
// EDisplayError: a message written for the operator, shown unchanged and never crash-reported.
#pragma once

#include <fmt/printf.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace nuvsec {

class EExpectedFailure {
 protected:
  EExpectedFailure() = default;
  ~EExpectedFailure() = default;
};

// True when `failure` is an expected failure; false for any other failure and for none.
inline bool IsExpectedFailure(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const EExpectedFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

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

class EDisplayError : public std::runtime_error, public EExpectedFailure {
 public:
  explicit EDisplayError(const std::string& message) : std::runtime_error(message) {}

  template <typename... Args>
  EDisplayError(const char* format, const Args&... args)
      requires(sizeof...(Args) > 0)
      : std::runtime_error(fmt::sprintf(format, args...)) {}
};

}  // namespace nuvsec
