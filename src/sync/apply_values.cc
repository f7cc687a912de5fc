/*
 * Turns record fields into column values and compares column values with record values as the
 * database would store them. The date comparisons pass both sides through DateTimeToIsc, so both
 * are rounded the same way before they are compared. The remaining helpers convert card codes and
 * turn caught exceptions into log text or a rethrow.
 */
#include "sync/apply_values.h"

#include <fmt/format.h>

#include <charconv>

#include "base/utf8_text.h"
#include "db/db_error.h"
#include "db/query.h"
#include "sync/record_rules.h"

namespace nuvsec {
namespace {

constexpr std::int64_t kMillisecondsPerDay = 86400000;
constexpr std::int64_t kStoredUnitsPerMillisecond = 10;  // the database keeps 1/10 ms

// The millisecond the database stores a date-time at, counted from its own day 0.
std::int64_t StoredMillisecond(TDateTime value) {
  ISC_DATE date;
  ISC_TIME time;
  DateTimeToIsc(value, date, time);
  // For example, day 2 at time 123456789 gives 2 × 86400000 + 12345678 = 185145678.
  return static_cast<std::int64_t>(date) * kMillisecondsPerDay +
         static_cast<std::int64_t>(time) / kStoredUnitsPerMillisecond;
}

}  // namespace

bool IsMarkedDeleted(const TVariant& deleted) {
  // A null flag reads as not deleted.
  return !deleted.IsNull() && deleted.AsInt64() != 0;
}

std::int64_t IdOrZero(const TVariant& id) { return id.IsNull() ? 0 : id.AsInt64(); }

TVariant CutText(const std::string& text, std::size_t length) {
  if (text.empty()) return TVariant();
  return TVariant(CutToCodePoints(text, length));
}

TVariant CutText(const std::optional<std::string>& text, std::size_t length) {
  return text.has_value() ? CutText(*text, length) : TVariant();
}

TVariant OptionalText(const std::optional<std::string>& text) {
  return text.has_value() && !text->empty() ? TVariant(*text) : TVariant();
}

TVariant OptionalDate(const std::optional<TDateTime>& date) {
  return date.has_value() ? TVariant(*date) : TVariant();
}

std::int64_t StoredDay(TDateTime value) {
  ISC_DATE date;
  ISC_TIME time;
  DateTimeToIsc(value, date, time);
  return date;
}

bool SameDay(const TVariant& column, const std::optional<TDateTime>& value) {
  // Both null compare equal; one null and one value compare unequal.
  if (column.IsNull() || !value.has_value()) return column.IsNull() && !value.has_value();
  return StoredDay(column.AsDateTime()) == StoredDay(*value);
}

bool SameMillisecond(const TVariant& column, const std::optional<TDateTime>& value) {
  if (column.IsNull() || !value.has_value()) return column.IsNull() && !value.has_value();
  return StoredMillisecond(column.AsDateTime()) == StoredMillisecond(*value);
}

std::int32_t DecimalToInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  std::int32_t value = 0;
  if (ok) {
    // std::from_chars accepts a leading minus but not a plus, so only the plus is stripped. "+42"
    // gives 42. "-" and "4a" fail the digit check, and "2147483648" fails as out of range.
    const std::string_view number = text.front() == '+' ? text.substr(1) : text;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    ok = error == std::errc() && end == number.data() + number.size();
  }
  if (!ok) throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
  return value;
}

std::string TrimmedMessage(const std::exception& e) {
  std::string_view text = e.what();
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

void RethrowIfConnectionLost(const std::exception& e) {
  const auto* error = dynamic_cast<const EDatabaseError*>(&e);
  if (error == nullptr) return;
  // A bare throw rethrows the exception being handled; outside a catch block it would call
  // std::terminate. Any other exception returns here, and the card writes then log it and go on.
  if (error->IsLostConnection() || dynamic_cast<const EDatabaseNotConnected*>(error) != nullptr)
    throw;
}

}  // namespace nuvsec
