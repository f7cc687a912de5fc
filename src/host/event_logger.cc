/*
 * Routes each entry either to a file, as an escaped tab-separated line, or to the systemd journal,
 * as the field list built by JournalFields. The choice comes from NUVSEC_EVENTLOG, read once per
 * logger at construction. The file is opened lazily on the first write under mutex_ and stays open
 * until the logger is destroyed.
 */
#include "host/event_logger.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/journal_catalog.h"

namespace nuvsec {
namespace {

std::string EventLogFileFromEnvironment() {
  const char* path = std::getenv("NUVSEC_EVENTLOG");
  // Unset gives an empty path, which selects the journal.
  return path != nullptr ? std::string(path) : std::string();
}

}  // namespace

std::string_view EventTypeWord(EventType type) {
  switch (type) {
    case EventType::kError: return "error";
    case EventType::kWarning: return "warning";
    case EventType::kInformation: return "information";
    case EventType::kAuditSuccess: return "audit-success";
    case EventType::kAuditFailure: return "audit-failure";
  }
  // Reached only for a value outside the listed enumerators.
  return "information";
}

TEventLogger::TEventLogger(std::string source, std::string log_name)
    : source_(std::move(source)),
      log_name_(std::move(log_name)),
      file_path_(EventLogFileFromEnvironment()) {}

TEventLogger::~TEventLogger() {
  if (fd_ >= 0) close(fd_);
}

// Backslash is doubled, so every escape stays unambiguous: a TAB then "\" becomes "\t\\". Other
// control bytes pass through unchanged.
std::string TEventLogger::EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Category precedes the event id, the reverse of LogMessage's parameters: (source "svc", kWarning,
// 2, 100, "x") gives "svc\twarning\t2\t100\tx\n".
std::string TEventLogger::FormatLine(std::string_view source, EventType type, int category,
                                     int event_id, std::string_view text) {
  std::string line;
  line += EscapeText(source);
  line += '\t';
  line += EventTypeWord(type);
  line += '\t';
  line += std::to_string(category);
  line += '\t';
  line += std::to_string(event_id);
  line += '\t';
  line += EscapeText(text);
  line += '\n';
  return line;
}

void TEventLogger::LogMessage(std::string_view text, EventType type, int event_id,
                              int category) {
  if (!file_path_.empty()) {
    WriteToFile(FormatLine(source_, type, category, event_id, text));
    return;
  }
  // The journal gets the fields operators filter on; the entry's text stays as it is.
  const std::vector<std::string> fields =
      JournalFields(source_, log_name_, type, category, event_id, text, CurrentLogPeer());
  // Each iovec points into a string of fields, which lives until after sd_journal_sendv returns.
  std::vector<iovec> parts(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    parts[i].iov_base = const_cast<char*>(fields[i].data());
    parts[i].iov_len = fields[i].size();
  }
  // The result is ignored.
  sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

void TEventLogger::WriteToFile(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    // When open fails fd_ stays -1, the entry is lost, and the next entry tries the open again.
    fd_ = open(file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
  }
  // One write per line: O_APPEND makes it land whole at the end of the file.
  ssize_t n;
  // Only EINTR is retried; any other result is ignored.
  do {
    n = write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace nuvsec
