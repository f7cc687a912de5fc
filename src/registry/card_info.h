// TCardInfo: one card as the card registry delivers it; TCardsArray: the list of them, in the
// order received. Plain values; the array owns its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/variant.h"

namespace nuvsec {

struct TCardInfo {
  std::int32_t CardId = 0;
  std::int32_t UserId = 0;
  std::optional<std::string> PersonCode;
  std::string FirstName;
  std::string LastName;
  std::optional<std::string> CardNumber;
  std::optional<std::string> ChipNumber;
  std::optional<std::string> Phone;
  std::optional<std::string> Email;
  bool CardActive = false;
  bool IsValid = false;  // decided by the sync engine's validation
  std::optional<std::string> PersonStatus;
  std::optional<std::string> StructuralUnit;
  std::optional<TDateTime> DateActivation;
  std::optional<TDateTime> DateExpiration;
  std::optional<TDateTime> DateDeactivation;
  std::optional<TDateTime> DateUpdated;
  TVariant SyncValue;  // the sync engine's own value for the record; null when fetched
};

using TCardsArray = std::vector<TCardInfo>;

}  // namespace nuvsec
