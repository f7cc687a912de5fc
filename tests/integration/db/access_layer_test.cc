// The Firebird access layer against a real server: transactions, parameters, RETURNING,
// values, the query cache, the settings reader, error codes and the client library choice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "config/registry_tree.h"
#include "db/database.h"
#include "db/dataset.h"
#include "db/db_error.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "support/expect_throw.h"
#include "round_trips.h"
#include "support/process.h"

namespace nuvsec {
namespace {

// Each test uses db_ from test::ConnectedDatabaseTest as the default database, which NewQuery and
// NewTransaction fall back on when given no transaction or database. Tests that change shared
// settings, such as the default database, must put them back before they end.
class AccessLayerTest : public test::ConnectedDatabaseTest {
 protected:
  // One value of a one-row query in its own read transaction.
  TVariant Scalar(const std::string& sql) {
    // With no transaction given, the query runs in a read transaction of its own, and
    // FreeQuery(query, true) ends it. Later reads therefore see what other transactions committed.
    auto query = NewQuery(sql, nullptr);
    query->ExecQuery();
    // Eof is checked before reading field 0, so a query that returns no row gives a null TVariant
    // instead of failing.
    TVariant value = query->Eof() ? TVariant() : query->Field(0);
    FreeQuery(query, true);
    return value;
  }
};

TEST_F(AccessLayerTest, TransactionsCarryTheirExactParameters) {
  // The lists are compared in order, so reordering them fails even if the server ends up with the
  // same settings. Note that the read and write lists put rec_version and read_committed in
  // opposite orders.
  EXPECT_EQ(NewTransaction()->Params(),
            (std::vector<std::string>{"read", "nowait", "rec_version", "read_committed"}));
  EXPECT_EQ(NewWriteTransaction()->Params(),
            (std::vector<std::string>{"write", "nowait", "read_committed", "rec_version"}));

  // What the server made of them: isolation 2 = read committed with record versions,
  // lock time-out 0 = no wait.
  const char* kMon =
      "SELECT MON$ISOLATION_MODE, MON$LOCK_TIMEOUT, MON$READ_ONLY FROM MON$TRANSACTIONS "
      "WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION";
  // read_only is the MON$READ_ONLY value each kind of transaction must report: 1 for the read
  // transaction and 0 for the write one.
  struct Row {
    const char* name;
    bool write;
    std::int64_t read_only;
  } rows[] = {{"read", false, 1}, {"write", true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto transaction = row.write ? NewWriteTransaction() : NewTransaction();
    // A transaction only starts on its first execution, so a newly made one is not yet active.
    EXPECT_FALSE(transaction->Active());
    auto query = NewQuery(kMon, transaction.get());
    query->ExecQuery();  // starts the transaction
    EXPECT_TRUE(transaction->Active());
    ASSERT_FALSE(query->Eof());
    EXPECT_EQ(query->Field(0).AsInt64(), 2);
    EXPECT_EQ(query->Field(1).AsInt64(), 0);
    EXPECT_EQ(query->Field(2).AsInt64(), row.read_only);
    // Freeing with true ends the transaction as well, which the next check relies on.
    FreeQuery(query, true);
    EXPECT_FALSE(transaction->Active());
  }
}

TEST_F(AccessLayerTest, ReadCommittedNoWaitBehaviour) {
  // A read transaction cannot write.
  auto reader = NewTransaction();
  // ID 20 is only a target; any write in a read transaction is refused by the server, whatever row
  // it names.
  auto write_in_reader = NewQuery("UPDATE SYS_OBJECTS SET OBJECT_TYPE = 3 WHERE ID = 20", reader.get());
  EXPECT_THROW(write_in_reader->ExecQuery(), EDatabaseError);

  // It sees what another transaction committed after it started.
  auto count = NewQuery("SELECT COUNT(*) FROM SYS_OBJECTS WHERE ID = 900", reader.get());
  // The count runs in the reader's transaction, which is already started. The later re-execution
  // must see the writer's commit, and that only works because the isolation is read committed.
  count->ExecQuery();
  EXPECT_EQ(count->Field(0).AsInt64(), 0);
  // Close keeps both the statement and the reader's transaction, so the second ExecQuery runs in
  // the same transaction.
  count->Close();
  auto writer = NewWriteTransaction();
  auto insert = NewQuery("INSERT INTO SYS_OBJECTS (ID, OBJECT_NAME) VALUES (900, 'X')", writer.get());
  insert->ExecQuery();
  // Without this commit the reader would still count 0, because uncommitted rows are not visible
  // to read committed.
  writer->Commit();
  count->ExecQuery();
  EXPECT_EQ(count->Field(0).AsInt64(), 1);

  // A lock conflict fails at once instead of waiting.
  auto first = NewWriteTransaction();
  auto second = NewWriteTransaction();
  auto update1 = NewQuery("UPDATE SYS_OBJECTS SET OBJECT_NAME = 'A' WHERE ID = 900", first.get());
  auto update2 = NewQuery("UPDATE SYS_OBJECTS SET OBJECT_NAME = 'B' WHERE ID = 900", second.get());
  // first now holds the lock on row 900 until its rollback. With nowait, second's update of the
  // same row fails at once instead of blocking.
  update1->ExecQuery();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(update2->ExecQuery(), EDatabaseError);
  // The 3-second bound tells an immediate conflict error apart from a wait on the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The inserted row 900 was committed and stays; only the lock and the reader's transaction are
  // released here.
  first->Rollback();
  reader->Rollback();
}

TEST_F(AccessLayerTest, NewTransactionWithoutAnyDatabaseIsABugCheck) {
  // EXPECT_THROW_MSG does not stop the test, so the restore below always runs and the fixture gets
  // its default database back.
  SetDefaultDatabase(nullptr);
  EXPECT_THROW_MSG(NewTransaction(), EBugCheckError,
                   "BUGCHECK: NewTransaction: DefaultDatabase not assigned!");
  SetDefaultDatabase(&db_);
}

TEST_F(AccessLayerTest, NamedParametersBindEveryPlaceAndPositionsBindEach) {
  auto query = NewQuery(
      "SELECT CAST(:A AS INTEGER) * 100 + CAST(:B AS INTEGER) * 10 + CAST(:a AS INTEGER), "
      "':A -- not a parameter' FROM RDB$DATABASE /* :C */",
      nullptr);
  ASSERT_EQ(query->ParamCount(), 3);
  // Binding by name is case-insensitive and fills every place the name appears: a=5 and B=1 give
  // 5*100 + 1*10 + 5 = 515.
  query->SetParamByName("a", 5);
  query->SetParamByName("B", 1);
  query->ExecQuery();
  EXPECT_EQ(query->Field(0).AsInt64(), 515);
  EXPECT_EQ(query->Field(1).AsString(), ":A -- not a parameter");
  // Close keeps the prepared statement, so its positional parameters can be set next.
  query->Close();

  // Positions bind each place separately, even two places with the same name: 1*100 + 2*10 + 3 =
  // 123.
  query->SetParam(0, 1);
  query->SetParam(1, 2);
  query->SetParam(2, 3);
  query->ExecQuery();
  EXPECT_EQ(query->Field(0).AsInt64(), 123);
  // C appeared only inside a comment, so it is no parameter, and naming it is a bug check rather
  // than a database error.
  EXPECT_THROW(query->SetParamByName("C", 1), EBugCheckError);
  FreeQuery(query, true);
}

TEST_F(AccessLayerTest, ReturningDeliversTheWrittenRowAndRowsAffected) {
  auto transaction = NewWriteTransaction();
  auto insert = NewQuery(
      "INSERT INTO USERS (FIRST_NAME, LAST_NAME) VALUES (:F, :L) RETURNING ID, FULLNAME",
      transaction.get());
  insert->SetParamByName("F", "Mari");
  insert->SetParamByName("L", "Tamm");
  // With RETURNING, the written row comes back as a result row. RowsAffected counts it as well.
  insert->ExecQuery();
  ASSERT_FALSE(insert->Eof());
  EXPECT_EQ(insert->RowsAffected(), 1);
  EXPECT_GT(insert->FieldByName("ID").AsInt64(), 100);
  // FULLNAME is not written by the insert; the server fills it from the two names, and RETURNING
  // delivers it.
  EXPECT_EQ(insert->FieldByName("FULLNAME").AsString(), "Mari Tamm");
  const std::int64_t id = insert->FieldByName("ID").AsInt64();

  auto update = NewQuery("UPDATE USERS SET LAST_NAME = 'Kask' WHERE ID = :ID RETURNING FULLNAME",
                         transaction.get());
  update->SetParamByName("ID", id);
  update->ExecQuery();
  EXPECT_EQ(update->RowsAffected(), 1);
  EXPECT_EQ(update->FieldByName("FULLNAME").AsString(), "Mari Kask");
  // No user has id -5, so no row is updated: RowsAffected is 0 and RETURNING yields no row.
  update->SetParamByName("ID", -5);
  update->ExecQuery();
  EXPECT_EQ(update->RowsAffected(), 0);
  EXPECT_TRUE(update->Eof());

  // Only the row inserted above has this id or a higher one in this transaction, so exactly one
  // row is deleted.
  auto erase = NewQuery("DELETE FROM USERS WHERE ID >= :ID", transaction.get());
  erase->SetParamByName("ID", id);
  erase->ExecQuery();
  EXPECT_EQ(erase->RowsAffected(), 1);
  // The rollback undoes the insert, the update and the delete.
  transaction->Rollback();
}

// A statement kept prepared is executed again and again with values whose kinds and lengths
// change: each execution must see exactly its own values.
TEST_F(AccessLayerTest, AKeptStatementTakesValuesOfChangingKindsAndLengths) {
  auto transaction = NewTransaction();
  TQuery query(db_, transaction.get());
  query.SetSQL("SELECT CAST(:T AS VARCHAR(700)), CAST(:N AS DOUBLE PRECISION), "
               "CAST(:D AS TIMESTAMP), CAST(:B AS BOOLEAN) FROM RDB$DATABASE");
  // The statement stays prepared across executions, so every row below reuses one prepared
  // statement, but with values of other kinds and lengths.
  query.SetReleaseStatementAfterExecute(false);
  struct Row {
    const char* name;
    TVariant t, n, d, b;
    TVariant expected_t, expected_n;
  };
  const std::string long_text(650, 'x');  // longer than the first layout holds
  // Each row gives the four parameters and the expected text and number. 42 comes back as the text
  // "42", "3.25" comes back as the number 3.25, and TVariant() stands for null.
  const Row rows[] = {
      {"first values", "short", 1, TDateTime{45000.5}, 1, "short", 1.0},
      {"longer text, other numbers", long_text, 2.5, TVariant(), 0, long_text, 2.5},
      {"nulls where values were", TVariant(), TVariant(), TDateTime{45001.0}, TVariant(),
       TVariant(), TVariant()},
      {"number for the text, text for the number", 42, "3.25", TVariant(), 1, "42", 3.25},
      {"UTF-8 text and an integer double", "Õun ja Äädikas", 7, TVariant(), 0,
       "Õun ja Äädikas", 7.0},
      {"empty text", "", -0.5, TDateTime{45002.25}, 1, "", -0.5},
      {"short text after long", "s", 0, TVariant(), TVariant(), "s", 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    query.SetParam(0, row.t);
    query.SetParam(1, row.n);
    query.SetParam(2, row.d);
    query.SetParam(3, row.b);
    query.ExecQuery();
    ASSERT_FALSE(query.Eof());
    EXPECT_EQ(query.Field(0), row.expected_t);
    EXPECT_EQ(query.Field(1), row.expected_n);
    // Timestamps are compared within 1e-9 days, about 86 microseconds, rather than exactly.
    if (row.d.IsNull()) {
      EXPECT_TRUE(query.Field(2).IsNull());
    } else {
      EXPECT_NEAR(query.Field(2).AsDateTime().days, row.d.AsDateTime().days, 1e-9);
    }
    // The integers 1 and 0 sent for the BOOLEAN cast must compare equal to what comes back, and
    // null must stay null.
    EXPECT_EQ(query.Field(3), row.b);
    query.Close();
  }
  transaction->Rollback();
}

// The length of a VARCHAR in a message is 16 bits: a longer text is refused, not cut.
TEST_F(AccessLayerTest, TextParametersLongerThanAMessageHoldsAreRefused) {
  auto query = NewQuery(
      "SELECT OCTET_LENGTH(CAST(:V AS VARCHAR(32765) CHARACTER SET OCTETS)) FROM RDB$DATABASE",
      nullptr);
  // The statement stays prepared, so the refused executions below and the final one all use the
  // same statement.
  query->SetReleaseStatementAfterExecute(false);
  // 32765 bytes is the most the VARCHAR can hold, and it goes through whole.
  query->SetParam(0, std::string(32765, 'a'));
  query->ExecQuery();
  EXPECT_EQ(query->Field(0).AsInt64(), 32765);
  query->Close();
  for (std::size_t size : {32766u, 70000u}) {
    SCOPED_TRACE(size);
    query->SetParam(0, std::string(size, 'b'));
    try {
      query->ExecQuery();
      FAIL() << "no exception";
    } catch (const EDatabaseError& e) {
      // Error code 0 means the refusal carries no server status code, unlike the server errors in
      // the errors test further down. The message names parameter V and the size that was refused.
      EXPECT_EQ(e.error_code(), 0);
      EXPECT_NE(std::string(e.what()).find("Text parameter V is " + std::to_string(size)),
                std::string::npos)
          << e.what();
    }
  }
  // After two refusals the same statement still runs, here with a 2-byte text.
  query->SetParam(0, "ok");
  query->ExecQuery();
  EXPECT_EQ(query->Field(0).AsInt64(), 2);
  FreeQuery(query, true);
}

// Counts from statements that stay prepared: each execution's own, asked for when wanted.
TEST_F(AccessLayerTest, RowsAffectedOfKeptStatements) {
  auto transaction = NewWriteTransaction();
  // Every statement made this way shares the one write transaction and stays prepared after
  // executing.
  auto kept = [&](const char* sql) {
    auto query = std::make_unique<TQuery>(db_, transaction.get());
    query->SetSQL(sql);
    query->SetReleaseStatementAfterExecute(false);
    return query;
  };
  auto insert = kept("INSERT INTO USERS (FIRST_NAME, LAST_NAME, OCCUPATION) VALUES ('R', :L, NULL) "
                     "RETURNING ID, OCCUPATION");
  std::vector<std::int64_t> ids;
  for (const char* last : {"A", "B", "C"}) {
    insert->SetParam(0, last);
    insert->ExecQuery();
    ASSERT_FALSE(insert->Eof());
    // RowsAffected gives each execution's own count, here 1 for each of A, B and C.
    EXPECT_EQ(insert->RowsAffected(), 1);
    ids.push_back(insert->Field(0).AsInt64());
  }
  auto update = kept("UPDATE USERS SET OCCUPATION = :O WHERE FIRST_NAME = 'R' AND ID >= :ID");
  update->SetParam(0, "x");
  update->SetParam(1, ids[0]);
  update->ExecQuery();
  // The ids start at ids[0], so all three rows named R match.
  EXPECT_EQ(update->RowsAffected(), 3);
  update->SetParam(1, ids[2] + 1);
  update->ExecQuery();
  EXPECT_EQ(update->RowsAffected(), 0);  // not the count of the execution before
  // From ids[1] on, the B and C rows match, so the count checked after the commit is 2.
  update->SetParam(1, ids[1]);
  update->ExecQuery();
  transaction->Commit();  // the count outlives the transaction it was made in
  EXPECT_EQ(update->RowsAffected(), 2);

  // RETURNING of a written row whose returned values are all null is still a row.
  auto clear = kept("UPDATE USERS SET OCCUPATION = NULL WHERE ID = :ID RETURNING OCCUPATION");
  clear->SetParam(0, ids[1]);
  clear->ExecQuery();
  EXPECT_FALSE(clear->Eof());
  EXPECT_TRUE(clear->Field(0).IsNull());
  EXPECT_EQ(clear->RowsAffected(), 1);
  // No user has id -1: there is no returned row and the count is 0.
  clear->SetParam(0, -1);
  clear->ExecQuery();
  EXPECT_TRUE(clear->Eof());
  EXPECT_EQ(clear->RowsAffected(), 0);

  transaction->Rollback();

  // An executed procedure always answers with its row, nulls or not.
  auto ddl = NewWriteTransaction();
  // The procedure is created in its own transaction and committed, so it outlives this test's
  // rollbacks.
  NewQuery("CREATE OR ALTER PROCEDURE ECHO_VALUE (V INTEGER) RETURNS (X INTEGER) AS "
           "BEGIN X = V; END",
           ddl.get())
      ->ExecQuery();
  ddl->Commit();
  // The statement uses transaction, which was rolled back just above; that transaction starts
  // again on this execution.
  auto procedure = kept("EXECUTE PROCEDURE ECHO_VALUE(:V)");
  // The middle value is null. It must still produce a row whose X is null.
  for (const TVariant& value : {TVariant(5), TVariant(), TVariant(6)}) {
    procedure->SetParam(0, value);
    procedure->ExecQuery();
    ASSERT_FALSE(procedure->Eof());
    EXPECT_EQ(procedure->Field(0), value);
  }
  transaction->Rollback();
}

// Writes on a kept statement cost one round trip each; the count costs one more, and only
// when asked for.
TEST_F(AccessLayerTest, KeptWritesTakeOneRoundTripEach) {
  auto transaction = NewWriteTransaction();
  // The transaction is started here and run(0) prepares both statements, so the measured loop
  // sends only executions.
  transaction->StartTransaction();
  TQuery insert(db_, transaction.get());
  insert.SetSQL("INSERT INTO SYS_OBJECTS (ID, OBJECT_NAME) VALUES (:ID, :NAME)");
  insert.SetReleaseStatementAfterExecute(false);
  TQuery touch(db_, transaction.get());
  touch.SetSQL("UPDATE SYS_OBJECTS SET OBJECT_TYPE = 1 WHERE ID = :ID RETURNING OBJECT_NAME");
  touch.SetReleaseStatementAfterExecute(false);
  auto run = [&](int id) {
    insert.SetParam(0, 5000 + id);
    insert.SetParam(1, "object " + std::to_string(id));
    insert.ExecQuery();
    touch.SetParam(0, 5000 + id);
    touch.ExecQuery();
    EXPECT_EQ(touch.Field(0).AsString(), "object " + std::to_string(id));
  };
  run(0);  // prepares both
  // TcpSegmentsSent counts the segments sent towards the server's port. The difference over the
  // loop measures round trips.
  const std::int64_t before = bench::TcpSegmentsSent(std::stoi(fixture_->server().port));
  for (int id = 1; id <= 20; ++id) run(id);
  // 20 runs, each with one insert and one update: 40 segments in all, the RETURNING value
  // included.
  EXPECT_EQ(bench::TcpSegmentsSent(std::stoi(fixture_->server().port)) - before, 40);
  EXPECT_EQ(insert.RowsAffected(), 1);
  // Asking for the count costs exactly one more segment, giving 41.
  EXPECT_EQ(bench::TcpSegmentsSent(std::stoi(fixture_->server().port)) - before, 41);
  transaction->Rollback();
}

TEST_F(AccessLayerTest, ValuesRoundTrip) {
  struct Row {
    const char* name;
    const char* cast;
    TVariant value;
  } rows[] = {
      {"bigint", "BIGINT", TVariant(std::int64_t{9007199254740993})},
      {"negative smallint", "SMALLINT", TVariant(-8642)},
      {"double", "DOUBLE PRECISION", TVariant(2.5)},
      {"utf8 text", "VARCHAR(30)", TVariant(std::string("Õpilased ja Külalised"))},
      {"empty text", "VARCHAR(30)", TVariant(std::string())},
      {"timestamp", "TIMESTAMP", TVariant(TDateTime{45000.5 + 0.001 / 86400.0 * 1000})},
      {"date", "DATE", TVariant(TDateTime{45000.0})},
      {"null", "INTEGER", TVariant()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto query = NewQuery(std::string("SELECT CAST(:V AS ") + row.cast + ") FROM RDB$DATABASE",
                          nullptr);
    query->SetParam(0, row.value);
    query->ExecQuery();
    const TVariant& got = query->Field(0);
    // Timestamps and dates are compared within a tolerance; every other kind must come back equal.
    if (row.value.kind() == TVariant::Kind::kDateTime) {
      ASSERT_EQ(got.kind(), TVariant::Kind::kDateTime);
      EXPECT_NEAR(got.AsDateTime().days, row.value.AsDateTime().days, 1e-9);
    } else {
      EXPECT_EQ(got, row.value);
    }
    FreeQuery(query, true);
  }
  // A date column keeps the day only; a blob keeps every byte.
  auto transaction = NewWriteTransaction();
  auto insert = NewQuery(
      "INSERT INTO USERS (FIRST_NAME, PICTURE) VALUES ('Pilt', :P) RETURNING ID", transaction.get());
  // The explicit length keeps the leading NUL byte, so all 10 bytes, including 0xff, are stored.
  const std::string picture("\x00\x01\xff binary", 10);
  insert->SetParam(0, picture);
  insert->ExecQuery();
  auto read = NewQuery("SELECT PICTURE, CAST(:D AS DATE) FROM USERS WHERE ID = :ID", transaction.get());
  // The id returned by the insert is bound straight from its result field.
  read->SetParamByName("ID", insert->Field(0));
  read->SetParamByName("D", TDateTime{45000.75});
  read->ExecQuery();
  EXPECT_EQ(read->Field(0).AsString(), picture);
  // 45000.75 cast to DATE loses its time of day and comes back as 45000.0.
  EXPECT_EQ(read->Field(1).AsDateTime(), TDateTime{45000.0});
  transaction->Rollback();
}

TEST_F(AccessLayerTest, QueryCacheSlotsSurviveOtherNamesAndResetOnFreeAll) {
  int log_slot = 0, sync_slot = 0, sync_slot2 = 0;
  // Slots start at 0, which means not cached. Each new query gets the next number, counted across
  // all names: 1, 2, 3.
  TQuery* log = GetCachedQuery(log_slot, "SELECT 1 FROM RDB$DATABASE", "Log", nullptr);
  TQuery* sync = GetCachedQuery(sync_slot, "SELECT 2 FROM RDB$DATABASE", "Sync", nullptr);
  GetCachedQuery(sync_slot2, "SELECT 3 FROM RDB$DATABASE", "Sync", nullptr);
  EXPECT_EQ(log_slot, 1);
  EXPECT_EQ(sync_slot, 2);
  EXPECT_EQ(sync_slot2, 3);
  // A cached query made with no transaction gets a write transaction of its own.
  EXPECT_TRUE(log->OwnsTransaction());
  EXPECT_EQ(log->transaction()->Params()[0], "write");
  // A slot that is already filled returns its query as it is; the SQL text given is not used.
  EXPECT_EQ(GetCachedQuery(log_slot, "ignored", "Log", nullptr), log);
  log->ExecQuery();
  EXPECT_TRUE(log->transaction()->Active());

  // Freeing one name writes 0 into that name's slots only. The Sync queries and their slots stay
  // as they were.
  FreeQueries("Log");
  EXPECT_EQ(log_slot, 0);
  EXPECT_EQ(sync_slot, 2);
  EXPECT_EQ(sync_slot2, 3);
  EXPECT_EQ(GetCachedQuery(sync_slot, "ignored", "Sync", nullptr), sync);

  // Requested again, it is prepared afresh and gets a slot number again.
  TQuery* again = GetCachedQuery(log_slot, "SELECT 4 FROM RDB$DATABASE", "Log", nullptr);
  EXPECT_EQ(log_slot, 4);
  again->ExecQuery();
  EXPECT_EQ(again->Field(0).AsInt64(), 4);

  // A recreated query with a kept slot number gets its old position back.
  int kept = 2;
  // After this, kept still says 2 even though its query is gone. The next request recreates the
  // query at that old position and leaves the number as it is.
  FreeQueries("Sync");
  EXPECT_EQ(sync_slot, 0);
  GetCachedQuery(kept, "SELECT 5 FROM RDB$DATABASE", "Sync", nullptr);
  EXPECT_EQ(kept, 2);

  // With no name given, every cached query is freed and every slot it filled is set to 0.
  FreeQueries();
  EXPECT_EQ(log_slot, 0);
  EXPECT_EQ(kept, 0);
}

TEST_F(AccessLayerTest, ClosingTheConnectionFreesCachedQueriesFirst) {
  int slot = 0;
  TQuery* query = GetCachedQuery(slot, "SELECT 1 FROM RDB$DATABASE", "Log", nullptr);
  query->ExecQuery();
  ASSERT_EQ(slot, 1);
  // The disconnect frees the cached query before the connection closes, and writes 0 into its
  // slot.
  db_.Disconnect();
  EXPECT_EQ(slot, 0);
  EXPECT_FALSE(db_.Connected());
  ASSERT_NO_THROW(db_.Connect());
  // After reconnecting, a new query gets slot 1 again.
  GetCachedQuery(slot, "SELECT 1 FROM RDB$DATABASE", "Log", nullptr)->ExecQuery();
  EXPECT_EQ(slot, 1);
  // The cache writes 0 into the slot when it frees the query: free it while `slot` lives.
  FreeQueries();
  EXPECT_EQ(slot, 0);
}

TEST_F(AccessLayerTest, SettingsReaderGivesTheDefaultForMissingRowsAndNulls) {
  auto transaction = NewWriteTransaction();
  // These settings rows are committed, so they stay in the database after this test.
  auto insert = NewQuery(
      "INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_INT) VALUES (:C, :V, :I)", transaction.get());
  const struct {
    int component;
    const char* var;
    TVariant value;
  } stored[] = {{1, "Stored", 7}, {1, "Null", TVariant()}, {2, "Card format", 1}};
  for (const auto& row : stored) {
    insert->SetParam(0, row.component);
    insert->SetParam(1, row.var);
    insert->SetParam(2, row.value);
    insert->ExecQuery();
  }
  transaction->Commit();

  struct Row {
    const char* name;
    int component;
    const char* var;
    int expected;
  } rows[] = {{"stored value", 1, "Stored", 7},
              {"NULL VAL_INT", 1, "Null", -3},
              {"missing row", 1, "Missing", -3},
              {"other component only", 1, "Card format", -3},
              {"its own component", 2, "Card format", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A lookup is keyed by both component and name. A NULL VAL_INT, a missing row, and a name
    // stored only under another component all give the default.
    EXPECT_EQ(ReadDBSettingInt(static_cast<std::uint8_t>(row.component), row.var, -3),
              row.expected);
  }
  // The same lookup with another default returns that other default, so nothing from earlier
  // lookups is cached for it.
  EXPECT_EQ(ReadDBSettingInt(1, "Card format", 0), 0);
  // After CloseDBSettings, the next read opens the settings again and still finds the stored
  // value.
  CloseDBSettings(false);
  EXPECT_EQ(ReadDBSettingInt(1, "Stored", 0), 7);  // reopened after Close
}

TEST_F(AccessLayerTest, ErrorsCarryTheFirstCodeAndComposedMessages) {
  auto transaction = NewWriteTransaction();
  auto card = NewQuery(
      "INSERT INTO ACCESS_CARDS (USERID, CARD_NUMBER) VALUES (1, '7777')", transaction.get());
  card->ExecQuery();
  // The second execution of the same insert repeats card number 7777 and breaks the unique
  // constraint. EXPECT_THROW_AS yields the exception only when one was thrown, so these checks run
  // only in that case.
  if (const auto e = EXPECT_THROW_AS(card->ExecQuery(), EDatabaseError)) {
    EXPECT_EQ(e->error_code(), kFbUniqueKeyViolation);
    EXPECT_NE(std::string(e->what()).find("UNQ_ACCESS_CARDS_NUMBER"), std::string::npos)
        << e->what();
  }

  // The procedure refuses the call with its own exception. The error code is that of a procedure
  // exception, and the message is built from the server's status lines.
  auto event = NewQuery(
      "EXECUTE PROCEDURE PR_LOG_EVENT(3, -1, NULL, NULL, NULL, -1, 1, NULL, 'x', NULL, NULL, "
      "NULL, NULL, 1)",
      transaction.get());
  if (const auto e = EXPECT_THROW_AS(event->ExecQuery(), EDatabaseError)) {
    EXPECT_EQ(e->error_code(), kFbProcedureException);
    const std::string message = e->what();
    // Four status lines, each capitalised and ended by ".\r\n"; no SQL code line.
    EXPECT_EQ(message.rfind("Exception 1.\r\nE_INVALID_EVENT.\r\nInvalid event code.\r\nAt procedure 'PR_LOG_EVENT'", 0), 0u)
        << message;
    // The message ends with the same ".\r\n" as each of its lines.
    EXPECT_EQ(message.substr(message.size() - 3), ".\r\n");
    EXPECT_EQ(message.find("SQL error code"), std::string::npos);
  }

  // The query is made without SQL, which is set afterwards. Prepare on its own is enough to raise
  // the error, before any execution.
  auto bad = NewQuery(nullptr);
  bad->SetSQL("SELECT NO_SUCH_COLUMN FROM RDB$DATABASE");
  if (const auto e = EXPECT_THROW_AS(bad->Prepare(), EDatabaseError)) {
    EXPECT_EQ(std::string(e->what()).rfind("Dynamic SQL Error.\r\n", 0), 0u) << e->what();
    EXPECT_EQ(std::string(e->what()).find("SQL error code"), std::string::npos) << e->what();
  }
  transaction->Rollback();
}

TEST_F(AccessLayerTest, ClientLibraryIsTheOneFindClientLibraryNames) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.File("bin"));
  // The system client library is copied into a folder of its own, so that loading it can be told
  // apart from loading the system one.
  const std::string chosen = dir.File("bin/libfbclient.so.2");
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libfbclient.so.2", chosen);
  RegistryTree tree;
  // The instance path ends in "/". FindClientLibrary must find bin/libfbclient.so.2 beneath it.
  tree.CreateKey(kFirebirdInstancesKey)
      .SetValue("DefaultInstance", RegistryValue::String(dir.path() + "/"));
  ASSERT_EQ(FindClientLibrary(tree), chosen);

  TDatabase other;
  fixture_->Configure(other);
  other.SetLibraryName(FindClientLibrary(tree));
  ASSERT_NO_THROW(other.Connect());
  // /proc/self/maps lists the files mapped into this process, so this check shows the copy itself
  // was loaded.
  EXPECT_NE(test::ReadFile("/proc/self/maps").find(chosen), std::string::npos);
  other.Disconnect();

  TDatabase missing;
  fixture_->Configure(missing);
  // Pointing at a library that does not exist makes Connect fail with error code 0 and a message
  // about loading the client library.
  missing.SetLibraryName(dir.File("nothing/libfbclient.so.2"));
  if (const auto e = EXPECT_THROW_AS(missing.Connect(), EDatabaseError)) {
    EXPECT_EQ(e->error_code(), 0);
    EXPECT_EQ(std::string(e->what()).rfind("Unable to load the Firebird client library", 0), 0u);
  }
}

TEST_F(AccessLayerTest, APlainPathOpensALocalDatabaseWithTheEmbeddedEngine) {
  test::TempDir dir;
  const std::string path = dir.File("local.fdb");
  test::ProcessOptions options;
  // create-db.sh receives the file path and creates the database there, and must exit with 0.
  options.args = {path};
  const auto created = test::Run(std::string(NUVSEC_SOURCE_DIR) + "/installation/create-db.sh",
                                 options, std::chrono::seconds(120));
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  TDatabase local;
  // The name is a plain path with no host, and only a user name is given; the connection opens the
  // file locally.
  local.SetDatabaseName(path);
  local.SetUserName(fixture_->server().user);
  ASSERT_NO_THROW(local.Connect());
  auto query = NewQuery("SELECT COUNT(*) FROM USERS WHERE CLASS = 'GROUP'", nullptr, &local);
  query->ExecQuery();
  // The newly created database holds 4 GROUP rows.
  EXPECT_EQ(query->Field(0).AsInt64(), 4);
  FreeQuery(query, true);
  local.Disconnect();
}

TEST_F(AccessLayerTest, DataSetSearchesEditsAndReReads) {
  auto transaction = NewWriteTransaction();
  TDataSet users(db_);
  users.SetTransaction(transaction.get());
  users.SetSelectSQL("SELECT ID, FIRST_NAME, LAST_NAME, FULLNAME, DELETED FROM USERS "
                     "WHERE CLASS = :CLASS ORDER BY ID");
  users.SetInsertSQL("INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME) VALUES (:ID, :FIRST_NAME, :LAST_NAME)");
  users.SetModifySQL("UPDATE USERS SET FIRST_NAME = :FIRST_NAME, LAST_NAME = :LAST_NAME WHERE ID = :OLD_ID");
  users.SetDeleteSQL("UPDATE USERS SET DELETED = 1 WHERE ID = :OLD_ID");
  users.SetRefreshSQL("SELECT ID, FIRST_NAME, LAST_NAME, FULLNAME, DELETED FROM USERS WHERE ID = :OLD_ID");
  // With this generator setting, Insert fills ID before the post, which the check below confirms.
  users.SetGenerator("ID", "GEN_USERS_ID");
  users.SetParam("CLASS", "GROUP");
  // The CLASS parameter is bound before Open, so the dataset holds only GROUP rows: 4 of them.
  users.Open();
  EXPECT_EQ(users.RecordCount(), 4);

  users.Insert();
  const TVariant new_id = users.FieldByName("ID");
  EXPECT_FALSE(new_id.IsNull());
  users.SetFieldByName("FIRST_NAME", "Jaan");
  users.SetFieldByName("LAST_NAME", "Tamm");
  users.Post();
  EXPECT_EQ(users.FieldByName("FULLNAME").AsString(), "Jaan Tamm");  // re-read after post
  EXPECT_EQ(users.RecordCount(), 5);

  users.Insert();
  users.SetFieldByName("FIRST_NAME", "Jaan");
  users.SetFieldByName("LAST_NAME", "Kask");
  users.Post();

  // Search by several columns, then on from the current row.
  ASSERT_TRUE(users.Locate({"FIRST_NAME", "DELETED"}, {"Jaan", 0}));
  EXPECT_EQ(users.FieldByName("LAST_NAME").AsString(), "Tamm");
  ASSERT_TRUE(users.LocateNext({"FIRST_NAME", "DELETED"}, {"Jaan", 0}));
  EXPECT_EQ(users.FieldByName("LAST_NAME").AsString(), "Kask");
  // When no further row matches, LocateNext returns false and stays on the current row.
  EXPECT_FALSE(users.LocateNext({"FIRST_NAME", "DELETED"}, {"Jaan", 0}));
  EXPECT_EQ(users.FieldByName("LAST_NAME").AsString(), "Kask");

  users.Edit();
  users.SetFieldByName("LAST_NAME", "Mänd");
  // Cancel brings back the values from before Edit.
  users.Cancel();
  EXPECT_EQ(users.FieldByName("LAST_NAME").AsString(), "Kask");
  users.Edit();
  users.SetFieldByName("LAST_NAME", "Mänd");
  users.Post();
  EXPECT_EQ(users.FieldByName("FULLNAME").AsString(), "Jaan Mänd");

  // A soft delete stays in the cache, re-read.
  users.Delete();
  EXPECT_EQ(users.RecordCount(), 6);
  EXPECT_EQ(users.FieldByName("DELETED").AsInt64(), 1);

  // A failing post keeps the edit so it can be cancelled.
  ASSERT_TRUE(users.Locate({"ID"}, {new_id}));
  users.Edit();
  // 40 characters are too long for FIRST_NAME, so the server refuses the post.
  users.SetFieldByName("FIRST_NAME", std::string(40, 'x'));
  EXPECT_THROW(users.Post(), EDatabaseError);
  EXPECT_EQ(users.state(), TDataSet::State::kEdit);
  users.Cancel();
  EXPECT_EQ(users.FieldByName("FIRST_NAME").AsString(), "Jaan");
  users.Close();
  transaction->Rollback();
}

// Writes that return their row answer the re-read themselves: one round trip per post, the
// key drawn by the insert, and a new row dropped before its insert ran still uses up its key.
TEST_F(AccessLayerTest, DataSetWritesThatReturnTheirRowSendNoReRead) {
  // GEN_ID with step 0 reads the generator without moving it. Firebird generators are not
  // transactional, so this read in its own transaction still sees increments made by the
  // uncommitted write transaction.
  const auto generator = [&] { return Scalar("SELECT GEN_ID(GEN_USERS_ID, 0) FROM RDB$DATABASE"); };
  const int port = std::stoi(fixture_->server().port);
  auto transaction = NewWriteTransaction();
  TDataSet users(db_);
  users.SetTransaction(transaction.get());
  users.SetSelectSQL("SELECT ID, FIRST_NAME, LAST_NAME, FULLNAME, DELETED FROM USERS "
                     "WHERE CLASS = 'USER' ORDER BY ID");
  // The re-read finds no row whose last name is 'Peidus'.
  const std::string returning =
      " RETURNING ID, FIRST_NAME, LAST_NAME, FULLNAME, DELETED, "
      "IIF(LAST_NAME IS DISTINCT FROM 'Peidus', 1, 0) AS ROW_FOUND";
  users.SetInsertSQL("INSERT INTO USERS (ID, FIRST_NAME, LAST_NAME) VALUES (GEN_ID(GEN_USERS_ID, "
                     "1), :FIRST_NAME, :LAST_NAME)" + returning);
  users.SetModifySQL("UPDATE USERS SET FIRST_NAME = :FIRST_NAME, LAST_NAME = :LAST_NAME WHERE ID "
                     "= :OLD_ID" + returning);
  users.SetDeleteSQL("UPDATE USERS SET DELETED = 1 WHERE ID = :OLD_ID" + returning);
  users.SetRefreshSQL("SELECT ID, FIRST_NAME, LAST_NAME, FULLNAME, DELETED FROM USERS WHERE ID = "
                      ":OLD_ID AND LAST_NAME IS DISTINCT FROM 'Peidus'");
  // kByInsertStatement leaves the key to the insert's own GEN_ID, so Insert leaves ID null, and
  // the returned row supplies it.
  users.SetGenerator("ID", "GEN_USERS_ID", TDataSet::KeyDraw::kByInsertStatement);
  // ROW_FOUND is a column of the write statements' returned rows. When it is present, the returned
  // row takes the place of the refresh statement, and a 0 counts as a row the re-read would not
  // find.
  users.SetRefreshFromWrites("ROW_FOUND");
  users.Open();
  const int count = users.RecordCount();
  const auto insert = [&](const std::string& first, const std::string& last) {
    users.Insert();
    EXPECT_TRUE(users.FieldByName("ID").IsNull());  // the insert draws it
    users.SetFieldByName("FIRST_NAME", first);
    users.SetFieldByName("LAST_NAME", last);
    users.Post();
  };
  insert("Jaan", "Tamm");  // prepares the statement

  // key is read after the first insert, so the second insert draws key + 1.
  const std::int64_t key = generator().AsInt64();
  std::int64_t segments = bench::TcpSegmentsSent(port);
  insert("Mari", "Kask");
  // A single segment means the insert, with its returned row, was the only round trip: no refresh
  // query followed.
  EXPECT_EQ(bench::TcpSegmentsSent(port) - segments, 1);
  EXPECT_EQ(users.FieldByName("ID").AsInt64(), key + 1);
  EXPECT_EQ(users.FieldByName("FULLNAME").AsString(), "Mari Kask");  // computed by the server
  EXPECT_EQ(users.FieldByName("DELETED").AsInt64(), 0);              // its default
  EXPECT_EQ(users.RecordCount(), count + 2);

  users.Edit();
  users.SetFieldByName("LAST_NAME", "Mänd");
  users.Post();  // prepares the statement
  users.Edit();
  users.SetFieldByName("FIRST_NAME", "Maria");
  segments = bench::TcpSegmentsSent(port);
  users.Post();
  EXPECT_EQ(bench::TcpSegmentsSent(port) - segments, 1);
  EXPECT_EQ(users.FieldByName("FULLNAME").AsString(), "Maria Mänd");

  // A soft delete the re-read finds stays in the cache, with the returned values.
  users.Delete();
  EXPECT_EQ(users.FieldByName("DELETED").AsInt64(), 1);
  EXPECT_EQ(users.RecordCount(), count + 2);

  // A row the re-read would not find keeps the values it was written with, its key included,
  // and a delete of it takes it out of the cache.
  insert("Peeter", "Peidus");
  // With ROW_FOUND 0, the row keeps the values it was written with, plus the key the insert
  // returned. The server-computed FULLNAME and the DELETED default stay null.
  EXPECT_EQ(users.FieldByName("ID").AsInt64(), key + 2);
  EXPECT_TRUE(users.FieldByName("FULLNAME").IsNull());
  EXPECT_TRUE(users.FieldByName("DELETED").IsNull());
  // The deleted 'Peidus' row leaves the cache, so the count is back to count + 2, and Locate no
  // longer finds it.
  users.Delete();
  EXPECT_EQ(users.RecordCount(), count + 2);
  EXPECT_FALSE(users.Locate({"LAST_NAME"}, {"Peidus"}));

  // New rows dropped before, or after, their insert reached the server use up one key each.
  struct Dropped {
    const char* how;
    std::string last_name;
    bool post;
  };
  // The 40000-character name is longer than a statement's text parameter can hold. The
  // 40-character one fits in a message, but the column is too short for it.
  const Dropped dropped[] = {{"cancelled", "Tamm", false},
                             {"too long for a statement", std::string(40000, 'x'), true},
                             {"refused by the server", std::string(40, 'x'), true}};
  for (const Dropped& d : dropped) {
    SCOPED_TRACE(d.how);
    const std::int64_t before = generator().AsInt64();
    users.Insert();
    users.SetFieldByName("FIRST_NAME", "Ants");
    users.SetFieldByName("LAST_NAME", d.last_name);
    if (d.post) {
      EXPECT_THROW(users.Post(), EDatabaseError);
      // A failed post stays in insert state, so the Cancel below has an edit to drop.
      EXPECT_EQ(users.state(), TDataSet::State::kInsert);
    }
    users.Cancel();
    // In every case the generator moves on by exactly one, so a dropped row still uses up a key.
    EXPECT_EQ(generator().AsInt64(), before + 1);
  }
  EXPECT_EQ(users.RecordCount(), count + 2);

  // A write statement without the found column is followed by the re-read, as before.
  users.SetModifySQL("UPDATE USERS SET FIRST_NAME = :FIRST_NAME WHERE ID = :OLD_ID");
  ASSERT_TRUE(users.Locate({"ID"}, {key + 1}));
  users.Edit();
  users.SetFieldByName("FIRST_NAME", "Maarja");
  users.Post();
  EXPECT_EQ(users.FieldByName("FULLNAME").AsString(), "Maarja Mänd");
  users.Close();
  transaction->Rollback();
}

}  // namespace
}  // namespace nuvsec
