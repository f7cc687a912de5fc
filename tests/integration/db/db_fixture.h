// Integration-test support: the Firebird server that scripts/firebird.sh started, and fresh
// installation databases made with installation/create-db.sh.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/database.h"
#include "support/process.h"

namespace nuvsec::test {

// The test server from NUVSEC_TEST_FB_HOST/PORT and ISC_USER/ISC_PASSWORD.
struct TestServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

// False (with the reason) when the environment names no server.
bool TestServerFromEnv(TestServer& server, std::string& why);

// A fresh installation database in a temporary folder the server can write.
class TestDatabase {
 public:
  // Creates it; ok() tells whether that worked and error() why not.
  TestDatabase();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const TestServer& server() const { return server_; }
  // "host/port:/path/file.fdb"
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  // Sets the connection parameters of `database` to this database.
  void Configure(TDatabase& database) const;
  // Runs isql on `sql` against the database; returns its output (stderr appended).
  std::string Isql(const std::string& sql) const;

 private:
  std::unique_ptr<TempDir> dir_;
  TestServer server_;
  std::string name_;
  std::string path_;
  std::string error_;
};

// A test suite that shares one fresh installation database, created before its first test and
// removed after its last. SetUp fails the test when the database could not be made.
class FreshDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static TestDatabase* fixture_;
};

// Runs `sql` on `database` in a write transaction of its own and commits it.
void ExecCommitted(TDatabase& database, const std::string& sql);

// The same, with `db_` connected to the database and made the default one for each test; the
// cached queries are freed and the connection closed after it.
class ConnectedDatabaseTest : public FreshDatabaseTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  TDatabase db_;
};

}  // namespace nuvsec::test
