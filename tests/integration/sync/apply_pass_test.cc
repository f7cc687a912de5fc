// The apply pass against a real installation database: stories of several sync runs, each run
// driving the engine directly with a record list built here, and checking the rows of USERS,
// ACCESS_CARDS and USER_GROUPS and the change records of the run.
#include "sync/apply_pass.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "integration/sync/sync_records.h"
#include "protocol/buffer_protocol.h"
#include "sync/groups.h"
#include "sync/record_rules.h"
#include "sync/schema.h"
#include "sync/sync_context.h"

namespace nuvsec {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::int32_t kSyncSystem = 7;
// Rows of the installation every database starts with.
constexpr std::int64_t kStudentsGroup = 2;
constexpr std::int64_t kTeachersGroup = 3;
constexpr std::int64_t kStaffGroup = 4;
constexpr std::int64_t kStudentsDepartment = 10;

using test::Day;
using test::Record;

struct RunResult {
  std::vector<TLogRecord> changes;
  std::int32_t error_count = 0;
  std::string error_text;
  TRunCounters counters;
  TDeletionGuardState guard;

  std::vector<int> Codes() const {
    std::vector<int> codes;
    for (const TLogRecord& r : changes) codes.push_back(r.EventCode);
    return codes;
  }
  // The texts of the error records (event code 304), in order.
  std::vector<std::string> Errors() const {
    std::vector<std::string> texts;
    for (const TLogRecord& r : changes)
      if (r.EventCode == kEventError) texts.push_back(r.Params[1]);
    return texts;
  }
  int Count(int code) const {
    const std::vector<int> codes = Codes();
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
};

class ApplyPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::make_unique<test::TestDatabase>();
    ASSERT_TRUE(database_->ok()) << database_->error();
    database_->Configure(db_);
    ASSERT_NO_THROW(db_.Connect());
    SetDefaultDatabase(&db_);
    // The USR_ columns exist once the schema is prepared (tests add local users before the
    // first run).
    TLogRecords journal;
    TSyncContext context(journal);
    auto transaction = NewWriteTransaction(&db_);
    context.Database = &db_;
    context.Transaction = transaction.get();
    context.SyncSystemId = kSyncSystem;
    ASSERT_NO_THROW(PrepareSchema(context));
    CommitIfActive(transaction.get());
  }

  void TearDown() override {
    FreeQueries();
    CloseDBSettings(false);
    SetDefaultDatabase(nullptr);
    db_.Disconnect();
  }

  // One sync run's apply phase over records_ with `setup`, committed (or, with `commit` false,
  // rolled back); `allow_mass_delete` confirms deletions the guard would hold back.
  RunResult Run(const TSetupValues& setup = {}, bool allow_mass_delete = false,
                bool commit = true) {
    TLogRecords journal;
    TSyncContext context(journal);
    context.setup = std::make_shared<const TSetupValues>(setup);
    context.Guard.Confirmed = allow_mass_delete;
    context.SyncSystemId = kSyncSystem;
    context.Database = &db_;
    auto transaction = NewWriteTransaction(&db_);
    context.Transaction = transaction.get();
    context.Records = &records_;
    RunResult result;
    {
      // Every run prepares the schema first: the users' uniqueness constraint follows the link
      // mode.
      PrepareSchema(context);
      TGroups groups(context);
      groups.ResolveGroups();
      TRecordRules rules(context);
      TApplyPass pass(context, rules, groups);
      pass.ApplyRecords();
      // Before the groups' cached statements go: freeing them rolls their transaction back.
      if (commit) {
        CommitIfActive(transaction.get());
      } else if (transaction->Active()) {
        transaction->Rollback();
      }
    }
    FreeQueries("Sync");
    CloseDBSettings(false);

    TBufferProtocol in;
    in.Assign(journal.Bytes());
    while (in.Position() < in.GetSize()) result.changes.push_back(TLogRecord::Decode(in));
    result.error_count = context.Log.ErrorCount();
    result.error_text = context.Log.ErrorText();
    result.counters = context.Counters;
    result.guard = context.Guard;
    return result;
  }

  // Runs a statement in a transaction of its own and commits it.
  void Exec(const std::string& sql) { test::ExecCommitted(db_, sql); }

  std::vector<std::vector<TVariant>> Select(const std::string& sql) {
    std::vector<std::vector<TVariant>> rows;
    auto query = NewQuery(sql, nullptr, &db_);
    query->ExecQuery();
    while (!query->Eof()) {
      rows.push_back(query->Row());
      query->Next();
    }
    FreeQuery(query, true);
    return rows;
  }

  TVariant Scalar(const std::string& sql) {
    auto rows = Select(sql);
    return rows.empty() ? TVariant() : rows.front().front();
  }

  // The ID of this client's user of person `person` (and card `card` when given).
  std::int64_t UserId(std::int32_t person, std::int32_t card = 0) {
    std::string sql = fmt::format("SELECT ID FROM USERS WHERE SYNC_SYSTEM = {} AND SYNC_ID = {}",
                                  kSyncSystem, person);
    if (card != 0) sql += fmt::format(" AND USR_SYNC_ID_CARD = {}", card);
    const TVariant id = Scalar(sql);
    return id.IsNull() ? 0 : id.AsInt64();
  }

