/*
 * Client for the service's TCP protocol, plus the text conversions the core tool needs.
 * TCoreClient owns one socket in fd_, which is -1 when closed. Connect tries each resolved
 * address, WriteData and ReadData move exact byte counts, and every received byte is also kept in
 * received_ until TakeReceived hands it out. Request frames a named command in a TBufferProtocol
 * and reads its status. The free functions decode reply bodies, convert the settings block to and
 * from name=value text in kSyncSettings order, and lay out SyncData reports and hex dumps.
 */
#include "tools/core_client/core_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "config/sync_settings.h"
#include "protocol/buffer_protocol.h"

namespace nuvsec {
namespace {

// A settings entry's name and wire type. The type decides how the value is read from the block,
// printed and parsed back.
struct Field {
  const char* name;
  TWireType type;
};

// The settings block, in order: the identifier, then the synchronisation settings.
std::vector<Field> SettingsFields() {
  // Both directions of the text conversion walk this list, so Identifier always comes first and
  // the block layout follows kSyncSettings exactly.
  std::vector<Field> fields{{"Identifier", TWireType::kString}};
  for (const TSyncSetting& s : kSyncSettings) fields.push_back({s.Name, s.Type});
  return fields;
}

// Escapes backslash, CR, LF and tab so that a string setting fits on one name=value line; for
// example, a line break inside a value prints as a backslash followed by n.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Reverses Escape. A backslash at the end, or before any letter other than r, n or t (or another
// backslash), throws with the setting's name, so an unknown escape is refused rather than copied.
std::string Unescape(const std::string& s, const char* name) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) throw EClientError(fmt::format("{}: a lone backslash ends the value", name));
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: throw EClientError(fmt::format("{}: unknown escape \\{}", name, s[i]));
    }
  }
  return out;
}

long long ParseNumber(const std::string& s, const char* name, long long low, long long high) {
  // errno is cleared first because strtoll sets it only on overflow, so a leftover value would
  // fail a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // Fails on empty text, trailing characters, overflow or a value outside [low, high]. For
  // example, 12x fails for any field, and 256 fails for a byte.
  if (s.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
    throw EClientError(fmt::format("{}: \"{}\" is not a number from {} to {}", name, s, low, high));
  }
  return v;
}

}  // namespace

TCoreClient::~TCoreClient() { Close(); }

// Resolves host for IPv4 or IPv6 and keeps the first address that accepts the connection. Any
// earlier connection is closed first, so a failed Connect leaves the client unconnected.
void TCoreClient::Connect(const std::string& host, std::uint16_t port) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw EClientError(fmt::format("cannot resolve {}: {}", host, gai_strerror(rc)));
  std::string last_error = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the socket out of child processes. If a socket cannot be created, the
    // loop moves on to the next address.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    // The message is read before close, so close cannot overwrite errno. Only the last connect
    // error is kept.
    last_error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  // Reached when no address connected. last_error holds the last connect error, or 'no address'
  // when no connect was attempted.
  if (fd_ < 0) throw EClientError(fmt::format("cannot connect to {}:{}: {}", host, port, last_error));
}

void TCoreClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Sends all `size` bytes, looping over partial sends and EINTR; a size of zero or less sends
// nothing. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE, and that is reported
// as EClientClosed.
void TCoreClient::WriteData(std::int32_t size, const void* buffer) {
  if (fd_ < 0) throw EClientError("not connected");
  const auto* p = static_cast<const char*>(buffer);
  std::size_t left = size > 0 ? static_cast<std::size_t>(size) : 0;
  while (left > 0) {
    const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE || errno == ECONNRESET) throw EClientClosed();
      throw EClientError(fmt::format("send failed: {}", std::strerror(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Fills exactly `size` bytes. timeout_ms_ limits each wait for more data, not the whole read. Each
// chunk is also appended to received_. A close or reset raises EClientClosed, and silence past the
// timeout raises EClientError.
void TCoreClient::ReadData(std::int32_t size, void* buffer) {
  if (fd_ < 0) throw EClientError("not connected");
  auto* p = static_cast<char*>(buffer);
  std::size_t left = size > 0 ? static_cast<std::size_t>(size) : 0;
  while (left > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, timeout_ms_);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw EClientError(fmt::format("no reply within {} ms", timeout_ms_));
    const ssize_t n = ::recv(fd_, p, left, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) throw EClientClosed();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EClientError(fmt::format("receive failed: {}", std::strerror(errno)));
    received_.append(p, static_cast<std::size_t>(n));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads a length-prefixed block into stream only when with_size is set; otherwise n is 0 and
// nothing is read. A zero or negative length also reads nothing. CheckLengthPrefix sees the length
// before the buffer is allocated.
void TCoreClient::ReadStream(TStream& stream, bool with_size) {
  const std::int32_t n = with_size ? ReadInteger() : 0;
  if (n <= 0) return;
  CheckLengthPrefix(n, false);
  std::string data(static_cast<std::size_t>(n), '\0');
  ReadData(n, data.data());
  stream.Write(data.data(), n);
}

// Rewinds the stream and sends all of it, preceded by its size as a 32-bit integer when with_size
// is set. The 64-bit size is narrowed to int32 for both calls.
void TCoreClient::WriteStream(TStream& stream, bool with_size) {
  const std::int64_t n = stream.Size();
  std::string data(static_cast<std::size_t>(n), '\0');
  stream.SetPosition(0);
  stream.Read(data.data(), n);
  if (with_size) WriteInteger(static_cast<std::int32_t>(n));
  WriteData(static_cast<std::int32_t>(n), data.data());
}

TServiceVersion TCoreClient::ReadVersion() {
  TServiceVersion v;
  v.major = ReadWord();
  v.minor = ReadWord();
  v.build = ReadWord();
  return v;
}

// On refusal the server's message is always read, even when rejection is null, so the next read
// starts at the next reply.
bool TCoreClient::SendPassword(const std::string& password, std::string* rejection) {
  WriteString(password);
  if (ReadBoolean()) return true;
  const std::string message = ReadString();
  if (rejection != nullptr) *rejection = message;
  return false;
}

void TCoreClient::SendIdentity(std::int32_t sync_system_id, const std::string& ini_text) {
  WriteInteger(sync_system_id);
  WriteString(ini_text);
}

// Frames the request as name, kind, request_id and body, and sends it as one buffer. For kind 1,
// the id is omitted, no reply is read and a default TCommandReply is returned. Otherwise the reply
// brings an id and a status: 1 carries a body, 3 a message, 0 nothing, and any other status
// throws.
TCommandReply TCoreClient::Request(const std::string& name, std::uint8_t kind,
                                   std::uint8_t request_id, const std::string& body) {
  TBufferProtocol out(32);
  out.WriteString(name);
  out.WriteByte(kind);
  if (kind != 1) out.WriteByte(request_id);
  out.WriteString(body);
  SendRaw(out.Bytes());
  TCommandReply reply;
  if (kind == 1) return reply;
  reply.request_id = ReadByte();
  reply.status = ReadByte();
  if (reply.status == 1) {
    reply.body = ReadString();
  } else if (reply.status == 3) {
    reply.message = ReadString();
  } else if (reply.status != 0) {
    throw EClientError(fmt::format("unknown reply status {}", reply.status));
  }
  return reply;
}

void TCoreClient::Message(const std::string& name, const std::string& body) {
  Request(name, 1, 0, body);
}

void TCoreClient::SendRaw(const std::string& bytes) {
  WriteData(static_cast<std::int32_t>(bytes.size()), bytes.data());
}

// Drains the socket until the peer closes, adding what arrives to received_. Returns true on
// close, reset, another recv error or when not connected. Returns false when poll fails or nothing
// arrives within timeout_ms.
bool TCoreClient::WaitClosed(int timeout_ms) {
  if (fd_ < 0) return true;
  char chunk[4096];
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    received_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Hands out everything received since the last call and leaves received_ empty by swapping it with
// an empty string.
std::string TCoreClient::TakeReceived() {
  std::string out;
  out.swap(received_);
  return out;
}

// Layout: an error count, the error report, and a summary only when bytes remain after the report.
// A body that ends after the report leaves summary unset, which ReadableSyncReply checks.
TSyncReply DecodeSyncReply(const std::string& body) {
  TBufferProtocol in(32);
  in.Assign(body);
  TSyncReply reply;
  reply.errors = in.ReadInteger();
  reply.report = in.ReadString();
  if (in.Position() < in.GetSize()) reply.summary = in.ReadString();
  return reply;
}

// Layout: a boolean, a length-delimited record block and a trailing integer. The block goes into
// its own buffer, so the trailer is read first and the records are then decoded one by one until
// the block is used up.
TChangeInfo DecodeChangeInfo(const std::string& body) {
  TBufferProtocol in(32);
  in.Assign(body);
  TChangeInfo info;
  info.flag = in.ReadBoolean();
  TBufferProtocol records(32);
  in.ReadMemory(*records.Block());
  info.trailer = in.ReadInteger();
  while (records.Position() < records.GetSize()) info.records.push_back(TLogRecord::Decode(records));
  return info;
}

// Prints one name=value line per field, in block order. Strings are escaped, and booleans and
// bytes print as numbers through to_string.
std::string SettingsBlockToText(const std::string& block) {
  TBufferProtocol in(32);
  in.Assign(block);
  std::string text;
  for (const Field& field : SettingsFields()) {
    text += field.name;
    text += '=';
    switch (field.type) {
      case TWireType::kString: text += Escape(in.ReadString()); break;
      case TWireType::kBoolean: text += std::to_string(in.ReadByte()); break;
      case TWireType::kByte: text += std::to_string(in.ReadByte()); break;
      case TWireType::kInteger: text += std::to_string(in.ReadInteger()); break;
    }
    text += '\n';
  }
  return text;
}

// Accepts LF or CRLF line ends and skips blank lines and lines starting with #. The value is
// everything after the first =, so values may contain =. A repeated name keeps its last value.
// Fields are written in SettingsFields order whatever the line order, so Identifier always leads
// the block.
std::string SettingsBlockFromText(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) throw EClientError(fmt::format("line without '=': {}", line));
    lines[line.substr(0, eq)] = line.substr(eq + 1);
  }
  TBufferProtocol out(32);
  for (const Field& field : SettingsFields()) {
    const auto it = lines.find(field.name);
    if (it == lines.end()) throw EClientError(fmt::format("missing line {}=", field.name));
    switch (field.type) {
      case TWireType::kString: out.WriteString(Unescape(it->second, field.name)); break;
      case TWireType::kBoolean:
      case TWireType::kByte:
        // Booleans use the same 0 to 255 range as bytes.
        out.WriteByte(static_cast<std::uint8_t>(ParseNumber(it->second, field.name, 0, 255)));
        break;
      case TWireType::kInteger:
        out.WriteInteger(
            static_cast<std::int32_t>(ParseNumber(it->second, field.name, INT32_MIN, INT32_MAX)));
        break;
    }
    // Erasing each matched name leaves only unknown names for the check below, which reports the
    // alphabetically first one.
    lines.erase(it);
  }
  if (!lines.empty()) throw EClientError(fmt::format("unknown setting {}", lines.begin()->first));
  return out.Bytes();
}

// Splits one tab-separated report line. A value wrapped in double quotes is unquoted with doubled
// quotes collapsed. An empty line yields one empty value.
std::vector<std::string> SplitReportLine(std::string_view line) {
  std::vector<std::string> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    std::string_view value = line.substr(start, tab == std::string_view::npos ? line.npos : tab - start);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string text;
      const std::string_view inner = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        text += inner[i];
        // After a quote is copied, a directly following quote is skipped, so each pair becomes one
        // quote and a lone quote is kept.
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
      }
      values.push_back(std::move(text));
    } else {
      values.emplace_back(value);
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return values;
}

namespace {

// Splits only on CRLF. Text without one gives a single line, empty text gives one empty line, and
// a trailing CRLF adds a final empty line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find("\r\n", start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return lines;
}

// Display width of UTF-8 text: one column per character.
std::size_t Width(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); for example, Õ takes two
  // bytes and counts as one.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Pads every value except the last in its row to the widest value in its column plus two spaces;
// for example, ID under a widest 1234 gets four spaces. Rows may differ in length, and the longest
// row sets the number of columns.
std::string Table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string ReadableSyncReply(const TSyncReply& reply) {
  std::string out = fmt::format("errors: {}\n", reply.errors);
  if (!reply.report.empty()) {
    out += "error report:\n";
    for (const std::string& line : Lines(reply.report)) out += "  " + line + "\n";
  }
  if (!reply.summary) return out;
  const std::vector<std::string> lines = Lines(*reply.summary);
  // A second line that starts with the ID/VALID header marks a takeover report. Its first line is
  // the title, and the header plus the data lines form the table.
  if (lines.size() >= 2 && lines[1].rfind("ID\tVALID\t", 0) == 0) {
    out += "takeover report: " + lines[0] + "\n";
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 1; i < lines.size(); ++i) rows.push_back(SplitReportLine(lines[i]));
    out += Table(rows, "  ");
    // Leaves out the title and the header, so four lines give 2 users.
    out += fmt::format("  ({} users)\n", lines.size() - 2);
    return out;
  }
  out += "summary:\n";
  for (const std::string& line : lines) out += "  " + line + "\n";
  return out;
}

// Two lowercase hex digits per byte, high nibble first, with no separators.
std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts either letter case and ignores spaces, so a dump written in spaced pairs reads back. Any
// other character, or an odd number of digits, throws.
std::string FromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw EClientError(fmt::format("not a hex digit: '{}'", c));
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) throw EClientError("odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace nuvsec
