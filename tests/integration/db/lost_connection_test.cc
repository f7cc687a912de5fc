// A database shut down under an open connection: the lost-connection handler runs, the
// connection is closed, and a new one opens once the database is back.
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/db_error.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "support/expect_throw.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using test::TestDatabase;

// Runs gfix on the test database with `args`.
test::ProcessResult Gfix(const TestDatabase& db, std::vector<std::string> args) {
  test::ProcessOptions options;
  options.args = std::move(args);
  options.args.push_back(db.name());
  return test::Run("/usr/bin/gfix", options, std::chrono::seconds(60));
}

TEST(LostConnectionTest, ShutdownReachesTheHandlerAndTheNextConnectWorks) {
  TestDatabase fixture;
  ASSERT_TRUE(fixture.ok()) << fixture.error();
  TDatabase db;
  fixture.Configure(db);
  int lost_calls = 0;
  std::string lost_message;
  int slot = 0;
  db.SetOnLostConnect([&](TDatabase&, const EDatabaseError& error) {
    ++lost_calls;
    lost_message = error.what();
    FreeQueries();  // as the data module's handler does
  });
  ASSERT_NO_THROW(db.Connect());
  SetDefaultDatabase(&db);
  TQuery* cached = GetCachedQuery(slot, "SELECT COUNT(*) FROM USERS", "Log", nullptr);
  cached->ExecQuery();
  cached->Close();

  const auto shut = Gfix(fixture, {"-shut", "full", "-force", "0"});
  ASSERT_EQ(shut.exit_code, 0) << shut.out << shut.err;

  if (const auto e = EXPECT_THROW_AS(cached->ExecQuery(), EDatabaseError)) {
    EXPECT_TRUE(e->IsLostConnection()) << e->what();
  }
  EXPECT_EQ(lost_calls, 1);
  EXPECT_FALSE(lost_message.empty());
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(slot, 0);

  // Closed: further calls fail plainly and do not reach the handler again.
  EXPECT_THROW(NewQuery("SELECT 1 FROM RDB$DATABASE", nullptr), EDatabaseError);
  EXPECT_EQ(lost_calls, 1);

  const auto online = Gfix(fixture, {"-online", "normal"});
  ASSERT_EQ(online.exit_code, 0) << online.out << online.err;
  ASSERT_NO_THROW(db.Connect());
  auto query = NewQuery("SELECT COUNT(*) FROM USERS", nullptr);
  query->ExecQuery();
  EXPECT_GE(query->Field(0).AsInt64(), 5);
  FreeQuery(query, true);
  FreeQueries();
  SetDefaultDatabase(nullptr);
  db.Disconnect();
}

}  // namespace
}  // namespace nuvsec
