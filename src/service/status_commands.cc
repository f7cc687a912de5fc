/*
 * Serves the control channel's configuration and change-report commands. A settings block is the
 * identifier followed by one wire value per kSyncSettings entry, in table order, so the writer and
 * the reader must walk the same table. Config either sends the current block or reads a
 * replacement into a copy of the current values. It then checks the replacement's numbers and
 * copies and saves only the table's settings. GetChangeInfo sends the journal once and empties it.
 */
#include "service/status_commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/errors.h"
#include "config/sync_settings.h"

namespace nuvsec {

void WriteSettingsBlock(TBaseProtocol& out, const TSetupValues& v) {
  out.WriteString(kConfigIdentifier);
  for (const TSyncSetting& s : kSyncSettings) {
    switch (s.Type) {
      case TWireType::kString: out.WriteString(SettingField<std::string>(v, s)); break;
      case TWireType::kBoolean: out.WriteBoolean(SettingField<bool>(v, s)); break;
      case TWireType::kByte:
        // A byte setting keeps only its low 8 bits on the wire, so 258 would go out as 2.
        out.WriteByte(static_cast<std::uint8_t>(SettingField<int>(v, s) & 0xFF));
        break;
      case TWireType::kInteger: out.WriteInteger(SettingField<int>(v, s)); break;
    }
  }
}

void ReadSettingsValues(TBaseProtocol& in, TSetupValues& v) {
  for (const TSyncSetting& s : kSyncSettings) {
    switch (s.Type) {
      case TWireType::kString: SettingField<std::string>(v, s) = in.ReadString(); break;
      case TWireType::kBoolean: SettingField<bool>(v, s) = in.ReadBoolean(); break;
      case TWireType::kByte: SettingField<int>(v, s) = in.ReadByte(); break;
      case TWireType::kInteger: SettingField<int>(v, s) = in.ReadInteger(); break;
    }
  }
}

void CopySyncSettings(const TSetupValues& from, TSetupValues& to) {
  for (const TSyncSetting& s : kSyncSettings) {
    // Each table entry holds a member pointer, and std::visit picks its type. Every listed field
    // is copied whatever its type, and fields outside the table stay as they are in `to`.
    std::visit([&](auto member) { to.*member = from.*member; }, s.Member);
  }
}

std::optional<std::string> OutOfRangeSetting(const TSetupValues& values,
                                             const TSetupValues& current) {
  for (const TSyncSetting& s : kSyncSettings) {
    // Strings and Booleans carry no range, so only number settings are checked.
    if (s.Type != TWireType::kByte && s.Type != TWireType::kInteger) continue;
    const int value = SettingField<int>(values, s);
    // A value the store already holds may come back unchanged, so a core service can still
    // change other settings while the operator has not yet corrected it.
    if (value == SettingField<int>(current, s)) continue;
    if (value < s.Minimum || value > s.Maximum) {
      return fmt::format("Seade {}: väärtus {} ei ole lubatud ({}..{})", s.Name, value,
                         s.Minimum, s.Maximum);
    }
  }
  return std::nullopt;
}

void GetChangeInfo(TLogRecords& journal, bool changes_committed, TBufferProtocol& response) {
  // The records of a run that did not commit are never reported.
  if (!changes_committed) journal.SetSize(0);
  response.WriteBoolean(journal.Flag);
  response.WriteMemory(*journal.Block(), true);
  response.WriteInteger(0);
  journal.SetSize(0);
}

void Config(TBufferProtocol& request, TBufferProtocol& response, TSettingsAccess& settings) {
  const bool replace = request.ReadBoolean();
  if (!replace) {
    WriteSettingsBlock(response, *settings.Values());
    return;
  }
  if (request.ReadString() != kConfigIdentifier) throw EDisplayError("Incorrect config stream!");
  const std::shared_ptr<const TSetupValues> current = settings.Values();
  // Reading into a copy of the current values has two effects. Fields the block does not carry
  // keep their present values. A read that fails midway leaves the live settings untouched,
  // because Update has not yet run.
  TSetupValues received = *current;
  ReadSettingsValues(request, received);
  if (auto refusal = OutOfRangeSetting(received, *current)) throw EDisplayError(*refusal);
  settings.Update([&received](TSetupValues& values) { CopySyncSettings(received, values); });
  settings.SaveSyncSettings(received);
}

}  // namespace nuvsec
