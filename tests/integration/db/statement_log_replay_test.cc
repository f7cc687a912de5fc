// The statement log and its floor replay: a scripted workload runs through the access layer
// with the log on, statement_floor replays the log on a second fresh database, and both
// databases must end up holding the same rows. The log is switched on for the whole process
// (it is decided once per process), so these tests have an executable of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/dataset.h"
#include "db/db_error.h"
#include "db/db_utils.h"
#include "db/statement_log.h"
#include "integration/db/db_fixture.h"
#include "support/process.h"

namespace nuvsec {
namespace {

std::string g_log_path;  // set by main before anything connects

// Every row of `table`, in ID order.
std::vector<TRow> Rows(TDatabase& db, const std::string& table) {
  auto query = NewQuery("SELECT * FROM " + table + " ORDER BY ID", nullptr, &db);
  query->ExecQuery();
  std::vector<TRow> rows;
  for (; !query->Eof(); query->Next()) rows.push_back(query->Row());
  FreeQuery(query, true);
  return rows;
}

void RunWorkload(TDatabase& db) {
  auto transaction = NewWriteTransaction(&db);
  auto insert = std::make_unique<TQuery>(db, transaction.get());
  insert->SetSQL(
      "INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME, EMAIL, PICTURE, SYNC_ID, VALID, OCCUPATION) "
      "VALUES (:ID, :FIRST, :LAST, :EMAIL, :PICTURE, :SYNC_ID, :VALID, :OCCUPATION)");
  insert->SetReleaseStatementAfterExecute(false);
  struct User {
    int id;
    TVariant first, last, email, picture, sync_id, valid, occupation;
  } users[] = {
      {200, "Mari", "Tamm", "mari@kool.ee", TVariant(), 9001, 1, "õpilane"},
      {201, "Jaan", "Kask\nJr.", TVariant(), std::string("\0\n\xff pic", 8), 9002, 0, ""},
      {202, " spaced  out ", "O'Brien", "s12:x", TVariant(), std::int64_t{1} << 40, TVariant(),
       "a:b c"},
      {203, "Ülle", TVariant(), TVariant(), std::string(5000, 'p'), TVariant(), 1, TVariant()},
  };
  for (const User& u : users) {
    insert->SetParamByName("ID", u.id);
    insert->SetParamByName("FIRST", u.first);
    insert->SetParamByName("LAST", u.last);
    insert->SetParamByName("EMAIL", u.email);
    insert->SetParamByName("PICTURE", u.picture);
    insert->SetParamByName("SYNC_ID", u.sync_id);
    insert->SetParamByName("VALID", u.valid);
    insert->SetParamByName("OCCUPATION", u.occupation);
    insert->ExecQuery();
  }
  // A duplicate key fails on the server; the run goes on.
  insert->SetParamByName("ID", 200);
  EXPECT_THROW(insert->ExecQuery(), EDatabaseError);

  auto rename = NewQuery("UPDATE USERS SET LAST_NAME = :LAST WHERE ID = :ID RETURNING FULLNAME",
                         transaction.get());
  rename->SetParamByName("LAST", "Mänd");
  rename->SetParamByName("ID", 200);
  rename->ExecQuery();
  EXPECT_EQ(rename->Field(0).AsString(), "Mari Mänd");
  FreeQuery(rename, false);

  // A cursor closed after two of its rows.
  auto some = NewQuery("SELECT ID, PICTURE FROM USERS ORDER BY ID", transaction.get());
  some->ExecQuery();
  some->Next();
  some->Close();
  FreeQuery(some, false);

  auto event = NewQuery(
      "EXECUTE PROCEDURE PR_LOG_EVENT(3, -1, :TARGET, :LOG_TIME, 1, 2001, NULL, NULL, :P1, NULL, "
      "NULL, NULL, NULL, 0)",
      transaction.get());
  event->SetParamByName("TARGET", 201);
  event->SetParamByName("LOG_TIME", TDateTime{45000.5});
  event->SetParamByName("P1", "Kasutaja lisatud");
  event->ExecQuery();
  FreeQuery(event, false);

  // The dataset's generator, insert and re-read.
  TDataSet cards(db);
  cards.SetTransaction(transaction.get());
  cards.SetSelectSQL("SELECT ID, USERID, CARD_NUMBER, INCEPTION FROM ACCESS_CARDS ORDER BY ID");
  cards.SetInsertSQL(
      "INSERT INTO ACCESS_CARDS (ID, USERID, CARD_NUMBER, INCEPTION) "
      "VALUES (:ID, :USERID, :CARD_NUMBER, :INCEPTION)");
  cards.SetRefreshSQL(
      "SELECT ID, USERID, CARD_NUMBER, INCEPTION FROM ACCESS_CARDS "
      "WHERE ID = :OLD_ID");
  cards.SetGenerator("ID", "GEN_ACCESS_CARDS_ID");
  cards.Open();
  for (int user : {200, 202}) {
    cards.Insert();
    cards.SetFieldByName("USERID", user);
    cards.SetFieldByName("CARD_NUMBER", "C" + std::to_string(user));
    cards.SetFieldByName("INCEPTION", TDateTime{45100.0});
    cards.Post();
  }
  cards.Close();
  transaction->Commit();

  // Work that is rolled back leaves nothing.
  auto undone = NewWriteTransaction(&db);
  auto erase = NewQuery("DELETE FROM USERS WHERE ID = 203", undone.get());
  erase->ExecQuery();
  FreeQuery(erase, false);
  undone->Rollback();
}

TEST(StatementLogReplay, TheFloorReplaysTheWorkOntoAFreshDatabase) {
  test::TestDatabase original;
  test::TestDatabase replica;
  ASSERT_TRUE(original.ok()) << original.error();
  ASSERT_TRUE(replica.ok()) << replica.error();
  ASSERT_NE(TStatementLog::Active(), nullptr);

  TDatabase db;
  original.Configure(db);
  db.Connect();
  RunWorkload(db);
  db.Disconnect();  // the log is written out when a connection closes

  const std::string log = test::ReadFile(g_log_path);
  EXPECT_EQ(log.find(original.server().password), std::string::npos)
      << "the log holds the password";
  const TLoggedWork work = ReadStatementLog(g_log_path);
  int executions = 0;
  for (const TLoggedRecord& record : work.records) executions += record.kind == 'X' ? 1 : 0;

  test::ProcessOptions options;
  options.args = {"--database", replica.name(), g_log_path};
  const test::ProcessResult floor =
      test::Run(NUVSEC_STATEMENT_FLOOR, options, std::chrono::seconds(120));
  ASSERT_EQ(floor.exit_code, 0) << floor.out << floor.err;
  EXPECT_NE(floor.out.find(" statements=" + std::to_string(executions) + " "), std::string::npos)
      << floor.out;
  // The duplicate key fails here as it failed in the logged run, and nothing else fails.
  EXPECT_NE(floor.out.find(" errors=1 mismatches=0\n"), std::string::npos) << floor.out
                                                                            << floor.err;
  EXPECT_NE(floor.out.find(" round_trips="), std::string::npos) << floor.out;

  TDatabase a, b;
  original.Configure(a);
  replica.Configure(b);
  a.Connect();
  b.Connect();
  for (const char* table : {"USERS", "ACCESS_CARDS", "EVENT_LOG"}) {
    SCOPED_TRACE(table);
    const std::vector<TRow> expected = Rows(a, table);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Rows(b, table), expected);
  }

  // Replayed onto the database that already holds the work, the inserts fail where they did
  // not: the replay says so.
  options.args = {"--database", original.name(), g_log_path};
  const test::ProcessResult again =
      test::Run(NUVSEC_STATEMENT_FLOOR, options, std::chrono::seconds(120));
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find(" mismatches=0\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(" mismatches="), std::string::npos) << again.out;
}

}  // namespace
}  // namespace nuvsec

int main(int argc, char** argv) {
  static nuvsec::test::TempDir dir;
  nuvsec::g_log_path = dir.File("statements.log");
  setenv(nuvsec::kStatementLogVariable, nuvsec::g_log_path.c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
