// The journal's view of the service log: the kind, message id and priority of every kind of
// entry, the fields of one entry, and the peer address a connection thread gives its entries.
#include "host/journal_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nuvsec {
namespace {

TEST(JournalCatalog, EveryKindOfEntryIsRecognisedWithItsPriority) {
  struct Row {
    std::string text;
    EventType type;
    const char* kind;
    int priority;
  };
  // Each row gives a text and an event type, with the kind name and priority expected for them.
  // Several texts can share a kind: both "Service failed" forms give service-failed, and both
  // status calls give status-report-failed. A text no row recognises falls back by its type: error
  // gives 3, warning and audit failure give 4, and information gives 6.
  const Row rows[] = {
      {"Nuvsec Sync Client (TAV) started!", EventType::kInformation, "service-started", 5},
      {"Nuvsec Sync Client (TAV) stopping!", EventType::kInformation, "service-stopping", 5},
      {"Nuvsec Sync Client (TAV) stopping for system shutdown!", EventType::kInformation,
       "service-shutdown", 5},
      {"Nuvsec Sync Client (TAV) installed!", EventType::kInformation, "service-installed", 5},
      {"Nuvsec Sync Client (TAV) uninstalled!", EventType::kInformation, "service-uninstalled",
       5},
      {"Nuvsec TAV sync service is now online!", EventType::kInformation, "service-online", 5},
      {"Executable integrity check failed: the digest file /opt/x.sha256 is missing",
       EventType::kError, "integrity-check-failed", 2},
      {"Critical error on service startup:\r\nESocketError\r\nSocket error #98",
       EventType::kError, "critical-error", 2},
      {"Unhandled exception!\r\nClass: X\r\nMessage: y", EventType::kError,
       "unhandled-exception", 2},
      {"Service failed on execute: boom", EventType::kError, "service-failed", 3},
      {"Service failed in custom message(200): boom", EventType::kError, "service-failed", 3},
      {"Sync service connection rejected - wrong password", EventType::kInformation,
       "wrong-password", 4},
      {"Service disconnected with error\r\nService: DataModule1\r\n", EventType::kWarning,
       "connection-error", 4},
      {"Test connect to database failed: no server", EventType::kWarning,
       "database-test-failed", 4},
      {"Andmebaasi ühendus katkenud!\r\nnetwork error", EventType::kError, "database-lost", 3},
      {"Log buffer discarded a record that could not be written:\r\nx", EventType::kError,
       "event-discarded", 3},
      {"Last sync 2024-05-01 12:30:05: 342 cards loaded, 17 changes, 0 errors",
       EventType::kInformation, "sync-done", 6},
      {"Last sync 2024-05-01 12:30:05 failed: Viga kirjete laadimisel TAV liidesest: x",
       EventType::kInformation, "sync-failed", 4},
      {"ReportStatus: Connection refused", EventType::kWarning, "status-report-failed", 4},
      {"NotifyStatusText: Connection refused", EventType::kWarning, "status-report-failed", 4},
      {"something new", EventType::kError, "other-error", 3},
      {"something new", EventType::kWarning, "other-warning", 4},
      {"something new", EventType::kAuditFailure, "other-warning", 4},
      {"something new", EventType::kInformation, "other-information", 6},
      // A text that only mentions a kind's words elsewhere is not that kind.
      {"The word started! is here too: no", EventType::kInformation, "other-information", 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The kind is bound by const reference, so JournalKindOf must return an object that outlives
    // this loop body.
    const TJournalKind& kind = JournalKindOf(row.text, row.type);
    EXPECT_EQ(kind.name, row.kind);
    EXPECT_EQ(kind.priority, row.priority);
  }
}

TEST(JournalCatalog, MessageIdsAreStableHexAndOnePerKind) {
  // insert().second is false on a repeat, so any name or message id shared by two kinds fails the
  // test.
  std::set<std::string_view> names, ids;
  for (const TJournalKind& kind : JournalKinds()) {
    SCOPED_TRACE(kind.name);
    // Every id must be exactly 32 lowercase hex digits; an uppercase digit fails the check.
    EXPECT_EQ(kind.message_id.size(), 32u);
    EXPECT_TRUE(std::all_of(kind.message_id.begin(), kind.message_id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    EXPECT_TRUE(names.insert(kind.name).second);
    EXPECT_TRUE(ids.insert(kind.message_id).second);
  }
  // The id operators filter on does not change between releases.
  EXPECT_EQ(JournalKindOf("Sync service connection rejected - wrong password",
                          EventType::kInformation)
                .message_id,
            "e0ad3777d67e41ff9f83f12aa77d853e");
}

TEST(JournalCatalog, FieldsOfOneEntry) {
  // The arguments are source, log name, type, category 2, event id 0, a text with CR LF pairs and
  // one lone CR, and the peer address.
  const std::vector<std::string> fields =
      JournalFields("NuvSyncTav", "NuvSec", EventType::kWarning, 2, 0,
                    "Service disconnected with error\r\nIP: 10.0.0.7\r\nlone\rCR", "10.0.0.7");
  // The fields keep a fixed order: MESSAGE, MESSAGE_ID, PRIORITY and SYSLOG_IDENTIFIER come first,
  // then the NUVSEC_ fields. Each CR LF pair becomes a single LF while the lone CR stays. The text
  // is recognised as connection-error, which supplies the id and PRIORITY 4, and NUVSEC_MESSAGE
  // carries that kind name.
  const std::vector<std::string> expected = {
      "MESSAGE=Service disconnected with error\nIP: 10.0.0.7\nlone\rCR",
      "MESSAGE_ID=1d67548ab06b4f4885c3709ec6d8cf7f",
      "PRIORITY=4",
      "SYSLOG_IDENTIFIER=NuvSyncTav",
      "NUVSEC_MESSAGE=connection-error",
      "NUVSEC_CATEGORY=2",
      "NUVSEC_EVENT_ID=0",
      "NUVSEC_EVENT_TYPE=warning",
      "NUVSEC_LOG_NAME=NuvSec",
      "NUVSEC_PEER=10.0.0.7"};
  EXPECT_EQ(fields, expected);

  // With an empty peer the list ends at NUVSEC_LOG_NAME, so no NUVSEC_PEER field is added. The
  // trailing CR LF becomes one LF.
  const std::vector<std::string> no_peer =
      JournalFields("NuvSyncTav.exe", "Application", EventType::kInformation, 3, 0, "x\r\n", "");
  EXPECT_EQ(no_peer.front(), "MESSAGE=x\n");
  EXPECT_EQ(no_peer.back(), "NUVSEC_LOG_NAME=Application");
}

TEST(JournalCatalog, PeerScopeIsPerThreadAndNests) {
  // No scope is active yet on the test thread, so the peer is empty.
  EXPECT_EQ(CurrentLogPeer(), "");
  {
    TLogPeerScope outer("192.0.2.1");
    EXPECT_EQ(CurrentLogPeer(), "192.0.2.1");
    std::string seen_elsewhere = "unset";
    // A fresh thread sees an empty peer while the outer scope is still active, so the peer is kept
    // per thread.
    std::thread([&] { seen_elsewhere = CurrentLogPeer(); }).join();
    EXPECT_EQ(seen_elsewhere, "");
    {
      // The inner scope hides the outer address. When it ends, the outer address comes back rather
      // than an empty one.
      TLogPeerScope inner("192.0.2.2");
      EXPECT_EQ(CurrentLogPeer(), "192.0.2.2");
    }
    EXPECT_EQ(CurrentLogPeer(), "192.0.2.1");
  }
  EXPECT_EQ(CurrentLogPeer(), "");
}

}  // namespace
}  // namespace nuvsec
