// TCoreClient: the core service's side of the control channel, for operators and tests.
//
// Blocking POSIX socket with a read time-out on every read. Every byte received is also kept
// in a capture buffer (TakeReceived) so callers can show replies byte for byte. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base_protocol.h"
#include "protocol/log_records.h"

namespace nuvsec {

// The service closed the connection while a reply was awaited.
class EClientClosed : public std::runtime_error {
 public:
  EClientClosed() : std::runtime_error("the service closed the connection") {}
};

// A client-side failure (connect, time-out, malformed reply).
class EClientError : public std::runtime_error {
 public:
  explicit EClientError(const std::string& message) : std::runtime_error(message) {}
};

struct TServiceVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
};

struct TCommandReply {
  std::uint8_t request_id = 0;
  std::uint8_t status = 0;  // 0 done, 1 done with body, 3 failed
  std::string body;         // status 1
  std::string message;      // status 3
};

struct TSyncReply {
  std::int32_t errors = 0;
  std::string report;
  std::optional<std::string> summary;
};

struct TChangeInfo {
  bool flag = false;
  std::vector<TLogRecord> records;
  std::int32_t trailer = 0;
};

class TCoreClient : public TBaseProtocol {
 public:
  explicit TCoreClient(int timeout_ms = 10000) : timeout_ms_(timeout_ms) {}
  ~TCoreClient() override;
  TCoreClient(const TCoreClient&) = delete;
  TCoreClient& operator=(const TCoreClient&) = delete;

  void Connect(const std::string& host, std::uint16_t port);
  void Close();

  void WriteData(std::int32_t size, const void* buffer) override;
  void ReadData(std::int32_t size, void* buffer) override;
  void ReadStream(TStream& stream, bool with_size) override;
  void WriteStream(TStream& stream, bool with_size) override;

  TServiceVersion ReadVersion();
  // Sends the password; on rejection `rejection` receives the service's message.
  bool SendPassword(const std::string& password, std::string* rejection);
  void SendIdentity(std::int32_t sync_system_id, const std::string& ini_text);

  // A request (any Kind but 1) and its reply.
  TCommandReply Request(const std::string& name, std::uint8_t kind, std::uint8_t request_id,
                        const std::string& body);
  // A message (Kind 1): no reply.
  void Message(const std::string& name, const std::string& body);
  void SendRaw(const std::string& bytes);
  // Waits up to the time-out for the service to close; true when it did. Bytes that arrive
  // meanwhile go to the capture buffer.
  bool WaitClosed(int timeout_ms);

  // The bytes received since the last call.
  std::string TakeReceived();

  void set_timeout_ms(int timeout_ms) { timeout_ms_ = timeout_ms; }

 private:
  int fd_ = -1;
  int timeout_ms_;
  std::string received_;
};

// Decoders of reply bodies; they raise EBufferError on a malformed body.
TSyncReply DecodeSyncReply(const std::string& body);
TChangeInfo DecodeChangeInfo(const std::string& body);

// The readable settings file: one "Name=value" line per value of the settings block, in block
// order, starting with "Identifier=TAV". Texts escape backslash, CR, LF and TAB as \\ \r \n \t.
std::string SettingsBlockToText(const std::string& block);
// The block for such a file; raises EClientError naming a missing or malformed line.
std::string SettingsBlockFromText(const std::string& text);

// The values of one line of the takeover report: split at tabs, each quoted value unquoted
// (enclosing double quotes removed, doubled ones made single).
std::vector<std::string> SplitReportLine(std::string_view line);
// A SyncData reply for a reader: the error count, the error report and the summary line by
// line, each indented; a takeover report (its second line the column header "ID\tVALID...")
// becomes a table with aligned columns.
std::string ReadableSyncReply(const TSyncReply& reply);

std::string ToHex(const std::string& bytes);
// Hex digits, optionally separated by spaces; raises EClientError on anything else.
std::string FromHex(const std::string& hex);

}  // namespace nuvsec
