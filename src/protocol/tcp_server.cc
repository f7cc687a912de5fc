/*
 * Accepts control-channel connections on one listening socket and runs each admitted one on its
 * own thread. SetActive(true) binds and starts the listener thread; Listen accepts, counts and
 * registers each connection as a TWorker under mutex_, then starts Serve for it; Serve runs the
 * connect, execute and disconnect callbacks and marks the worker done, and the listener later
 * joins done threads. SetActive(false) stops the listener, aborts unfinished connections and joins
 * the remaining worker threads.
 */
#include "protocol/tcp_server.h"

#include <sys/socket.h>

#include <asio/ip/address.hpp>

#include "base/service_log.h"
#include "protocol/socket_errors.h"

namespace nuvsec {

TNuvSecTCPServer::TNuvSecTCPServer() = default;

TNuvSecTCPServer::~TNuvSecTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
    // Destructors never throw; deactivation only joins threads and closes sockets.
  }
}

bool TNuvSecTCPServer::Active() const { return active_; }

std::uint16_t TNuvSecTCPServer::BoundPort() const { return bound_port_; }

void TNuvSecTCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    // Only the first binding is used; with none, all IPv4 addresses on DefaultPort, and a port of
    // 0 also means DefaultPort.
    const TBinding binding = Bindings.empty() ? TBinding{"0.0.0.0", DefaultPort} : Bindings.front();
    asio::error_code error;
    const auto address = asio::ip::make_address(binding.ip, error);
    if (error) RaiseSocketError(error);
    const asio::ip::tcp::endpoint endpoint(address, binding.port != 0 ? binding.port : DefaultPort);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    // The first failing step skips the rest and raises through RaiseSocketError; active_ then
    // stays false and no thread is started.
    if (error) RaiseSocketError(error);
    bound_port_ = acceptor->local_endpoint(error).port();
    acceptor_ = std::move(acceptor);
    {
      std::lock_guard lock(mutex_);
      // Reset before the listener starts, so a restart after a stop does not exit at once.
      stopping_ = false;
    }
    listener_ = std::thread([this] { Listen(); });
    active_ = true;
    return;
  }

  StopListening();
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    for (TWorker& worker : workers_) {
      if (!worker.done) worker.connection->Abort();
      to_join.push_back(std::move(worker.thread));
    }
  }
  // Joined outside the lock because each Serve thread takes mutex_ as it finishes.
  for (std::thread& t : to_join) {
    if (t.joinable()) t.join();
  }
  {
    std::lock_guard lock(mutex_);
    workers_.clear();
    open_connections_ = 0;
  }
  active_ = false;
}

void TNuvSecTCPServer::StopListening() {
  if (!acceptor_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Shutting the listening socket down wakes the blocked accept (it fails with EINVAL).
  ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  // The listener is joined before the acceptor is closed and reset, as Listen still uses
  // acceptor_.
  if (listener_.joinable()) listener_.join();
  asio::error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
}

// Caller holds mutex_. Each Serve thread keeps a pointer to its TWorker, so erasing must leave the
// other workers where they are; the caller joins the moved threads after unlocking.
void TNuvSecTCPServer::ReapFinishedLocked(std::vector<std::thread>& to_join) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      to_join.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TNuvSecTCPServer::Listen() {
  for (;;) {
    asio::ip::tcp::socket socket(io_);
    asio::error_code error;
    acceptor_->accept(socket, error);
    std::vector<std::thread> finished;
    bool refuse = false;
    bool stop = false;
    TWorker* worker = nullptr;
    std::shared_ptr<TTcpConnection> connection;
    {
      std::lock_guard lock(mutex_);
      ReapFinishedLocked(finished);
      stop = stopping_;
      // A connection accepted during the stop is closed without being served.
      if (stop && !error) socket.close(error);
      if (!stop && !error) {
        connection = std::make_shared<TTcpConnection>(std::move(socket));
        // A MaxConnections of 0 or below sets no limit; a refused connection is neither counted
        // nor listed.
        if (MaxConnections > 0 && open_connections_ >= MaxConnections) {
          refuse = true;
        } else {
          ++open_connections_;
          workers_.push_back(TWorker{{}, connection, false});
          worker = &workers_.back();
        }
      }
    }
    for (std::thread& t : finished) t.join();
    if (stop) break;
    if (error) {
      // Out of descriptors and the like: try again shortly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (refuse) {
      TLogPeerScope peer(connection->PeerIp());
      if (OnMaxConnections) {
        try {
          OnMaxConnections(*connection);
        } catch (const std::exception& e) {
          LogWarning(std::string("OnMaxConnections failed: ") + e.what());
        }
      }
      // Abort before Release makes Release skip its 200 ms drain, so a refusal does not stall the
      // accept loop.
      connection->Abort();
      connection->Release();
      continue;
    }
    std::lock_guard lock(mutex_);
    // Started under the lock so the thread handle is stored before Serve can take the lock to mark
    // the worker done and have it reaped.
    worker->thread = std::thread([this, worker] { Serve(worker); });
  }
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    ReapFinishedLocked(finished);
  }
  for (std::thread& t : finished) t.join();
}

void TNuvSecTCPServer::Serve(TWorker* worker) {
  std::shared_ptr<TTcpConnection> connection = worker->connection;
  {
    // Every entry this thread logs for the connection names its peer in the journal.
    TLogPeerScope peer(connection->PeerIp());
    // The context lives only in this scope, so it is gone before the slot is freed and the socket
    // released.
    TClientContext context(connection);
    if (DefaultReadTimeout > 0) connection->SetReadTimeout(DefaultReadTimeout);
    std::exception_ptr failure;
    try {
      if (OnConnect) OnConnect(context);
      // OnExecute runs again as long as the connection stays connected; any exception ends the
      // loop and is kept for OnException.
      do {
        if (OnExecute) OnExecute(context);
      } while (connection->Connected());
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      if (OnDisconnect) OnDisconnect(context);
    } catch (const std::exception& e) {
      LogWarning(std::string("Disconnect handling failed: ") + e.what());
    }
    if (failure && OnException) {
      try {
        OnException(context, failure);
      } catch (const std::exception& e) {
        LogWarning(std::string("Exception report failed: ") + e.what());
      }
    }
  }
  // The slot is free before the peer sees the close, so a client that reconnects right after
  // the close is not refused as a second connection.
  {
    std::lock_guard lock(mutex_);
    --open_connections_;
  }
  connection->Release();
  std::lock_guard lock(mutex_);
  // Set last, under the lock, so the listener reaps and joins this thread only once it has nothing
  // left to do.
  worker->done = true;
}

}  // namespace nuvsec
