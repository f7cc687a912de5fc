// The event-log writer on a real worker-thread message queue, with in-test handlers.
#include "db/log_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/service_log.h"
#include "host/message_queue.h"
#include "service/message_queue_log_buffer_queue.h"
#include "support/expect_throw.h"

namespace nuvsec {
namespace {

using std::chrono::milliseconds;

// Wires a TLogBuffer to a TMessageQueue through the adapter, so the buffer's messages run only
// when the test pumps them on this thread. The hooks record passes, commits, written values and
// error texts, and the flags make them throw. queue_ and adapter_ are declared before buffer_, so
// they are built before it and destroyed after it.
class LogBufferTest : public ::testing::Test {
 protected:
  LogBufferTest() : adapter_(queue_), buffer_(std::make_unique<TLogBuffer>(adapter_)) {
    buffer_->OnStartWrite = [this] {
      if (fail_start_) throw std::runtime_error("database closed");
      ++passes_;
    };
    buffer_->OnWrite = [this](const TLogBufferRecord& record) {
      // A plain exception makes the buffer report the record and drop it. ELogBufferRetry, thrown
      // for "later" while retry_ is set, keeps the record queued without a report.
      if (record.Values.at(0) == TVariant("fail")) throw std::runtime_error("write refused");
      if (record.Values.at(0) == TVariant("later") && retry_) throw ELogBufferRetry("connection lost");
      written_.push_back(record.Values.at(0).AsString());
    };
    buffer_->OnFinishWrite = [this] {
      ++finishes_;
      // The finish is counted before the throw, so a commit that loses the connection still shows
      // as one finish.
      if (lose_commit_) throw ELogBufferRetry("connection lost at commit");
    };
    buffer_->OnWriteError = [this](const std::string& text) { errors_.push_back(text); };
  }

  void Pump() { queue_.ProcessMessages(false); }
  // Every record holds three values: the text, an empty variant and 7. They appear in the reports
  // below as "  text", "  " and "  7".
  void Add(const std::string& value) { buffer_->Add(0, {value, TVariant(), 7}); }

  TMessageQueue queue_;
  TMessageQueueLogBufferQueue adapter_;
  std::unique_ptr<TLogBuffer> buffer_;
  bool fail_start_ = false;
  bool retry_ = false;
  bool lose_commit_ = false;
  int passes_ = 0;
  int finishes_ = 0;
  std::vector<std::string> written_;
  std::vector<std::string> errors_;
};

TEST_F(LogBufferTest, OfflineRecordsWaitAndAreWrittenInOnePassAfterGoingOnline) {
  buffer_->SetBatchTimeout(100);
  Add("a");
  Add("b");
  Add("c");
  Pump();
  // While offline, pumping writes nothing and all three records stay counted.
  EXPECT_EQ(passes_, 0);
  EXPECT_EQ(buffer_->Count(), 3u);

  buffer_->SetOnline(true);
  Pump();
  EXPECT_EQ(passes_, 0);  // the batch timer runs
  // 150 ms exceeds the 100 ms timeout, so the next pump writes all three records in a single pass.
  std::this_thread::sleep_for(milliseconds(150));
  Pump();
  EXPECT_EQ(passes_, 1);
  EXPECT_EQ(finishes_, 1);
  EXPECT_EQ(written_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(buffer_->Count(), 0u);
}

TEST_F(LogBufferTest, ABatchCollectsRecordsAddedWithinTheTimeout) {
  buffer_->SetBatchTimeout(200);
  buffer_->SetOnline(true);
  Add("a");
  Pump();
  // "b" arrives 50 ms into the 200 ms timeout, so it joins the batch, and one pass at about 250 ms
  // writes both records.
  std::this_thread::sleep_for(milliseconds(50));
  Add("b");
  Pump();
  EXPECT_EQ(passes_, 0);
  std::this_thread::sleep_for(milliseconds(200));
  Pump();
  EXPECT_EQ(passes_, 1);
  EXPECT_EQ(written_.size(), 2u);
}

TEST_F(LogBufferTest, ZeroTimeoutWritesEachRecordAtOnce) {
  // A zero timeout means every pump after an Add runs its own pass: one pass per record.
  buffer_->SetBatchTimeout(0);
  buffer_->SetOnline(true);
  Add("a");
  Pump();
  EXPECT_EQ(passes_, 1);
  Add("b");
  Pump();
  EXPECT_EQ(passes_, 2);
  EXPECT_EQ(written_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(LogBufferTest, AFailingRecordIsReportedAndDroppedAndTheRestWaitForTheNextPass) {
  Add("first");
  // The explicit -1 is the third value, so the report ends with "  -1".
  buffer_->Add(0, {"fail", TVariant(), std::int64_t{-1}});
  Add("third");
  // Flush writes even though the buffer was never set online.
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"first"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0],
            "Log buffer failed to write a record: \r\n"
            "  Exception class: runtime_error\r\n"
            "  Exception message: write refused\r\n"
            "\r\n"
            "Log record data:\r\n"
            "  fail\r\n"
            "  \r\n"
            "  -1\r\n");
  // The failing record ends the pass after "first" but still gets one finish; "third" stays queued
  // for the next pass.
  EXPECT_EQ(finishes_, 1);
  EXPECT_EQ(buffer_->Count(), 1u);
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"first", "third"}));
}

