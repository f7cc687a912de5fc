// A nullable value as statements take and return it and as the control channel carries it:
// null, integer, double, text (UTF-8) or date-time.
//
// Date-times are day counts from 1899-12-30 with the time of day as a fraction. A value type;
// no shared state.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace nuvsec {

// A point in time as a day count from 1899-12-30 00:00 with the time as a fraction of a day.
struct TDateTime {
  double days = 0.0;
  friend bool operator==(const TDateTime&, const TDateTime&) = default;
};

// Raised when a value cannot be converted to the requested kind.
class EVariantTypeCastError : public std::runtime_error {
 public:
  EVariantTypeCastError(const char* from, const char* to);
};

class TVariant {
 public:
  enum class Kind { kNull, kInteger, kDouble, kString, kDateTime };

  TVariant() = default;  // null
  TVariant(std::int64_t value) : value_(value) {}                       // NOLINT(runtime/explicit)
  TVariant(int value) : value_(static_cast<std::int64_t>(value)) {}     // NOLINT(runtime/explicit)
  TVariant(double value) : value_(value) {}                             // NOLINT(runtime/explicit)
  TVariant(std::string value) : value_(std::move(value)) {}             // NOLINT(runtime/explicit)
  TVariant(const char* value) : value_(std::string(value)) {}           // NOLINT(runtime/explicit)
  TVariant(TDateTime value) : value_(value) {}                          // NOLINT(runtime/explicit)

  static TVariant Null() { return TVariant(); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Conversions in the manner of the database layer: integers and doubles convert to each
  // other (doubles truncate toward zero), texts parse as numbers, and null or an impossible
  // conversion raises EVariantTypeCastError.
  std::int64_t AsInt64() const;
  double AsDouble() const;
  std::string AsString() const;  // null converts to the empty text
  // The text of a text value without a copy; null for the other kinds.
  const std::string* IfString() const { return std::get_if<std::string>(&value_); }
  TDateTime AsDateTime() const;

  friend bool operator==(const TVariant&, const TVariant&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, TDateTime> value_;
};

}  // namespace nuvsec