  // A column of this client's card `card`.
  TVariant CardColumn(std::int32_t card, const std::string& column) {
    return Scalar(fmt::format("SELECT {} FROM ACCESS_CARDS WHERE SYNC_SYSTEM = {} AND SYNC_ID = {}",
                              column, kSyncSystem, card));
  }

  TVariant UserColumn(std::int64_t id, const std::string& column) {
    return Scalar(fmt::format("SELECT {} FROM USERS WHERE ID = {}", column, id));
  }

  std::int64_t Count(const std::string& sql) { return Scalar(sql).AsInt64(); }

  std::int64_t CardCount() {
    return Count(
        fmt::format("SELECT COUNT(*) FROM ACCESS_CARDS WHERE SYNC_SYSTEM = {}", kSyncSystem));
  }

  bool InGroup(std::int64_t user, std::int64_t group) {
    return Count(
               fmt::format("SELECT COUNT(*) FROM USER_GROUPS WHERE USER_ID = {} AND GROUP_ID = {}",
                           user, group)) == 1;
  }

  std::unique_ptr<test::TestDatabase> database_;
  TDatabase db_;
  TCardsArray records_;
};

// Link mode 0: a person's two cards make one user; the user carries the data of the person's
// last valid record, and a run over unchanged data writes nothing.
TEST_F(ApplyPassTest, SameUserForAllCardsAcrossRuns) {
  records_ = {Record(11, 1), Record(12, 1)};
  records_[1].Phone = "+372 5555 1212";
  records_[1].PersonStatus = "direktor";

  RunResult first = Run();
  // A's turn inserts the user, its group and card A; B's turn updates the user from B and
  // inserts card B; the teachers' group size comes last.
  EXPECT_THAT(first.Codes(), ElementsAre(28, 38, 280, 29, 280, 38)) << first.error_text;
  const std::int64_t user = UserId(1);
  ASSERT_NE(user, 0);
  EXPECT_EQ(first.changes[0].TargetUserId, user);
  EXPECT_EQ(first.changes[1].Params[1], "Õpetajad");
  EXPECT_EQ(first.changes[5].SubjectId, kTeachersGroup);
  EXPECT_EQ(first.changes[5].ActorUserId, 1);
  EXPECT_EQ(first.error_count, 0) << first.error_text;
  EXPECT_EQ(first.counters.UsersInserted, 1);
  EXPECT_EQ(first.counters.UsersUpdated, 1);
  EXPECT_EQ(first.counters.UsersInDatabase, 1);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM USERS WHERE SYNC_SYSTEM = {}", kSyncSystem)),
            1);
  EXPECT_EQ(UserColumn(user, "USR_SYNC_ID_CARD").AsInt64(), 11);
  EXPECT_EQ(UserColumn(user, "PHONE_NUMBER").AsString(), "+372 5555 1212");
  EXPECT_EQ(UserColumn(user, "OCCUPATION").AsString(), "direktor");
  EXPECT_EQ(UserColumn(user, "USR_PERSON_CODE").AsString(), "38001010001");
  EXPECT_TRUE(UserColumn(user, "DEPARTMENT_ID").IsNull());
  EXPECT_TRUE(InGroup(user, kTeachersGroup));
  EXPECT_EQ(CardCount(), 2);
  for (std::int32_t card : {11, 12}) {
    SCOPED_TRACE(card);
    EXPECT_EQ(CardColumn(card, "USERID").AsInt64(), user);
    EXPECT_EQ(CardColumn(card, "ACCESS_MODE").AsInt64(), 1);
    EXPECT_EQ(CardColumn(card, "CARD_CODE").AsInt64(), card);
    EXPECT_EQ(CardColumn(card, "NOTES").AsString(), fmt::format("T37200{:07d}A", card));
    EXPECT_EQ(CardColumn(card, "INCEPTION").AsDateTime(), Day(2024, 9, 1));
  }
  // Chip 0000000B: 0x0B000000 = 184549376, written as 2816 and 00000.
  EXPECT_EQ(CardColumn(11, "CARD_NUMBER").AsString(), "281600000");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ACCESS_CARD_GROUPS"), 2);

  // Only B's turn updates the user, so nothing changes.
  RunResult second = Run();
  EXPECT_THAT(second.Codes(), IsEmpty());
  EXPECT_EQ(second.counters.UsersUpdated, 0);

  // A name edited by hand is written back.
  Exec(fmt::format("UPDATE USERS SET LAST_NAME = 'Käsitsi' WHERE ID = {}", user));
  RunResult third = Run();
  EXPECT_THAT(third.Codes(), ElementsAre(29));
  EXPECT_EQ(third.changes[0].TargetUserId, user);
  EXPECT_EQ(UserColumn(user, "LAST_NAME").AsString(), "Tamm1");

  // Another time of day on the same dates rewrites no card.
  for (TCardInfo& r : records_) {
    r.DateActivation = Day(2024, 9, 1, 13.5);
    r.DateExpiration = Day(2026, 8, 31, 23.99);
  }
  EXPECT_THAT(Run().Codes(), IsEmpty());

  // A 40-character name is stored as its first 30 characters, and then counts as unchanged.
  std::string long_name;
  for (int i = 0; i < 20; ++i) long_name += "Ää";
  for (TCardInfo& r : records_) r.LastName = long_name;
  EXPECT_THAT(Run().Codes(), ElementsAre(29));
  EXPECT_EQ(UserColumn(user, "LAST_NAME").AsString(), long_name.substr(0, 60));  // 2 bytes each
  EXPECT_THAT(Run().Codes(), IsEmpty());
}

