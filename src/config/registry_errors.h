// Errors of the settings store.
//
// ERegistryException is the registry error: a value of the wrong kind, a failed read or write of
// a value, or a store file that cannot be read, parsed or written (its message then starts with
// "<path>:<line>: " or names the file). Callers catch it only at the edges.
#pragma once

#include <stdexcept>
#include <string>

namespace nuvsec {

class ERegistryException : public std::runtime_error {
 public:
  explicit ERegistryException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace nuvsec
