// The Firebird client library, loaded at run time.
//
// LoadFbClient opens a client library with dlopen (once per path; libraries stay loaded for
// the life of the process, as unloading a client with live threads is unsafe) and reaches it
// through fb_get_master_interface. Thread-safe.
#pragma once

#include <firebird/Interface.h>

#include <string>

#include "db/db_error.h"

namespace nuvsec {

struct TFbClient {
  std::string path;
  Firebird::IMaster* master = nullptr;
  FbInterpretFn interpret = nullptr;  // fb_interpret, for status messages
};

// The loaded client at `path` (a file path or a bare name for the library search path).
// Throws EDatabaseError (code 0) when it cannot be loaded or lacks the master interface.
const TFbClient& LoadFbClient(const std::string& path);

}  // namespace nuvsec
