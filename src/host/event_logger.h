// TEventLogger: writes service-log entries under one source name.
//
// Each entry has a type, a category, an event id and one text. By default entries go to the
// systemd journal with the fields of JournalFields (journal_catalog.h): the text with plain line
// breaks, a MESSAGE_ID and PRIORITY per kind of entry, SYSLOG_IDENTIFIER = source, the entry's
// category, event id, type and log name, and the peer of the control-channel connection the
// logging thread serves (NUVSEC_PEER). When the environment
// variable NUVSEC_EVENTLOG names a file, each entry is appended to it as one line:
//   source TAB type TAB category TAB event id TAB text
// with type one of error, warning, information, audit-success, audit-failure, and in the text
// "\" written as "\\", LF as "\n", CR as "\r" and TAB as "\t". The file is opened O_APPEND and
// each line is one write, so concurrent writers (threads or processes) never interleave.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/service_log.h"

namespace nuvsec {

class TEventLogger {
 public:
  // `log_name` is the event log the entries belong to ("NuvSec" for the service's own log).
  TEventLogger(std::string source, std::string log_name);
  ~TEventLogger();
  TEventLogger(const TEventLogger&) = delete;
  TEventLogger& operator=(const TEventLogger&) = delete;

  const std::string& source() const { return source_; }

  // Write failures are ignored, as a log call must never fail its caller.
  void LogMessage(std::string_view text, EventType type, int event_id, int category);

  // The escaped text and the whole line (with its LF) of the file format.
  static std::string EscapeText(std::string_view text);
  static std::string FormatLine(std::string_view source, EventType type, int category,
                                int event_id, std::string_view text);

 private:
  void WriteToFile(const std::string& line);

  // Const after construction.
  const std::string source_;
  const std::string log_name_;
  const std::string file_path_;  // empty: the journal

  std::mutex mutex_;
  int fd_ = -1;  // guarded by mutex_
};

// "error", "warning", "information", "audit-success" or "audit-failure".
std::string_view EventTypeWord(EventType type);

}  // namespace nuvsec
