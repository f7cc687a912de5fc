/*
 * Implements the protocol over a TTcpConnection by forwarding raw reads and writes to Connection.
 * Each operation first checks that Connection is set, and raises EAssertionFailed when it is not.
 * Streams move in chunks of at most 64 KiB, so a length prefix never allocates more than one
 * chunk.
 */
#include "protocol/connection_protocol.h"

#include <limits>
#include <vector>

#include "base/errors.h"
#include "protocol/socket_errors.h"

namespace nuvsec {
namespace {

void CheckHandler(const TTcpConnection* connection, const char* operation) {
  if (connection == nullptr) {
    throw EAssertionFailed(std::string("BUGCHECK: IOHandler not assigned in TConnectionProtocol.") +
                           operation);
  }
}

}  // namespace

void TConnectionProtocol::WriteData(std::int32_t size, const void* buffer) {
  CheckHandler(Connection, "WriteData");
  // A size of zero or below sends nothing.
  if (size <= 0) return;
  Connection->Send(buffer, static_cast<std::size_t>(size));
}

void TConnectionProtocol::ReadData(std::int32_t size, void* buffer) {
  CheckHandler(Connection, "ReadData");
  if (size <= 0) return;
  Connection->Receive(buffer, static_cast<std::size_t>(size));
}

void TConnectionProtocol::ReadStream(TStream& stream, bool with_size) {
  CheckHandler(Connection, "ReadStream");
  if (!with_size) {
    // Without a size, the stream takes everything until the peer closes.
    Connection->ReceiveUntilClosed(stream);
    return;
  }
  const std::int32_t length = ReadInteger();
  // Here CheckAvailable does nothing, so the bounded chunk is what limits memory: a prefix of
  // 100000 reads 65536 bytes and then 34464.
  if (length <= 0) return;
  CheckLengthPrefix(length, false);
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::int32_t>(length, 65536)));
  std::int32_t left = length;
  while (left > 0) {
    const auto n = std::min<std::int32_t>(left, static_cast<std::int32_t>(chunk.size()));
    Connection->Receive(chunk.data(), static_cast<std::size_t>(n));
    stream.Write(chunk.data(), n);
    left -= n;
  }
}

void TConnectionProtocol::WriteStream(TStream& stream, bool with_size) {
  CheckHandler(Connection, "WriteStream");
  const std::int64_t size = stream.Size();
  if (size > std::numeric_limits<std::int32_t>::max()) throw EBugCheckError("Stream too big!");
  stream.SetPosition(0);
  // An empty stream with with_size sends only the zero prefix.
  if (with_size) WriteInteger(static_cast<std::int32_t>(size));
  std::vector<char> chunk(65536);
  std::int64_t left = size;
  while (left > 0) {
    const std::int64_t n = stream.Read(chunk.data(), std::min<std::int64_t>(left, chunk.size()));
    // A stream that ends before its stated size raises, because the prefix already sent promised
    // more bytes.
    if (n <= 0) throw EBugCheckError("Stream returned less than requested!");
    Connection->Send(chunk.data(), static_cast<std::size_t>(n));
    left -= n;
  }
}

}  // namespace nuvsec
