/*
 * Reads the test server from the environment, builds one installation database per TestDatabase by
 * running the creation script into a temporary folder, and wraps it in gtest fixtures.
 * FreshDatabaseTest makes one TestDatabase per suite in SetUpTestSuite and deletes it in
 * TearDownTestSuite, and every test's SetUp checks that it came up. ConnectedDatabaseTest then
 * configures db_ from that database, connects it and makes it the default, and TearDown undoes
 * these steps in reverse. Setup problems are kept as text in error_ rather than thrown, so ok() is
 * the only sign of them.
 */
#include "integration/db/db_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include "db/db_utils.h"

namespace nuvsec::test {

// All four variables must be present, though an empty value still counts as set. On failure
// `server` is left as it was and only `why` is filled.
bool TestServerFromEnv(TestServer& server, std::string& why) {
  const char* host = std::getenv("NUVSEC_TEST_FB_HOST");
  const char* port = std::getenv("NUVSEC_TEST_FB_PORT");
  const char* user = std::getenv("ISC_USER");
  const char* password = std::getenv("ISC_PASSWORD");
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    why = "No Firebird test server: NUVSEC_TEST_FB_HOST, NUVSEC_TEST_FB_PORT, ISC_USER and "
          "ISC_PASSWORD must be set. Run the tests with `make test`, or start a server with "
          "eval \"$(scripts/firebird.sh start)\".";
    return false;
  }
  server = TestServer{host, port, user, password};
  return true;
}

TestDatabase::TestDatabase() {
  // With no server, dir_, path_ and name_ stay empty and error_ holds the reason, so ok() is
  // false.
  if (!TestServerFromEnv(server_, error_)) return;
  dir_ = std::make_unique<TempDir>();
  // The server runs as another user: it must reach the folder and create the file there.
  ::chmod(dir_->path().c_str(), 0777);
  path_ = dir_->File("installation.fdb");
  // Host and port are joined by '/' and the file path by ':'. For example, host "db", port "3050"
  // and path "/tmp/t/installation.fdb" give "db/3050:/tmp/t/installation.fdb".
  name_ = server_.host + "/" + server_.port + ":" + path_;
  ProcessOptions options;
  options.args = {name_};
  // The script gets only the connection string and two minutes. A nonzero exit stores its stdout
  // and stderr in error_, so SetUp can print them.
  ProcessResult result = Run(std::string(NUVSEC_SOURCE_DIR) + "/installation/create-db.sh",
                             options, std::chrono::seconds(120));
  if (result.exit_code != 0) {
    error_ = "installation/create-db.sh " + name_ + " failed: " + result.out + result.err;
  }
}

void TestDatabase::Configure(TDatabase& database) const {
  database.SetDatabaseName(name_);
  database.SetUserName(server_.user);
  database.SetPassword(server_.password);
  database.SetSQLDialect(3);
}

std::string TestDatabase::Isql(const std::string& sql) const {
  ProcessOptions options;
  // -ch UTF8 sets the client character set, so non-ASCII SQL text reaches the server as UTF-8.
  options.args = {"-q", "-ch", "UTF8", name_};
  options.stdin_text = sql;
  ProcessResult result = Run("/usr/bin/isql-fb", options, std::chrono::seconds(60));
  // The exit code is not checked, so callers must judge success from the returned text.
  return result.out + result.err;
}

TestDatabase* FreshDatabaseTest::fixture_ = nullptr;

// One database per suite: rows that one test commits are visible to the later tests of the same
// suite.
void FreshDatabaseTest::SetUpTestSuite() { fixture_ = new TestDatabase(); }

void FreshDatabaseTest::TearDownTestSuite() {
  delete fixture_;
  fixture_ = nullptr;
}

// A failed creation fails each test here, with the stored reason, before the test touches the
// database.
void FreshDatabaseTest::SetUp() { ASSERT_TRUE(fixture_->ok()) << fixture_->error(); }

void ExecCommitted(TDatabase& database, const std::string& sql) {
  auto transaction = NewWriteTransaction(&database);
  auto query = NewQuery(sql, transaction.get(), &database);
  query->ExecQuery();
  FreeQuery(query, false);
  transaction->Commit();
}

void ConnectedDatabaseTest::SetUp() {
  FreshDatabaseTest::SetUp();
  // An ASSERT in the base SetUp only returns from that function, so the fatal failure is checked
  // here to avoid connecting to a database that was never made.
  if (HasFatalFailure()) return;
  fixture_->Configure(db_);
  ASSERT_NO_THROW(db_.Connect());
  SetDefaultDatabase(&db_);
}

void ConnectedDatabaseTest::TearDown() {
  // Cached queries are freed while db_ is still the default and connected. The disconnect comes
  // last.
  FreeQueries();
  SetDefaultDatabase(nullptr);
  db_.Disconnect();
}

}  // namespace nuvsec::test
