// Mapping of the card registry's JSON card objects into TCardInfo records, and the query text
// of a card list request. Pure functions; thread-safe.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/variant.h"
#include "registry/card_info.h"
#include "registry/json_document.h"

namespace nuvsec {

inline constexpr int kCardsPageSize = 2000;

// Keeps A-Z, a-z, 0-9 and "-._~"; every other byte becomes "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view bytes);

// "?school=…&updated_at=…&limit=2000", plus "&card_active=1" when there is no watermark.
std::string SchoolCardsQuery(std::string_view school, const std::optional<TDateTime>& watermark,
                             int offset_minutes, int limit = kCardsPageSize);

// Text rule: null for a missing value, JSON null or the empty string; otherwise the string, or
// the JSON text of any other value (numbers in decimal).
std::optional<std::string> TextRule(std::optional<simdjson::dom::element> value);

// Name rule on UTF-8 text: the first character and every character after a space upper case,
// all others lower case; then characters at or below the space trimmed from both ends.
std::string NameCase(std::string_view utf8);

// Card-active rule: JSON true, the number 1, or a text that is not empty, not "0" and does not
// begin with "fals" (case ignored).
bool CardActiveRule(std::optional<simdjson::dom::element> value);

// Date rule on a JSON value: null for a missing value or JSON null, else the value's text read
// with ParseRegistryDateTime.
std::optional<TDateTime> DateRule(std::optional<simdjson::dom::element> value);

// One card object; a value that is not an object maps as an object without members.
TCardInfo MapCard(simdjson::dom::element value);

// Maps every top-level element of a page (the items of an array, or the member values of an
// object) and appends the records to `cards`. Returns the number of elements.
std::size_t AppendCards(const TJsonDocument& page, TCardsArray& cards);

}  // namespace nuvsec
