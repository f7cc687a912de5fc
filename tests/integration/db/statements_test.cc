// Every statement the service runs prepares against a fresh installation database, and the
// installation's procedures do what the service relies on.
#include <gtest/gtest.h>

#include "base/helpers.h"
#include "db/database.h"
#include "db/db_error.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "support/expect_throw.h"

namespace nuvsec {
namespace {

// A label for SCOPED_TRACE and the SQL text. The tests pick entries by index, so the order of
// kStatements matters.
struct Statement {
  const char* name;
  const char* sql;
};

// The statements as the service's components write them.
const Statement kStatements[] = {
    {"load language",
     R"sql(EXECUTE PROCEDURE PR_LOAD_LANGUAGE(:IP_LANGUAGE))sql"},
    {"users insert",
     R"sql(INSERT INTO USERS( ID, LAST_NAME, FIRST_NAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, VALID, DEPARTMENT_ID, USR_PERSON_CODE, USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION ) VALUES( :ID, :LAST_NAME, :FIRST_NAME, :EMAIL, :PHONE_NUMBER, :PICTURE, :OCCUPATION, :SYNC_SYSTEM, :SYNC_ID, :USR_SYNC_ID_CARD, :VALID, :DEPARTMENT_ID, :USR_PERSON_CODE, :USR_TIME_ACTIVATION, :USR_TIME_DEACTIVATION ))sql"},
    {"users update",
     R"sql(UPDATE USERS SET LAST_NAME = :LAST_NAME, FIRST_NAME = :FIRST_NAME, EMAIL = :EMAIL, PHONE_NUMBER = :PHONE_NUMBER, PICTURE = :PICTURE, OCCUPATION = :OCCUPATION, SYNC_SYSTEM = :SYNC_SYSTEM, SYNC_ID = :SYNC_ID, USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD, DELETED = :DELETED, VALID = :VALID, DEPARTMENT_ID = :DEPARTMENT_ID, USR_PERSON_CODE = :USR_PERSON_CODE, USR_TIME_ACTIVATION = :USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION = :USR_TIME_DEACTIVATION WHERE ID = :OLD_ID)sql"},
    {"users delete",
     R"sql(UPDATE USERS SET DELETED = 1 WHERE ID = :OLD_ID)sql"},
    {"users re-read",
     R"sql(SELECT ID, LAST_NAME, FIRST_NAME, FULLNAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, DELETED, VALID, DEPARTMENT_ID, USR_PERSON_CODE, USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION FROM USERS WHERE USERS.ID = :OLD_ID AND CLASS <> 'GROUP')sql"},
    {"cards insert, same user",
     R"sql(INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) VALUES(     :ID,     (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM AND SYNC_ID = :USER_SYNC_ID),     :CARD_NUMBER,     :CARD_CODE,     :ACCESS_MODE,     :SYNC_SYSTEM,     :SYNC_ID,     :NOTES,     :INCEPTION,     :EXPIRATION ))sql"},
    {"cards update, same user",
     R"sql(UPDATE ACCESS_CARDS SET     USERID = (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM AND SYNC_ID = :USER_SYNC_ID),     CARD_NUMBER = :CARD_NUMBER,     CARD_CODE = :CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     NOTES = :NOTES,     INCEPTION = :INCEPTION,     EXPIRATION = :EXPIRATION WHERE     ID = :OLD_ID)sql"},
    {"cards insert, user per card",
     R"sql(INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) VALUES(     :ID,     (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM AND SYNC_ID = :USER_SYNC_ID AND USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD),     :CARD_NUMBER,     :CARD_CODE,     :ACCESS_MODE,     :SYNC_SYSTEM,     :SYNC_ID,     :NOTES,     :INCEPTION,     :EXPIRATION ))sql"},
    {"cards update, user per card",
     R"sql(UPDATE ACCESS_CARDS SET     USERID = (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM AND SYNC_ID = :USER_SYNC_ID AND USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD),     CARD_NUMBER = :CARD_NUMBER,     CARD_CODE = :CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     NOTES = :NOTES,     INCEPTION = :INCEPTION,     EXPIRATION = :EXPIRATION WHERE     ID = :OLD_ID)sql"},
    {"cards insert, by person code",
     R"sql(INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) VALUES(     :ID,     (SELECT FIRST 1 ID FROM USERS WHERE DELETED = 0 AND USR_PERSON_CODE = :USR_PERSON_CODE),     :CARD_NUMBER,     :CARD_CODE,     :ACCESS_MODE,     :SYNC_SYSTEM,     :SYNC_ID,     :NOTES,     :INCEPTION,     :EXPIRATION ))sql"},
    {"cards update, by person code",
     R"sql(UPDATE ACCESS_CARDS SET     USERID = (SELECT FIRST 1 ID FROM USERS WHERE DELETED = 0 AND USR_PERSON_CODE = :USR_PERSON_CODE),     CARD_NUMBER = :CARD_NUMBER,     CARD_CODE = :CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     NOTES = :NOTES,     INCEPTION = :INCEPTION,     EXPIRATION = :EXPIRATION WHERE     ID = :OLD_ID)sql"},
    {"cards delete",
     R"sql(DELETE FROM ACCESS_CARDS WHERE ID = :OLD_ID)sql"},
    {"cards re-read",
     R"sql(SELECT AC.ID, AC.USERID, U.SYNC_ID AS USER_SYNC_ID, AC.CARD_NUMBER, AC.CARD_CODE, AC.ACCESS_MODE, AC.SYNC_SYSTEM, AC.SYNC_ID, AC.NOTES, AC.INCEPTION, AC.EXPIRATION, U.FULLNAME, U.USR_SYNC_ID_CARD, U.USR_PERSON_CODE FROM ACCESS_CARDS AC JOIN USERS U ON AC.USERID = U.ID WHERE AC.ID = :OLD_ID)sql"},
    {"group by name",
     R"sql(SELECT ID FROM USERS WHERE FIRST_NAME = :NAME AND CLASS = :CLASS)sql"},
    {"students department",
     R"sql(select   so.id from   sys_objects so   join sys_departments sd on so.id = sd.object_id where   so.object_name = :name)sql"},
    {"user in group",
     R"sql(select * from user_groups where user_id = :user_id and group_id = :group_id)sql"},
    {"add user to group",
     R"sql(EXECUTE PROCEDURE PR_USER_GROUP_ADD2(:user_id, :group_id, :operator))sql"},
    {"activate card groups",
     R"sql(select   u.first_name, pr.out_component, pr.out_card_id, pr.out_object_id, pr.out_sqlstate, so.object_name, so.object_type from   pr_access_usergroup_add(null, null, :force, :card_id, null, 0) pr   left join users u on pr.out_group_id = u.id   left join sys_objects so on pr.out_object_id = so.id)sql"},
    {"group size",
     R"sql(select count(*) from user_groups ug join users u on ug.user_id = u.id where u.deleted = 0 and ug.group_id = :group_id)sql"},
    {"take over user",
     R"sql(UPDATE USERS U SET   U.SYNC_SYSTEM = :SYSTEM,   U.SYNC_ID = :SYNC_ID,   U.USR_SYNC_ID_CARD = :SYNC_ID_CARD WHERE   U.ID > 1 AND   U.CLASS = 'USER' AND   U.ID = (SELECT AC.USERID FROM ACCESS_CARDS AC WHERE AC.CARD_NUMBER = :CARD_NUMBER) AND   ((CAST(:DEPARTMENTS_LIST AS VARCHAR(128)) IS NULL) OR (EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_LIST) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   ((CAST(:DEPARTMENTS_EXCL AS VARCHAR(128)) IS NULL) OR (NOT EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_EXCL) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   U.SYNC_SYSTEM IS DISTINCT FROM :SYNC_SYSTEM RETURNING   U.ID,   U.FULLNAME,   U.DEPARTMENT_ID)sql"},
    {"link user card",
     R"sql(UPDATE USERS U SET   U.USR_SYNC_ID_CARD = :SYNC_ID_CARD WHERE   U.ID > 1 AND   U.CLASS = 'USER' AND   U.ID = (SELECT AC.USERID FROM ACCESS_CARDS AC WHERE AC.CARD_NUMBER = :CARD_NUMBER) AND   ((CAST(:DEPARTMENTS_LIST AS VARCHAR(128)) IS NULL) OR (EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_LIST) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   ((CAST(:DEPARTMENTS_EXCL AS VARCHAR(128)) IS NULL) OR (NOT EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_EXCL) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) RETURNING   U.ID,   U.FULLNAME,   U.DEPARTMENT_ID)sql"},
    {"take over card",
     R"sql(UPDATE ACCESS_CARDS AC SET   AC.SYNC_SYSTEM = :SYSTEM,   AC.SYNC_ID = :SYNC_ID WHERE   AC.USERID = :USER_ID AND   AC.CARD_NUMBER = :CARD_NUMBER AND   AC.SYNC_SYSTEM IS DISTINCT FROM :SYSTEM AND   AC.SYNC_ID IS DISTINCT FROM :SYNC_ID)sql"},
    {"move additional card",
     R"sql(UPDATE ACCESS_CARDS AC SET   AC.SYNC_SYSTEM = :SYNC_SYSTEM,   AC.SYNC_ID = :CARD_SYNC_ID,   AC.USERID = (SELECT U.ID FROM USERS U WHERE U.SYNC_SYSTEM = :SYNC_SYSTEM AND U.SYNC_ID = :USER_SYNC_ID) WHERE   AC.CARD_NUMBER = :CARD_NUMBER)sql"},
    {"takeover report",
     R"sql(SELECT   U.ID,   U.VALID,   U.FULLNAME,   U.DEPARTMENT_ID,   VD.NAME AS DEPARTMENT_NAME,   U.OCCUPATION,   U.USR_PERSON_CODE,   U.NOTES,   U.SYNC_SYSTEM,   U.SYNC_ID FROM   USERS U   JOIN ACCESS_CARDS AC ON U.ID = AC.USERID   LEFT JOIN VW_DEPARTMENTS VD ON U.DEPARTMENT_ID = VD.ID WHERE   U.ID > 1 AND   U.CLASS = 'USER' AND   AC.CARD_NUMBER = :CARD_NUMBER AND   ((CAST(:DEPARTMENTS_LIST AS VARCHAR(128)) IS NULL) OR (EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_LIST) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   ((CAST(:DEPARTMENTS_EXCL AS VARCHAR(128)) IS NULL) OR (NOT EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_EXCL) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   U.SYNC_SYSTEM IS DISTINCT FROM :SYNC_SYSTEM)sql"},
    {"custom column exists",
     R"sql(SELECT COUNT(*) FROM SYS_CUSTOM_COLUMNS SCC WHERE SCC.TABLE_NAME = :TABLE AND SCC.NAME = :FIELD)sql"},
    {"custom column insert",
     R"sql(INSERT INTO SYS_CUSTOM_COLUMNS (   TABLE_NAME,   NAME,   FIELD_TYPE,   LABEL,   DESCRIPTION,   REQUIRED,   DEFAULT_VALUE,   VISIBLE,   CLASS_READ,   CLASS_WRITE,   CHECK_CONDITION,   CHECK_MESSAGE,   PROPERTIES,   EDITOR,   REQUIRE_UNIQUE,   HIDDEN,   AUDIT ) VALUES (   :TABLE_NAME,   :NAME,   :FIELD_TYPE,   :LABEL,   :DESCRIPTION,   :REQUIRED,   :DEFAULT_VALUE,   :VISIBLE,   :CLASS_READ,   :CLASS_WRITE,   :CHECK_CONDITION,   :CHECK_MESSAGE,   :PROPERTIES,   :EDITOR,   :REQUIRE_UNIQUE,   :HIDDEN,   :AUDIT ))sql"},
    {"constraint exists",
     R"sql(SELECT   COUNT(*) FROM   RDB$INDICES RI   JOIN RDB$INDEX_SEGMENTS RIS ON RI.RDB$INDEX_NAME = RIS.RDB$INDEX_NAME WHERE   RI.RDB$RELATION_NAME = :RELATION_NAME   AND RI.RDB$INDEX_NAME = :INDEX_NAME)sql"},
    {"drop UNQ_USERS_1",
     R"sql(ALTER TABLE USERS DROP CONSTRAINT UNQ_USERS_1)sql"},
    {"add UNQ_USERS_1",
     R"sql(ALTER TABLE USERS ADD CONSTRAINT UNQ_USERS_1 UNIQUE (SYNC_SYSTEM, SYNC_ID))sql"},
    {"drop UNQ_USERS_TAV_CARD",
     R"sql(ALTER TABLE USERS DROP CONSTRAINT UNQ_USERS_TAV_CARD)sql"},
    {"add UNQ_USERS_TAV_CARD",
     R"sql(ALTER TABLE USERS ADD CONSTRAINT UNQ_USERS_TAV_CARD UNIQUE (SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD))sql"},
    {"users dataset",
     R"sql(SELECT ID, LAST_NAME, FIRST_NAME, FULLNAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, DELETED, VALID, DEPARTMENT_ID, USR_PERSON_CODE, USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION FROM USERS WHERE ((SYNC_SYSTEM = :SYNC_SYSTEM) OR (CAST(:MATCH_ANY AS SMALLINT) = 1)) AND CLASS <> 'GROUP' ORDER BY SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, VALID)sql"},
    {"cards dataset",
     R"sql(SELECT AC.ID, AC.USERID, U.SYNC_ID AS USER_SYNC_ID, AC.CARD_NUMBER, AC.CARD_CODE, AC.ACCESS_MODE, AC.SYNC_SYSTEM, AC.SYNC_ID, AC.NOTES, AC.INCEPTION, AC.EXPIRATION, U.FULLNAME, U.USR_SYNC_ID_CARD, U.USR_PERSON_CODE FROM ACCESS_CARDS AC JOIN USERS U ON AC.USERID = U.ID WHERE AC.SYNC_SYSTEM = :SYNC_SYSTEM ORDER BY AC.SYNC_SYSTEM, AC.SYNC_ID)sql"},
    {"log event",
     R"sql(EXECUTE PROCEDURE PR_LOG_EVENT(   :COMPONENT_ID,   :USER_ID,   :TARGET_USER_ID,   :LOG_TIME,   :PRIORITY,   :EVENT_CODE,   :OBJECT_ID,   NULL,   :PARAM1,   :PARAM2,   :PARAM3,   :PARAM4,   :PARAM5,   :ALARMS))sql"},
    {"settings select",
     R"sql(SELECT   VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT, VAL_TS FROM SYS_PROPERTIES WHERE   COMPONENT = :COMPONENT   AND VAR = :VAR)sql"},
};

// Index 25 is the custom column insert, and 24, used below, is its existence check. Adding or
// removing an entry above them shifts both indexes, as well as 13, 14, 16 and 17 used in the last
// test.
const char* kRegisterColumn = kStatements[25].sql;

class InstallationTest : public test::ConnectedDatabaseTest {
 protected:
  // Registers the five custom columns the sync engine needs, as schema preparation does.
  void RegisterCustomColumns() {
    // Each entry holds the column name without a prefix, its SQL type, label, description, editor,
    // optional properties (nullptr becomes SQL NULL) and the hidden flag.
    struct Column {
      const char* name;
      const char* type;
      const char* label;
      const char* description;
      const char* editor;
      const char* properties;
      int hidden;
    } columns[] = {
        {"SYNC_ID_CARD", "BIGINT", "TAV kaardi id", "TAV kaardi id", "TextEdit", nullptr, 1},
        {"ISIC_NUMBER", "VARCHAR(30)", "ISIC number", "TAV ISIC number", "TextEdit", nullptr, 0},
        {"TIME_ACTIVATION", "TIMESTAMP", "Aktiveerimise aeg", "TAV aktiveerimise aeg",
         "DateEdit", "c,c", 0},
        {"TIME_DEACTIVATION", "TIMESTAMP", "Deaktiveerimise aeg", "TAV deaktiveerimise aeg",
         "DateEdit", "c,c", 0},
        {"PERSON_CODE", "VARCHAR(30)", "Isikukood", "TAV isikukood", "TextEdit", nullptr, 0},
    };
    // Each column gets a transaction of its own, committed even when nothing was inserted, so one
    // column's failure cannot undo the ones before it.
    for (const Column& c : columns) {
      auto transaction = NewWriteTransaction();
      // The existence check runs in the same transaction that may insert, so the decision and the
      // insert see the same state.
      auto exists = NewQuery(kStatements[24].sql, transaction.get());
      exists->SetParamByName("TABLE", "USERS");
      exists->SetParamByName("FIELD", c.name);
      exists->ExecQuery();
      // A count above zero means the column is already registered. The insert is then skipped,
      // which makes a repeated run a no-op.
      const bool registered = exists->Field(0).AsInt64() > 0;
      // The check's cursor is closed before the insert runs in the same transaction.
      exists->Close();
      if (!registered) {
        auto insert = NewQuery(kRegisterColumn, transaction.get());
        TQuery& q = *insert;
        q.SetParamByName("TABLE_NAME", "USERS");
        q.SetParamByName("NAME", c.name);
        q.SetParamByName("FIELD_TYPE", c.type);
        q.SetParamByName("LABEL", c.label);
        q.SetParamByName("DESCRIPTION", c.description);
        q.SetParamByName("REQUIRED", 0);
        q.SetParamByName("DEFAULT_VALUE", TVariant::Null());
        q.SetParamByName("VISIBLE", 0);
        q.SetParamByName("CLASS_READ", AccountClassToStr(1));
        q.SetParamByName("CLASS_WRITE", AccountClassToStr(3));
        q.SetParamByName("CHECK_CONDITION", TVariant::Null());
        q.SetParamByName("CHECK_MESSAGE", TVariant::Null());
        // Only the two timestamp columns carry properties. The others store NULL.
        q.SetParamByName("PROPERTIES", c.properties != nullptr ? TVariant(c.properties) : TVariant::Null());
        q.SetParamByName("EDITOR", c.editor);
        q.SetParamByName("REQUIRE_UNIQUE", 0);
        q.SetParamByName("HIDDEN", c.hidden);
        q.SetParamByName("AUDIT", 1);
        // The insert runs inside the transaction that is committed below, next to the check.
        insert->ExecQuery();
      }
      transaction->Commit();
    }
  }
};

TEST_F(InstallationTest, RegisteringCustomColumnsCreatesThem) {
  RegisterCustomColumns();
  RegisterCustomColumns();  // a second run registers nothing and does not fail
  // Counts the real USERS columns whose names start with USR_. Registration is expected to create
  // one per registered name, five in all. Since the suite shares one database, another test may
  // have registered them first, and the existence check keeps the count at five either way.
  auto query = NewQuery(
      "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'USERS' AND "
      "RDB$FIELD_NAME STARTING WITH 'USR_'",
      nullptr);
  query->ExecQuery();
  EXPECT_EQ(query->Field(0).AsInt64(), 5);
}

TEST_F(InstallationTest, EveryStatementPrepares) {
  // The columns are registered first because several statements name USR_ columns and could not
  // prepare without them.
  RegisterCustomColumns();
  auto transaction = NewWriteTransaction();
  transaction->StartTransaction();
  for (const Statement& statement : kStatements) {
    SCOPED_TRACE(statement.name);
    // A query without SQL, then SetSQL: each statement is only prepared, never executed.
    // Parameters stay unbound, and the DDL among them changes nothing.
    auto query = NewQuery(transaction.get());
    query->SetSQL(statement.sql);
    // EXPECT rather than ASSERT, so one statement that fails to prepare still lets the rest be
    // checked. SCOPED_TRACE names the one that failed.
    EXPECT_NO_THROW(query->Prepare());
  }
  // Nothing the loop did is kept.
  transaction->Rollback();
}

TEST_F(InstallationTest, GroupsDepartmentsAndProceduresBehave) {
  // All of the test's writes share this transaction and are rolled back at the end, so the shared
  // database keeps none of them.
  auto transaction = NewWriteTransaction();
  // Runs a statement and returns the first column of its first row, or a null TVariant when there
  // is no row. The cursor is closed before returning, so the query can serve again.
  auto one = [&](const char* sql) {
    auto query = NewQuery(sql, transaction.get());
    query->ExecQuery();
    TVariant value = query->Eof() ? TVariant() : query->Field(0);
    query->Close();
    return value;
  };
  // The four groups and the students' department are found by name.
  auto group = NewQuery(kStatements[13].sql, transaction.get());
  // The same query is rerun for each name with new parameters and closed after each check.
  for (const char* name : {"Õpilased", "Õpetajad", "Personal", "Külalised"}) {
    SCOPED_TRACE(name);
    group->SetParamByName("NAME", name);
    group->SetParamByName("CLASS", "GROUP");
    group->ExecQuery();
    EXPECT_FALSE(group->Eof());
    group->Close();
  }
  auto department = NewQuery(kStatements[14].sql, transaction.get());
  // The statement spells its parameter as lowercase :name, and it is set with that spelling.
  department->SetParamByName("name", "Õpilased");
  department->ExecQuery();
  // The installation gives the department looked up by this name the object id 10.
  EXPECT_EQ(department->Field(0).AsInt64(), 10);
  department->Close();

  // The ID comes from RETURNING, so the server assigns it. CLASS, DELETED and FULLNAME are left
  // for the installation to fill, and the next check expects USER, 0 and the names joined by a
  // space.
  const std::int64_t user = one("INSERT INTO USERS (FIRST_NAME, LAST_NAME) VALUES ('A', 'B') RETURNING ID").AsInt64();
  // MAX(ID) finds the new row because its generated ID is the highest.
  EXPECT_EQ(one("SELECT CLASS || '/' || DELETED || '/' || FULLNAME FROM USERS WHERE ID = (SELECT MAX(ID) FROM USERS)").AsString(),
            "USER/0/A B");
  auto add = NewQuery(kStatements[16].sql, transaction.get());
  add->SetParamByName("user_id", user);
  // Group 2 is the group whose name the activation check below expects in its failure row.
  add->SetParamByName("group_id", 2);
  add->SetParamByName("operator", -1);
  add->ExecQuery();
  add->ExecQuery();  // already a member: nothing changes
  add->SetParamByName("group_id", 1);  // user 1 is not a group
  // The procedure raises an error when the target is not a group, and the transaction goes on
  // being used afterwards.
  EXPECT_THROW(add->ExecQuery(), EDatabaseError);

  // The card goes to the newest user, who was just added to group 2.
  const std::int64_t card = one("INSERT INTO ACCESS_CARDS (USERID, CARD_NUMBER) VALUES ((SELECT MAX(ID) FROM USERS), '12345') RETURNING ID").AsInt64();
  // CARD_CODE and ACCESS_MODE were not given, so the installation supplies them. This packs both
  // into one value to check them together, which holds as long as ACCESS_MODE stays below 10.
  EXPECT_EQ(one("SELECT CARD_CODE * 10 + ACCESS_MODE FROM ACCESS_CARDS WHERE CARD_NUMBER = '12345'").AsInt64(), 86424);
  auto activate = NewQuery(kStatements[17].sql, transaction.get());
  activate->SetParamByName("force", 1);
  activate->SetParamByName("card_id", card);
  // Only force and the card id are parameters; the other arguments are fixed in the SQL.
  activate->ExecQuery();
  EXPECT_TRUE(activate->Eof());  // success: no failure rows
  activate->Close();
  // A stored fault for group 2 and object 20 makes the next activation report a failure row.
  // RETURNING gives one() a result row to read.
  one("INSERT INTO ACCESS_GROUP_FAULTS (GROUP_ID, OBJECT_ID, FAULT_SQLSTATE) VALUES (2, 20, '08006') RETURNING GROUP_ID");
  activate->ExecQuery();
  ASSERT_FALSE(activate->Eof());
  // The failure row carries the group's name through USERS and object 20's name through
  // SYS_OBJECTS.
  EXPECT_EQ(activate->FieldByName("FIRST_NAME").AsString(), "Õpilased");
  EXPECT_EQ(activate->FieldByName("OBJECT_NAME").AsString(), "Peauks");
  // The SQLSTATE comes back unchanged from the stored fault row.
  EXPECT_EQ(activate->FieldByName("OUT_SQLSTATE").AsString(), "08006");
  activate->Close();

  // Commas, spaces and semicolons all split the list, and LIST joins the ids back with commas, so
  // '10, 11;12' gives "10,11,12".
  EXPECT_EQ(one("SELECT LIST(OP_ID) FROM PR_LIST_ID('10, 11;12')").AsString(), "10,11,12");
  // A non-numeric item raises an error rather than being skipped.
  EXPECT_THROW(one("SELECT COUNT(*) FROM PR_LIST_ID('10,x')"), EDatabaseError);
  // The fresh installation's view shows two departments.
  EXPECT_EQ(one("SELECT COUNT(*) FROM VW_DEPARTMENTS").AsInt64(), 2);
  transaction->Rollback();
}

}  // namespace
}  // namespace nuvsec