// Soft delete by the user pre-pass, card delete by the card pre-pass, and the restore of a
// user whose record is valid again.
TEST_F(ApplyPassTest, InvalidRecordsDeleteAndValidRecordsRestore) {
  records_ = {Record(21, 2, 'T'), Record(31, 3, 'S')};
  RunResult first = Run();
  ASSERT_EQ(first.error_count, 0) << first.error_text;
  const std::int64_t teacher = UserId(2), student = UserId(3);
  EXPECT_TRUE(UserColumn(teacher, "DEPARTMENT_ID").IsNull());
  EXPECT_EQ(UserColumn(student, "DEPARTMENT_ID").AsInt64(), kStudentsDepartment);
  EXPECT_TRUE(InGroup(student, kStudentsGroup));

  for (TCardInfo& r : records_) r.CardActive = false;
  RunResult second = Run();
  EXPECT_THAT(second.Codes(), ElementsAre(30, 30, 281, 281, 38, 38));
  EXPECT_EQ(second.changes[0].TargetUserId, teacher);
  EXPECT_EQ(second.changes[1].TargetUserId, student);
  EXPECT_EQ(second.changes[2].TargetUserId, teacher);
  EXPECT_EQ(second.changes[3].TargetUserId, student);
  // Both groups lost their member; students come first.
  EXPECT_EQ(second.changes[4].SubjectId, kStudentsGroup);
  EXPECT_EQ(second.changes[4].ActorUserId, 0);
  EXPECT_EQ(second.changes[5].SubjectId, kTeachersGroup);
  EXPECT_EQ(second.counters.UsersDeleted, 2);
  EXPECT_EQ(second.counters.UsersInDatabase, 2);
  EXPECT_EQ(UserColumn(teacher, "DELETED").AsInt64(), 1);
  EXPECT_EQ(UserColumn(student, "DELETED").AsInt64(), 1);
  EXPECT_EQ(CardCount(), 0);

  // Nothing more to delete.
  EXPECT_THAT(Run().Codes(), IsEmpty());

  // Valid again: restored as added users, with VALID and the students' department set again.
  Exec(fmt::format("UPDATE USERS SET VALID = 0, DEPARTMENT_ID = NULL WHERE ID IN ({}, {})", teacher,
                   student));
  for (TCardInfo& r : records_) r.CardActive = true;
  RunResult restored = Run();
  EXPECT_THAT(restored.Codes(), ElementsAre(28, 280, 28, 280));
  EXPECT_EQ(restored.changes[0].TargetUserId, teacher);
  EXPECT_EQ(restored.changes[2].TargetUserId, student);
  EXPECT_EQ(restored.counters.UsersUpdated, 2);
  EXPECT_EQ(restored.counters.UsersInserted, 0);
  for (std::int64_t user : {teacher, student}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(UserColumn(user, "DELETED").AsInt64(), 0);
    EXPECT_EQ(UserColumn(user, "VALID").AsInt64(), 1);
  }
  EXPECT_TRUE(UserColumn(teacher, "DEPARTMENT_ID").IsNull());
  EXPECT_EQ(UserColumn(student, "DEPARTMENT_ID").AsInt64(), kStudentsDepartment);
  EXPECT_EQ(CardCount(), 2);
}

// Keep-all delete modes with the students' rules on: only students go, a teacher's
// deactivation time is still brought up to date, and a card whose record is missing stays.
TEST_F(ApplyPassTest, StudentDeleteRulesKeepOthers) {
  records_ = {Record(21, 2, 'T'), Record(31, 3, 'S'), Record(32, 4, 'S')};
  TSetupValues setup;
  setup.UserDeleteMode = udKeepAll;
  setup.DeleteStudentUsers = true;
  setup.CardDeleteMode = cdKeepAll;
  setup.DeleteStudentCards = true;
  ASSERT_EQ(Run(setup).error_count, 0);
  const std::int64_t teacher = UserId(2), student = UserId(3), missing = UserId(4);

  const TDateTime deactivated = Day(2025, 1, 31, 10.5);
  for (int i : {0, 1}) {
    records_[i].CardActive = false;
    records_[i].DateDeactivation = deactivated;
  }
  records_.pop_back();  // the second student's record is no longer in the list
  RunResult second = Run(setup);
  EXPECT_THAT(second.Codes(), ElementsAre(30, 281, 38));
  EXPECT_EQ(second.changes[0].TargetUserId, student);
  EXPECT_EQ(second.changes[1].TargetUserId, student);
  EXPECT_EQ(second.changes[2].SubjectId, kStudentsGroup);
  EXPECT_EQ(second.changes[2].ActorUserId, 1);  // the student whose record is missing
  EXPECT_EQ(UserColumn(teacher, "DELETED").AsInt64(), 0);
  EXPECT_EQ(UserColumn(teacher, "USR_TIME_DEACTIVATION").AsDateTime(), deactivated);
  EXPECT_EQ(UserColumn(student, "DELETED").AsInt64(), 1);
  EXPECT_EQ(UserColumn(missing, "DELETED").AsInt64(), 0);
  EXPECT_FALSE(CardColumn(21, "ID").IsNull());
  EXPECT_TRUE(CardColumn(31, "ID").IsNull());
  EXPECT_FALSE(CardColumn(32, "ID").IsNull());

  // The stored deactivation time counts as up to date.
  EXPECT_THAT(Run(setup).Codes(), IsEmpty());
}

