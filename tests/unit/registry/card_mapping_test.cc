/*
 * Checks how card records in JSON become TCardInfo values. MapOne parses a text into a
 * TJsonDocument and hands its root to MapCard, while AppendCards maps every card of a parsed page
 * onto the end of a TCardsArray. Most tests are tables whose rows go through the same mapping,
 * with SCOPED_TRACE naming the failing row. Separate rules are checked for key matching, integers,
 * text, names and the active flag. The last tests cover NameCase, PercentEncode and the query text
 * built by SchoolCardsQuery.
 */
#include "registry/card_mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "registry/date_rule.h"

namespace nuvsec {
namespace {

// Maps the single card in `json` (a JSON object text).
TCardInfo MapOne(const std::string& json) {
  // EXPECT instead of ASSERT, because the helper returns a value. A parse failure is reported, and
  // the card is still mapped from whatever the document holds.
  TJsonDocument document;
  EXPECT_TRUE(document.Parse(json)) << json;
  return MapCard(document.Root());
}

// Builds a TDateTime from calendar fields with milliseconds 0. Omitted time fields mean midnight.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

TEST(CardMapping, MapsEveryFieldWithKeysInAnyCase) {
  const TCardInfo card = MapOne(R"({
    "CARD_ID": 17, "Person_Id": 9001, "person_code": "39001010000",
    "person_name_first": "  mARI-liis  ", "PERSON_NAME_LAST": "tamm",
    "card_number": " S 372 000 987 654 A ", "card_chip_number": "01020304",
    "person_phone": "+372 5555 1234", "person_email": "mari@kool.ee", "card_active": true,
    "person_status": "student", "school_structural_unit": "7B",
    "activation_date": "2023-09-01", "expiration_date": "2027-08-31 23:59:59",
    "deactivation_date": null, "updated_at": "2024-05-02 10:00:00 +0200",
    "unknown_key": [1, 2]})");
  EXPECT_EQ(card.CardId, 17);
  EXPECT_EQ(card.UserId, 9001);
  EXPECT_EQ(card.PersonCode, "39001010000");
  // "  mARI-liis  " is trimmed, its first letter raised and the rest lowered. The hyphen does not
  // start a new word, so the result is "Mari-liis".
  EXPECT_EQ(card.FirstName, "Mari-liis");
  EXPECT_EQ(card.LastName, "Tamm");
  // Every space is removed from the card number, inside as well as around.
  EXPECT_EQ(card.CardNumber, "S372000987654A");
  EXPECT_EQ(card.ChipNumber, "01020304");
  EXPECT_EQ(card.Phone, "+372 5555 1234");
  EXPECT_EQ(card.Email, "mari@kool.ee");
  EXPECT_TRUE(card.CardActive);
  EXPECT_FALSE(card.IsValid);
  EXPECT_EQ(card.PersonStatus, "student");
  EXPECT_EQ(card.StructuralUnit, "7B");
  EXPECT_EQ(card.DateActivation, At(2023, 9, 1));
  EXPECT_EQ(card.DateExpiration, At(2027, 8, 31, 23, 59, 59));
  EXPECT_EQ(card.DateDeactivation, std::nullopt);
  // "10:00:00 +0200" is stored with the offset taken off: 10:00 minus two hours gives 08:00.
  EXPECT_EQ(card.DateUpdated, At(2024, 5, 2, 8, 0, 0));
  EXPECT_TRUE(card.SyncValue.IsNull());
}

// Arrays, strings, numbers and null at the root map to the same defaults as an empty object,
// without throwing.
TEST(CardMapping, EmptyObjectAndNonObjectsMapToDefaults) {
  for (const char* json : {"{}", "[1]", "\"text\"", "42", "null"}) {
    SCOPED_TRACE(json);
    const TCardInfo card = MapOne(json);
    EXPECT_EQ(card.CardId, 0);
    EXPECT_EQ(card.UserId, 0);
    EXPECT_EQ(card.PersonCode, std::nullopt);
    EXPECT_EQ(card.FirstName, "");
    EXPECT_EQ(card.LastName, "");
    EXPECT_EQ(card.CardNumber, std::nullopt);
    EXPECT_FALSE(card.CardActive);
    EXPECT_EQ(card.DateUpdated, std::nullopt);
  }
}

TEST(CardMapping, KeysMatchInAnyCaseButOnlyExactly) {
  enum Which { kId, kFirst, kUnit };
  struct Row {
    Which field;
    const char* key;  // JSON text of the key, without quotes
    bool matches;
  };
  // card_id (shorter than a word), person_name_first and school_structural_unit (several
  // words, the last overlapping): case differences match, any other byte does not.
  const Row rows[] = {
      {kId, "card_id", true},
      {kId, "CARD_ID", true},
      {kId, "cArD_iD", true},
      {kId, "card-id", false},
      {kId, "card\\u007fid", false},
      {kId, "card id", false},
      {kId, "card_i", false},
      {kId, "card_idd", false},
      {kId, "kard_id", false},
      {kId, "card_iD ", false},
      {kFirst, "person_name_first", true},
      {kFirst, "PERSON_NAME_FIRST", true},
      {kFirst, "person_name_firsT", true},
      {kFirst, "person_name_firs", false},
      {kFirst, "person_name_firstt", false},
      {kFirst, "person_name-first", false},
      {kFirst, "person_name_fir\\u0013t", false},
      {kUnit, "school_structural_unit", true},
      {kUnit, "SCHOOL_STRUCTURAL_UNIT", true},
      {kUnit, "school_structural_uniT", true},
      {kUnit, "school_structural_unix", false},
      {kUnit, "school_structural@unit", false},
      {kUnit, "school\\u007fstructural_unit", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // Each row maps {"key": 7}. The value is a number, so a matched first name reads "7" under the
    // text rule.
    const TCardInfo card = MapOne(std::string("{\"") + row.key + "\": 7}");
    switch (row.field) {
      // StructuralUnit is optional and stays nullopt when no key matches, while FirstName falls
      // back to the empty string.
      case kId: EXPECT_EQ(card.CardId, row.matches ? 7 : 0); break;
      case kFirst: EXPECT_EQ(card.FirstName, row.matches ? "7" : ""); break;
      case kUnit:
        EXPECT_EQ(card.StructuralUnit, row.matches ? std::optional<std::string>("7") : std::nullopt);
        break;
    }
  }
}

// The third card differs only in its activation date, so a date taken from a neighbour would show
// up here. An unreadable updated_at gives TDateTime{0}, while a missing one gives nullopt.
TEST(CardMapping, CardsOnOnePageKeepTheirOwnDates) {
  TJsonDocument page;
  ASSERT_TRUE(page.Parse(R"([
    {"activation_date": "2023-09-01", "updated_at": "2024-05-02 10:00:00 +0200"},
    {"activation_date": "2023-09-01", "updated_at": "2024-05-02 10:00:00"},
    {"activation_date": "2023-09-02", "updated_at": "2024-05-02 10:00:00 +0200"},
    {"activation_date": null, "updated_at": "nonsense"},
    {"ACTIVATION_DATE": "2023-09-01"}])"));
  TCardsArray cards;
  // AppendCards returns the number of cards it appended, here all five.
  ASSERT_EQ(AppendCards(page, cards), 5u);
  const std::optional<TDateTime> activation[] = {At(2023, 9, 1), At(2023, 9, 1), At(2023, 9, 2),
                                                 std::nullopt, At(2023, 9, 1)};
  const std::optional<TDateTime> updated[] = {At(2024, 5, 2, 8), At(2024, 5, 2, 10),
                                              At(2024, 5, 2, 8), TDateTime{0}, std::nullopt};
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cards[i].DateActivation, activation[i]);
    EXPECT_EQ(cards[i].DateUpdated, updated[i]);
  }
}

