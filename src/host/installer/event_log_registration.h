// Registration of a custom event log and of the service as one of its sources, in the settings
// store under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log name>.
//
// Each operation is one atomic store update; errors carry the fixed messages of the
// registration ("RegisterEventLogSource: ..."). Thread-safe as far as the store is.
#pragma once

#include <string>

#include "host/installer/service_installer.h"

namespace nuvsec {

inline constexpr const char* kEventLogRootKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// Creates the log key with its values unless it exists; an existing log stays unchanged.
// `executable_directory` ends with "/".
void CreateCustomEventLog(const ServiceInstallIdentity& identity,
                          const std::string& executable_directory);

// Adds the service name to the log's "Sources" (unless an entry matches without regard to
// case) and writes the source key.
void RegisterEventLogSource(const ServiceInstallIdentity& identity,
                            const std::string& executable_directory);

// Removes the service name from "Sources"; when no source remains, the log key goes with all
// its subkeys.
void UnRegisterEventLogSource(const ServiceInstallIdentity& identity);

}  // namespace nuvsec
