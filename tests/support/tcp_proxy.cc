/*
 * Relays TCP connections from a loopback port to a target on a background thread, so tests can
 * break them on demand. The constructor binds an ephemeral port and starts Serve, which accepts
 * clients, connects each to the target and copies bytes both ways. SetDown and Cut set flags under
 * mutex_ and write to the wake pipe, and Serve acts on them at the top of its next loop by
 * resetting all pairs at once. CutAfterClientBytes sets a limit that Serve checks as it forwards
 * client bytes.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nuvsec::test {
namespace {

// Returns the first address that connects, or -1 when none does or the name does not resolve.
int ConnectTo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Closes a socket so that its peer sees the connection end at once.
void Drop(int fd) {
  if (fd < 0) return;
  linger hard{1, 0};  // a reset, as when a network path goes away
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Sends all of `data`; false when the peer is gone.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns sending to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, std::uint16_t target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("TcpProxy: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  Wake();
  // The thread is joined before anything is closed, so Serve never polls a closed descriptor.
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    CloseAllLocked();
  }
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::Wake() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
}

void TcpProxy::SetDown(bool down) {
  {
    std::lock_guard lock(mutex_);
    down_ = down;
    // Going down also resets the open pairs; coming back up clears a pending byte limit.
    if (down) cut_requested_ = true;
    if (!down) cut_at_ = 0;
  }
  Wake();
}

void TcpProxy::Cut() {
  {
    std::lock_guard lock(mutex_);
    cut_requested_ = true;
  }
  Wake();
}

void TcpProxy::CutAfterClientBytes(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The limit counts from the bytes relayed so far, and zero becomes one because a cut_at_ of 0
  // means no limit: after 100 bytes, CutAfterClientBytes(50) trips at 150.
  cut_at_ = client_bytes_ + (bytes > 0 ? bytes : 1);
}

void TcpProxy::CloseAllLocked() {
  for (Pair& p : pairs_) {
    Drop(p.client);
    Drop(p.server);
  }
  pairs_.clear();
}

void TcpProxy::Serve() {
  std::vector<char> buffer(64 * 1024);
  while (!stop_) {
    // Slots 0 and 1 are the wake pipe and the listener; each pair then adds its client and server,
    // so slot i belongs to pair (i - 2) / 2.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<Pair> pairs;
    {
      std::lock_guard lock(mutex_);
      // cuts_ counts only the cuts that found connections.
      if (cut_requested_) {
        if (!pairs_.empty()) ++cuts_;
        CloseAllLocked();
        cut_requested_ = false;
      }
      pairs = pairs_;
    }
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        bool down = false;
        {
          std::lock_guard lock(mutex_);
          down = down_;
        }
        // While the proxy is down, or when the target is unreachable, the new client is reset at
        // once.
        const int server = down ? -1 : ConnectTo(target_host_, target_port_);
        if (server < 0) {
          Drop(client);
        } else {
          const int one = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::lock_guard lock(mutex_);
          pairs_.push_back({client, server});
        }
      }
    }
    // Forward what arrived; a side that closed or failed ends its pair.
    std::vector<int> ended;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Pair& p = pairs[(i - 2) / 2];
      const bool from_client = fds[i].fd == p.client;
      const int to = from_client ? p.server : p.client;
      const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      bool trip = false;
      if (n > 0 && from_client) {
        // client_bytes_ totals the bytes from every client, across pairs and cuts.
        const std::uint64_t total = client_bytes_ += static_cast<std::uint64_t>(n);
        std::lock_guard lock(mutex_);
        trip = cut_at_ != 0 && total >= cut_at_;
      }
      // The chunk that reaches the limit is not forwarded: the proxy goes down, the pairs are
      // reset on the next loop, and new clients are refused until SetDown(false).
      if (trip) {
        std::lock_guard lock(mutex_);
        cut_at_ = 0;
        down_ = true;
        cut_requested_ = true;
        break;
      }
      // A zero read, a read error or a failed send ends the whole pair, which is closed normally
      // rather than reset.
      if (n <= 0 || !SendAll(to, buffer.data(), static_cast<std::size_t>(n))) {
        ended.push_back(p.client);
      }
    }
    if (!ended.empty()) {
      std::lock_guard lock(mutex_);
      // Pairs are found by client descriptor because both sides of one pair may have been listed.
      for (int client : ended) {
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
          if (it->client != client) continue;
          close(it->client);
          close(it->server);
          pairs_.erase(it);
          break;
        }
      }
    }
  }
}

}  // namespace nuvsec::test
