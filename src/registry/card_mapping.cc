#include "registry/card_mapping.h"

#include <utf8proc.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "registry/date_rule.h"

namespace nuvsec {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

enum Field {
  kCardId,
  kPersonId,
  kPersonCode,
  kFirstName,
  kLastName,
  kCardNumber,
  kChipNumber,
  kPhone,
  kEmail,
  kCardActive,
  kPersonStatus,
  kStructuralUnit,
  kActivationDate,
  kExpirationDate,
  kDeactivationDate,
  kUpdatedAt,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {
    "card_id",          "person_id",          "person_code",     "person_name_first",
    "person_name_last", "card_number",        "card_chip_number", "person_phone",
    "person_email",     "card_active",        "person_status",   "school_structural_unit",
    "activation_date",  "expiration_date",    "deactivation_date", "updated_at"};

bool SameIgnoringCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

// A 32-bit integer from a JSON number; 0 for anything else, and for numbers that no 32-bit
// integer holds (a wrapped identifier would name another card).
std::int32_t IntegerRule(std::optional<element> value) {
  if (!value) return 0;
  switch (value->type()) {
    case element_type::INT64: {
      const std::int64_t v = value->get_int64().value_unsafe();
      if (v < std::numeric_limits<std::int32_t>::min() ||
          v > std::numeric_limits<std::int32_t>::max()) {
        return 0;
      }
      return static_cast<std::int32_t>(v);
    }
    case element_type::UINT64: return 0;  // only values above the int64 range land here
    case element_type::DOUBLE: {
      const double v = std::trunc(value->get_double().value_unsafe());
      if (!(v >= std::numeric_limits<std::int32_t>::min() &&
            v <= std::numeric_limits<std::int32_t>::max())) {
        return 0;
      }
      return static_cast<std::int32_t>(v);
    }
    default: return 0;
  }
}

std::string_view StringOrText(element value, std::string& storage) {
  if (value.type() == element_type::STRING) return value.get_string().value_unsafe();
  storage = JsonText(value);
  return storage;
}

}  // namespace

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string SchoolCardsQuery(std::string_view school, const std::optional<TDateTime>& watermark,
                             int offset_minutes, int limit) {
  std::string query = "?school=" + PercentEncode(school);
  query += "&updated_at=" + PercentEncode(WatermarkText(watermark, offset_minutes));
  query += "&limit=" + std::to_string(limit);
  if (!watermark) query += "&card_active=1";
  return query;
}

std::optional<std::string> TextRule(std::optional<element> value) {
  if (!value || value->is_null()) return std::nullopt;
  std::string storage;
  const std::string_view text = StringOrText(*value, storage);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string NameCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  bool word_start = true;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Not UTF-8: the byte is kept as it is.
      out += static_cast<char>(*p);
      ++p;
      --left;
      word_start = false;
      continue;
    }
    const utf8proc_int32_t mapped = word_start ? utf8proc_toupper(cp) : utf8proc_tolower(cp);
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t written = utf8proc_encode_char(mapped, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
    word_start = cp == ' ';
    p += n;
    left -= n;
  }
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && static_cast<unsigned char>(out[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(out[end - 1]) <= ' ') --end;
  return out.substr(begin, end - begin);
}

bool CardActiveRule(std::optional<element> value) {
  if (!value) return false;
  switch (value->type()) {
    case element_type::BOOL: return value->get_bool().value_unsafe();
    case element_type::INT64: return value->get_int64().value_unsafe() == 1;
    case element_type::UINT64: return false;
    case element_type::DOUBLE: return value->get_double().value_unsafe() == 1.0;
    case element_type::STRING: {
      const std::string_view s = value->get_string().value_unsafe();
      if (s.empty() || s == "0") return false;
      return !(s.size() >= 4 && SameIgnoringCase(s.substr(0, 4), "fals"));
    }
    default: return false;
  }
}

std::optional<TDateTime> DateRule(std::optional<element> value) {
  if (!value || value->is_null()) return std::nullopt;
  std::string storage;
  return ParseRegistryDateTime(StringOrText(*value, storage));
}

TCardInfo MapCard(element value) {
  std::array<std::optional<element>, kFieldCount> found;
  if (value.type() == element_type::OBJECT) {
    // One pass over the members; the first member matching a key wins.
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (auto member : object) {
      for (int f = 0; f < kFieldCount; ++f) {
        if (!found[f] && SameIgnoringCase(member.key, kFieldKeys[f])) {
          found[f] = member.value;
          break;
        }
      }
    }
  }
  TCardInfo card;
  card.CardId = IntegerRule(found[kCardId]);
  card.UserId = IntegerRule(found[kPersonId]);
  card.PersonCode = TextRule(found[kPersonCode]);
  std::string storage;
  if (found[kFirstName] && !found[kFirstName]->is_null()) {
    card.FirstName = NameCase(StringOrText(*found[kFirstName], storage));
  }
  if (found[kLastName] && !found[kLastName]->is_null()) {
    card.LastName = NameCase(StringOrText(*found[kLastName], storage));
  }
  card.CardNumber = TextRule(found[kCardNumber]);
  if (card.CardNumber) {
    std::erase(*card.CardNumber, ' ');
    // A number of spaces only is as absent as an empty one.
    if (card.CardNumber->empty()) card.CardNumber.reset();
  }
  card.ChipNumber = TextRule(found[kChipNumber]);
  card.Phone = TextRule(found[kPhone]);
  card.Email = TextRule(found[kEmail]);
  card.CardActive = CardActiveRule(found[kCardActive]);
  card.IsValid = false;
  card.PersonStatus = TextRule(found[kPersonStatus]);
  card.StructuralUnit = TextRule(found[kStructuralUnit]);
  card.DateActivation = DateRule(found[kActivationDate]);
  card.DateExpiration = DateRule(found[kExpirationDate]);
  card.DateDeactivation = DateRule(found[kDeactivationDate]);
  card.DateUpdated = DateRule(found[kUpdatedAt]);
  return card;
}

std::size_t AppendCards(const TJsonDocument& page, TCardsArray& cards) {
  if (page.Empty()) return 0;
  const element root = page.Root();
  std::size_t n = 0;
  if (root.type() == element_type::ARRAY) {
    const simdjson::dom::array array = root.get_array().value_unsafe();
    for (element item : array) {
      cards.push_back(MapCard(item));
      ++n;
    }
  } else if (root.type() == element_type::OBJECT) {
    const simdjson::dom::object object = root.get_object().value_unsafe();
    for (auto member : object) {
      cards.push_back(MapCard(member.value));
      ++n;
    }
  }
  return n;
}

}  // namespace nuvsec