TEST_F(LogBufferTest, ARecordThatCanBeWrittenLaterStaysQueuedUnreported) {
  // The lost connection also took the uncommitted "first": it is queued again, in order.
  retry_ = true;
  Add("first");
  Add("later");
  Add("third");
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"first"}));
  EXPECT_TRUE(errors_.empty());
  // The retry also returns the uncommitted "first", so all three records are still counted. The
  // second pass therefore writes "first" twice in total.
  EXPECT_EQ(buffer_->Count(), 3u);
  EXPECT_EQ(finishes_, 1);
  retry_ = false;
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"first", "first", "later", "third"}));
  EXPECT_EQ(buffer_->Count(), 0u);
}

TEST_F(LogBufferTest, ACommitThatLostTheConnectionQueuesThePassAgain) {
  lose_commit_ = true;
  Add("first");
  Add("fail");  // reported and dropped either way
  Add("third");
  buffer_->Flush(false);
  EXPECT_EQ(errors_.size(), 1u);
  // The lost commit requeues "first" and "third"; "fail" was already reported and dropped in the
  // same pass.
  EXPECT_EQ(buffer_->Count(), 2u);
  lose_commit_ = false;
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"first", "first", "third"}));
  EXPECT_EQ(buffer_->Count(), 0u);
}

TEST_F(LogBufferTest, AFailedStartKeepsTheRecordsAndSkipsTheFinish) {
  fail_start_ = true;
  Add("a");
  // When the start throws, the write and finish steps are both skipped and the record stays queued
  // for the next flush.
  buffer_->Flush(false);
  EXPECT_EQ(buffer_->Count(), 1u);
  EXPECT_EQ(finishes_, 0);
  fail_start_ = false;
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"a"}));
}

TEST_F(LogBufferTest, FlushOnTheOwnerThreadWritesEverythingAndCanGoOffline) {
  buffer_->SetBatchTimeout(5000);
  buffer_->SetOnline(true);
  Add("a");
  Add("b");
  // Flush(true) ignores the 5000 ms batch timeout, writes both records at once and leaves the
  // buffer offline. That is why "c" is not written by the pump.
  buffer_->Flush(true);
  EXPECT_EQ(written_.size(), 2u);
  EXPECT_FALSE(buffer_->Online());
  Add("c");
  Pump();
  EXPECT_EQ(written_.size(), 2u);  // offline again
}

