// Test support: a TCP proxy between a program and a server, which a test can take down, cut
// or have cut itself after a number of bytes, to play a lost connection at a chosen moment.
//
// It listens on 127.0.0.1 (a free port) and forwards every accepted connection to the target.
// One thread serves all connections with poll(); the controls may be called from the test's
// thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvsec::test {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // While down, new connections are closed as soon as they are accepted; going down also cuts
  // the open ones.
  void SetDown(bool down);
  // Closes every open connection, on both sides.
  void Cut();
  // Cuts every open connection once `bytes` more bytes have gone from the clients to the
  // target (counted from this call), and stays down until SetDown(false).
  void CutAfterClientBytes(std::uint64_t bytes);
  // Bytes forwarded from the clients to the target since the proxy started.
  std::uint64_t ClientBytes() const { return client_bytes_; }
  // Connections cut by Cut, SetDown or CutAfterClientBytes.
  int Cuts() const { return cuts_; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };

  void Serve();
  void Wake();
  void CloseAllLocked();

  std::string target_host_;
  std::uint16_t target_port_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::vector<Pair> pairs_;        // guarded by mutex_
  bool down_ = false;              // guarded by mutex_
  bool cut_requested_ = false;     // guarded by mutex_
  std::uint64_t cut_at_ = 0;       // client byte count that trips the cut; 0 = none; mutex_
  std::atomic<std::uint64_t> client_bytes_{0};
  std::atomic<int> cuts_{0};
};

}  // namespace nuvsec::test