// Keep the newest activated: of a person's cards only the last valid one is active.
TEST_F(ApplyPassTest, StateChangeModeKeepsNewestActive) {
  records_ = {Record(41, 5), Record(42, 5)};
  TSetupValues setup;
  setup.StateChangeMode = scKeepNewestActive;
  ASSERT_EQ(Run(setup).error_count, 0);
  EXPECT_EQ(CardColumn(41, "ACCESS_MODE").AsInt64(), 0);
  EXPECT_EQ(CardColumn(42, "ACCESS_MODE").AsInt64(), 1);

  Exec("UPDATE ACCESS_CARDS SET ACCESS_MODE = 1 WHERE SYNC_ID = 41");
  RunResult second = Run(setup);
  EXPECT_THAT(second.Codes(), ElementsAre(282));
  EXPECT_EQ(CardColumn(41, "ACCESS_MODE").AsInt64(), 0);
  EXPECT_EQ(CardColumn(42, "ACCESS_MODE").AsInt64(), 1);
}

// Leave the local state: new cards get the configured state whatever the registry says, and
// updates never touch the access mode.
TEST_F(ApplyPassTest, StateChangeModeKeepsLocalState) {
  records_ = {Record(43, 6)};
  TSetupValues setup;
  setup.StateChangeMode = scKeepLocal;
  setup.NewCardState = ncSuspended;
  ASSERT_EQ(Run(setup).error_count, 0);
  EXPECT_EQ(CardColumn(43, "ACCESS_MODE").AsInt64(), 0);

  Exec("UPDATE ACCESS_CARDS SET ACCESS_MODE = 4 WHERE SYNC_ID = 43");
  records_[0].DateExpiration = Day(2027, 8, 31);
  EXPECT_THAT(Run(setup).Codes(), ElementsAre(282));
  EXPECT_EQ(CardColumn(43, "ACCESS_MODE").AsInt64(), 4);
  EXPECT_EQ(CardColumn(43, "EXPIRATION").AsDateTime(), Day(2027, 8, 31));
}

// Newest activated only: of a person's new cards only the last is added, and the user is made
// from that record; a card that exists is still updated.
TEST_F(ApplyPassTest, CardAddModeAddsOnlyTheNewestCard) {
  records_ = {Record(71, 7), Record(72, 7)};
  TSetupValues newest;
  newest.CardAddMode = caNewestActivated;
  RunResult first = Run(newest);
  EXPECT_THAT(first.Codes(), ElementsAre(28, 38, 280, 38));
  EXPECT_EQ(UserColumn(UserId(7), "USR_SYNC_ID_CARD").AsInt64(), 72);
  EXPECT_TRUE(CardColumn(71, "ID").IsNull());
  EXPECT_FALSE(CardColumn(72, "ID").IsNull());

  // Added while every card is added; then, with newest only again, still updated.
  EXPECT_THAT(Run().Codes(), ElementsAre(280));
  records_[0].DateExpiration = Day(2027, 1, 1);
  EXPECT_THAT(Run(newest).Codes(), ElementsAre(282));
  EXPECT_EQ(CardColumn(71, "EXPIRATION").AsDateTime(), Day(2027, 1, 1));
}

// A card that moved to another person follows its new owner and is activated in the new
// owner's groups; the old owner, left without records, is deleted.
TEST_F(ApplyPassTest, CardMovedToAnotherPersonIsRewrittenAndActivated) {
  records_ = {Record(51, 5, 'T'), Record(61, 6, 'Z')};
  ASSERT_EQ(Run().error_count, 0);
  const std::int64_t old_owner = UserId(5), new_owner = UserId(6);
  const std::int64_t card = CardColumn(51, "ID").AsInt64();
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM ACCESS_CARD_GROUPS WHERE CARD_ID = {} AND "
                              "GROUP_ID = {}",
                              card, kStaffGroup)),
            0);

  records_[0].UserId = 6;
  records_[0].LastName = "Tamm6";
  records_[0].PersonCode = records_[1].PersonCode;
  records_[0].Email = records_[1].Email;
  RunResult second = Run();
  EXPECT_THAT(second.Codes(), ElementsAre(30, 282));
  EXPECT_EQ(second.changes[0].TargetUserId, old_owner);
  EXPECT_EQ(second.changes[1].TargetUserId, new_owner);
  EXPECT_EQ(CardColumn(51, "USERID").AsInt64(), new_owner);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM ACCESS_CARD_GROUPS WHERE CARD_ID = {} AND "
                              "GROUP_ID = {}",
                              card, kStaffGroup)),
            1);
  EXPECT_THAT(Run().Codes(), IsEmpty());
}

