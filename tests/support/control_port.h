// Test support for the control channel: a free TCP port, and a settings-store file whose control
// channel listens on a given port, so tests running in parallel never compete for the default.
#pragma once

#include <cstdint>
#include <string>

namespace nuvsec::test {

// A TCP port that nothing listened on a moment ago: bound to port 0, read back and released.
std::uint16_t FreeTcpPort();

// Writes the settings-store file at `path` (what NUVSEC_REGISTRY names) with the settings
// version and the control-channel port; `server_lines` ("\"Name\"=value\n" each) are added to
// the server key.
void WriteSettingsStore(const std::string& path, std::uint16_t port,
                        const std::string& server_lines = "");

}  // namespace nuvsec::test
