// Registry records for the sync's integration tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "base/civil_date.h"
#include "base/variant.h"
#include "registry/card_info.h"

namespace nuvsec::test {

// A calendar day at midnight, plus `hours`.
inline TDateTime Day(int year, unsigned month, unsigned day, double hours = 0) {
  return TDateTime{static_cast<double>(DaysFromCivil(year, month, day)) + hours / 24.0};
}

// A valid record of person `user_id` with card `card_id`; the card number's first letter
// gives the group (T teachers, S students, Z staff, K guests) and its four digits before the
// last character are the card code.
inline TCardInfo Record(std::int32_t card_id, std::int32_t user_id, char prefix = 'T') {
  TCardInfo r;
  r.CardId = card_id;
  r.UserId = user_id;
  r.PersonCode = fmt::format("3800101{:04d}", user_id);
  r.FirstName = "Mari";
  r.LastName = fmt::format("Tamm{}", user_id);
  r.CardNumber = fmt::format("{}37200{:07d}A", prefix, card_id);
  r.ChipNumber = fmt::format("{:08X}", card_id);
  r.Phone = "+372 5555 0000";
  r.Email = fmt::format("isik{}@kool.ee", user_id);
  r.CardActive = true;
  r.PersonStatus = "õpetaja";
  r.DateActivation = Day(2024, 9, 1);
  r.DateExpiration = Day(2026, 8, 31);
  return r;
}

}  // namespace nuvsec::test