// Link mode 1: a user per card; an invalid card takes only its own user along.
TEST_F(ApplyPassTest, UserPerCard) {
  records_ = {Record(81, 8), Record(82, 8)};
  TSetupValues setup;
  setup.LinkMode = lmUserPerCard;
  RunResult first = Run(setup);
  EXPECT_THAT(first.Codes(), ElementsAre(28, 38, 280, 28, 38, 280, 38));
  EXPECT_EQ(first.changes[6].ActorUserId, 2);
  const std::int64_t user_a = UserId(8, 81), user_b = UserId(8, 82);
  ASSERT_NE(user_a, 0);
  ASSERT_NE(user_b, 0);
  EXPECT_NE(user_a, user_b);
  EXPECT_EQ(CardColumn(81, "USERID").AsInt64(), user_a);
  EXPECT_EQ(CardColumn(82, "USERID").AsInt64(), user_b);
  EXPECT_THAT(Run(setup).Codes(), IsEmpty());

  records_[0].CardActive = false;
  RunResult third = Run(setup);
  EXPECT_THAT(third.Codes(), ElementsAre(30, 281, 38));
  EXPECT_EQ(third.changes[0].TargetUserId, user_a);
  EXPECT_EQ(UserColumn(user_a, "DELETED").AsInt64(), 1);
  EXPECT_EQ(UserColumn(user_b, "DELETED").AsInt64(), 0);
  EXPECT_TRUE(CardColumn(81, "ID").IsNull());
  EXPECT_EQ(CardColumn(82, "USERID").AsInt64(), user_b);
}

// Link mode 2: cards go to existing users found by personal code; those users' data are never
// rewritten, only their group membership is added.
TEST_F(ApplyPassTest, ByPersonCode) {
  Exec(
      "INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, USR_PERSON_CODE) "
      "VALUES (201, 'Kohalik', 'Kasutaja', '38001010201')");
  Exec(
      "INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, USR_PERSON_CODE) "
      "VALUES (202, 'Esimene', 'Kaksik', '49002020202')");
  Exec(
      "INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, USR_PERSON_CODE) "
      "VALUES (203, 'Teine', 'Kaksik', '49002020202')");
  Exec(
      "INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, USR_PERSON_CODE, DELETED) "
      "VALUES (204, 'Kustutatud', 'Kasutaja', '37003030204', 1)");
  records_ = {Record(91, 91), Record(92, 92), Record(93, 93), Record(94, 94), Record(95, 95)};
  records_[0].PersonCode = "38001010201";
  records_[1].PersonCode = "49002020202";
  records_[2].PersonCode = "37003030204";  // only a deleted user has it
  records_[3].PersonCode = "50001010000";  // nobody has it
  records_[4].PersonCode.reset();          // no code: links to nobody
  TSetupValues setup;
  setup.LinkMode = lmByPersonCode;

  RunResult first = Run(setup);
  EXPECT_EQ(first.error_count, 0) << first.error_text;
  EXPECT_THAT(first.Codes(), ElementsAre(280, 38, 280, 38, 38));
  EXPECT_EQ(first.changes[0].TargetUserId, 201);
  EXPECT_EQ(first.changes[1].TargetUserId, 201);
  EXPECT_EQ(CardColumn(91, "USERID").AsInt64(), 201);
  const std::int64_t twin = CardColumn(92, "USERID").AsInt64();
  EXPECT_TRUE(twin == 202 || twin == 203) << twin;
  EXPECT_EQ(first.changes[3].TargetUserId, twin);
  EXPECT_EQ(CardCount(), 2);
  EXPECT_EQ(UserColumn(201, "LAST_NAME").AsString(), "Kasutaja");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM USER_GROUPS WHERE USER_ID = 1"), 0);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM USERS WHERE SYNC_SYSTEM = {}", kSyncSystem)),
            0);
  EXPECT_EQ(first.counters.UsersInDatabase,
            Count("SELECT COUNT(*) FROM USERS WHERE CLASS <> 'GROUP'"));

  // Both users with the shared code are visited: whichever owns the card gets its update.
  for (std::int64_t owner : {202, 203}) {
    SCOPED_TRACE(owner);
    Exec(fmt::format("UPDATE ACCESS_CARDS SET USERID = {} WHERE SYNC_ID = 92", owner));
    records_[1].DateExpiration = TDateTime{records_[1].DateExpiration->days + 1};
    RunResult run = Run(setup);
    EXPECT_EQ(run.error_count, 0) << run.error_text;
    EXPECT_EQ(run.Count(282), 1);
  }
}

