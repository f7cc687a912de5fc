// Database errors: EDatabaseError and the one mapping from a Firebird status vector to it.
//
// An EDatabaseError keeps the Firebird error code (the first code of the status vector, 0 when
// the failure did not come from the server, e.g. a client library that cannot be loaded) and a
// message made of the server's status messages only, each starting with a capital letter and
// ending with a full stop and "\r\n"; SQL code and SQL state lines are left out.
// Immutable after construction; thread-safe to read.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"

namespace nuvsec {

// Firebird error codes the service tells apart.
inline constexpr std::int64_t kFbUniqueKeyViolation = 335544665;  // isc_unique_key_violation
inline constexpr std::int64_t kFbProcedureException = 335544517;  // isc_except

class EDatabaseError : public std::runtime_error {
 public:
  EDatabaseError(const std::string& message, std::int64_t error_code,
                 std::vector<std::int64_t> codes = {})
      : std::runtime_error(message), error_code_(error_code), codes_(std::move(codes)) {}

  // The first code of the status vector (0 when none).
  std::int64_t error_code() const { return error_code_; }
  // Every error code of the status vector, in order.
  const std::vector<std::int64_t>& codes() const { return codes_; }
  // True when the status says the connection is gone (network failure, database or
  // connection shut down, invalid handle).
  bool IsLostConnection() const;

 private:
  std::int64_t error_code_;
  std::vector<std::int64_t> codes_;
};

// Raised when a statement or transaction needs the connection while it is closed, for example
// after a lost connection was closed underneath a running command: "Database not connected."
class EDatabaseNotConnected : public EDatabaseError, public EExpectedFailure {
 public:
  EDatabaseNotConnected();
};

// True for the codes that mean the connection to the server is lost.
bool IsLostConnectionCode(std::int64_t code);

// Composes one status message as the service shows it: first letter upper-cased, a full stop
// at the end unless there is one already, then "\r\n".
std::string ComposeStatusLine(std::string line);

// The mapping: an error built from a Firebird status vector (an array of ISC_STATUS as
// IStatus::getErrors returns it). `interpret` renders one message and advances the vector
// (fb_interpret of the client library); without it the messages are "Firebird error <code>".
using FbInterpretFn = int (*)(char* buffer, unsigned int size, const intptr_t** vector);
EDatabaseError MapStatusVector(const intptr_t* vector, FbInterpretFn interpret);

}  // namespace nuvsec
