// The process-wide settings object (TSetup, created by the program entry) seen through the
// control channel's settings interface. Thread-safe as TSetup is.
#pragma once

#include "service/settings_access.h"

namespace nuvsec {

// Valid while the program entry's settings object exists.
TSettingsAccess& ProcessSettings();

}  // namespace nuvsec
