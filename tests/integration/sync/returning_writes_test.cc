// Writes that return their re-read row: the apply pass gives the same rows, change records and
// errors whether its writes return the re-read row or are followed by the re-read, and it takes
// the returning writes only where the installation's triggers and computed columns allow.
//
// Each story runs on two fresh installation databases: one as installed (the writes return
// their rows) and one whose USERS and ACCESS_CARDS carry an after-trigger that changes nothing,
// which makes the pass write and then re-read. Everything the runs leave must be the same.
#include "sync/returning_writes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "integration/sync/sync_records.h"
#include "protocol/buffer_protocol.h"
#include "sync/apply_pass.h"
#include "sync/groups.h"
#include "sync/record_rules.h"
#include "sync/schema.h"
#include "sync/sync_context.h"

namespace nuvsec {
namespace {

constexpr std::int32_t kSyncSystem = 7;

// An after-trigger on each table that changes nothing: the returning writes are then off.
constexpr const char* kInertAfterTriggers[] = {
    "CREATE TRIGGER TEST_USERS_AFTER FOR USERS AFTER INSERT OR UPDATE AS DECLARE UNUSED "
    "INTEGER; BEGIN UNUSED = 0; END",
    "CREATE TRIGGER TEST_CARDS_AFTER FOR ACCESS_CARDS AFTER INSERT OR UPDATE AS DECLARE UNUSED "
    "INTEGER; BEGIN UNUSED = 0; END"};

using test::Day;
using test::Record;

// What one run left besides the rows.
struct RunOutcome {
  std::vector<TLogRecord> changes;  // their times cleared
  std::int32_t error_count = 0;
  std::string error_text;
  std::vector<std::int32_t> counters;
  std::vector<bool> flagged;  // the records' IsValid after the run
  TReturningWrites returning;

  bool operator==(const RunOutcome& other) const {
    return changes == other.changes && error_count == other.error_count &&
           error_text == other.error_text && counters == other.counters &&
           flagged == other.flagged;
  }
};

void PrintTo(const RunOutcome& outcome, std::ostream* out) {
  *out << outcome.changes.size() << " change records, errors " << outcome.error_count << ": "
       << outcome.error_text;
}

// Every row the pass can touch, as text, and the generators.
using Rows = std::vector<std::string>;

std::string AsText(const TVariant& value) {
  switch (value.kind()) {
    case TVariant::Kind::kNull:
      return "null";
    case TVariant::Kind::kInteger:
      return "i" + std::to_string(value.AsInt64());
    case TVariant::Kind::kDouble:
      return fmt::format("d{}", value.AsDouble());
    case TVariant::Kind::kDateTime:
      return fmt::format("t{}", value.AsDateTime().days);
    case TVariant::Kind::kString:
      return "s'" + value.AsString() + "'";
  }
  return "?";
}

// One database a story runs on, connected and made the default for the story's length.
class StoryDatabase {
 public:
  explicit StoryDatabase(bool re_read) {
    database_ = std::make_unique<test::TestDatabase>();
    if (!database_->ok()) return;
    database_->Configure(db_);
    db_.Connect();
    SetDefaultDatabase(&db_);
    // The USR_ columns exist once the schema is prepared (stories add local users first).
    {
      TLogRecords journal;
      TSyncContext context(journal);
      auto transaction = NewWriteTransaction(&db_);
      context.Database = &db_;
      context.Transaction = transaction.get();
      context.SyncSystemId = kSyncSystem;
      PrepareSchema(context);
      CommitIfActive(transaction.get());
    }
    if (re_read) {
      for (const char* sql : kInertAfterTriggers) Exec(sql);
    }
  }
  ~StoryDatabase() {
    FreeQueries();
    CloseDBSettings(false);
    SetDefaultDatabase(nullptr);
    if (db_.Connected()) db_.Disconnect();
  }
  StoryDatabase(const StoryDatabase&) = delete;
  StoryDatabase& operator=(const StoryDatabase&) = delete;

  bool ok() const { return database_->ok(); }
  const std::string& error() const { return database_->error(); }

  TCardsArray records;
  std::vector<RunOutcome> runs;

