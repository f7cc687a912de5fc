// Exceptions of the card registry client, split by how a caller reacts to them.
//
// ETAVError: the registry answered, but not with a usable result (a status that is not a
// success, or a body that is not well-formed JSON). EHttpTransportError: the request did not
// complete (network, name resolution, TLS, time-out); it keeps the transport's own text. Both are
// expected failures: the registry or the way to it failed, not this program.
// EFCreateError: a debug dump file could not be written.
#pragma once

#include <stdexcept>
#include <string>

#include "base/errors.h"

namespace nuvsec {

class ETAVError : public std::runtime_error, public EExpectedFailure {
 public:
  explicit ETAVError(const std::string& message) : std::runtime_error(message) {}
};

// The transport's failure code is kept so callers can tell a time-out from a refused
// connection without parsing the text.
class EHttpTransportError : public std::runtime_error, public EExpectedFailure {
 public:
  EHttpTransportError(int code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class EFCreateError : public std::runtime_error {
 public:
  explicit EFCreateError(const std::string& message) : std::runtime_error(message) {}
};

// The message of a body that is not well-formed JSON.
inline constexpr const char* kInvalidJsonMessage = "Vigane JSON andmestruktuur vastuses!";

}  // namespace nuvsec
