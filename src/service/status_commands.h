// The control channel's status and configuration commands and the settings block they carry.
//
// GetChangeInfo reports the change journal once; Config reads or replaces the synchronisation
// settings as one block. Both run on the connection thread, one at a time.
#pragma once

#include <optional>
#include <string>

#include "config/setup_values.h"
#include "protocol/base_protocol.h"
#include "protocol/buffer_protocol.h"
#include "protocol/log_records.h"
#include "service/settings_access.h"

namespace nuvsec {

// The identifier at the head of a settings block.
inline constexpr char kConfigIdentifier[] = "TAV";

// Writes the settings block: the identifier and the synchronisation settings (kSyncSettings).
void WriteSettingsBlock(TBaseProtocol& out, const TSetupValues& values);
// Reads the synchronisation settings that follow the identifier into `values`.
void ReadSettingsValues(TBaseProtocol& in, TSetupValues& values);
// Copies the synchronisation settings (those of the block) from `from` into `to`.
void CopySyncSettings(const TSetupValues& from, TSetupValues& to);

// The first number or list setting of `values` outside the values it accepts (kSyncSettings) and
// different from `current`, as the operator's message; nothing when every one is acceptable.
std::optional<std::string> OutOfRangeSetting(const TSetupValues& values,
                                             const TSetupValues& current);

// The journal's flag, its bytes with their length and 0; then the journal is emptied. A journal
// whose run did not commit is emptied first.
void GetChangeInfo(TLogRecords& journal, bool changes_committed, TBufferProtocol& response);

// Config: a false Boolean asks for the block; true followed by a block replaces and saves the
// settings. A wrong identifier raises EDisplayError "Incorrect config stream!". The whole block
// is read before anything changes, so a short body changes no setting. A number or list value
// outside its range or choices raises EDisplayError naming it; nothing changes or is saved.
void Config(TBufferProtocol& request, TBufferProtocol& response, TSettingsAccess& settings);

}  // namespace nuvsec
