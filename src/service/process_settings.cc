/*
 * Adapts the process-wide setup object to the settings interface; each call forwards to Setup() at
 * the time it is made, holding no state of its own.
 */
#include "service/process_settings.h"

#include "config/setup.h"

namespace nuvsec {
namespace {

class TSetupAccess : public TSettingsAccess {
 public:
  std::shared_ptr<const TSetupValues> Values() const override { return Setup().Values(); }
  void Update(const std::function<void(TSetupValues&)>& change) override { Setup().Update(change); }
  void SaveSyncSettings(const TSetupValues& values) override { Setup().SaveSyncSettings(values); }
};

}  // namespace

TSettingsAccess& ProcessSettings() {
  // Built once on first use, even with concurrent first callers, and shared by every caller.
  static TSetupAccess access;
  return access;
}

}  // namespace nuvsec