// Failed writes are reported with their record and the pass goes on with the next record.
TEST_F(ApplyPassTest, FailedWritesAreReportedAndThePassGoesOn) {
  Exec(
      "ALTER TABLE USERS ADD CONSTRAINT CHK_TEST_NAME CHECK (LAST_NAME IS DISTINCT FROM 'Vigane')");
  records_ = {Record(101, 11), Record(102, 12), Record(103, 13), Record(104, 14), Record(105, 15)};
  records_[1].ChipNumber = records_[0].ChipNumber;  // the same local card number
  records_[2].CardNumber = "T37200000X123A";        // card code X123
  records_[3].LastName = "Vigane";                  // the user insert fails
  const std::string number = "2585600000";          // chip 00000065: 0x65000000 as 25856, 00000

  RunResult first = Run();
  EXPECT_THAT(
      first.Errors(),
      ElementsAre("Viga kaardi lisamisel (Kasutaja id: 12; kaardi id: 102; nimi: Mari Tamm12; "
                  "kaardinr: " +
                      number + "). Sama numbriga kaart on juba olemas!",
                  "Viga kaardi lisamisel (Kasutaja id: 13; kaardi id: 103; nimi: Mari Tamm13; "
                  "kaardinr: 2636800000). 'X123' is not a valid integer value",
                  StartsWith("Viga kasutaja lisamisel (Kasutaja id: 14; kaardi id: 104; Name: "
                             "Mari Vigane). ")));
  EXPECT_THAT(first.Errors()[2], HasSubstr("CHK_TEST_NAME"));
  EXPECT_EQ(first.error_count, 3);
  EXPECT_EQ(first.counters.UsersInserted, 4);
  std::vector<bool> flagged;
  for (const TCardInfo& r : records_) flagged.push_back(r.IsValid);
  EXPECT_THAT(flagged, ElementsAre(false, true, true, true, false));
  EXPECT_EQ(CardColumn(101, "CARD_NUMBER").AsString(), number);
  EXPECT_TRUE(CardColumn(102, "ID").IsNull());
  EXPECT_TRUE(CardColumn(103, "ID").IsNull());
  EXPECT_EQ(UserId(14), 0);
  EXPECT_TRUE(CardColumn(104, "ID").IsNull());
  EXPECT_FALSE(CardColumn(105, "ID").IsNull());

  // A card update that collides with another card's number fails alone, and its card keeps
  // its old number.
  const TVariant old_number = CardColumn(105, "CARD_NUMBER");
  records_[4].ChipNumber = records_[0].ChipNumber;
  RunResult second = Run();
  ASSERT_EQ(second.error_count, 4);
  EXPECT_EQ(second.Errors()[3],
            "Viga kaardi muutmisel (Kasutaja id: 15; kaardi id: 105; nimi: Mari Tamm15; "
            "kaardinr: " +
                number + "). Sama numbriga kaart on juba olemas!");
  EXPECT_EQ(CardColumn(105, "CARD_NUMBER"), old_number);
  EXPECT_TRUE(records_[4].IsValid);
}

// Failed updates and deletes leave their rows as they were, report each failure and let the
// pass go on.
TEST_F(ApplyPassTest, FailedUpdatesAndDeletesAreReported) {
  records_ = {Record(131, 41), Record(132, 42), Record(133, 43)};
  ASSERT_EQ(Run().error_count, 0);
  Exec(
      "CREATE TRIGGER TEST_USERS_BU FOR USERS BEFORE UPDATE AS BEGIN IF (NEW.LAST_NAME = "
      "'Keelatud') THEN EXCEPTION E_UNKNOWN_USER 'Muutmine keelatud'; IF (NEW.DELETED = 1 AND "
      "OLD.LAST_NAME = 'Tamm42') THEN EXCEPTION E_UNKNOWN_USER 'Kustutamine keelatud'; END");
  Exec(
      "CREATE TRIGGER TEST_CARDS_BD FOR ACCESS_CARDS BEFORE DELETE AS BEGIN IF (OLD.SYNC_ID = "
      "132) THEN EXCEPTION E_UNKNOWN_USER 'Kaardi kustutamine keelatud'; END");
  records_[0].LastName = "Keelatud";
  records_[1].CardActive = false;
  records_[2].Phone = "+372 5555 4343";

  RunResult second = Run();
  const std::string user_delete =
      "Viga kasutaja kustutamisel (Kasutaja id: 42; nimi: Mari Tamm42). ";
  EXPECT_THAT(
      second.Errors(),
      ElementsAre(AllOf(StartsWith(user_delete), HasSubstr("Kustutamine keelatud")),
                  AllOf(StartsWith("Viga kaardi kustutamisel (Kaardi id: 132; nimi: Mari Tamm42; "
                                   "kaardinr: 3379200000). "),
                        HasSubstr("Kaardi kustutamine keelatud")),
                  AllOf(StartsWith("Viga kasutaja muutmisel (Kasutaja id: 41; kaardi id: 131; "
                                   "nimi: Mari Keelatud). "),
                        HasSubstr("Muutmine keelatud")),
                  AllOf(StartsWith(user_delete), HasSubstr("Kustutamine keelatud"))));
  EXPECT_THAT(second.Codes(), ElementsAre(304, 304, 304, 304, 29));
  EXPECT_EQ(second.changes[4].TargetUserId, UserId(43));
  EXPECT_EQ(second.counters.UsersUpdated, 1);
  EXPECT_EQ(second.counters.UsersDeleted, 0);
  EXPECT_EQ(UserColumn(UserId(41), "LAST_NAME").AsString(), "Tamm41");
  EXPECT_EQ(UserColumn(UserId(42), "DELETED").AsInt64(), 0);
  EXPECT_FALSE(CardColumn(132, "ID").IsNull());
  EXPECT_EQ(UserColumn(UserId(43), "PHONE_NUMBER").AsString(), "+372 5555 4343");
  std::vector<bool> flagged;
  for (const TCardInfo& r : records_) flagged.push_back(r.IsValid);
  EXPECT_THAT(flagged, ElementsAre(true, true, false));
}

