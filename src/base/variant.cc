/*
 * Implements TVariant's conversions by switching on the held kind. Numbers convert directly. Text
 * parses through ParseString. Doubles and date-times reach integers through DoubleToInt64, which
 * range-checks first. Every impossible case throws EVariantTypeCastError naming the source and
 * target kinds.
 */
#include "base/variant.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace nuvsec {
namespace {

// These names appear in the cast-error messages.
const char* KindName(TVariant::Kind kind) {
  switch (kind) {
    case TVariant::Kind::kNull: return "Null";
    case TVariant::Kind::kInteger: return "Int64";
    case TVariant::Kind::kDouble: return "Double";
    case TVariant::Kind::kString: return "String";
    case TVariant::Kind::kDateTime: return "Date";
  }
  return "Unknown";
}

// The range is -2^63 inclusive to 2^63 exclusive, so -9223372036854775808.0 converts and
// 9223372036854775808.0 throws. The cast then truncates toward zero, e.g. -2.7 gives -2.
std::int64_t DoubleToInt64(double value, TVariant::Kind from) {
  // Beyond ±2^63 (or NaN) there is no 64-bit integer to give.
  if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
    throw EVariantTypeCastError(KindName(from), "Int64");
  }
  return static_cast<std::int64_t>(value);
}

// The whole of `text` as a number of type T; anything else is not a `to` value.
template <typename T>
T ParseString(const std::string& text, const char* to) {
  T out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars must consume the whole text. So "12x" throws because parsing stops at x, and " 12"
  // and "+12" throw because from_chars accepts no leading space or plus.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw EVariantTypeCastError("String", to);
  }
  return out;
}

}  // namespace

EVariantTypeCastError::EVariantTypeCastError(const char* from, const char* to)
    : std::runtime_error(
          fmt::format("Could not convert variant of type ({}) into type ({})", from, to)) {}

std::int64_t TVariant::AsInt64() const {
  switch (kind()) {
    case Kind::kInteger: return std::get<std::int64_t>(value_);
    case Kind::kDouble: return DoubleToInt64(std::get<double>(value_), kind());
    // A date-time converts to its whole day count, e.g. 45000.75 gives 45000.
    case Kind::kDateTime: return DoubleToInt64(std::get<TDateTime>(value_).days, kind());
    case Kind::kString: return ParseString<std::int64_t>(std::get<std::string>(value_), "Int64");
    case Kind::kNull: break;
  }
  // Only null reaches this throw; every other kind returns or throws inside the switch.
  throw EVariantTypeCastError("Null", "Int64");
}

double TVariant::AsDouble() const {
  switch (kind()) {
    case Kind::kInteger: return static_cast<double>(std::get<std::int64_t>(value_));
    case Kind::kDouble: return std::get<double>(value_);
    case Kind::kDateTime: return std::get<TDateTime>(value_).days;
    case Kind::kString: return ParseString<double>(std::get<std::string>(value_), "Double");
    case Kind::kNull: break;
  }
  throw EVariantTypeCastError("Null", "Double");
}

std::string TVariant::AsString() const {
  switch (kind()) {
    case Kind::kNull: return std::string();
    case Kind::kInteger: return std::to_string(std::get<std::int64_t>(value_));
    // fmt's {} gives the shortest text that reads back as the same double, e.g. 0.1 gives "0.1".
    case Kind::kDouble: return fmt::format("{}", std::get<double>(value_));
    case Kind::kString: return std::get<std::string>(value_);
    case Kind::kDateTime: return fmt::format("{}", std::get<TDateTime>(value_).days);
  }
  return std::string();
}

TDateTime TVariant::AsDateTime() const {
  switch (kind()) {
    case Kind::kDateTime: return std::get<TDateTime>(value_);
    case Kind::kInteger:
    // Numbers are taken as day counts via AsDouble, so the integer 2 becomes day 2.0.
    case Kind::kDouble: return TDateTime{AsDouble()};
    // Text is never parsed as a date.
    case Kind::kString: throw EVariantTypeCastError("String", "Date");
    case Kind::kNull: break;
  }
  throw EVariantTypeCastError("Null", "Date");
}

}  // namespace nuvsec
