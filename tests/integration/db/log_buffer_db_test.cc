// The event-log writer writing PR_LOG_EVENT rows through the query cache, with handlers that
// work the way the data module's do.
#include <gtest/gtest.h>

#include "base/sync_lock.h"
#include "db/database.h"
#include "db/db_utils.h"
#include "db/log_buffer.h"
#include "host/message_queue.h"
#include "integration/db/db_fixture.h"
#include "service/message_queue_log_buffer_queue.h"

namespace nuvsec {
namespace {

// This is the log statement as kStatements writes it. The literal NULL in the eighth place leaves
// thirteen parameters, matching the thirteen values of EventValues in order.
constexpr const char* kLogSql =
    "EXECUTE PROCEDURE PR_LOG_EVENT(   :COMPONENT_ID,   :USER_ID,   :TARGET_USER_ID,   "
    ":LOG_TIME,   :PRIORITY,   :EVENT_CODE,   :OBJECT_ID,   NULL,   :PARAM1,   :PARAM2,   "
    ":PARAM3,   :PARAM4,   :PARAM5,   :ALARMS)";

// Values by parameter position: component 3, user -1, target 101, no time or priority, the given
// event code, object 7, the text as PARAM1, PARAM2 to PARAM5 null, and alarms 1. The error-text
// test below expects them printed in this order.
std::vector<TVariant> EventValues(int event_code, const std::string& text) {
  return {3, std::int64_t{-1}, std::int64_t{101}, TVariant(), TVariant(), event_code, 7,
          text, TVariant(), TVariant(), TVariant(), TVariant(), 1};
}

class LogBufferDbTest : public test::ConnectedDatabaseTest {
 protected:
  void SetUp() override {
    ConnectedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    buffer_ = std::make_unique<TLogBuffer>(adapter_);
    // The batch timeout is 50, which leaves the 200 ms pump in the first test room for a timed
    // pass.
    buffer_->SetBatchTimeout(50);
    // The shared lock is held for the whole pass. If the connection check or the statement lookup
    // throws, the lock is released before rethrowing, so a failed start does not leave it held.
    buffer_->OnStartWrite = [this] {
      SyncLock().Acquire("LogBuffer");
      try {
        if (!db_.Connected()) throw std::runtime_error("Andmebaasi ühendus puudub");
        // log_slot_ keeps the cache slot between passes. The first pass fills it, and the first
        // test expects it to be 1 afterwards.
        log_query_ = GetCachedQuery(log_slot_, kLogSql, "Log", nullptr);
      } catch (...) {
        SyncLock().Release("LogBuffer");
        throw;
      }
    };
    // Parameters are bound by position, so record.Values must follow the parameter order of
    // kLogSql.
    buffer_->OnWrite = [this](const TLogBufferRecord& record) {
      for (std::size_t i = 0; i < record.Values.size(); ++i)
        log_query_->SetParam(static_cast<int>(i), record.Values[i]);
      log_query_->ExecQuery();
    };
    buffer_->OnFinishWrite = [this] {
      // The lock is released in a destructor, so it is freed even when the commit throws.
      struct Release {
        ~Release() { SyncLock().Release("LogBuffer"); }
      } release;
      // The commit is skipped while log_slot_ is 0, that is, while no statement has been cached.
      if (log_slot_ != 0) CommitIfActive(log_query_->transaction());
      ++passes_;
    };
    // Error texts are collected instead of failing the test, so the tests can check their content.
    buffer_->OnWriteError = [this](const std::string& text) { errors_.push_back(text); };
  }

  void TearDown() override {
    // The buffer is destroyed first because its handlers use db_, log_query_ and the queue
    // members.
    buffer_.reset();
    ConnectedDatabaseTest::TearDown();
  }

  // Events stored, seen from a transaction of its own.
  std::int64_t StoredEvents() {
    auto query = NewQuery("SELECT COUNT(*) FROM EVENT_LOG", nullptr);
    query->ExecQuery();
    const std::int64_t count = query->Field(0).AsInt64();
    FreeQuery(query, true);
    return count;
  }