// The owner thread's queue also carries its control requests (stop, pause, interrogate): a
// flush in place serves only the buffer's own messages and leaves those, in order, for the
// owner's request processing.
TEST_F(LogBufferTest, FlushOnTheOwnerThreadLeavesOtherMessagesQueuedInOrder) {
  buffer_->SetBatchTimeout(5000);
  buffer_->SetOnline(true);
  queue_.Post({kWmUser + 1, 1, 0});  // a stop request
  Add("a");
  queue_.Post({kWmUser + 1, 4, 0});  // an interrogate request
  buffer_->Flush(true);
  EXPECT_EQ(written_, (std::vector<std::string>{"a"}));
  // Both foreign messages are still there after the flush, and in posting order.
  const auto first = queue_.Get(false);
  const auto second = queue_.Get(false);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->wparam, 1u);
  EXPECT_EQ(second->wparam, 4u);
  EXPECT_FALSE(queue_.Get(false).has_value());
}

TEST_F(LogBufferTest, FlushFromAnotherThreadWaitsForTheOwnerThread) {
  Add("a");
  std::atomic<bool> returned{false};
  // On a thread other than the owner, Flush blocks until the owner thread pumps the pass.
  std::thread other([&] {
    buffer_->Flush(false);
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(returned.load());  // nothing runs the pass until the owner thread pumps
  // The test keeps pumping until the other thread reports that its flush has returned, so the join
  // cannot hang.
  while (!returned.load()) {
    Pump();
    std::this_thread::sleep_for(milliseconds(5));
  }
  other.join();
  EXPECT_EQ(written_, (std::vector<std::string>{"a"}));
}

TEST_F(LogBufferTest, ClearDropsQueuedRecords) {
  Add("a");
  buffer_->Clear();
  // The pump after Clear confirms that nothing queued before Clear remains.
  Pump();
  EXPECT_EQ(buffer_->Count(), 0u);
}

TEST_F(LogBufferTest, WithoutOnWriteAPassIsABugCheck) {
  buffer_->OnWrite = nullptr;
  // Without a write hook, a pass throws EBugCheckError instead of dropping the records.
  EXPECT_THROW_MSG(buffer_->Flush(false), EBugCheckError,
                   "BUGCHECK: TLogBuffer.DoWrite: OnWrite not assigned");
}

TEST_F(LogBufferTest, RecordsLeftAtDestructionGoToTheServiceLog) {
  std::vector<std::pair<std::string, EventType>> entries;
  BindServiceLog([&](std::string_view text, EventType type, int, int) {
    entries.emplace_back(std::string(text), type);
  });
  Add("unwritten");
  // Destroying the buffer with a record still queued puts that record into a single error entry in
  // the service log. The capture hook is unbound only after the reset.
  buffer_.reset();
  BindServiceLog(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, EventType::kError);
  EXPECT_EQ(entries[0].first,
            "Log buffer discarded a record that could not be written:\r\n"
            "Log record data:\r\n  unwritten\r\n  \r\n  7\r\n");
}

// While the database stays out of reach the queue stops growing at its limit; what does not
// fit goes to the service log with its data, and what fits is still written later, in order.
TEST_F(LogBufferTest, AFullQueueSendsFurtherRecordsToTheServiceLog) {
  std::vector<std::pair<std::string, EventType>> entries;
  BindServiceLog([&](std::string_view text, EventType type, int, int) {
    entries.emplace_back(std::string(text), type);
  });
  // With a limit of 2, "c" and "d" each go to the service log as their own error entry, and the
  // queue keeps "a" and "b".
  buffer_->SetMaxRecords(2);
  Add("a");
  Add("b");
  Add("c");
  Add("d");
  BindServiceLog(nullptr);
  EXPECT_EQ(buffer_->Count(), 2u);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, EventType::kError);
  EXPECT_EQ(entries[0].first,
            "Log buffer is full (2 records wait): a record is not written to the database:\r\n"
            "Log record data:\r\n  c\r\n  \r\n  7\r\n");
  EXPECT_NE(entries[1].first.find("  d\r\n"), std::string::npos);
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"a", "b"}));
  // Once the flush has emptied the queue, Add accepts records again.
  Add("e");  // room again
  buffer_->Flush(false);
  EXPECT_EQ(written_, (std::vector<std::string>{"a", "b", "e"}));
}

}  // namespace
}  // namespace nuvsec
