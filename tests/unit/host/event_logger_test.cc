/*
 * Checks the text event-log writer. EscapeText escapes backslashes, carriage returns, line feeds
 * and tabs. FormatLine lays one entry out as five tab-separated fields. Lines from several writers
 * running at once reach the file whole. The concurrent test points every logger at a temporary
 * file through NUVSEC_EVENTLOG and then parses the file back with the shared test reader.
 */
#include "host/event_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "support/process.h"

namespace nuvsec {
namespace {

TEST(EventLoggerTest, EscapesBackslashAndLineBreaksAndTabs) {
  struct Row {
    const char* name;
    std::string text;
    std::string escaped;
  };
  // Doubling each backslash keeps a literal backslash followed by n apart from an escaped line
  // break. Bytes outside ASCII, as in the last row, pass through unchanged.
  const Row rows[] = {
      {"plain", "started!", "started!"},
      {"backslash", "C:\\dir\\n", "C:\\\\dir\\\\n"},
      {"crlf", "Unhandled exception!\r\nClass: X", "Unhandled exception!\\r\\nClass: X"},
      {"tab", "a\tb", "a\\tb"},
      {"empty", "", ""},
      {"utf8 untouched", "Kõik öö", "Kõik öö"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TEventLogger::EscapeText(row.text), row.escaped);
  }
}

TEST(EventLoggerTest, LineHasFiveTabSeparatedFields) {
  // The tab inside "x\ty" becomes backslash-t, so splitting the line on tabs still gives exactly
  // five fields, and the line ends in a single newline.
  EXPECT_EQ(TEventLogger::FormatLine("NuvSyncTav", EventType::kWarning, 2, 0, "x\ty"),
            "NuvSyncTav\twarning\t2\t0\tx\\ty\n");
  EXPECT_EQ(EventTypeWord(EventType::kError), "error");
  EXPECT_EQ(EventTypeWord(EventType::kInformation), "information");
  EXPECT_EQ(EventTypeWord(EventType::kAuditSuccess), "audit-success");
  EXPECT_EQ(EventTypeWord(EventType::kAuditFailure), "audit-failure");
}

// Several threads with a logger each, as the worker and connection threads and a second process
// would have: every line arrives whole and round-trips through the reader.
TEST(EventLoggerTest, ConcurrentWritersNeverInterleave) {
  test::TempDir dir;
  const std::string path = dir.File("eventlog.txt");
  // The environment is shared by the whole process, so the variable is set before any thread
  // builds its logger. It is removed only after every thread has joined.
  setenv("NUVSEC_EVENTLOG", path.c_str(), 1);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // Each line carries about 3000 bytes, so a writer that split a line into several writes would
  // leave a visible interleave.
  const std::string long_text(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TEventLogger logger("Src" + std::to_string(t), "NuvSec");
      for (int i = 0; i < kLines; ++i) {
        // The text holds a CR LF pair. Comparing it after reading shows that the reader undoes the
        // escaping: the pair is stored escaped and comes back unchanged.
        logger.LogMessage(std::to_string(i) + "\r\n" + long_text, EventType::kInformation, 0, 3);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  unsetenv("NUVSEC_EVENTLOG");

  const auto entries = test::ReadEventLog(path);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kLines));
  // next[t] is the index of the next line expected from thread t. Lines from different threads may
  // mix, but each thread's own lines must keep their order.
  std::vector<int> next(kThreads, 0);
  for (const auto& entry : entries) {
    ASSERT_EQ(entry.source.substr(0, 3), "Src");
    // A source of "Src2" gives t = 2, which selects that thread's counter.
    const int t = std::stoi(entry.source.substr(3));
    EXPECT_EQ(entry.type, "information");
    EXPECT_EQ(entry.category, 3);
    EXPECT_EQ(entry.text, std::to_string(next[t]++) + "\r\n" + long_text);
  }
}

}  // namespace
}  // namespace nuvsec
