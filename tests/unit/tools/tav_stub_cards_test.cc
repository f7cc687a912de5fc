// The registry stand-in's cards: generation with every prefix and with invalid records, and the
// changes it makes while it runs.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "card_source.h"

namespace nuvsec::stub {
namespace {

// Returns the raw text after "key": either a quoted string with its quotes, or everything up to
// the next comma or brace. Returns ? when the key is absent. Quotes are kept, so the expectations
// below include them.
std::string Member(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":(\"[^\"]*\"|[^,}]*)"))) return "?";
  return m[1];
}

// Same options with and without every_prefix. Member keeps the opening quote, so nb[1] is the
// number's first letter and substr(2) is the rest; the rest must match, as must the person code.
// Over 400 cards, all eight letters must occur.
TEST(StubCards, EveryPrefixChangesOnlyTheLetters) {
  GenerateOptions plain{400, 3};
  GenerateOptions every = plain;
  every.every_prefix = true;
  const auto a = GenerateCards(plain);
  const auto b = GenerateCards(every);
  ASSERT_EQ(a.size(), b.size());
  std::set<char> letters;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string na = Member(a[i].json, "card_number");
    const std::string nb = Member(b[i].json, "card_number");
    letters.insert(nb[1]);
    EXPECT_EQ(na.substr(2), nb.substr(2));
    EXPECT_EQ(Member(a[i].json, "person_code"), Member(b[i].json, "person_code"));
  }
  EXPECT_EQ(letters, (std::set<char>{'S', 'E', 'H', 'A', 'T', 'Z', 'P', 'K'}));
}

// Four invalid records follow the ten valid ones, and the JSON begins with the valid-only JSON
// minus its last character. Their card ids continue as 100000 plus the index, and they stay active
// with a null deactivation date. They take turns of three: an empty first name, card number
// S00011, chip number 12G45Z78, then an empty name again.
TEST(StubCards, InvalidRecordsFollowTheOthersActiveAndBrokenInTurn) {
  GenerateOptions options{10, 1};
  options.invalid = 4;
  const auto cards = GenerateCards(options);
  ASSERT_EQ(cards.size(), 14u);
  EXPECT_EQ(GenerateCardsJson(options).substr(0, GenerateCardsJson(10, 1).size() - 1),
            GenerateCardsJson(10, 1).substr(0, GenerateCardsJson(10, 1).size() - 1));
  for (std::size_t i = 10; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(cards[i].active);
    EXPECT_EQ(Member(cards[i].json, "card_id"), std::to_string(100000 + i));
    EXPECT_EQ(Member(cards[i].json, "deactivation_date"), "null");
  }
  EXPECT_EQ(Member(cards[10].json, "person_name_first"), "\"\"");
  EXPECT_EQ(Member(cards[11].json, "card_number"), "\"S00011\"");
  EXPECT_EQ(Member(cards[12].json, "card_chip_number"), "\"12G45Z78\"");
  EXPECT_EQ(Member(cards[13].json, "person_name_first"), "\"\"");  // the turn starts again
}

// A string value holding an escaped quote is replaced whole, and the spacing around the member is
// kept. A name that appears only as a value is not matched. A missing member is appended, with a
// comma unless the object is empty.
TEST(StubCards, SetJsonMemberReplacesOrAdds) {
  struct Row {
    const char* name;
    std::string object;
    const char* key;
    const char* value;
    std::string expected;
  };
  const Row rows[] = {
      {"string", R"({"a":"x\"y","b":1})", "a", "\"z\"", R"({"a":"z","b":1})"},
      {"number last", R"({"a":"x","b":12})", "b", "null", R"({"a":"x","b":null})"},
      {"spaces", R"({ "a" : true , "b":1})", "a", "false", R"({ "a" : false , "b":1})"},
      {"name as a value is not the member", R"({"x":"a","a":1})", "a", "2", R"({"x":"a","a":2})"},
      {"missing is added", R"({"a":1})", "b", "2", R"({"a":1,"b":2})"},
      {"missing in an empty object", "{}", "b", "2", R"({"b":2})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string object = row.object;
    SetJsonMember(object, row.key, row.value);
    EXPECT_EQ(object, row.expected);
  }
}

// Asks for five changes and two deactivations among the first 200 cards. Exactly seven cards
// differ; all were active and lie in that range, and each is stamped with now both in ms and as
// text. A deactivated card gets card_active false and the day as its deactivation_date. A changed
// card gets a new phone and the fixed expiration date.
TEST(StubCards, ChangesAreSpreadAndStampedNow) {
  GenerateOptions options{200, 5};
  options.invalid = 3;
  auto cards = GenerateCards(options);
  const auto before = cards;
  // 2025-01-15 12:00:05 UTC as ms since 1899-12-30.
  const std::int64_t now = (45672LL * 86400 + 12 * 3600 + 5) * 1000;
  const CardChanges changes = ChangeCards(cards, 200, 5, 2, now);
  ASSERT_EQ(changes.changed.size(), 5u);
  ASSERT_EQ(changes.deactivated.size(), 2u);
  std::size_t touched = 0;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards[i].json == before[i].json) continue;
    ++touched;
    EXPECT_LT(i, 200u);  // the invalid records are left alone
    EXPECT_TRUE(before[i].active);
    EXPECT_EQ(cards[i].updated_ms, now);
    EXPECT_EQ(Member(cards[i].json, "updated_at"), "\"2025-01-15 12:00:05 +0000\"");
    const std::int64_t id = std::stoll(Member(cards[i].json, "card_id"));
    const bool deactivated =
        std::find(changes.deactivated.begin(), changes.deactivated.end(), id) !=
        changes.deactivated.end();
    EXPECT_EQ(cards[i].active, !deactivated);
    if (deactivated) {
      EXPECT_EQ(Member(cards[i].json, "card_active"), "false");
      EXPECT_EQ(Member(cards[i].json, "deactivation_date"), "\"2025-01-15\"");
    } else {
      EXPECT_NE(Member(cards[i].json, "person_phone"), Member(before[i].json, "person_phone"));
      EXPECT_EQ(Member(cards[i].json, "expiration_date"), "\"2028-08-31\"");
    }
  }
  EXPECT_EQ(touched, 7u);
  // Spread over the list, not the first seven.
  EXPECT_GT(changes.deactivated.back() - changes.changed.front(), 100);

  // With only three cards, a request for ten changes yields at most three, and a range of zero
  // cards yields none.
  auto few = GenerateCards(GenerateOptions{3, 5});
  EXPECT_LE(ChangeCards(few, 3, 10, 10, now).changed.size(), 3u);
  EXPECT_TRUE(ChangeCards(few, 0, 1, 0, now).changed.empty());
}

}  // namespace
}  // namespace nuvsec::stub
