// What the control channel needs of the settings object: a snapshot to read, a replace of
// chosen fields, and a save to the store. The data module supplies the process-wide settings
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
  // Writes every setting to the settings store; raises the store's error.
  virtual void Save() = 0;
};

}  // namespace nuvsec
