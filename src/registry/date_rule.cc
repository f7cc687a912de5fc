/*
 * Converts between calendar fields, a linear millisecond scale and TDateTime day counts, and reads
 * the registry's time stamps. ParseRegistryDateTime reads the text field by field into a
 * TCivilDateTime, encodes it through DaysFromCivil into milliseconds, subtracts the offset found
 * by ZoneDesignatorOffset and converts back. WatermarkText runs the other way: it shifts the
 * milliseconds by the offset, decodes them with CivilFromDays and formats them. Every conversion
 * passes through DateTimeToMs and MsToDateTime, so the sign convention for negative day counts
 * lives only in those two.
 */
#include "registry/date_rule.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <ctime>

#include "base/civil_date.h"

namespace nuvsec {
namespace {

// Rounds toward negative infinity, where C++ division truncates. FloorDiv(-1, 86400000) is -1, so
// one millisecond before the epoch falls on day -1 at 86,399,999 ms.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The caller must check that m is in 1..12 first, because kDays is indexed by m - 1.
int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`; advances `pos` on success.
bool ReadDigits(std::string_view s, std::size_t& pos, int count, int& out) {
  // On failure, pos and out are left as they were, so the caller can return at once.
  if (pos + count > s.size()) return false;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  pos += count;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct ZoneAbbreviation {
  std::string_view name;
  int hours;
};

// Whole-hour zones: universal time, Europe, and the North American zones of RFC 822 that
// servers still emit.
constexpr ZoneAbbreviation kZones[] = {
    {"Z", 0},     {"UT", 0},    {"UTC", 0},   {"GMT", 0},   {"WET", 0},   {"WEST", 1},
    {"BST", 1},   {"CET", 1},   {"MET", 1},   {"CEST", 2},  {"MEST", 2},  {"EET", 2},
    {"EEST", 3},  {"MSK", 3},   {"FET", 3},   {"EST", -5},  {"EDT", -4},  {"CST", -6},
    {"CDT", -5},  {"MST", -7},  {"MDT", -6},  {"PST", -8},  {"PDT", -7},
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The fraction is added forward whatever the sign. For example, -1.25 gives -86,400,000 +
// 21,600,000 = -64,800,000 ms, which is 06:00 on day -1.
std::int64_t DateTimeToMs(TDateTime value) {
  const double v = value.days;
  // Beyond ±10^8 days no calendar value exists; such numbers only come from corrupt input.
  if (!std::isfinite(v) || std::fabs(v) > 1e8) return 0;
  const double whole = std::trunc(v);
  const double fraction = std::fabs(v - whole);
  return static_cast<std::int64_t>(whole) * kMsPerDay +
         static_cast<std::int64_t>(std::llround(fraction * kMsPerDay));
}

// This is the inverse of DateTimeToMs. For example, -64,800,000 floors to day -1 with time 0.25,
// and for a negative day the time is subtracted, giving -1.25 again.
TDateTime MsToDateTime(std::int64_t ms) {
  const std::int64_t days = FloorDiv(ms, kMsPerDay);
  const double time = static_cast<double>(ms - days * kMsPerDay) / kMsPerDay;
  const double d = static_cast<double>(days);
  return TDateTime{days >= 0 ? d + time : d - time};
}

TDateTime EncodeDateTime(const TCivilDateTime& c) {
  const std::int64_t days =
      DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  const std::int64_t ms =
      ((static_cast<std::int64_t>(c.hour) * 60 + c.minute) * 60 + c.second) * 1000 +
      c.millisecond;
  return MsToDateTime(days * kMsPerDay + ms);
}

// After the floor division, rest is in 0..kMsPerDay-1, so the hour comes out as 0..23.
TCivilDateTime DecodeDateTime(TDateTime value) {
  const std::int64_t ms = DateTimeToMs(value);
  const std::int64_t days = FloorDiv(ms, kMsPerDay);
  std::int64_t rest = ms - days * kMsPerDay;
  const TCivilDate date = CivilFromDays(days);
  TCivilDateTime c;
  c.year = static_cast<int>(date.year);
  c.month = static_cast<int>(date.month);
  c.day = static_cast<int>(date.day);
  c.millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  c.second = static_cast<int>(rest % 60);
  rest /= 60;
  c.minute = static_cast<int>(rest % 60);
  c.hour = static_cast<int>(rest / 60);
  return c;
}

// "+0530" and "+05:30" both give 330, and "-08" gives -480. After the hours, only exactly two more
// digits may follow, with or without a colon.
std::optional<int> ZoneDesignatorOffset(std::string_view z) {
  if (z.empty()) return std::nullopt;
  if (z[0] == '+' || z[0] == '-') {
    const int sign = z[0] == '-' ? -1 : 1;
    std::size_t pos = 1;
    int hours = 0, minutes = 0;
    if (!ReadDigits(z, pos, 2, hours)) return std::nullopt;
    if (pos < z.size()) {
      if (z[pos] == ':') ++pos;
      if (!ReadDigits(z, pos, 2, minutes) || pos != z.size()) return std::nullopt;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    return sign * (hours * 60 + minutes);
  }
  // Text longer than any abbreviation in kZones is refused without scanning the table.
  if (z.size() > 4) return std::nullopt;
  for (const auto& zone : kZones) {
    if (EqualsIgnoringCase(z, zone.name)) return zone.hours * 60;
  }
  return std::nullopt;
}

TDateTime ParseRegistryDateTime(std::string_view s) {
  std::size_t pos = 0;
  TCivilDateTime c;
  c.year = c.month = c.day = 0;
  if (!ReadDigits(s, pos, 4, c.year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, c.month) ||
      !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, c.day)) {
    return TDateTime{0};
  }
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month)) {
    return TDateTime{0};
  }
  // A separator counts only when a digit follows it. A trailing "T" is therefore left in the rest,
  // where it reads as no zone and is ignored.
  if (pos + 1 < s.size() && (s[pos] == ' ' || s[pos] == 'T' || s[pos] == 't') &&
      IsDigit(s[pos + 1])) {
    ++pos;
    if (!ReadDigits(s, pos, 2, c.hour) || !Expect(s, pos, ':') ||
        !ReadDigits(s, pos, 2, c.minute)) {
      return TDateTime{0};
    }
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadDigits(s, pos, 2, c.second)) return TDateTime{0};
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',') && pos + 1 < s.size() &&
          IsDigit(s[pos + 1])) {
        ++pos;
        // Only the first three fraction digits count, because scale reaches 0 after them; later
        // digits are consumed but add nothing. ".5" gives 500 ms and ".1239" gives 123 ms.
        int scale = 100;
        while (pos < s.size() && IsDigit(s[pos])) {
          c.millisecond += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
      }
    }
    // The time ranges are checked only after every time field has been read; the date was checked
    // before this point.
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return TDateTime{0};
  }
  std::int64_t ms = DateTimeToMs(EncodeDateTime(c));

  std::string_view rest = s.substr(pos);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  // Subtracting the offset moves local time to UTC, so "10:00 +02:00" becomes 08:00. A rest that
  // is not a readable zone is ignored.
  if (const auto offset = ZoneDesignatorOffset(rest)) ms -= std::int64_t{*offset} * 60'000;
  return MsToDateTime(ms);
}

int StandardUtcOffsetMinutes() {
  static const int offset = [] {
    // The lambda runs once, and C++ makes concurrent first callers wait for it. A later change of
    // TZ is not seen.
    tzset();
    // `timezone` holds the standard offset in seconds west of UTC.
    return static_cast<int>(-timezone / 60);
  }();
  return offset;
}

std::string WatermarkText(const std::optional<TDateTime>& watermark, int offset_minutes) {
  if (!watermark) return "2020-01-01 00:00:00 GMT";
  const std::int64_t ms = DateTimeToMs(*watermark) + std::int64_t{offset_minutes} * 60'000;
  const TCivilDateTime c = DecodeDateTime(MsToDateTime(ms));
  // When the shifted value is an exact multiple of a day, only the date is written; otherwise the
  // seconds form is used and milliseconds are dropped.
  if (FloorDiv(ms, kMsPerDay) * kMsPerDay == ms) {
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct rather than a shared static one.
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace nuvsec
