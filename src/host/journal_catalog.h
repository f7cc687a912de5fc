// The kinds of service-log entries as the systemd journal tells them apart: each kind has a
// stable MESSAGE_ID, a short name (the NUVSEC_MESSAGE field) and the syslog priority that fits
// it. Entries keep their texts; the kind is recognised from the text, so every caller of the
// service log gets the fields without passing anything new. Constant data; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/service_log.h"

namespace nuvsec {

struct TJournalKind {
  std::string_view name;        // e.g. "wrong-password"
  std::string_view message_id;  // 32 lower-case hex digits
  int priority;                 // syslog: 2 critical, 3 error, 4 warning, 5 notice, 6 information
};

// The kind of an entry with `text` and `type`; texts no row recognises get the kind of their
// type ("other-error", "other-warning", "other-information").
const TJournalKind& JournalKindOf(std::string_view text, EventType type);

// Every kind, for the operators' documentation and for tests.
const std::vector<TJournalKind>& JournalKinds();

// The journal fields of one entry, each "NAME=value": MESSAGE (CR LF written as LF), MESSAGE_ID,
// PRIORITY, SYSLOG_IDENTIFIER, NUVSEC_MESSAGE, NUVSEC_CATEGORY, NUVSEC_EVENT_ID,
// NUVSEC_EVENT_TYPE, NUVSEC_LOG_NAME and, when `peer` is not empty, NUVSEC_PEER.
std::vector<std::string> JournalFields(std::string_view source, std::string_view log_name,
                                       EventType type, int category, int event_id,
                                       std::string_view text, std::string_view peer);

}  // namespace nuvsec
