/*
 * Wraps one accepted socket with blocking, time-limited I/O on its raw descriptor and an abort
 * that works across threads. Send and Receive loop until all bytes have moved, retrying on EINTR
 * and turning other errno values into exceptions through RaiseSocketError; each receive first
 * passes WaitReadable, which enforces the read time-out and deadline. Abort and Release share
 * release_mutex_, and Pause waits on it for the abort flag.
 */
#include "protocol/tcp_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "protocol/socket_errors.h"

namespace nuvsec {
namespace {

// Wraps errno in the system category so RaiseSocketError's comparisons with asio's error values
// apply to raw send, recv and poll failures.
asio::error_code FromErrno(int code) { return asio::error_code(code, asio::system_category()); }

}  // namespace

TTcpConnection::TTcpConnection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), fd_(socket_.native_handle()) {
  asio::error_code ignored;
  const auto peer = socket_.remote_endpoint(ignored);
  // When the peer address cannot be read, PeerIp stays empty.
  if (!ignored) peer_ip_ = peer.address().to_string();
  // Every typed write is its own send; without this each reply would wait for delayed ACKs.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TTcpConnection::~TTcpConnection() { Release(); }

void TTcpConnection::CheckOpen() const {
  if (!Connected()) throw EConnClosedGracefully();
}

void TTcpConnection::Send(const void* data, std::size_t size) {
  CheckOpen();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(FromErrno(errno));
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TTcpConnection::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                                     std::string message) {
  read_deadline_ = deadline;
  deadline_message_ = std::move(message);
}

void TTcpConnection::EnableKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval,
                                     int count) {
  const int on = 1;
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count());
  // Best effort: a socket that refuses these options still works, only without the probes.
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool TTcpConnection::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(release_mutex_);
  return !aborted_cv_.wait_for(lock, time, [this] { return aborted_.load(); });
}

void TTcpConnection::WaitReadable() {
  using Clock = std::chrono::steady_clock;
  const std::int32_t timeout = read_timeout_ms_.load();
  // With neither limit set, the following recv blocks until data or close.
  if (timeout <= 0 && !read_deadline_) return;
  std::optional<Clock::time_point> limit = read_deadline_;
  bool by_deadline = limit.has_value();
  if (timeout > 0) {
    const auto own = Clock::now() + std::chrono::milliseconds(timeout);
    // The earlier limit wins and decides the message: with a 5000 ms time-out and a deadline 2 s
    // away the deadline applies with its message; with a deadline 10 s away the time-out ends the
    // wait with the plain text. On a tie the deadline is kept.
    if (!limit || own < *limit) {
      limit = own;
      by_deadline = false;
    }
  }
  const auto expired = [&]() -> EReadTimeout {
    return by_deadline && !deadline_message_.empty() ? EReadTimeout(deadline_message_)
                                                     : EReadTimeout();
  };
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    // The remaining time is recomputed on each pass, so an interrupted poll does not restart the
    // full wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now());
    if (left.count() <= 0) throw expired();
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Readiness includes hang-up and error; the following recv then reports them.
    if (r > 0) return;
    if (r == 0) throw expired();
    if (errno != EINTR) RaiseSocketError(FromErrno(errno));
  }
}

void TTcpConnection::Receive(void* data, std::size_t size) {
  CheckOpen();
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    WaitReadable();
    const ssize_t n = ::recv(fd_, bytes, size, 0);
    if (n == 0) throw EConnClosedGracefully();
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(FromErrno(errno));
    }
    // A read that still got bytes after Abort ends the connection anyway.
    if (aborted_.load()) throw EConnClosedGracefully();
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TTcpConnection::ReceiveUntilClosed(TStream& stream) {
  CheckOpen();
  char chunk[8192];
  for (;;) {
    WaitReadable();
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close by the peer is the normal end here, not an error.
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(FromErrno(errno));
    }
    stream.Write(chunk, n);
  }
}

void TTcpConnection::Abort() {
  {
    std::lock_guard lock(release_mutex_);
    aborted_.store(true);
    // Checked under the mutex Release also holds, so the descriptor is not shut down after Release
    // closed it. Shutting both directions makes a blocked recv return 0, which Receive reports as
    // EConnClosedGracefully.
    if (!released_) ::shutdown(fd_, SHUT_RDWR);
  }
  aborted_cv_.notify_all();
}

void TTcpConnection::Release() {
  std::lock_guard lock(release_mutex_);
  if (released_) return;
  released_ = true;
  // Marked first so a second call, such as the destructor's, does nothing; closed_ makes Connected
  // false from here on.
  closed_.store(true);
  // Send our FIN first, then drain briefly what the peer still sends, so that closing with
  // unread bytes does not turn into a reset that could discard our last reply at the peer.
  ::shutdown(fd_, SHUT_WR);
  // An aborted connection skips the drain, so Release returns without waiting up to 200 ms.
  if (!aborted_.load()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    char sink[4096];
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
  }
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace nuvsec