  void PumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      // The loop sleeps 5 ms between rounds until the time is up, so posted work and timers get
      // handled meanwhile.
      queue_.ProcessMessages(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TMessageQueue queue_;
  TMessageQueueLogBufferQueue adapter_{queue_};
  std::unique_ptr<TLogBuffer> buffer_;
  int log_slot_ = 0;
  TQuery* log_query_ = nullptr;
  int passes_ = 0;
  std::vector<std::string> errors_;
};

TEST_F(LogBufferDbTest, OfflineRecordsAreWrittenInOnePassOnceOnline) {
  const std::int64_t before = StoredEvents();
  for (int i = 0; i < 3; ++i) buffer_->Add(0, EventValues(11, "offline " + std::to_string(i)));
  PumpFor(std::chrono::milliseconds(100));
  // The buffer starts offline: the records are held, and nothing reaches the table until
  // SetOnline(true).
  EXPECT_EQ(StoredEvents(), before);
  buffer_->SetOnline(true);
  PumpFor(std::chrono::milliseconds(200));
  // All three held records go into a single pass.
  EXPECT_EQ(passes_, 1);
  EXPECT_EQ(StoredEvents(), before + 3);
  EXPECT_EQ(log_slot_, 1);  // the statement stays cached between passes
}

TEST_F(LogBufferDbTest, TheSecondOfThreeFailsTheFirstIsCommittedTheThirdWaits) {
  const std::int64_t before = StoredEvents();
  buffer_->Add(0, EventValues(11, "first"));
  buffer_->Add(0, EventValues(-1, "second"));  // the procedure refuses this event code
  buffer_->Add(0, EventValues(11, "third"));
  // One flush writes the first record, fails on the second and stops. The first is committed, the
  // failed one is dropped, and the third stays (Count 1).
  buffer_->Flush(false);
  EXPECT_EQ(StoredEvents(), before + 1);
  ASSERT_EQ(errors_.size(), 1u);
  // rfind from position 0 tests for a prefix: it returns 0 only when the message starts with this
  // text.
  EXPECT_EQ(errors_[0].rfind("Log buffer failed to write a record: \r\n"
                             "  Exception class: EDatabaseError\r\n"
                             "  Exception message: Exception 1.\r\nE_INVALID_EVENT.\r\n",
                             0),
            0u)
      << errors_[0];
  // The record is dumped one value per line. Nulls appear as empty lines, and -1 is the event code
  // that failed.
  EXPECT_NE(errors_[0].find("Log record data:\r\n  3\r\n  -1\r\n  101\r\n  \r\n  \r\n  -1\r\n  7\r\n  second\r\n"),
            std::string::npos)
      << errors_[0];
  EXPECT_EQ(buffer_->Count(), 1u);

  // The second flush writes only the waiting third record.
  buffer_->Flush(false);
  EXPECT_EQ(StoredEvents(), before + 2);
  // Newest row first, so the fields checked belong to the third record.
  auto query = NewQuery("SELECT PARAM1, ALARMS, COMPONENT_ID FROM EVENT_LOG ORDER BY ID DESC", nullptr);
  query->ExecQuery();
  EXPECT_EQ(query->Field(0).AsString(), "third");
  EXPECT_EQ(query->Field(1).AsInt64(), 1);
  EXPECT_EQ(query->Field(2).AsInt64(), 3);
  FreeQuery(query, true);
}

TEST_F(LogBufferDbTest, WhileTheDatabaseIsClosedRecordsWaitForTheNextConnect) {
  const std::int64_t before = StoredEvents();
  // Disconnected before going online: the flush must keep the record and report no error.
  db_.Disconnect();
  buffer_->SetOnline(true);
  buffer_->Add(0, EventValues(11, "while closed"));
  buffer_->Flush(false);
  EXPECT_EQ(buffer_->Count(), 1u);
  EXPECT_TRUE(errors_.empty());
  ASSERT_NO_THROW(db_.Connect());
  // After the reconnect this flush, with true, writes the record and leaves the buffer offline.
  buffer_->Flush(true);
  EXPECT_EQ(buffer_->Count(), 0u);
  EXPECT_FALSE(buffer_->Online());
  EXPECT_EQ(StoredEvents(), before + 1);
}

}  // namespace
}  // namespace nuvsec
