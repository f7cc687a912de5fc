// Which installations let the apply pass's writes return their re-read row.
#include "sync/returning_writes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvsec {
namespace {

// The rows pin what IsKeyDefaultTrigger accepts: one IF that sets NEW.ID only when NEW.ID is null,
// from GEN_ID or NEXT VALUE FOR, in upper or lower case, with tabs or without spaces. It must
// refuse a second assignment, an unconditional one, a widened condition, another column, a
// comment, a missing value, an empty body and empty text.
TEST(KeyDefaultTriggerTest, OnlyAKeyDefaultAndNothingElse) {
  struct Row {
    const char* source;
    bool key_default;
  } rows[] = {
      {"AS\nBEGIN\n  IF (NEW.ID IS NULL) THEN NEW.ID = GEN_ID(GEN_USERS_ID, 1);\nEND", true},
      {"as begin\n\tif(new.id is null)then new.id=next value for gen_x;\nend", true},
      {"AS BEGIN IF (NEW.ID IS NULL) THEN NEW.ID = 1; NEW.CLASS = 'GROUP'; END", false},
      {"AS BEGIN NEW.ID = GEN_ID(GEN_USERS_ID, 1); END", false},
      {"AS BEGIN IF (NEW.ID IS NULL OR NEW.ID = 0) THEN NEW.ID = GEN_ID(G, 1); END", false},
      {"AS BEGIN IF (NEW.USERID IS NULL) THEN NEW.USERID = 1; END", false},
      {"AS BEGIN /* key */ IF (NEW.ID IS NULL) THEN NEW.ID = GEN_ID(G, 1); END", false},
      {"AS BEGIN IF (NEW.ID IS NULL) THEN NEW.ID = ; END", false},
      {"AS BEGIN END", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(IsKeyDefaultTrigger(row.source), row.key_default);
  }
}

// Builds a trigger fact on `table` under the fixed name T. A null source leaves has_source false
// and source at its default, which models a trigger whose text is not available. Type and
// system_flag pass through as given.
TTableRuleFacts Trigger(const char* table, int type, const char* source, int system_flag = 0) {
  TTableRuleFacts fact;
  fact.kind = TTableRuleFacts::Kind::kTrigger;
  fact.table = table;
  fact.name = "T";
  fact.trigger_type = type;
  fact.system_flag = system_flag;
  fact.has_source = source != nullptr;
  if (source != nullptr) fact.source = source;
  return fact;
}

// Builds a computed-column fact. Unlike Trigger, the column name is a parameter, because the rows
// expect the name to decide whether the column counts.
TTableRuleFacts Computed(const char* table, const char* name, const char* source,
                         int other_dependencies = 0) {
  TTableRuleFacts fact;
  fact.kind = TTableRuleFacts::Kind::kComputed;
  fact.table = table;
  fact.name = name;
  fact.has_source = source != nullptr;
  if (source != nullptr) fact.source = source;
  fact.other_dependencies = other_dependencies;
  return fact;
}

// From the rows: with no facts both tables allow returning writes. Type-1 key-default triggers
// block nothing, and neither do the second row's triggers with a nonzero system_flag, even the one
// without source. The same key default as type 2 blocks USERS, and a type-1 trigger without source
// blocks ACCESS_CARDS. A USERS FULLNAME or USR_PERSON_CODE column blocks both tables when it reads
// another table, selects from users in lower case, or lacks source. USERS.NOTES blocks nothing,
// ACCESS_CARDS.NOTES blocks only Cards, and SELECTED_NAME shows that SELECT is matched only as a
// whole word.
TEST(DecideReturningWritesTest, EachTableByItsTriggersAndTheReturnedComputedColumns) {
  const char* key_default = "AS BEGIN IF (NEW.ID IS NULL) THEN NEW.ID = GEN_ID(G, 1); END";
  const char* full_name = "(TRIM(COALESCE(FIRST_NAME, '') || ' ' || LAST_NAME))";
  struct Row {
    const char* what;
    std::vector<TTableRuleFacts> facts;
    bool users, cards;
  } rows[] = {
      {"nothing", {}, true, true},
      {"key defaults, checks and a computed name",
       {Trigger("USERS", 1, key_default), Trigger("ACCESS_CARDS", 1, key_default),
        Trigger("USERS", 3, "CHECK (DELETED IN (0, 1))", 3), Trigger("USERS", 6, nullptr, 4),
        Computed("USERS", "FULLNAME", full_name)},
       true, true},
      {"a key default as an after-trigger", {Trigger("USERS", 2, key_default)}, false, true},
      {"a trigger without its source", {Trigger("ACCESS_CARDS", 1, nullptr)}, true, false},
      {"a trigger on another table", {Trigger("USER_GROUPS", 2, "AS BEGIN END")}, true, true},
      {"a returned column from another table",
       {Computed("USERS", "FULLNAME", "(SELECT MAX(NOTES) FROM ACCESS_CARDS)", 1)}, false, false},
      {"a returned column from other rows",
       {Computed("USERS", "FULLNAME", "((select max(last_name) from users))")}, false, false},
      {"a returned column without its source", {Computed("USERS", "USR_PERSON_CODE", nullptr)},
       false, false},
      {"a column nothing returns",
       {Computed("USERS", "NOTES", "(SELECT LIST(NOTES) FROM ACCESS_CARDS)", 2)}, true, true},
      {"a returned card column from another table",
       {Computed("ACCESS_CARDS", "NOTES", "(SELECT 1 FROM USERS)", 1)}, true, false},
      {"a name that only contains the word",
       {Computed("USERS", "FULLNAME", "(FIRST_NAME || SELECTED_NAME)")}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TReturningWrites decision = DecideReturningWrites(row.facts);
    EXPECT_EQ(decision.Users, row.users);
    EXPECT_EQ(decision.Cards, row.cards);
  }
}

}  // namespace
}  // namespace nuvsec
