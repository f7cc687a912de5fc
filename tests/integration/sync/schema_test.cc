// Schema preparation against a fresh installation database: the custom columns registered
// once with their exact values, the uniqueness constraints following the link mode, and
// constraint changes that fail becoming error entries while preparation goes on.
#include "sync/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/sync/sync_db_fixture.h"

namespace nuvsec {
namespace {

class SchemaTest : public test::SyncDatabaseTest {
 protected:
  // A count in a read transaction of its own, so it sees what was committed last.
  std::int64_t CommittedCount(const std::string& sql) {
    auto transaction = NewTransaction(&db_);
    return Scalar(sql, transaction.get()).AsInt64();
  }
  bool ConstraintExists(const std::string& name) {
    return CommittedCount("SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS WHERE "
                          "RDB$RELATION_NAME = 'USERS' AND RDB$CONSTRAINT_NAME = '" + name + "'") > 0;
  }
  std::int64_t UsrColumns() {
    return CommittedCount("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
                          "'USERS' AND RDB$FIELD_NAME STARTING WITH 'USR_'");
  }
  void Prepare(int link_mode) {
    Settings([&](TSetupValues& s) { s.LinkMode = link_mode; });
    PrepareSchema(context_);
  }
  // Both constraints as "<UNQ_USERS_1>/<UNQ_USERS_TAV_CARD>", 1 for present.
  std::string Constraints() {
    return std::to_string(ConstraintExists("UNQ_USERS_1")) + "/" +
           std::to_string(ConstraintExists("UNQ_USERS_TAV_CARD"));
  }
};

TEST_F(SchemaTest, RegistersColumnsOnceAndFollowsTheLinkMode) {
  ASSERT_EQ(UsrColumns(), 0);
  ASSERT_EQ(Constraints(), "0/0");

  Prepare(lmSameUser);
  EXPECT_EQ(UsrColumns(), 5);
  for (const char* column : {"USR_SYNC_ID_CARD", "USR_ISIC_NUMBER", "USR_TIME_ACTIVATION",
                             "USR_TIME_DEACTIVATION", "USR_PERSON_CODE"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(CommittedCount(std::string("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE "
                                         "RDB$RELATION_NAME = 'USERS' AND RDB$FIELD_NAME = '") +
                             column + "'"),
              1);
  }
  // Every registration with its exact values.
  auto transaction = NewTransaction(&db_);
  auto rows = NewQuery(
      "SELECT TABLE_NAME, NAME, FIELD_TYPE, LABEL, DESCRIPTION, REQUIRED, DEFAULT_VALUE, VISIBLE, "
      "CLASS_READ, CLASS_WRITE, CHECK_CONDITION, CHECK_MESSAGE, PROPERTIES, EDITOR, "
      "REQUIRE_UNIQUE, HIDDEN, AUDIT FROM SYS_CUSTOM_COLUMNS ORDER BY NAME",
      transaction.get());
  std::vector<std::string> registered;
  for (rows->ExecQuery(); !rows->Eof(); rows->Next()) {
    std::string line;
    for (int i = 0; i < rows->FieldCount(); ++i) {
      line += (i > 0 ? "|" : "") + (rows->Field(i).IsNull() ? "null" : rows->Field(i).AsString());
    }
    registered.push_back(line);
  }
  rows.reset();
  EXPECT_EQ(registered,
            (std::vector<std::string>{
                "USERS|ISIC_NUMBER|VARCHAR(30)|ISIC number|TAV ISIC number|0|null|0|USER|"
                "SUPERVISOR|null|null|null|TextEdit|0|0|1",
                "USERS|PERSON_CODE|VARCHAR(30)|Isikukood|TAV isikukood|0|null|0|USER|SUPERVISOR|"
                "null|null|null|TextEdit|0|0|1",
                "USERS|SYNC_ID_CARD|BIGINT|TAV kaardi id|TAV kaardi id|0|null|0|USER|SUPERVISOR|"
                "null|null|null|TextEdit|0|1|1",
                "USERS|TIME_ACTIVATION|TIMESTAMP|Aktiveerimise aeg|TAV aktiveerimise aeg|0|null|0|"
                "USER|SUPERVISOR|null|null|c,c|DateEdit|0|0|1",
                "USERS|TIME_DEACTIVATION|TIMESTAMP|Deaktiveerimise aeg|TAV deaktiveerimise aeg|0|"
                "null|0|USER|SUPERVISOR|null|null|c,c|DateEdit|0|0|1",
            }));
  EXPECT_EQ(Constraints(), "1/0");

  // Again with the same link mode: nothing to register (a second insert would violate the
  // registrations' primary key), nothing to change.
  Prepare(lmSameUser);
  EXPECT_EQ(CommittedCount("SELECT COUNT(*) FROM SYS_CUSTOM_COLUMNS"), 5);
  EXPECT_EQ(Constraints(), "1/0");

  Prepare(lmUserPerCard);
  EXPECT_EQ(Constraints(), "0/1");
  Prepare(lmByPersonCode);
  EXPECT_EQ(Constraints(), "0/1");
  Prepare(lmSameUser);
  EXPECT_EQ(Constraints(), "1/0");
  Prepare(lmByPersonCode);
  EXPECT_EQ(Constraints(), "1/0");

  EXPECT_EQ(context_.Log.ErrorCount(), 0) << context_.Log.ErrorText();
  EXPECT_TRUE(Journal().empty());
}

class SchemaFailureTest : public SchemaTest {};

TEST_F(SchemaFailureTest, ConstraintTheDataViolatesIsReportedAndPreparationGoesOn) {
  Prepare(lmUserPerCard);
  ASSERT_EQ(Constraints(), "0/1");
  // Two users of one person, as link mode 1 makes them.
  Committed("INSERT INTO USERS (FIRST_NAME, SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD) "
            "VALUES ('A', 9, 77, 1)");
  Committed("INSERT INTO USERS (FIRST_NAME, SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD) "
            "VALUES ('B', 9, 77, 2)");

  ASSERT_NO_THROW(Prepare(lmSameUser));
  EXPECT_EQ(context_.Log.ErrorCount(), 1);
  const std::string prefix =
      "Unikaalsust tagava indeksi UNQ_USERS_1 loomine tulpadele SYNC_SYSTEM, SYNC_ID "
      "ebaõnnestus! EDatabaseError: ";
  EXPECT_EQ(context_.Log.ErrorText().rfind(prefix, 0), 0u) << context_.Log.ErrorText();
  EXPECT_NE(context_.Log.ErrorText().find("UNQ_USERS_1"), std::string::npos);
  // The other constraint was still dropped, and the failed one left nothing behind.
  EXPECT_EQ(Constraints(), "0/0");
  const std::vector<TLogRecord> records = Journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].EventCode, kEventError);
  EXPECT_EQ(records[0].Params[1], context_.Log.ErrorText());

