// The control channel's defences at the connection level: the read deadline that bounds a
// phase however the peer drips its bytes, keep-alive, the pause a stop interrupts, and the
// growing delay after wrong passwords.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/auth_throttle.h"
#include "protocol/socket_errors.h"
#include "protocol/tcp_connection.h"
#include "support/expect_throw.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One accepted connection and the client end of it.
class ConnectionPair {
 public:
  ConnectionPair() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), client_(io_) {
    client_.connect(acceptor_.local_endpoint());
    asio::ip::tcp::socket accepted(io_);
    acceptor_.accept(accepted);
    server = std::make_unique<TTcpConnection>(std::move(accepted));
  }
  // The connection's socket belongs to io_: it goes first.
  ~ConnectionPair() { server.reset(); }
  void Send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }

  std::unique_ptr<TTcpConnection> server;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket client_;
};

TEST(ReadDeadline, ADrippingPeerFailsAtTheDeadlineWithItsMessage) {
  ConnectionPair pair;
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop) {
      pair.Send("x");
      std::this_thread::sleep_for(20ms);
    }
  });
  pair.server->SetReadDeadline(Clock::now() + 300ms, "Handshake not completed within 300 ms");
  char buffer[1000];
  const auto start = Clock::now();
  // Every byte arrives well within any per-read time-out; only the deadline ends the read.
  pair.server->SetReadTimeout(200);
  EXPECT_THROW_MSG(pair.server->Receive(buffer, sizeof buffer), EReadTimeout,
                   "Handshake not completed within 300 ms");
  EXPECT_LT(Clock::now() - start, 2s);
  stop = true;
  dripper.join();

  // Cleared, reads wait for their bytes again.
  pair.server->SetReadDeadline(std::nullopt);
  pair.server->SetReadTimeout(-1);
  pair.Send("ab");
  char two[2];
  pair.server->Receive(two, 2);
}

TEST(ReadDeadline, TheShorterOfTimeOutAndDeadlineWins) {
  ConnectionPair pair;
  pair.server->SetReadDeadline(Clock::now() + 10s, "deadline");
  pair.server->SetReadTimeout(50);
  char byte;
  EXPECT_THROW_MSG(pair.server->Receive(&byte, 1), EReadTimeout, "Read timed out.");
}

TEST(KeepAlive, ProbesAreSwitchedOnWithTheGivenTimes) {
  ConnectionPair pair;
  pair.server->EnableKeepAlive(60s, 10s, 6);
  const int fd = pair.server->NativeHandle();
  int value = 0;
  socklen_t size = sizeof value;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
  EXPECT_EQ(value, 60);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &size), 0);
  EXPECT_EQ(value, 10);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &size), 0);
  EXPECT_EQ(value, 6);
}

TEST(Pause, RunsItsTimeOrEndsEarlyWhenTheConnectionIsAborted) {
  ConnectionPair pair;
  auto start = Clock::now();
  EXPECT_TRUE(pair.server->Pause(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    pair.server->Abort();
  });
  start = Clock::now();
  EXPECT_FALSE(pair.server->Pause(30s));
  EXPECT_LT(Clock::now() - start, 5s);
  stopper.join();
  EXPECT_FALSE(pair.server->Pause(30s));  // already aborted: at once
}

TEST(AuthThrottle, DelayDoublesPerWrongPasswordUpToTheCapAndSuccessResets) {
  TAuthThrottle throttle(1000ms, 30000ms);
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", t0), 0ms);
  const std::chrono::milliseconds expected[] = {1000ms,  2000ms,  4000ms, 8000ms,
                                                16000ms, 30000ms, 30000ms};
  for (const auto delay : expected) {
    throttle.Failed("10.0.0.1", t0);
    EXPECT_EQ(throttle.DelayFor("10.0.0.1", t0), delay);
  }
  for (int i = 0; i < 100; ++i) throttle.Failed("10.0.0.1", t0);
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", t0), 30000ms);  // no overflow
  EXPECT_EQ(throttle.DelayFor("10.0.0.2", t0), 0ms);      // other addresses are not slowed
  throttle.Succeeded("10.0.0.1");
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", t0), 0ms);
}

TEST(AuthThrottle, QuietAddressesAreForgottenAndTheTableIsBounded) {
  TAuthThrottle throttle(100ms, 1000ms, 10min, 2);
  const auto t0 = Clock::time_point{} + 1h;
  throttle.Failed("a", t0);
  EXPECT_EQ(throttle.DelayFor("a", t0 + 9min), 100ms);
  EXPECT_EQ(throttle.DelayFor("a", t0 + 10min), 0ms);
  throttle.Failed("a", t0);
  throttle.Failed("b", t0 + 1s);
  throttle.Failed("c", t0 + 2s);  // full: the longest quiet address ("a") goes
  EXPECT_EQ(throttle.DelayFor("a", t0 + 3s), 0ms);
  EXPECT_EQ(throttle.DelayFor("b", t0 + 3s), 100ms);
  EXPECT_EQ(throttle.DelayFor("c", t0 + 3s), 100ms);
}

}  // namespace
}  // namespace nuvsec
