#include "card_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "registry/card_mapping.h"
#include "registry/date_rule.h"
#include "registry/json_document.h"

namespace nuvsec::stub {
namespace {

constexpr const char* kFirstNamesFemale[] = {
    "Mari", "Liis", "Kadri", "Triin", "Kristiina", "Maarja", "Õie", "Ülle", "Pille", "Anu",
    "Eliisabet", "Kätlin", "Getter", "Hanna-Liisa", "Sirje", "Tiiu", "Ene", "Merike"};
constexpr const char* kFirstNamesMale[] = {
    "Jaan", "Mart", "Tõnu", "Priit", "Andres", "Märt", "Jüri", "Rasmus", "Karl Martin", "Siim",
    "Ülo", "Tarmo", "Indrek", "Margus", "Aivar", "Oskar", "Sander", "Joosep"};
constexpr const char* kLastNames[] = {
    "Tamm", "Saar", "Sepp", "Mägi", "Kask", "Kukk", "Rebane", "Ilves", "Pärn", "Koppel",
    "Lepik", "Õunapuu", "Põder", "Kõiv", "Jõgi", "Kaasik", "Lõhmus", "Väli", "Järv", "Luik"};
// Replacements used when building e-mail addresses. The space maps to a dot, so "Karl Martin"
// becomes "karl.martin".
constexpr const char* kAsciiLetters[][2] = {{"õ", "o"}, {"ä", "a"}, {"ö", "o"}, {"ü", "u"},
                                            {"Õ", "O"}, {"Ä", "A"}, {"Ö", "O"}, {"Ü", "U"},
                                            {" ", "."}};

// Upper case for the letters the name lists use.
std::string UpperCase(std::string text) {
  // std::toupper works byte by byte and cannot change the multibyte Estonian letters, so those are
  // swapped as whole UTF-8 sequences first. The byte loop then handles ASCII.
  static constexpr const char* kPairs[][2] = {{"õ", "Õ"}, {"ä", "Ä"}, {"ö", "Ö"}, {"ü", "Ü"}};
  for (const auto& pair : kPairs) {
    // Searches again from the start after each replacement. This ends because no replacement
    // contains the text being searched for.
    for (std::size_t at; (at = text.find(pair[0])) != std::string::npos;) {
      text.replace(at, std::string_view(pair[0]).size(), pair[1]);
    }
  }
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

template <typename T, std::size_t N>
const T& Pick(std::mt19937_64& rng, const T (&items)[N]) {
  // Each call consumes exactly one generator value. The fixed order of calls in GeneratedCard
  // depends on that.
  return items[rng() % N];
}

std::string EmailPart(std::string text) {
  for (const auto& pair : kAsciiLetters) {
    for (std::size_t at; (at = text.find(pair[0])) != std::string::npos;) {
      text.replace(at, std::string_view(pair[0]).size(), pair[1]);
    }
  }
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Estonian personal code: sex and century digit, yymmdd, serial, check digit.
std::string PersonalCode(std::mt19937_64& rng, bool female, int year, int month, int day) {
  // The first digit is 3 or 4 for the 1900s and 5 or 6 for the 2000s, plus one for women. For
  // example, a woman born 2008-03-14 with serial 27 gives "6080314027".
  const int century = year >= 2000 ? 5 : 3;
  std::string code = fmt::format("{}{:02}{:02}{:02}{:03}", century + (female ? 1 : 0), year % 100,
                                 month, day, static_cast<int>(rng() % 1000));
  // For "6080314027" the first weights give 6+0+24+0+15+6+28+0+18+7 = 104. 104 % 11 = 5, so the
  // code is "60803140275". A remainder of 10 triggers the second weight set, and a second 10
  // becomes 0.
  static constexpr int kWeights1[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1};
  static constexpr int kWeights2[] = {3, 4, 5, 6, 7, 8, 9, 1, 2, 3};
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += (code[i] - '0') * kWeights1[i];
  int check = sum % 11;
  if (check == 10) {
    sum = 0;
    for (int i = 0; i < 10; ++i) sum += (code[i] - '0') * kWeights2[i];
    check = sum % 11;
    if (check == 10) check = 0;
  }
  return code + static_cast<char>('0' + check);
}

// Escapes only '"' and '\\'. All other bytes, including UTF-8 letters, pass through unchanged.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Draws from rng in a fixed order, so the same seed yields the same cards. Inserting a new draw
// anywhere shifts every value after it.
std::string GeneratedCard(std::mt19937_64& rng, int index, int person_id, bool every_prefix) {
  const bool female = rng() % 2 == 0;
  const std::string first = female ? Pick(rng, kFirstNamesFemale) : Pick(rng, kFirstNamesMale);
  const std::string last = Pick(rng, kLastNames);
  // Values 0–79 mean student, 80–89 teacher, 90–96 staff and 97–99 guest. The same thresholds
  // choose prefix and status below.
  const int kind = static_cast<int>(rng() % 100);  // students, teachers, staff, guests
  char prefix = kind < 80 ? 'S' : kind < 90 ? 'T' : kind < 97 ? 'Z' : 'K';
  // Taken from the index, not the generator, so the other values stay the same.
  if (every_prefix && prefix == 'S') prefix = "SEHA"[index % 4];
  if (every_prefix && prefix == 'Z') prefix = "ZP"[index % 2];
  const char* status = kind < 80 ? "student" : kind < 90 ? "teacher" : kind < 97 ? "staff" : "guest";
  // Students are born in 2006–2017 and everyone else in 1960–1999.
  const int birth_year = kind < 80 ? 2006 + static_cast<int>(rng() % 12)
                                   : 1960 + static_cast<int>(rng() % 40);
  const int birth_month = 1 + static_cast<int>(rng() % 12);
  // Days are capped at 28, so every month gives a valid date.
  const int birth_day = 1 + static_cast<int>(rng() % 28);
  const std::string digits = fmt::format("{:09}", static_cast<std::uint64_t>(rng() % 1000000000));
  const char check_letter = static_cast<char>('A' + rng() % 26);
  // Some registry entries carry the number in its printed, spaced form.
  const std::string isic =
      rng() % 10 == 0
          ? fmt::format("{} 372 {} {} {} {}", prefix, digits.substr(0, 3), digits.substr(3, 3),
                        digits.substr(6, 3), check_letter)
          : fmt::format("{}372{}{}", prefix, digits, check_letter);
  // Eight upper-case hexadecimal digits taken from the low 32 bits of one draw.
  const std::string chip = fmt::format("{:08X}", static_cast<std::uint32_t>(rng()));
  // About one card in twenty is inactive.
  const bool active = rng() % 20 != 0;
  const int updated_month = 1 + static_cast<int>(rng() % 12);
  const std::string updated =
      fmt::format("2024-{:02}-{:02} {:02}:{:02}:{:02} +0200", updated_month,
                  1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                  static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
  // The two draws happen only for students, for example "7B". Other kinds use no generator values
  // here.
  const std::string unit =
      kind < 80 ? fmt::format("{}{}", 1 + rng() % 12, static_cast<char>('A' + rng() % 4)) : "";
  // Names come upper case from part of the registry's sources.
  const bool upper = rng() % 4 == 0;
  std::string json = "{";
  // card_id is unique per index. person_id can repeat across cards, which GenerateCardsJson
  // arranges.
  json += fmt::format("\"card_id\":{},\"person_id\":{}", 100000 + index, person_id);
  json += ",\"person_code\":" +
          Quote(PersonalCode(rng, female, birth_year, birth_month, birth_day));
  json += ",\"person_name_first\":" + Quote(upper ? UpperCase(first) : first);
  json += ",\"person_name_last\":" + Quote(last);
  json += ",\"card_number\":" + Quote(isic);
  json += ",\"card_chip_number\":" + Quote(chip);
  json += ",\"person_phone\":" + Quote(fmt::format("+3725{:07}", rng() % 10000000));
  json += ",\"person_email\":" + Quote(EmailPart(first) + "." + EmailPart(last) + "@kool.edu.ee");
  json += fmt::format(",\"card_active\":{}", active ? "true" : "false");
  json += ",\"person_status\":" + Quote(status);
  json += ",\"school_structural_unit\":" + (unit.empty() ? std::string("null") : Quote(unit));
  json += ",\"activation_date\":\"2023-09-01\",\"expiration_date\":\"2027-08-31\"";
  // An inactive card's deactivation falls on the 15th of the same month as its updated_at.
  json += active ? std::string(",\"deactivation_date\":null")
                 : fmt::format(",\"deactivation_date\":\"2024-{:02}-15\"", updated_month);
  json += ",\"updated_at\":" + Quote(updated);
  return json + "}";
}

// A missing or unreadable updated_at falls back to TDateTime{0}. Such a card is then left out of
// any updated_at query with a later time.
StubCard FromElement(simdjson::dom::element element) {
  StubCard card;
  card.json = JsonText(element);
  card.updated_ms = DateTimeToMs(DateRule(JsonMember(element, "updated_at")).value_or(TDateTime{0}));
  card.active = CardActiveRule(JsonMember(element, "card_active"));
  return card;
}

// For an object root, the member values are taken in order and their names are ignored. A parse
// failure or any other root type throws with `origin` in the message.
std::vector<StubCard> FromJson(const std::string& text, const std::string& origin) {
  TJsonDocument document;
  if (!document.Parse(text)) throw std::runtime_error(origin + ": not well-formed JSON");
  std::vector<StubCard> cards;
  const auto root = document.Root();
  if (root.type() == simdjson::dom::element_type::ARRAY) {
    const simdjson::dom::array array = root.get_array().value_unsafe();
    for (auto element : array) cards.push_back(FromElement(element));
  } else if (root.type() == simdjson::dom::element_type::OBJECT) {
    const simdjson::dom::object object = root.get_object().value_unsafe();
    for (auto member : object) cards.push_back(FromElement(member.value));
  } else {
    throw std::runtime_error(origin + ": expected an array of card objects");
  }
  return cards;
}

}  // namespace

// Binary mode passes the file to the parser byte for byte.
std::vector<StubCard> LoadCards(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return FromJson(text.str(), path);
}

// Shorthand for every_prefix false and no invalid cards.
std::string GenerateCardsJson(int count, std::uint64_t seed) {
  return GenerateCardsJson(GenerateOptions{count, seed});
}

std::string GenerateCardsJson(const GenerateOptions& options) {
  std::mt19937_64 rng(options.seed);
  std::string json = "[";
  int person_id = 5000;
  for (int i = 0; i < options.count; ++i) {
    // About one person in ten holds a second card.
    if (i == 0 || rng() % 10 != 0) ++person_id;
    if (i > 0) json += ",\n";
    json += GeneratedCard(rng, i, person_id, options.every_prefix);
  }
  // Each invalid card follows the normal ones and belongs to a new person. It is forced active so
  // that only its broken member causes the rejection, and i % 3 cycles through the three kinds.
  for (int i = 0; i < options.invalid; ++i) {
    const int index = options.count + i;
    std::string card = GeneratedCard(rng, index, ++person_id, options.every_prefix);
    SetJsonMember(card, "card_active", "true");
    SetJsonMember(card, "deactivation_date", "null");
    switch (i % 3) {
      case 0: SetJsonMember(card, "person_name_first", "\"\""); break;
      // For example, index 42 gives "S00042", which lacks the 372 form.
      case 1: SetJsonMember(card, "card_number", Quote(fmt::format("S{:05}", index))); break;
      default: SetJsonMember(card, "card_chip_number", "\"12G45Z78\""); break;
    }
    // False only when count is 0 and this is the first invalid card, so the array never starts
    // with a comma.
    if (index > 0) json += ",\n";
    json += card;
  }
  return json + "]";
}

std::vector<StubCard> GenerateCards(int count, std::uint64_t seed) {
  return GenerateCards(GenerateOptions{count, seed});
}

std::vector<StubCard> GenerateCards(const GenerateOptions& options) {
  return FromJson(GenerateCardsJson(options), "generated cards");
}

// Edits the text directly without parsing it. It finds the first quoted key followed by a colon,
// then measures the value. A string value ends at its closing quote, skipping backslash escapes.
// Any other value ends at ',', '}' or a blank. Only that span is replaced.
void SetJsonMember(std::string& object, std::string_view key, std::string_view json_value) {
  const std::string name = "\"" + std::string(key) + "\"";
  std::size_t at = 0;
  // A member name is followed by a colon (after optional blanks); the same text as a value
  // is not.
  for (;;) {
    at = object.find(name, at);
    if (at == std::string::npos) break;
    std::size_t colon = at + name.size();
    while (colon < object.size() && std::isspace(static_cast<unsigned char>(object[colon]))) {
      ++colon;
    }
    if (colon < object.size() && object[colon] == ':') {
      std::size_t start = colon + 1;
      while (start < object.size() && std::isspace(static_cast<unsigned char>(object[start]))) {
        ++start;
      }
      std::size_t end = start;
      if (end < object.size() && object[end] == '"') {
        for (++end; end < object.size() && object[end] != '"'; ++end) {
          if (object[end] == '\\') ++end;
        }
        // Steps past the closing quote.
        ++end;
      } else {
        while (end < object.size() && object[end] != ',' && object[end] != '}' &&
               !std::isspace(static_cast<unsigned char>(object[end]))) {
          ++end;
        }
      }
      object.replace(start, end - start, json_value);
      return;
    }
    // This occurrence is not a member name (for example, the key text appears as a string value),
    // so the search continues after it.
    at += name.size();
  }
  // When the member is missing it is inserted before the last '}', with a comma unless the object
  // is empty. For "{}", close and last are both 1 and object[0] is '{', giving {"key":value}.
  const std::size_t close = object.rfind('}');
  if (close == std::string::npos) return;
  std::size_t last = close;
  while (last > 0 && std::isspace(static_cast<unsigned char>(object[last - 1]))) --last;
  const bool empty = last > 0 && object[last - 1] == '{';
  object.insert(close, std::string(empty ? "" : ",") + name + ":" + std::string(json_value));
}

CardChanges ChangeCards(std::vector<StubCard>& cards, std::size_t eligible, int change,
                        int deactivate, std::int64_t now_utc_ms) {
  // Only the first `eligible` cards can be chosen, and only the active ones. The caller passes the
  // count that excludes the invalid cards.
  eligible = std::min(eligible, cards.size());
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < eligible; ++i) {
    if (cards[i].active) active.push_back(i);
  }
  const std::size_t wanted = static_cast<std::size_t>(std::max(change, 0)) +
                             static_cast<std::size_t>(std::max(deactivate, 0));
  CardChanges changes;
  if (wanted == 0 || active.empty()) return changes;
  // Spreads the picks evenly. With 100 active cards and 7 wanted, stride is 14 and positions 0,
  // 14, …, 84 are used. If more are wanted than are active, stride is 1 and the loop stops at the
  // end of the list.
  const std::size_t stride = std::max<std::size_t>(1, active.size() / wanted);

  // 25569 days separate 1899-12-30 from 1970-01-01. Subtracting them turns the value into Unix
  // time for gmtime_r.
  constexpr std::int64_t kUnixEpochMs = 25569LL * 86'400'000;  // 1970-01-01, from 1899-12-30
  const std::time_t now = static_cast<std::time_t>((now_utc_ms - kUnixEpochMs) / 1000);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const std::string updated =
      fmt::format("\"{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000\"", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  const std::string today =
      fmt::format("\"{:04}-{:02}-{:02}\"", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);

  // The first max(change, 0) picks are changed and the rest deactivated. When picks run short,
  // deactivations are the ones that go missing.
  for (std::size_t n = 0; n < wanted && n * stride < active.size(); ++n) {
    StubCard& card = cards[active[n * stride]];
    TJsonDocument document;
    // A card whose text does not parse is skipped, and no replacement is chosen for it.
    if (!document.Parse(card.json)) continue;
    std::int64_t id = 0;
    // id stays 0 when card_id is missing or not an integer.
    if (const auto member = JsonMember(document.Root(), "card_id")) {
      const auto number = member->get_int64();
      if (!number.error()) id = number.value_unsafe();
    }
    if (n < static_cast<std::size_t>(std::max(change, 0))) {
      SetJsonMember(card.json, "person_phone",
                    Quote(fmt::format("+3726{:07}", (id * 7919) % 10000000)));
      SetJsonMember(card.json, "expiration_date", "\"2028-08-31\"");
      changes.changed.push_back(id);
    } else {
      SetJsonMember(card.json, "card_active", "false");
      SetJsonMember(card.json, "deactivation_date", today);
      // The extracted fields are kept in step with the text, so card_active and updated_at
      // filtering in Page see the change.
      card.active = false;
      changes.deactivated.push_back(id);
    }
    SetJsonMember(card.json, "updated_at", updated);
    card.updated_ms = now_utc_ms;
  }
  return changes;
}

// The first 19 characters hold "YYYY-MM-DD hh:mm:ss". If what follows, after any spaces, starts
// with '+', '-' or a letter, the parsed value is kept as is. Otherwise the standard offset is
// subtracted; for example, 120 minutes takes off 7,200,000 ms.
std::int64_t QueryTimeToUtcMs(std::string_view text) {
  std::int64_t ms = DateTimeToMs(ParseRegistryDateTime(text));
  std::string_view rest = text.size() > 19 ? text.substr(19) : std::string_view();
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const bool has_designator = !rest.empty() && (rest.front() == '+' || rest.front() == '-' ||
                                                std::isalpha(static_cast<unsigned char>(rest.front())));
  if (!has_designator) ms -= std::int64_t{StandardUtcOffsetMinutes()} * 60'000;
  return ms;
}

}  // namespace nuvsec::stub
