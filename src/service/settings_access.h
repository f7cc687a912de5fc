// What the control channel needs of the settings object: a snapshot to read, a replace of
// chosen fields, and a save of the synchronisation settings to the store. The data module supplies the process-wide settings
// behind it; tests supply an in-memory one. Implementations must be thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "config/setup_values.h"

namespace nuvsec {

class TSettingsAccess {
 public:
  virtual ~TSettingsAccess() = default;
  // An immutable snapshot of every setting.
  virtual std::shared_ptr<const TSetupValues> Values() const = 0;
  // Applies `change` to a copy of the values and publishes the copy.
  virtual void Update(const std::function<void(TSetupValues&)>& change) = 0;
  // Writes the synchronisation settings of `values` (what the control channel's settings block
  // carries) onto the store as it is on disk now, and nothing else, so settings that another
  // writer changed meanwhile (the settings menu) keep their new values; raises the store's
  // error.
  virtual void SaveSyncSettings(const TSetupValues& values) = 0;
};

}  // namespace nuvsec