// A group step that fails after its row was written reports the error and keeps the row: the
// user still counts as inserted and still gets its card, and the card stays.
TEST_F(ApplyPassTest, FailedGroupStepsKeepTheWrittenRows) {
  Exec(
      "CREATE TRIGGER TEST_NO_GROUP FOR USER_GROUPS BEFORE INSERT AS BEGIN IF (EXISTS(SELECT * "
      "FROM USERS WHERE ID = NEW.USER_ID AND LAST_NAME = 'Grupita')) THEN EXCEPTION "
      "E_UNKNOWN_GROUP 'Grupp keelatud'; END");
  Exec("INSERT INTO ACCESS_GROUP_FAULTS (GROUP_ID, OBJECT_ID) VALUES (5, 20)");
  records_ = {Record(121, 31), Record(122, 32, 'K'), Record(123, 33)};
  records_[0].LastName = "Grupita";

  RunResult first = Run();
  const std::int64_t card = CardColumn(122, "ID").AsInt64();
  EXPECT_THAT(first.Errors(),
              ElementsAre(AllOf(StartsWith("Viga kasutajagrupi määramisel (Kasutaja id: 31; kaardi "
                                           "id: 121; nimi: Mari Grupita). "),
                                HasSubstr("Grupp keelatud")),
                          fmt::format("Viga kaardi lisamisel (Kasutaja id: 32; kaardi id: 122; "
                                      "nimi: Mari Tamm32; kaardinr: 3123200000). Viga "
                                      "kasutajagrupi \"Külalised\" aktiveerimisel; Objekt: "
                                      "\"Peauks\"; viga: \"HY000\"; kaardi id: {}",
                                      card)));
  EXPECT_EQ(first.counters.UsersInserted, 3);
  EXPECT_THAT(first.Codes(), ElementsAre(28, 304, 280, 28, 38, 280, 304, 28, 38, 280, 38, 38));
  EXPECT_FALSE(InGroup(UserId(31), kTeachersGroup));
  EXPECT_FALSE(CardColumn(121, "ID").IsNull());
  EXPECT_FALSE(CardColumn(123, "ID").IsNull());
  std::vector<bool> flagged;
  for (const TCardInfo& r : records_) flagged.push_back(r.IsValid);
  EXPECT_THAT(flagged, ElementsAre(true, true, false));
}

// In troubleshooting mode an invalid record whose card exists is reported by the card
// pre-pass and again by the main loop.
TEST_F(ApplyPassTest, TroubleshootingModeReportsAnInvalidRecordInBothPasses) {
  records_ = {Record(111, 21)};
  ASSERT_EQ(Run().error_count, 0);
  records_[0].FirstName.clear();
  TSetupValues setup;
  setup.DebugMode = true;
  RunResult second = Run(setup);
  const std::string message =
      "Puudulik kassutajakirje (Kasutaja id: 21; nimi: \"Tamm21\"). Ebasobiv isiku nimi - "
      "\"Tamm21\"";
  const std::vector<std::string> errors = second.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), message), 2) << second.error_text;
  EXPECT_EQ(second.Count(30), 1);
  EXPECT_EQ(second.Count(281), 1);
}

// A registry answer that drops most of the school: the deletions wait for the operator's
// confirmation while the rest of the run is applied; the confirmed run then deletes as the
// rules say, and small deletions never need a confirmation.
TEST_F(ApplyPassTest, MassDeletionIsHeldBackUntilConfirmed) {
  for (std::int32_t person = 1; person <= 40; ++person) records_.push_back(Record(100 + person, person));
  ASSERT_EQ(Run().error_count, 0);
  const std::string active_users = fmt::format(
      "SELECT COUNT(*) FROM USERS WHERE SYNC_SYSTEM = {} AND DELETED = 0", kSyncSystem);

  // Fifteen people gone from the answer, fifteen deactivated, one renamed, one new.
  TCardsArray answer(records_.begin(), records_.begin() + 10);
  for (std::size_t i = 25; i < 40; ++i) {
    answer.push_back(records_[i]);
    answer.back().CardActive = false;
    answer.back().DateDeactivation = Day(2025, 1, 15);
  }
  records_ = answer;
  records_[0].LastName = "Uusnimi";
  records_.push_back(Record(141, 41));
  const RunResult held = Run();
  EXPECT_TRUE(held.guard.Held);
  EXPECT_EQ(held.guard.Users, 30);
  EXPECT_EQ(held.guard.Cards, 30);
  ASSERT_EQ(held.error_count, 1) << held.error_text;
  EXPECT_THAT(held.Errors(),
              ElementsAre(AllOf(StartsWith("Kustutamise kaitse: sünkroniseerimine oleks kustutanud "
                                           "30 kasutajat 40 aktiivsest ja 30 kaarti 40-st, rohkem "
                                           "kui lubatud (20% ja üle 10 kirje)."),
                                HasSubstr("nuvsec-core sync --allow-mass-delete"))));
  EXPECT_EQ(held.changes.front().EventCode, kEventError);
  // Everything but the deletions: the renamed user and the new user with its card.
  EXPECT_EQ(held.Count(30), 0);
  EXPECT_EQ(held.Count(281), 0);
  EXPECT_EQ(held.Count(29), 1);
  EXPECT_EQ(held.Count(28), 1);
  EXPECT_EQ(held.Count(280), 1);
  EXPECT_EQ(held.counters.UsersDeleted, 0);
  EXPECT_EQ(Count(active_users), 41);
  EXPECT_EQ(CardCount(), 41);
  EXPECT_EQ(UserColumn(UserId(1), "LAST_NAME").AsString(), "Uusnimi");
  // A deactivated user stays, with its deactivation time brought up to date.
  EXPECT_EQ(UserColumn(UserId(26), "DELETED").AsInt64(), 0);
  EXPECT_EQ(UserColumn(UserId(26), "USR_TIME_DEACTIVATION").AsDateTime(), Day(2025, 1, 15));

  const RunResult confirmed = Run({}, /*allow_mass_delete=*/true);
  EXPECT_FALSE(confirmed.guard.Held);
  EXPECT_EQ(confirmed.error_count, 0) << confirmed.error_text;
  EXPECT_EQ(confirmed.Count(30), 30);
  EXPECT_EQ(confirmed.Count(281), 30);
  EXPECT_EQ(Count(active_users), 11);
  EXPECT_EQ(CardCount(), 11);

  // One card of eleven is not a mass deletion: no more than the minimum of 10 rows.
  std::erase_if(records_, [](const TCardInfo& r) { return !r.CardActive; });
  ASSERT_EQ(records_.size(), 11u);
  records_[1].CardActive = false;
  const RunResult small = Run();
  EXPECT_FALSE(small.guard.Held);
  EXPECT_EQ(small.error_count, 0) << small.error_text;
  EXPECT_EQ(small.Count(30), 1);
  EXPECT_EQ(small.Count(281), 1);
}

