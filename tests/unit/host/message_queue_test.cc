/*
 * Checks the per-thread message queue. Get takes posted messages in order. Messages whose id has a
 * registered handler are served inside Get, ProcessMessages and ProcessHandled instead of being
 * returned. One-shot timers fire from these calls once they are due. A blocking Get returns on a
 * post from another thread or on Wake. Current gives the queue bound to the calling thread by a
 * ThreadBinding for the binding's lifetime.
 */
#include "host/message_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

TEST(MessageQueueTest, GetDrainsInOrderAndReturnsNothingWhenEmpty) {
  TMessageQueue queue;
  queue.Post({kWmUser + 1, 1, 0});
  queue.Post({kWmUser + 1, 2, 0});
  EXPECT_EQ(queue.Get(false)->wparam, 1u);
  EXPECT_EQ(queue.Get(false)->wparam, 2u);
  // Get(false) never waits: on an empty queue it returns an empty optional.
  EXPECT_FALSE(queue.Get(false).has_value());
}

TEST(MessageQueueTest, RegisteredHandlersServeTheirIdsOnTheOwnerThread) {
  TMessageQueue queue;
  std::vector<std::uint64_t> served;
  queue.RegisterHandler(kWmUser + 10, [&](const TMessage& m) { served.push_back(m.wparam); });
  queue.Post({kWmUser + 10, 7, 0});
  queue.Post({kWmUser + 1, 8, 0});
  queue.Post({kWmUser + 10, 9, 0});
  // The unhandled message comes back; the handled one before it was served on the way.
  auto message = queue.Get(false);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->wparam, 8u);
  // Get served wparam 7 on its way to the first unhandled message and left 9 queued behind it.
  EXPECT_EQ(served, (std::vector<std::uint64_t>{7}));
  // Without blocking, ProcessMessages serves the remaining handled message, 9.
  queue.ProcessMessages(false);
  EXPECT_EQ(served, (std::vector<std::uint64_t>{7, 9}));
  queue.UnregisterHandler(kWmUser + 10);
  queue.Post({kWmUser + 10, 11, 0});
  // Once its handler is gone, the id is returned by Get like any other message.
  EXPECT_EQ(queue.Get(false)->wparam, 11u);
}

TEST(MessageQueueTest, ProcessHandledServesHandlersAndDueTimersAndKeepsTheRest) {
  TMessageQueue queue;
  std::vector<std::uint64_t> served;
  int fired = 0;
  queue.RegisterHandler(kWmUser + 10, [&](const TMessage& m) { served.push_back(m.wparam); });
  // A 0 ms timer is due at once, so the next processing call fires it.
  queue.SetTimer(1, 0ms, [&](int) { ++fired; });
  queue.Post({kWmUser + 1, 1, 0});
  queue.Post({kWmUser + 10, 2, 0});
  queue.Post({kWmUser + 2, 3, 0});
  queue.Post({kWmUser + 10, 4, 0});
  queue.ProcessHandled();
  EXPECT_EQ(served, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(fired, 1);
  // ProcessHandled leaves the unhandled messages queued in their order, with wparams 1 and 3.
  ASSERT_EQ(queue.PendingCount(), 2u);
  EXPECT_EQ(queue.Get(false)->wparam, 1u);
  EXPECT_EQ(queue.Get(false)->wparam, 3u);
}

TEST(MessageQueueTest, TimersFireOnceAndCanBeKilled) {
  TMessageQueue queue;
  int fired = 0;
  int killed_fired = 0;
  queue.SetTimer(1, 20ms, [&](int id) {
    EXPECT_EQ(id, 1);
    ++fired;
  });
  queue.SetTimer(2, 20ms, [&](int) { ++killed_fired; });
  // Killing timer 2 before it is due means its callback never runs.
  queue.KillTimer(2);
  queue.ProcessMessages(false);
  EXPECT_EQ(fired, 0);  // not due yet
  std::this_thread::sleep_for(40ms);
  queue.ProcessMessages(false);
  // The second pass finds no timer to fire, which shows that the timer is one-shot.
  queue.ProcessMessages(false);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(killed_fired, 0);
}

TEST(MessageQueueTest, TimerHandlerMayRearmItself) {
  TMessageQueue queue;
  int fired = 0;
  std::function<void(int)> handler = [&](int id) {
    // The handler calls SetTimer with its own id from inside its callback. It re-arms twice and
    // then stops, so it fires three times in all.
    if (++fired < 3) queue.SetTimer(id, 1ms, handler);
  };
  queue.SetTimer(5, 1ms, handler);
  // ProcessMessages(true) waits until the timer is due. The 5 s deadline keeps the test from
  // hanging if the count never reaches 3.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fired < 3 && std::chrono::steady_clock::now() < deadline) queue.ProcessMessages(true);
  EXPECT_EQ(fired, 3);
}

TEST(MessageQueueTest, BlockingGetWakesForAPostFromAnotherThreadOrWake) {
  TMessageQueue queue;
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    queue.Post({kWmUser + 1, 42, 0});
  });
  auto message = queue.Get(true);
  poster.join();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->wparam, 42u);

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    queue.Wake();
  });
  // Wake makes a blocking Get return with no message.
  EXPECT_FALSE(queue.Get(true).has_value());
  waker.join();
}

TEST(MessageQueueTest, CurrentIsTheBoundQueueOfTheCallingThread) {
  TMessageQueue queue;
  EXPECT_EQ(TMessageQueue::Current(), nullptr);
  {
    TMessageQueue::ThreadBinding binding(&queue);
    EXPECT_EQ(TMessageQueue::Current(), &queue);
    // The binding applies only to the thread that made it; another thread still sees nullptr.
    std::thread other([] { EXPECT_EQ(TMessageQueue::Current(), nullptr); });
    other.join();
  }
  EXPECT_EQ(TMessageQueue::Current(), nullptr);
}

}  // namespace
}  // namespace nuvsec
