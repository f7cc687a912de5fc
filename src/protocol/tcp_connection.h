// TTcpConnection: one accepted TCP connection of the control channel, with blocking sends and
// reads, an optional read time-out, and a close that the owning thread performs last.
//
// Threading: the connection thread does all I/O and finally calls Release. Abort may be called
// from any thread (the server's stop) and wakes a blocked read or Pause.
//
// Besides the per-read time-out, a deadline bounds all reads until it is cleared, so a peer that
// drips a byte now and then cannot stretch a phase (the handshake) without end. TCP keep-alive
// finds a peer that vanished without closing. Disconnect ("close the
// connection") marks the connection closed for this side: later reads and writes raise
// EConnClosedGracefully, and the peer sees the close when the owning thread calls Release,
// after the disconnect handling has finished.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/stream.h"

namespace nuvsec {

class TTcpConnection {
 public:
  explicit TTcpConnection(asio::ip::tcp::socket socket);
  ~TTcpConnection();  // Release
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Sends all `size` bytes in one call.
  void Send(const void* data, std::size_t size);
  // Blocks until exactly `size` bytes have arrived (or the read time-out passes).
  void Receive(void* data, std::size_t size);
  // Receives into `stream` until the peer closes the connection.
  void ReceiveUntilClosed(TStream& stream);

  // Read time-out in milliseconds; 0 or below waits without limit.
  void SetReadTimeout(std::int32_t milliseconds) { read_timeout_ms_ = milliseconds; }
  // Reads fail with EReadTimeout(`message`) once `deadline` has passed; nullopt clears it.
  // Connection thread only.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::string message = {});
  // Switches TCP keep-alive on: probes after `idle` without traffic, every `interval`, and the
  // connection fails after `count` unanswered ones.
  void EnableKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count);
  // Waits for `time`; false when the connection was aborted meanwhile (at once or early).
  bool Pause(std::chrono::milliseconds time);
  bool Connected() const { return !closed_.load() && !aborted_.load(); }
  void Disconnect() { closed_.store(true); }
  // Wakes blocked reads and ends the connection; safe from any thread.
  void Abort();
  // Shuts the socket down and closes it; only the owning thread, once its work is done.
  void Release();

  const std::string& PeerIp() const { return peer_ip_; }
  int NativeHandle() const { return fd_; }

 private:
  void CheckOpen() const;
  void WaitReadable();

  asio::ip::tcp::socket socket_;
  const int fd_;
  std::string peer_ip_;
  std::atomic<std::int32_t> read_timeout_ms_{-1};
  // Connection thread only.
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  std::string deadline_message_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> aborted_{false};
  std::mutex release_mutex_;
  std::condition_variable aborted_cv_;  // with release_mutex_, for Pause
  bool released_ = false;  // guarded by release_mutex_
};

}  // namespace nuvsec