// Keys that differ only in case count as duplicates, and the first in document order is kept.
TEST(CardMapping, FirstOfDuplicateKeysWins) {
  const TCardInfo card = MapOne(R"({"card_id": 1, "CARD_ID": 2, "Person_Code": "a", "person_code": "b"})");
  EXPECT_EQ(card.CardId, 1);
  EXPECT_EQ(card.PersonCode, "a");
}

// Values outside the int range give 0 instead of wrapping. 4294967338 is 2^32 + 42, which would
// become 42 if cut to 32 bits. Fractions are cut toward zero, so 12.9 gives 12. Quoted numbers and
// booleans are not numbers here.
TEST(CardMapping, IntegerRule) {
  struct Row {
    const char* name;
    const char* value;  // JSON text of card_id, or nullptr for a missing key
    int expected;
  };
  const Row rows[] = {
      {"number", "42", 42},
      {"negative", "-5", -5},
      {"largest", "2147483647", 2147483647},
      {"missing", nullptr, 0},
      {"null", "null", 0},
      {"numeric text is not a number", "\"42\"", 0},
      {"boolean", "true", 0},
      {"fraction truncates", "12.9", 12},
      {"beyond 32 bits", "4294967338", 0},
      {"beyond 64 bits", "18446744073709551615", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string json =
        row.value ? std::string("{\"card_id\": ") + row.value + "}" : std::string("{}");
    EXPECT_EQ(MapOne(json).CardId, row.expected);
  }
}

// Text values are kept as given, but an empty string becomes nullopt. card_number also drops its
// spaces, so "   " becomes empty and then nullopt. Only the space character is removed: a tab
// stays. Numbers and booleans are written out as their JSON text.
TEST(CardMapping, TextRuleAndCardNumber) {
  struct Row {
    const char* name;
    const char* value;  // JSON text, nullptr for a missing key
    std::optional<std::string> code;    // person_code
    std::optional<std::string> number;  // card_number with the same value
  };
  const Row rows[] = {
      {"missing", nullptr, std::nullopt, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt},
      {"empty", "\"\"", std::nullopt, std::nullopt},
      {"spaces only", "\"   \"", "   ", std::nullopt},
      {"spaces around and inside", "\" S 372 000 987 654 A \"", " S 372 000 987 654 A ",
       "S372000987654A"},
      {"tabs are not spaces", "\"A\\t1\"", "A\t1", "A\t1"},
      {"number in decimal", "3900101", "3900101", "3900101"},
      {"boolean", "false", "false", "false"},
      {"UTF-8 kept", "\"Õie 5\"", "Õie 5", "Õie5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string json =
        row.value ? std::string("{\"person_code\": ") + row.value + ", \"card_number\": " +
                        row.value + "}"
                  : std::string("{}");
    const TCardInfo card = MapOne(json);
    EXPECT_EQ(card.PersonCode, row.code);
    EXPECT_EQ(card.CardNumber, row.number);
  }
}

// A tab before the first letter does not start a word, so "ÖÖ" is lowered whole and the tab is
// trimmed afterwards. Case changes reach multi-byte UTF-8 letters such as Ö and Ä.
TEST(CardMapping, NameRule) {
  struct Row {
    const char* name;
    const char* value;  // JSON text, nullptr for a missing key
    const char* expected;
  };
  const Row rows[] = {
      {"blanks around", "\"  öö  \"", "Öö"},
      {"words split by spaces", "\"ABC DEF\"", "Abc Def"},
      {"hyphen does not start a word", "\"ABC-DEF\"", "Abc-def"},
      {"lower case words", "\"abc def\"", "Abc Def"},
      {"Estonian letters", "\"ÕIE ÄÄRE-ÜLLE\"", "Õie Ääre-ülle"},
      {"tab does not start a word", "\"\\tÖÖ\"", "öö"},
      // Trimming comes last, so a leading control character keeps the first letter lower case.
      {"control characters trimmed", "\"\\u0001MARI\\n\"", "mari"},
      {"two spaces inside kept", "\"MARI  LIIS\"", "Mari  Liis"},
      {"missing", nullptr, ""},
      {"null", "null", ""},
      {"number", "12", "12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string json =
        row.value ? std::string("{\"person_name_first\": ") + row.value + "}" : std::string("{}");
    EXPECT_EQ(MapOne(json).FirstName, row.expected);
  }
  // Bytes that are not UTF-8 survive unchanged.
  EXPECT_EQ(NameCase("a\xff" "b"), "A\xff" "b");
}

// Among numbers, only a value equal to 1 is true, so 2 is false while 1.0 is true. Strings follow
// the listed texts, with "FALSE" treated like "false". Objects, arrays, null and a missing key are
// all false.
TEST(CardMapping, CardActiveRule) {
  struct Row {
    const char* value;  // nullptr for a missing key
    bool expected;
  };
  const Row rows[] = {
      {"true", true},         {"false", false},        {"1", true},
      {"1.0", true},          {"2", false},            {"0", false},
      {"\"true\"", true},     {"\"false\"", false},    {"\"FALSE\"", false},
      {"\"falsch\"", false},  {"\"0\"", false},        {"\"1\"", true},
      {"\"yes\"", true},      {"\"\"", false},         {"null", false},
      {nullptr, false},       {"{}", false},           {"[true]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "missing");
    const std::string json =
        row.value ? std::string("{\"card_active\": ") + row.value + "}" : std::string("{}");
    EXPECT_EQ(MapOne(json).CardActive, row.expected);
  }
}

// Array elements are mapped in order. A non-object element still yields a default card with id 0.
// An object page yields its member values in document order, so "b" comes before "a". A scalar
// page yields no cards.
TEST(CardMapping, PagesOfArraysObjectsAndScalars) {
  struct Row {
    const char* name;
    const char* json;
    std::vector<int> ids;
  };
  const Row rows[] = {
      {"array", R"([{"card_id": 1}, {"card_id": 2}, 7, {"card_id": 1}])", {1, 2, 0, 1}},
      {"object takes member values in order", R"({"b": {"card_id": 5}, "a": {"card_id": 3}})",
       {5, 3}},
      {"empty array", "[]", {}},
      {"scalar", "17", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TJsonDocument page;
    ASSERT_TRUE(page.Parse(row.json));
    // The preset card must survive at index 0, which shows that cards are appended and the vector
    // is not replaced.
    TCardsArray cards = {TCardInfo{}};  // appended to, not replaced
    EXPECT_EQ(AppendCards(page, cards), row.ids.size());
    EXPECT_EQ(page.Count(), row.ids.size());
    ASSERT_EQ(cards.size(), row.ids.size() + 1);
    for (std::size_t i = 0; i < row.ids.size(); ++i) EXPECT_EQ(cards[i + 1].CardId, row.ids[i]);
  }
}

// Unreserved characters stay as they are. Every other byte becomes % followed by two upper-case
// hex digits, one triple per UTF-8 byte, so Õ takes two.
TEST(CardQuery, PercentEncoding) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"Tallinna Kool", "Tallinna%20Kool"},
      {"&=?/+#%", "%26%3D%3F%2F%2B%23%25"},
      {"Õ", "%C3%95"},
      {"2020-01-01 00:00:00 GMT", "2020-01-01%2000%3A00%3A00%20GMT"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(PercentEncode(row.input), row.expected);
  }
  // The string_view length is used, not a terminating NUL: the middle zero byte is encoded and the
  // "b" after it is kept.
  EXPECT_EQ(PercentEncode(std::string_view("a\0b", 3)), "a%00b");
}

TEST(CardQuery, QueryWithAndWithoutWatermark) {
  // With no watermark, the query starts from a fixed time written with GMT and also asks for
  // active cards only.
  EXPECT_EQ(SchoolCardsQuery("Kool 1", std::nullopt, 120),
            "?school=Kool%201&updated_at=2020-01-01%2000%3A00%3A00%20GMT&limit=2000"
            "&card_active=1");
  // With a watermark, the stored 08:00 appears as 10:00, two hours or 120 minutes later, with no
  // zone suffix and no card_active filter.
  EXPECT_EQ(SchoolCardsQuery("K", At(2024, 5, 2, 8, 0, 0), 120),
            "?school=K&updated_at=2024-05-02%2010%3A00%3A00&limit=2000");
}

}  // namespace
}  // namespace nuvsec
