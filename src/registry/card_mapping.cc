#include "registry/card_mapping.h"

#include <utf8proc.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// A lower-case key (letters and underscores) as the words a member key of its length is read
// in, with the bits that fold the case of its letters: setting bit 0x20 makes an ASCII
// upper-case letter lower case and leaves a lower-case one, and turns no other byte into a
// lower-case letter. Keys of 8 bytes or more are read as whole words from the start and one
// last word ending at the key's end (overlapping the one before); shorter ones as two 4-byte
// halves the same way. Every key the mapping knows is at least 4 bytes long.
struct FoldedKey {
  std::size_t size = 0;
  std::array<std::uint64_t, 4> text{};
  std::array<std::uint64_t, 4> fold{};
};

// Where the words of a key of `size` bytes start, and how many there are.
constexpr std::size_t WordCount(std::size_t size) { return size < 8 ? 2 : (size + 7) / 8; }
constexpr std::size_t WordStart(std::size_t size, std::size_t word) {
  if (size < 8) return word == 0 ? 0 : size - 4;
  return word + 1 < WordCount(size) ? word * 8 : size - 8;
}

constexpr FoldedKey Fold(std::string_view lower) {
  FoldedKey key;
  key.size = lower.size();
  const std::size_t width = lower.size() < 8 ? 4 : 8;
  for (std::size_t w = 0; w < WordCount(lower.size()); ++w) {
    const std::size_t start = WordStart(lower.size(), w);
    for (std::size_t i = 0; i < width; ++i) {
      const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(lower[start + i]));
      key.text[w] |= c << (8 * i);
      if (c >= 'a' && c <= 'z') key.fold[w] |= std::uint64_t{0x20} << (8 * i);
    }
  }
  return key;
}

constexpr auto kFoldedKeys = [] {
  std::array<FoldedKey, kFieldCount> keys{};
  for (int f = 0; f < kFieldCount; ++f) keys[f] = Fold(kFieldKeys[f]);
  return keys;
}();

// True when `key`, of field F's key length, is that key with its letters in any case (words
// read little-endian). A template, so each field's words are constants.
template <Field F>
bool IsKey(std::string_view key) {
  constexpr FoldedKey kFolded = kFoldedKeys[F];
  constexpr std::size_t kSize = kFolded.size;
  static_assert(kSize >= 4);
  bool same = true;
  for (std::size_t w = 0; w < WordCount(kSize); ++w) {
    std::uint64_t word = 0;
    if constexpr (kSize < 8) {
      std::uint32_t half = 0;
      std::memcpy(&half, key.data() + WordStart(kSize, w), sizeof half);
      word = half;
    } else {
      std::memcpy(&word, key.data() + WordStart(kSize, w), sizeof word);
    }
    same = same && (word | kFolded.fold[w]) == kFolded.text[w];
  }
  return same;
}

// True when `s` is `lower` (letters and underscores) with letters in any case.
bool EqualsFolded(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char k = static_cast<unsigned char>(lower[i]);
    if (c != k && !(k >= 'a' && k <= 'z' && (c | 0x20) == k)) return false;
  }
  return true;
}

// The field a member key names, or kFieldCount for none; the candidates are those of the
// key's length.
int FieldOfKey(std::string_view key) {
  switch (key.size()) {
    case 7: return IsKey<kCardId>(key) ? kCardId : kFieldCount;
    case 9: return IsKey<kPersonId>(key) ? kPersonId : kFieldCount;
    case 10: return IsKey<kUpdatedAt>(key) ? kUpdatedAt : kFieldCount;
    case 11:
      if (IsKey<kPersonCode>(key)) return kPersonCode;
      if (IsKey<kCardNumber>(key)) return kCardNumber;
      return IsKey<kCardActive>(key) ? kCardActive : kFieldCount;
    case 12:
      if (IsKey<kPhone>(key)) return kPhone;
      return IsKey<kEmail>(key) ? kEmail : kFieldCount;
    case 13: return IsKey<kPersonStatus>(key) ? kPersonStatus : kFieldCount;
    case 15:
      if (IsKey<kActivationDate>(key)) return kActivationDate;
      return IsKey<kExpirationDate>(key) ? kExpirationDate : kFieldCount;
    case 16:
      if (IsKey<kLastName>(key)) return kLastName;
      return IsKey<kChipNumber>(key) ? kChipNumber : kFieldCount;
    case 17:
      if (IsKey<kFirstName>(key)) return kFirstName;
      return IsKey<kDeactivationDate>(key) ? kDeactivationDate : kFieldCount;
    case 22: return IsKey<kStructuralUnit>(key) ? kStructuralUnit : kFieldCount;
    default: return kFieldCount;
  }
}