  // One sync run's schema preparation and apply pass over `records` with `setup`, committed.
  void Run(const TSetupValues& setup = {}) {
    TLogRecords journal;
    TSyncContext context(journal);
    context.setup = std::make_shared<const TSetupValues>(setup);
    context.SyncSystemId = kSyncSystem;
    context.Database = &db_;
    auto transaction = NewWriteTransaction(&db_);
    context.Transaction = transaction.get();
    context.Records = &records;
    RunOutcome outcome;
    {
      PrepareSchema(context);
      TGroups groups(context);
      groups.ResolveGroups();
      outcome.returning = ReadReturningWrites(*transaction);
      TRecordRules rules(context);
      TApplyPass pass(context, rules, groups);
      pass.ApplyRecords();
      CommitIfActive(transaction.get());
    }
    FreeQueries("Sync");
    CloseDBSettings(false);
    TBufferProtocol in;
    in.Assign(journal.Bytes());
    while (in.Position() < in.GetSize()) {
      TLogRecord record = TLogRecord::Decode(in);
      record.LogTime = 0;
      outcome.changes.push_back(std::move(record));
    }
    outcome.error_count = context.Log.ErrorCount();
    outcome.error_text = context.Log.ErrorText();
    const TRunCounters& c = context.Counters;
    outcome.counters = {c.UsersInserted, c.UsersUpdated, c.UsersDeleted, c.UsersInDatabase};
    for (const TCardInfo& r : records) outcome.flagged.push_back(r.IsValid);
    runs.push_back(std::move(outcome));
  }

  // Runs a statement in a transaction of its own and commits it.
  void Exec(const std::string& sql) { test::ExecCommitted(db_, sql); }

  Rows Dump() {
    Rows rows;
    for (const char* sql :
         {"SELECT * FROM USERS ORDER BY ID", "SELECT * FROM ACCESS_CARDS ORDER BY ID",
          "SELECT * FROM USER_GROUPS ORDER BY USER_ID, GROUP_ID",
          "SELECT * FROM ACCESS_CARD_GROUPS ORDER BY CARD_ID, GROUP_ID",
          "SELECT GEN_ID(GEN_USERS_ID, 0), GEN_ID(GEN_ACCESS_CARDS_ID, 0) FROM RDB$DATABASE"}) {
      auto query = NewQuery(sql, nullptr, &db_);
      for (query->ExecQuery(); !query->Eof(); query->Next()) {
        std::string line = sql;
        for (int i = 0; i < query->FieldCount(); ++i)
          line += " " + query->FieldName(i) + "=" + AsText(query->Field(i));
        rows.push_back(std::move(line));
      }
      FreeQuery(query, true);
    }
    return rows;
  }