// The guard counts with the decisions of the writes: for each delete setting the count of a
// held run equals what the confirmed run then deletes (both rolled back, so every row starts
// from the same database).
TEST_F(ApplyPassTest, DeletionCountMatchesWhatThePassDeletes) {
  for (std::int32_t person = 1; person <= 20; ++person) records_.push_back(Record(100 + person, person, 'T'));
  for (std::int32_t person = 21; person <= 40; ++person) records_.push_back(Record(100 + person, person, 'S'));
  // A person with a student card first and a teacher card last.
  records_.push_back(Record(150, 50, 'S'));
  records_.push_back(Record(151, 50, 'T'));
  ASSERT_EQ(Run().error_count, 0);

  // Five teachers and five students gone from the list, three of each deactivated, and both
  // cards of person 50 deactivated.
  TCardsArray changed;
  for (TCardInfo& r : records_) {
    const std::int32_t person = r.UserId;
    if ((person >= 1 && person <= 5) || (person >= 21 && person <= 25)) continue;
    if ((person >= 6 && person <= 8) || (person >= 26 && person <= 28) || person == 50)
      r.CardActive = false;
    changed.push_back(r);
  }
  records_ = changed;

  struct Row {
    const char* name;
    std::function<void(TSetupValues&)> settings;
    int users;
    int cards;
  };
  const Row rows[] = {
      {"delete when deactivated", [](TSetupValues&) {}, 17, 18},
      // Only students go, found by their record: the missing ones have none, and person 50 goes
      // by the turn of its student record in the main loop.
      {"keep users but students",
       [](TSetupValues& v) { v.UserDeleteMode = udKeepAll; }, 4, 18},
      {"keep all users",
       [](TSetupValues& v) {
         v.UserDeleteMode = udKeepAll;
         v.DeleteStudentUsers = false;
       },
       0, 18},
      {"keep cards but students",
       [](TSetupValues& v) { v.CardDeleteMode = cdKeepAll; }, 17, 4},
      {"keep all cards",
       [](TSetupValues& v) {
         v.CardDeleteMode = cdKeepAll;
         v.DeleteStudentCards = false;
       },
       17, 0},
      {"link by personal code deletes no user",
       [](TSetupValues& v) { v.LinkMode = lmByPersonCode; }, 0, 18},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSetupValues setup;
    row.settings(setup);
    setup.MaxDeletePercent = 0;
    setup.MaxDeleteMinimum = 0;
    const bool held_expected = row.users > 0 || row.cards > 0;
    const RunResult held = Run(setup, false, /*commit=*/false);
    EXPECT_EQ(held.guard.Held, held_expected);
    EXPECT_EQ(held.guard.Users, row.users);
    EXPECT_EQ(held.guard.Cards, row.cards);
    EXPECT_EQ(held.guard.ActiveUsers, 41);
    EXPECT_EQ(held.guard.ActiveCards, 42);
    EXPECT_EQ(held.Count(30), 0);
    EXPECT_EQ(held.Count(281), 0);
    EXPECT_EQ(held.error_count, held_expected ? 1 : 0) << held.error_text;

    const RunResult confirmed = Run(setup, /*allow_mass_delete=*/true, /*commit=*/false);
    EXPECT_FALSE(confirmed.guard.Held);
    EXPECT_EQ(confirmed.error_count, 0) << confirmed.error_text;
    EXPECT_EQ(confirmed.counters.UsersDeleted, row.users);
    EXPECT_EQ(confirmed.Count(30), row.users);
    EXPECT_EQ(confirmed.Count(281), row.cards);
  }

  // At 100 percent the guard never holds anything back.
  TSetupValues off;
  off.MaxDeletePercent = 100;
  off.MaxDeleteMinimum = 0;
  const RunResult unguarded = Run(off, false, /*commit=*/false);
  EXPECT_FALSE(unguarded.guard.Held);
  EXPECT_EQ(unguarded.Count(30), 17);
  EXPECT_EQ(unguarded.Count(281), 18);
}

}  // namespace
}  // namespace nuvsec