  // The next run tries again, and succeeds once the data allows it.
  context_.Log.Reset();
  ASSERT_NO_THROW(Prepare(lmSameUser));
  EXPECT_EQ(context_.Log.ErrorCount(), 1);
  Committed("DELETE FROM USERS WHERE SYNC_SYSTEM = 9 AND USR_SYNC_ID_CARD = 2");
  context_.Log.Reset();
  Prepare(lmSameUser);
  EXPECT_EQ(context_.Log.ErrorCount(), 0) << context_.Log.ErrorText();
  EXPECT_EQ(Constraints(), "1/0");
}

TEST_F(SchemaFailureTest, ConstraintThatCannotBeDroppedIsReported) {
  Prepare(lmSameUser);
  ASSERT_EQ(Constraints(), "1/0");
  // A foreign key that depends on UNQ_USERS_1 keeps it from being dropped.
  Committed("CREATE TABLE USERS_REF (S INTEGER, I BIGINT, CONSTRAINT FK_USERS_REF FOREIGN KEY "
            "(S, I) REFERENCES USERS (SYNC_SYSTEM, SYNC_ID))");
  context_.Log.Reset();

  ASSERT_NO_THROW(Prepare(lmUserPerCard));
  EXPECT_EQ(context_.Log.ErrorCount(), 1);
  EXPECT_EQ(context_.Log.ErrorText().rfind(
                "Unikaalsust tagava indeksi UNQ_USERS_1 eemaldamine tulpadelt SYNC_SYSTEM, "
                "SYNC_ID ebaõnnestus! EDatabaseError: ",
                0),
            0u)
      << context_.Log.ErrorText();
  EXPECT_EQ(Constraints(), "1/1");

  Committed("DROP TABLE USERS_REF");
  context_.Log.Reset();
  Prepare(lmUserPerCard);
  EXPECT_EQ(context_.Log.ErrorCount(), 0) << context_.Log.ErrorText();
  EXPECT_EQ(Constraints(), "0/1");
}

}  // namespace
}  // namespace nuvsec
