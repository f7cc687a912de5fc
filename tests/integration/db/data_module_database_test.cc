// The data module's database life cycle against a real server, on a simulated worker thread
// (the test thread with a bound message queue that the test pumps).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "base/errors.h"
#include "base/service_log.h"
#include "db/db_utils.h"
#include "host/message_queue.h"
#include "integration/db/db_fixture.h"
#include "service/data_module.h"
#include "service/worker_control.h"
#include "support/control_port.h"
#include "support/expect_throw.h"
#include "support/memory_settings.h"

namespace nuvsec {
namespace {

using std::chrono::milliseconds;

class DataModuleDatabaseTest : public test::FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    BindServiceLog([this](std::string_view text, EventType type, int, int) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(type, std::string(text));
    });
    settings_.Update([&](TSetupValues& v) {
      v.DBServer = fixture_->server().host;
      v.DBPort = std::stoi(fixture_->server().port);
      v.DBName = fixture_->path();
      v.DBUser = fixture_->server().user;
      v.DBPwd = fixture_->server().password;
    });
    // Created on this thread, so the event-log writer runs on this thread's queue.
    module_ = std::make_unique<TDataModule1>(settings_);
    module_->LogBuffer->SetBatchTimeout(50);
  }

  void TearDown() override {
    module_.reset();
    BindServiceLog(nullptr);
  }

  void Pump(milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    do {
      queue_.ProcessMessages(false);
      std::this_thread::sleep_for(milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
  }

  std::vector<std::pair<EventType, std::string>> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::int64_t StoredEvents(const std::string& text) {
    const std::string out =
        fixture_->Isql("SELECT 'N=' || COUNT(*) FROM EVENT_LOG WHERE PARAM1 = '" + text + "';\n");
    const auto at = out.find("N=");
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + 2));
  }

  test::ProcessResult Gfix(std::vector<std::string> args) {
    test::ProcessOptions options;
    options.args = std::move(args);
    options.args.push_back(fixture_->name());
    return test::Run("/usr/bin/gfix", options, std::chrono::seconds(60));
  }

  TMessageQueue queue_;
  TMessageQueue::ThreadBinding binding_{&queue_};
  TMemorySettings settings_;
  std::unique_ptr<TDataModule1> module_;
  std::mutex log_mutex_;
  std::vector<std::pair<EventType, std::string>> log_;
};

TEST_F(DataModuleDatabaseTest, DatabaseDownAtStartWarnsAndSyncsFailWithTheDisplayError) {
  const int port = test::FreeTcpPort();
  settings_.Update([&](TSetupValues& v) { v.DBPort = port; });
  EXPECT_TRUE(module_->StartupTestConnect());
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, EventType::kWarning);
  EXPECT_EQ(log[0].second.rfind("Test connect to database failed: ", 0), 0u) << log[0].second;
  EXPECT_GT(log[0].second.size(), std::string("Test connect to database failed: ").size());
  EXPECT_FALSE(module_->dbDatabase.Connected());

  if (const auto e = EXPECT_THROW_AS(module_->OpenDatabase(), EDisplayError)) {
    EXPECT_EQ(std::string(e->what()).rfind("Viga andmebaasi ühenduse loomisel: ", 0), 0u)
        << e->what();
  }
  // Back up: the next open works without a restart.
  settings_.Update([&](TSetupValues& v) { v.DBPort = std::stoi(fixture_->server().port); });
  ASSERT_NO_THROW(module_->OpenDatabase());
  EXPECT_TRUE(module_->dbDatabase.Connected());
}

TEST_F(DataModuleDatabaseTest, DatabaseUpAtStartIsOpenedAndClosedAgain) {
  EXPECT_TRUE(module_->StartupTestConnect());
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(module_->dbDatabase.Connected());
  EXPECT_FALSE(module_->LogBuffer->Online());
}

TEST_F(DataModuleDatabaseTest, AWrittenBatchWithoutACoreServiceReleasesTheConnection) {
  module_->OpenDatabase();
  EXPECT_TRUE(module_->LogBuffer->Online());
  module_->LogEvent(11, std::int64_t{1}, -1, "batch " + std::string(250, 'x'));
  module_->LogEvent(11, TVariant(), -1, "");
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\u00e4";  // two bytes each
  module_->LogEvent(11, TVariant(), -1, long_text);
  Pump(milliseconds(300));
  EXPECT_EQ(module_->LogBuffer->Count(), 0u);
  EXPECT_TRUE(module_->ReleaseRequested);
  // What the wait loop does next.
  module_->DisconnectDatabase();
  EXPECT_FALSE(module_->dbDatabase.Connected());
  EXPECT_FALSE(module_->LogBuffer->Online());
  EXPECT_EQ(StoredEvents("batch " + std::string(194, 'x')), 1);  // PARAM1 cut to 200 characters
  EXPECT_EQ(StoredEvents(long_text.substr(0, 400)), 1);  // characters, not bytes
  const std::string out = fixture_->Isql(
      "SELECT 'C=' || COUNT(*) FROM EVENT_LOG WHERE PARAM1 IS NULL AND TARGET_USER_ID IS NULL "
      "AND EVENT_CODE = 11 AND USER_ID = -1 AND ALARMS = 1;\n");
  EXPECT_NE(out.find("C=1"), std::string::npos) << out;
}

