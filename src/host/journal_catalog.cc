/*
 * Recognises the kind of a service-log entry from its text by scanning a constant rule table in
 * order, and builds the journal fields of one entry. JournalKindOf falls back on the event type
 * when no row matches; JournalFields takes MESSAGE_ID, PRIORITY and NUVSEC_MESSAGE from that kind.
 * JournalKinds derives its list from the same table, so a new row is enough for a new kind to be
 * listed. The vector is built once, on the first call, through static local initialisation.
 */
#include "host/journal_catalog.h"

#include <fmt/format.h>

#include "host/event_logger.h"

namespace nuvsec {
namespace {

// How a row recognises its texts: the text starts with `prefix`, ends with `suffix` and
// contains `contains` (each when not empty).
struct TKindRule {
  // An empty prefix or suffix matches every text, because starts_with("") and ends_with("") are
  // true.
  std::string_view prefix;
  std::string_view suffix;
  std::string_view contains;
  TJournalKind kind;
};

// More specific rows first: the first row that matches wins.
constexpr TKindRule kRules[] = {
    {"", " stopping for system shutdown!", "",
     {"service-shutdown", "47355f3b8e104fb783b94315239088cb", 5}},
    {"", " stopping!", "", {"service-stopping", "f975ebfd07694d5a965aca8d438241e2", 5}},
    {"", " uninstalled!", "", {"service-uninstalled", "9f7d1ea38eb54af8b35f9d9f0e05c9a8", 5}},
    {"", " installed!", "", {"service-installed", "2afc846c88e64ccb9f0fee63b0c38a76", 5}},
    {"", " started!", "", {"service-started", "a9f2e037ad664eacbf9a7dd4171ec5bd", 5}},
    {"Nuvsec TAV sync service is now online!", "", "",
     {"service-online", "4d337a06666c499094589e1e80be5152", 5}},
    {"Executable integrity check failed", "", "",
     {"integrity-check-failed", "b99074dc92434ae0b46ca36acb11d4b8", 2}},
    {"Critical error on service ", "", "",
     {"critical-error", "173f8a1ea20c49f7afde77fc8e945466", 2}},
    {"Unhandled exception!", "", "",
     {"unhandled-exception", "611d4f967a35425089387b7fa7280437", 2}},
    {"Service failed on ", "", "", {"service-failed", "390965377e4745bf993b711c5e2287ae", 3}},
    {"Service failed in custom message(", "", "",
     {"service-failed", "390965377e4745bf993b711c5e2287ae", 3}},
    {"Sync service connection rejected - wrong password", "", "",
     {"wrong-password", "e051d579f7d853fa0efcfe0edb0fcb66", 4}},
    {"Service disconnected with error", "", "",
     {"connection-error", "1d67548ab06b4f4885c3709ec6d8cf7f", 4}},
    {"Test connect to database failed: ", "", "",
     {"database-test-failed", "16beff155c4b496ca7b719ca975e6fb7", 4}},
    {"Andmebaasi ühendus katkenud!", "", "",
     {"database-lost", "8edb24bb610942bdaa27f56d1cac1d63", 3}},
    {"Log buffer discarded a record", "", "",
     {"event-discarded", "1d559e924ca54ef8b0844be0e57a3652", 3}},
    {"Last sync ", "", " failed: ", {"sync-failed", "bd9c1962cd584035889d2cb3d3686903", 4}},
    {"Last sync ", "", "", {"sync-done", "222f4aaf19334307945bdd6e4016a30d", 6}},
    {"ReportStatus: ", "", "", {"status-report-failed", "06b71d42b91a4f6c92cd25451d842fc7", 4}},
    {"NotifyStatusText: ", "", "",
     {"status-report-failed", "06b71d42b91a4f6c92cd25451d842fc7", 4}},
};

// These three kinds are not in kRules, so a text reaches them only through the type switch;
// JournalKinds lists them after the table's kinds.
constexpr TJournalKind kOtherError{"other-error", "11ff7559909c466686b62e7a72d989fb", 3};
constexpr TJournalKind kOtherWarning{"other-warning", "bea7f32c024a4479a89dc4b6f7c45842", 4};
constexpr TJournalKind kOtherInformation{"other-information", "f7122ffcee1847ec8e74d2c3a3c034eb",
                                         6};

// Example: the row with prefix "Last sync " and contains " failed: " matches "Last sync 10:00
// failed: timeout", since the prefix fits, the empty suffix fits and " failed: " is found.
bool Matches(const TKindRule& rule, std::string_view text) {
  return text.starts_with(rule.prefix) && text.ends_with(rule.suffix) &&
         (rule.contains.empty() || text.find(rule.contains) != std::string_view::npos);
}

}  // namespace

const TJournalKind& JournalKindOf(std::string_view text, EventType type) {
  // The first matching row wins, so "Last sync 10:00 failed: timeout" gets sync-failed, because
  // that row stands before the plain "Last sync " row, which would match too.
  for (const TKindRule& rule : kRules) {
    if (Matches(rule, text)) return rule.kind;
  }
  // An audit failure is treated as a warning and an audit success as information.
  switch (type) {
    case EventType::kError: return kOtherError;
    case EventType::kWarning:
    case EventType::kAuditFailure: return kOtherWarning;
    case EventType::kInformation:
    case EventType::kAuditSuccess: break;
  }
  // An EventType value outside the listed enumerators also ends here.
  return kOtherInformation;
}

const std::vector<TJournalKind>& JournalKinds() {
  static const std::vector<TJournalKind> kinds = [] {
    std::vector<TJournalKind> all;
    for (const TKindRule& rule : kRules) {
      bool seen = false;
      // Rows are deduplicated by message_id, so the two service-failed rows and the two
      // status-report-failed rows give one entry each, at the place of their first appearance.
      for (const TJournalKind& k : all) seen = seen || k.message_id == rule.kind.message_id;
      if (!seen) all.push_back(rule.kind);
    }
    all.push_back(kOtherError);
    all.push_back(kOtherWarning);
    all.push_back(kOtherInformation);
    return all;
  }();
  return kinds;
}

std::vector<std::string> JournalFields(std::string_view source, std::string_view log_name,
                                       EventType type, int category, int event_id,
                                       std::string_view text, std::string_view peer) {
  // The texts keep the CR LF line ends of their origin; the journal shows plain line breaks.
  std::string message = "MESSAGE=";
  // Only a CR directly followed by LF is dropped: "a\r\nb\rc" becomes "a\nb\rc".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    message += text[i];
  }
  // The kind is recognised from the unconverted text.
  const TJournalKind& kind = JournalKindOf(text, type);
  std::vector<std::string> fields = {
      std::move(message),
      fmt::format("MESSAGE_ID={}", kind.message_id),
      fmt::format("PRIORITY={}", kind.priority),
      fmt::format("SYSLOG_IDENTIFIER={}", source),
      fmt::format("NUVSEC_MESSAGE={}", kind.name),
      fmt::format("NUVSEC_CATEGORY={}", category),
      fmt::format("NUVSEC_EVENT_ID={}", event_id),
      fmt::format("NUVSEC_EVENT_TYPE={}", EventTypeWord(type)),
      fmt::format("NUVSEC_LOG_NAME={}", log_name)};
  // NUVSEC_PEER is left out rather than written empty.
  if (!peer.empty()) fields.push_back(fmt::format("NUVSEC_PEER={}", peer));
  return fields;
}

}  // namespace nuvsec