 private:
  std::unique_ptr<test::TestDatabase> database_;
  TDatabase db_;
};

struct Story {
  const char* name;
  std::function<void(StoryDatabase&)> play;
};

// Link mode 0 through inserts, updates, a card moving to another person, soft deletes, card
// deletes and a restore, with failures on the server (check constraint, duplicate card number,
// a value too long for its column, a group activation) and before it (a card code that is not
// a number, a text longer than a statement can carry).
void SameUserStory(StoryDatabase& db) {
  db.Exec("ALTER TABLE USERS ADD CONSTRAINT CHK_TEST_NAME CHECK (LAST_NAME IS DISTINCT FROM "
          "'Vigane')");
  db.Exec("INSERT INTO ACCESS_GROUP_FAULTS (GROUP_ID, OBJECT_ID) VALUES (5, 20)");
  db.records = {Record(11, 1), Record(12, 1), Record(21, 2, 'S'), Record(31, 3, 'Z'),
                Record(32, 4, 'Z'), Record(41, 5), Record(51, 6), Record(61, 7, 'K'),
                Record(71, 8), Record(81, 9)};
  db.records[1].Phone = "+372 5555 1212";
  db.records[4].ChipNumber = db.records[3].ChipNumber;        // the same local card number
  db.records[5].CardNumber = "T37200000X123A";                // card code X123
  db.records[6].LastName = "Vigane";                          // the user insert fails
  db.records[8].CardNumber = "T" + std::string(40000, 'x') + "0071A";  // no statement takes it
  db.records[9].CardNumber = "T" + std::string(150, 'x') + "0081A";    // NOTES holds 100
  db.Run();

  db.Exec("UPDATE USERS SET PICTURE = 'pilt', LAST_NAME = 'Käsitsi' WHERE SYNC_SYSTEM = 7 AND "
          "SYNC_ID = 1");
  db.records[2].CardActive = false;         // the student goes, with the card
  db.records[3].LastName = "Uus";           // an update
  db.records[1].UserId = 3;                 // card 12 moves to person 3
  db.records[4].ChipNumber = "0000ABCD";    // now a card of its own
  db.records[6].LastName = "Parandatud";    // now the insert works
  db.records[7].LastName = "Vigane";        // the user update fails
  db.records.push_back(Record(91, 10, 'S'));
  db.Run();

  db.records[2].CardActive = true;  // the student is back
  db.records[2].Email = "uus@kool.ee";
  db.Run();
  db.Run();  // nothing changes
}

// Link mode 1 with the newest card kept active: a user per card.
void UserPerCardStory(StoryDatabase& db) {
  TSetupValues setup;
  setup.LinkMode = lmUserPerCard;
  setup.StateChangeMode = scKeepNewestActive;
  db.records = {Record(11, 1), Record(12, 1), Record(21, 2, 'S'), Record(22, 3)};
  db.Run(setup);
  db.records[1].Phone = "+372 5555 1313";
  db.records[2].CardActive = false;
  db.records[3].DateExpiration = Day(2027, 1, 31);
  db.Run(setup);
  db.records[2].CardActive = true;
  db.Run(setup);
}

// Link mode 2: cards of users kept by hand, found by personal code; a card that moved to the
// other user of a shared code is written back.
void ByPersonCodeStory(StoryDatabase& db) {
  db.Exec("INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, USR_PERSON_CODE) VALUES (201, "
          "'Kohalik', 'Kasutaja', '38001010201')");
  db.Exec("INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, USR_PERSON_CODE) VALUES (202, "
          "'Esimene', 'Kaksik', '49002020202')");
  db.Exec("INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, USR_PERSON_CODE) VALUES (203, "
          "'Teine', 'Kaksik', '49002020202')");
  TSetupValues setup;
  setup.LinkMode = lmByPersonCode;
  db.records = {Record(91, 91), Record(92, 92), Record(93, 93)};
  db.records[0].PersonCode = "38001010201";
  db.records[1].PersonCode = "49002020202";
  db.records[2].PersonCode = "50001010000";  // nobody has it
  db.Run(setup);
  db.Exec("UPDATE ACCESS_CARDS SET USERID = 203 WHERE SYNC_ID = 92");
  db.records[1].DateExpiration = Day(2027, 6, 30);
  db.Run(setup);
}

void PrintTo(const Story& story, std::ostream* out) { *out << story.name; }

class SameResultsTest : public ::testing::TestWithParam<Story> {};

TEST_P(SameResultsTest, WithAndWithoutReturningWrites) {
  Rows rows[2];
  std::vector<RunOutcome> runs[2];
  for (int re_read = 0; re_read < 2; ++re_read) {
    StoryDatabase db(re_read == 1);
    ASSERT_TRUE(db.ok()) << db.error();
    GetParam().play(db);
    rows[re_read] = db.Dump();
    runs[re_read] = db.runs;
    // The two databases do take the two ways.
    for (const RunOutcome& run : db.runs) {
      EXPECT_EQ(run.returning.Users, re_read == 0);
      EXPECT_EQ(run.returning.Cards, re_read == 0);
    }
  }
  ASSERT_FALSE(runs[0].empty());
  EXPECT_EQ(runs[0], runs[1]);
  for (std::size_t i = 0; i < runs[0].size() && i < runs[1].size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[0][i].changes, runs[1][i].changes);
    EXPECT_EQ(runs[0][i].error_text, runs[1][i].error_text);
  }
  EXPECT_EQ(rows[0], rows[1]);
}

INSTANTIATE_TEST_SUITE_P(Stories, SameResultsTest,
                         ::testing::Values(Story{"SameUser", SameUserStory},
                                           Story{"UserPerCard", UserPerCardStory},
                                           Story{"ByPersonCode", ByPersonCodeStory}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stories above must reach the failures they are about, or they prove less than they say.
TEST(ReturningWritesStoryTest, TheSameUserStoryMeetsItsFailures) {
  StoryDatabase db(false);
  ASSERT_TRUE(db.ok()) << db.error();
  SameUserStory(db);
  ASSERT_EQ(db.runs.size(), 4u);
  const std::string& first = db.runs[0].error_text;
  EXPECT_THAT(first, ::testing::HasSubstr("Sama numbriga kaart on juba olemas!"));
  EXPECT_THAT(first, ::testing::HasSubstr("'X123' is not a valid integer value"));
  EXPECT_THAT(first, ::testing::HasSubstr("CHK_TEST_NAME"));
  EXPECT_THAT(first, ::testing::HasSubstr("aktiveerimisel"));
  EXPECT_THAT(first, ::testing::HasSubstr("Text parameter NOTES is 40006 bytes long"));
  EXPECT_THAT(first, ::testing::HasSubstr("String right truncation"));
  EXPECT_EQ(db.runs[0].error_count, 6) << first;
  EXPECT_THAT(db.runs[1].error_text, ::testing::HasSubstr("Viga kasutaja muutmisel"));
  EXPECT_GT(db.runs[1].counters[2], 0);  // users deleted
  // The last run writes nothing: it only meets the failures that stay.
  for (const TLogRecord& change : db.runs[3].changes) EXPECT_EQ(change.EventCode, kEventError);
  EXPECT_EQ(db.runs[3].error_count, 4) << db.runs[3].error_text;
}

// The decision follows the installation's triggers and computed columns.
class ReturningWritesDecisionTest : public test::ConnectedDatabaseTest {
 protected:
  void Exec(const std::string& sql) { test::ExecCommitted(db_, sql); }

  TReturningWrites Decision() {
    auto transaction = NewTransaction(&db_);
    const TReturningWrites decision = ReadReturningWrites(*transaction);
    transaction->Rollback();
    return decision;
  }
};

TEST_F(ReturningWritesDecisionTest, FollowsTriggersAndComputedColumns) {
  struct Case {
    const char* what;
    const char* apply;
    const char* undo;
    bool users, cards;
  };
  const Case cases[] = {
      {"as installed", nullptr, nullptr, true, true},
      {"a check constraint", "ALTER TABLE USERS ADD CONSTRAINT CHK_TEST CHECK (VALID <> 5)",
       "ALTER TABLE USERS DROP CONSTRAINT CHK_TEST", true, true},
      {"another key default",
       "CREATE TRIGGER TEST_KEY FOR ACCESS_CARDS BEFORE INSERT POSITION 5 AS BEGIN\n"
       "  if (new.id is null) then\n    new.id = next value for GEN_ACCESS_CARDS_ID;\nEND",
       "DROP TRIGGER TEST_KEY", true, true},
      {"an after-trigger on USERS",
       "CREATE TRIGGER TEST_T FOR USERS AFTER UPDATE AS BEGIN END", "DROP TRIGGER TEST_T", false,
       true},
      {"a before-trigger that sets a column",
       "CREATE TRIGGER TEST_T FOR ACCESS_CARDS BEFORE INSERT AS BEGIN NEW.NOTES = 'x'; END",
       "DROP TRIGGER TEST_T", true, false},
      {"a key default with a second statement",
       "CREATE TRIGGER TEST_T FOR USERS BEFORE INSERT AS BEGIN IF (NEW.ID IS NULL) THEN NEW.ID = "
       "1; NEW.CLASS = 'GROUP'; END",
       "DROP TRIGGER TEST_T", false, true},
      {"an inactive trigger",
       "CREATE TRIGGER TEST_T FOR USERS INACTIVE AFTER INSERT AS BEGIN END",
       "DROP TRIGGER TEST_T", true, true},
      {"a returned column computed from another table",
       "ALTER TABLE USERS ALTER FULLNAME COMPUTED BY (CAST((SELECT COUNT(*) FROM ACCESS_CARDS AC "
       "WHERE AC.USERID = USERS.ID) AS VARCHAR(255)))",
       "ALTER TABLE USERS ALTER FULLNAME COMPUTED BY (CAST(TRIM(COALESCE(FIRST_NAME, '') || ' ' "
       "|| COALESCE(LAST_NAME, '')) AS VARCHAR(255)))",
       false, false},
      {"a returned column computed from other rows",
       "ALTER TABLE USERS ALTER FULLNAME COMPUTED BY (CAST((SELECT MAX(U.LAST_NAME) FROM USERS U) "
       "AS VARCHAR(255)))",
       "ALTER TABLE USERS ALTER FULLNAME COMPUTED BY (CAST(TRIM(COALESCE(FIRST_NAME, '') || ' ' "
       "|| COALESCE(LAST_NAME, '')) AS VARCHAR(255)))",
       false, false},
      {"a computed column nothing returns",
       "ALTER TABLE ACCESS_CARDS ADD TEST_OWNER COMPUTED BY ((SELECT U.LAST_NAME FROM USERS U "
       "WHERE U.ID = ACCESS_CARDS.USERID))",
       "ALTER TABLE ACCESS_CARDS DROP TEST_OWNER", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.apply != nullptr) {
      ASSERT_NO_THROW(Exec(c.apply));
    }
    const TReturningWrites decision = Decision();
    EXPECT_EQ(decision.Users, c.users);
    EXPECT_EQ(decision.Cards, c.cards);
    if (c.undo != nullptr) {
      ASSERT_NO_THROW(Exec(c.undo));
    }
  }
  const TReturningWrites restored = Decision();
  EXPECT_TRUE(restored.Users && restored.Cards);
}

}  // namespace
}  // namespace nuvsec
