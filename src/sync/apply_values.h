// Values and comparisons shared by the user and card writes of the apply pass: record fields
// as column values, the date and time comparisons that decide whether a row is rewritten, the
// card code conversion and the texts of caught failures. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/variant.h"

namespace nuvsec {

// Link modes 0 (same user for all cards), 1 (a user per card), 2 (by personal code).
inline constexpr int kLinkModeCount = 3;

// Raised when a text is not a decimal integer.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A soft-delete flag as the users dataset holds it: set when not null and not 0.
bool IsMarkedDeleted(const TVariant& deleted);

// A key column as a number; null reads as 0, which no valid record carries.
std::int64_t IdOrZero(const TVariant& id);

// An optional record text as a column value cut to `length` code points; none and the empty
// text give null (the columns store no empty texts).
TVariant CutText(const std::optional<std::string>& text, std::size_t length);
TVariant CutText(const std::string& text, std::size_t length);

// An optional text or date as a column value, uncut.
TVariant OptionalText(const std::optional<std::string>& text);
TVariant OptionalDate(const std::optional<TDateTime>& date);

// The day a date-time is stored on in a DATE column: its time is first rounded to the
// database's precision, so 23:59:59.99999 lands on the next day.
std::int64_t StoredDay(TDateTime value);

// The column's date equals the value's date, the time of day ignored; null equals only null.
bool SameDay(const TVariant& column, const std::optional<TDateTime>& value);

// The column's time equals the value, as the database stores it, to the millisecond; null
// equals only null.
bool SameMillisecond(const TVariant& column, const std::optional<TDateTime>& value);

// The decimal integer `text` (an optional sign and digits, nothing else); EConvertError
// "'<text>' is not a valid integer value" otherwise or when it is out of range.
std::int32_t DecimalToInt(std::string_view text);

// The exception's message without leading and trailing characters of code 32 or less.
std::string TrimmedMessage(const std::exception& e);

// Rethrows the exception being handled when it means the database connection is gone: no
// later write of the pass could succeed, so the pass ends instead of reporting every record.
// Call only from inside a catch block.
void RethrowIfConnectionLost(const std::exception& e);

}  // namespace nuvsec
