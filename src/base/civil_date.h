// Calendar dates as day counts from 1899-12-30, the day 0 of the TDateTime scale that the debug
// channel, the control channel and the database values use. Proleptic Gregorian calendar, any
// sign: days before 1899-12-30 are negative.
//
// Header-only and stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace nuvsec {

struct TCivilDate {
  std::int64_t year = 1899;
  unsigned month = 12;  // 1..12
  unsigned day = 30;    // 1..31
};

// 1970-01-01 counted from 1899-12-30.
inline constexpr std::int64_t kUnixEpochDays = 25569;

// Days from 1899-12-30 to the given date; month 1..12 and day 1..31 are the caller's to check.
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counted in 400-year eras from 0000-03-01, so that the leap day ends a year.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + kUnixEpochDays;
}

// The date `days` days after 1899-12-30.
constexpr TCivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days - kUnixEpochDays + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  TCivilDate date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = static_cast<std::int64_t>(yoe) + era * 400 + (date.month <= 2);
  return date;
}

}  // namespace nuvsec
