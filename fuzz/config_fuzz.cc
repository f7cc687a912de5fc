// Fuzz target: the Config command's reader. A body either fails without changing or saving
// any setting, or replaces them with values in their ranges so that the block read back
// decodes to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/buffer_protocol.h"
#include "service/status_commands.h"
#include "support/memory_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvsec;
  TMemorySettings settings;
  TBufferProtocol defaults(32);
  WriteSettingsBlock(defaults, *settings.Values());

  TBufferProtocol request(32), response(32);
  request.Assign(std::string(reinterpret_cast<const char*>(data), size));
  try {
    Config(request, response, settings);
  } catch (const std::exception&) {
    if (*settings.Values() != TSetupValues{} || settings.saves() != 0) std::abort();
    return 0;
  }
  if (response.GetSize() > 0) {
    if (response.Bytes() != defaults.Bytes() || settings.saves() != 0) std::abort();
    return 0;
  }
  if (settings.saves() != 1) std::abort();
  // Every number and list setting accepted lies in its range.
  if (OutOfRangeSetting(*settings.Values(), TSetupValues{})) std::abort();
  // Replacing with the block now stored changes nothing.
  TBufferProtocol stored(32);
  stored.WriteBoolean(true);
  WriteSettingsBlock(stored, *settings.Values());
  TMemorySettings again(*settings.Values());
  TBufferProtocol reply(32);
  stored.SetPosition(0);
  Config(stored, reply, again);
  if (*again.Values() != *settings.Values()) std::abort();
  return 0;
}
