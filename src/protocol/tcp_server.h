// TNuvSecTCPServer: the control channel's multi-threaded TCP server on standalone Asio.
//
// One listener thread accepts connections; each accepted connection gets a thread of its own
// that runs OnConnect once, OnExecute again and again while the connection is open, then
// OnDisconnect and, when a handler raised, OnException. A connection accepted while
// MaxConnections are open is handed to OnMaxConnections and closed at once without a byte.
//
// Life cycle: configure (Bindings and the handlers) while inactive; SetActive(true) binds,
// listens (raising the socket error on failure) and starts the listener; StopListening ends and
// joins the listener; SetActive(false) also aborts the open connections and joins their
// threads. The destructor deactivates. The handlers must not call back into the server's life
// cycle.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/connection_protocol.h"

namespace nuvsec {

class TNuvSecTCPServer {
 public:
  struct TBinding {
    std::string ip;
    std::uint16_t port = 0;  // 0 takes DefaultPort
  };
  using TContextHandler = std::function<void(TClientContext&)>;
  using TExceptionHandler = std::function<void(TClientContext&, const std::exception_ptr&)>;

  TNuvSecTCPServer();
  ~TNuvSecTCPServer();
  TNuvSecTCPServer(const TNuvSecTCPServer&) = delete;
  TNuvSecTCPServer& operator=(const TNuvSecTCPServer&) = delete;

  // Configuration; change only while inactive.
  std::vector<TBinding> Bindings;
  std::uint16_t DefaultPort = 4702;
  int MaxConnections = 0;  // 0: no limit
  std::int32_t DefaultReadTimeout = 0;
  std::function<void(TTcpConnection&)> OnMaxConnections;
  TContextHandler OnConnect;
  TContextHandler OnExecute;
  TContextHandler OnDisconnect;
  TExceptionHandler OnException;

  void SetActive(bool active);
  bool Active() const;
  void StopListening();
  // The port the first binding listens on (useful with port 0).
  std::uint16_t BoundPort() const;

 private:
  struct TWorker {
    std::thread thread;
    std::shared_ptr<TTcpConnection> connection;
    bool done = false;  // guarded by mutex_
  };

  void Listen();
  void Serve(TWorker* worker);
  void ReapFinishedLocked(std::vector<std::thread>& to_join);

  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::thread listener_;
  std::uint16_t bound_port_ = 0;
  bool active_ = false;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::list<TWorker> workers_;
  int open_connections_ = 0;
  bool stopping_ = false;
};

}  // namespace nuvsec