TEST_F(DataModuleDatabaseTest, ALostConnectionIsReportedAndTheNextOpenWorks) {
  module_->CoreConnected = true;
  module_->OpenDatabase();
  module_->LogEvent(11, std::int64_t{1}, -1, "before loss");
  Pump(milliseconds(200));
  ASSERT_EQ(StoredEvents("before loss"), 1);

  const auto shut = Gfix({"-shut", "full", "-force", "0"});
  ASSERT_EQ(shut.exit_code, 0) << shut.out << shut.err;
  module_->LogEvent(11, std::int64_t{1}, -1, "during loss");
  Pump(milliseconds(300));
  EXPECT_FALSE(module_->dbDatabase.Connected());
  EXPECT_FALSE(module_->LogBuffer->Online());
  EXPECT_EQ(module_->LogQuerySlot, 0);
  EXPECT_EQ(module_->LogBuffer->Count(), 1u);  // kept for the next connection
  const auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().first, EventType::kError);
  EXPECT_EQ(log.back().second.rfind("Andmebaasi ühendus katkenud!\r\n", 0), 0u) << log.back().second;
  EXPECT_GT(log.back().second.size(), std::string("Andmebaasi ühendus katkenud!\r\n").size());

  EXPECT_THROW(module_->OpenDatabase(), EDisplayError);  // still shut down
  const auto online = Gfix({"-online", "normal"});
  ASSERT_EQ(online.exit_code, 0) << online.out << online.err;
  ASSERT_NO_THROW(module_->OpenDatabase());
  Pump(milliseconds(300));
  EXPECT_EQ(module_->LogBuffer->Count(), 0u);
  EXPECT_EQ(StoredEvents("during loss"), 1);
}

TEST_F(DataModuleDatabaseTest, ACommitOnALostConnectionAsksForTheBatchAgain) {
  module_->CoreConnected = true;
  module_->OpenDatabase();
  module_->LogBufferStartWrite();
  module_->LogBufferWrite(TLogBufferRecord{
      0, {3, std::int64_t{-1}, TVariant(), TVariant(), TVariant(), 11, 0, "uncommitted",
          TVariant(), TVariant(), TVariant(), TVariant(), 1}});
  const auto shut = Gfix({"-shut", "full", "-force", "0"});
  ASSERT_EQ(shut.exit_code, 0) << shut.out << shut.err;
  EXPECT_THROW(module_->LogBufferFinishWrite(), ELogBufferRetry);
  EXPECT_FALSE(module_->dbDatabase.Connected());
  const auto online = Gfix({"-online", "normal"});
  ASSERT_EQ(online.exit_code, 0) << online.out << online.err;
  EXPECT_EQ(StoredEvents("uncommitted"), 0);
}

TEST_F(DataModuleDatabaseTest, EventsQueuedAtStopAreWrittenOrReported) {
  module_->LogBuffer->SetBatchTimeout(60000);  // only the shutdown's flushes write
  // Closed database, one event waiting: the shutdown writes it with one last connection.
  module_->LogEvent(11, TVariant(), -1, "at stop");
  module_->DatabaseShutdown();
  EXPECT_EQ(StoredEvents("at stop"), 1);
  EXPECT_FALSE(module_->dbDatabase.Connected());

  // An event the procedure refuses is reported and dropped; the one after it is still written.
  module_->LogEvent(-1, TVariant(), -1, "refused at stop");
  module_->LogEvent(11, TVariant(), -1, "after the refused one");
  module_->DatabaseShutdown();
  EXPECT_EQ(StoredEvents("after the refused one"), 1);
  EXPECT_EQ(module_->LogBuffer->Count(), 0u);

  // Unreachable database: the event goes to the service log instead of disappearing.
  settings_.Update([&](TSetupValues& v) { v.DBPort = test::FreeTcpPort(); });
  module_->LogEvent(11, TVariant(), -1, "unwritable");
  module_->DatabaseShutdown();
  module_.reset();
  bool reported = false;
  for (const auto& [type, text] : Log()) {
    if (type == EventType::kError && text.find("  unwritable\r\n") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported);
}

// Events that wait for a database that was out of reach are written once it is back, by the
// wait loop's own reconnect, without a SyncData to open the connection; the batch then releases
// the connection again.
TEST_F(DataModuleDatabaseTest, WaitingEventsAreWrittenByTheWaitLoopsOwnReconnect) {
  setenv("NUVSEC_EVENTLOG_RETRY_MS", "100", 1);
  module_.reset();  // its writer's handlers on this thread's queue go with it
  module_ = std::make_unique<TDataModule1>(settings_);  // reads the retry interval
  unsetenv("NUVSEC_EVENTLOG_RETRY_MS");
  module_->LogBuffer->SetBatchTimeout(50);
  const int real_port = std::stoi(fixture_->server().port);
  settings_.Update([&](TSetupValues& v) { v.DBPort = test::FreeTcpPort(); });
  module_->LogEvent(11, TVariant(), -1, "waited for the database");

  // The wait loop runs until the event is stored (or ten seconds pass); the database comes back
  // after its first turns.
  int turns = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  TFunctionWorkerControl worker(
      [&] {
        if (++turns == 30) settings_.Update([&](TSetupValues& v) { v.DBPort = real_port; });
        return (turns % 20 == 0 && StoredEvents("waited for the database") == 1) ||
               std::chrono::steady_clock::now() > give_up;
      },
      [&] { queue_.ProcessMessages(false); });
  module_->WaitLoop(worker);
  EXPECT_EQ(StoredEvents("waited for the database"), 1);
  EXPECT_EQ(module_->LogBuffer->Count(), 0u);
  EXPECT_TRUE(test::Eventually([&] {
    module_->WaitLoop(worker);  // one more turn releases the idle connection
    return !module_->dbDatabase.Connected();
  }));
}

}  // namespace
}  // namespace nuvsec