// "fals" in any case.
bool StartsFalse(std::string_view s) {
  return s.size() >= 4 && EqualsFolded(s.substr(0, 4), "fals");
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

namespace {

// The text rule, written straight into `out` (left empty for null).
void TextRuleInto(std::optional<element> value, std::optional<std::string>& out) {
  if (!value || value->is_null()) return;
  if (value->type() == element_type::STRING) {
    const std::string_view text = value->get_string().value_unsafe();
    if (!text.empty()) out.emplace(text);
    return;
  }
  out = JsonText(*value);  // never empty
}

}  // namespace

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
    if (*p < 0x80) {
      // ASCII maps on its own: only letters change case.
      char c = static_cast<char>(*p);
      if (word_start) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      out += c;
      word_start = c == ' ';
      ++p;
      --left;
      continue;
    }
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
  out.erase(end);
  out.erase(0, begin);
  return out;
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
      return !StartsFalse(s);
    }
    default: return false;
  }
}

std::optional<TDateTime> DateRule(std::optional<element> value) {
  if (!value || value->is_null()) return std::nullopt;
  std::string storage;
  return ParseRegistryDateTime(StringOrText(*value, storage));
}

namespace {

// The last date text read for one field and its value: within a page most cards share their
// activation and expiration dates.
struct DateMemo {
  std::string_view text;
  std::optional<TDateTime> value;
  bool set = false;
};

std::optional<TDateTime> RememberedDateRule(std::optional<element> value, DateMemo* memo) {
  if (memo == nullptr || !value || value->type() != element_type::STRING) {
    return nuvsec::DateRule(value);
  }
  const std::string_view text = value->get_string().value_unsafe();
  if (!memo->set || memo->text != text) {
    memo->text = text;
    memo->value = ParseRegistryDateTime(text);
    memo->set = true;
  }
  return memo->value;
}

// The date fields, in the order of DateMemos.
constexpr Field kDateFields[] = {kActivationDate, kExpirationDate, kDeactivationDate, kUpdatedAt};
using DateMemos = std::array<DateMemo, std::size(kDateFields)>;

void MapCardInto(element value, TCardInfo& card, DateMemos* memos) {
  std::array<std::optional<element>, kFieldCount + 1> found;  // the last one takes other keys
  if (value.type() == element_type::OBJECT) {
    // One pass over the members; the first member matching a key wins.
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (auto member : object) {
      const int f = FieldOfKey(member.key);
      if (!found[f]) found[f] = member.value;
    }
  }
  card.CardId = IntegerRule(found[kCardId]);
  card.UserId = IntegerRule(found[kPersonId]);
  TextRuleInto(found[kPersonCode], card.PersonCode);
  std::string storage;
  if (found[kFirstName] && !found[kFirstName]->is_null()) {
    card.FirstName = NameCase(StringOrText(*found[kFirstName], storage));
  }
  if (found[kLastName] && !found[kLastName]->is_null()) {
    card.LastName = NameCase(StringOrText(*found[kLastName], storage));
  }
  TextRuleInto(found[kCardNumber], card.CardNumber);
  if (card.CardNumber) {
    std::erase(*card.CardNumber, ' ');
    // A number of spaces only is as absent as an empty one.
    if (card.CardNumber->empty()) card.CardNumber.reset();
  }
  TextRuleInto(found[kChipNumber], card.ChipNumber);
  TextRuleInto(found[kPhone], card.Phone);
  TextRuleInto(found[kEmail], card.Email);
  card.CardActive = CardActiveRule(found[kCardActive]);
  card.IsValid = false;
  TextRuleInto(found[kPersonStatus], card.PersonStatus);
  TextRuleInto(found[kStructuralUnit], card.StructuralUnit);
  std::optional<TDateTime>* dates[] = {&card.DateActivation, &card.DateExpiration,
                                       &card.DateDeactivation, &card.DateUpdated};
  for (std::size_t d = 0; d < std::size(kDateFields); ++d) {
    DateMemo* memo = memos != nullptr ? &(*memos)[d] : nullptr;
    *dates[d] = RememberedDateRule(found[kDateFields[d]], memo);
  }
}

// Room for `more` records: reserved a page at a time, at least doubling so pages after pages
// do not move the records over and over.
void ReserveFor(TCardsArray& cards, std::size_t more) {
  const std::size_t needed = cards.size() + more;
  if (needed <= cards.capacity()) return;
  cards.reserve(std::max(needed, 2 * cards.capacity()));
}

}  // namespace

TCardInfo MapCard(element value) {
  TCardInfo card;
  MapCardInto(value, card, nullptr);
  return card;
}

std::size_t AppendCards(const TJsonDocument& page, TCardsArray& cards) {
  if (page.Empty()) return 0;
  const element root = page.Root();
  DateMemos memos;
  std::size_t n = 0;
  if (root.type() == element_type::ARRAY) {
    const simdjson::dom::array array = root.get_array().value_unsafe();
    ReserveFor(cards, array.size());
    for (element item : array) {
      MapCardInto(item, cards.emplace_back(), &memos);
      ++n;
    }
  } else if (root.type() == element_type::OBJECT) {
    const simdjson::dom::object object = root.get_object().value_unsafe();
    ReserveFor(cards, object.size());
    for (auto member : object) {
      MapCardInto(member.value, cards.emplace_back(), &memos);
      ++n;
    }
  }
  return n;
}

}  // namespace nuvsec
