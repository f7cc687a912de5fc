// TConnectionProtocol: the typed value encoding performed directly on a TCP connection, and
// TClientContext, the server's per-connection context that owns it.
//
// There is no output buffering: every typed write is its own send. The protocol does not own
// its connection; the context keeps the connection alive for as long as the protocol.
// Used only by the connection's own thread.
#pragma once

#include <memory>

#include "protocol/base_protocol.h"
#include "protocol/tcp_connection.h"

namespace nuvsec {

class TConnectionProtocol : public TBaseProtocol {
 public:
  // `connection` must outlive the protocol; null leaves the protocol without an I/O handler.
  explicit TConnectionProtocol(TTcpConnection* connection) : Connection(connection) {}

  void WriteData(std::int32_t size, const void* buffer) override;
  void ReadData(std::int32_t size, void* buffer) override;
  // With size: a length, then that many bytes (nothing for a length of 0 or below). Without:
  // everything until the peer closes.
  void ReadStream(TStream& stream, bool with_size) override;
  void WriteStream(TStream& stream, bool with_size) override;

  TTcpConnection* Connection;
};

class TClientContext {
 public:
  explicit TClientContext(std::shared_ptr<TTcpConnection> connection)
      : connection_(std::move(connection)), Protocol(connection_.get()) {}
  virtual ~TClientContext() = default;
  TClientContext(const TClientContext&) = delete;
  TClientContext& operator=(const TClientContext&) = delete;

  TTcpConnection& Connection() { return *connection_; }

 private:
  std::shared_ptr<TTcpConnection> connection_;

 public:
  TConnectionProtocol Protocol;
};

}  // namespace nuvsec
