// Bounds on quoted texts and on repeated entries of the service log and the crash reporter.
#include "base/log_limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crash_reporter.h"
#include "base/service_log.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

// A text within the limit is returned as it is; a longer one is cut to at most limit bytes, backed
// off to the start of a character, and followed by a marker giving the full byte count.
TEST(QuoteForLog, CutsLongTextsOnACharacterWithAMarker) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Row rows[] = {
      {"short", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"one byte over", "abcd", 3, "abc… [cut, 4 bytes in all]"},
      // "ä" is two bytes: a cut after its first byte backs off before it.
      {"inside a character", "aä", 2, "a… [cut, 3 bytes in all]"},
      {"after a character", "äb", 2, "ä… [cut, 3 bytes in all]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(QuoteForLog(row.text, row.limit), row.expected);
  }
  // With the default limit, even a 16 MiB text stays within kLogQuoteBytes plus 40 bytes for the
  // marker.
  const std::string huge(16u << 20, 'x');
  EXPECT_LE(QuoteForLog(huge).size(), kLogQuoteBytes + 40);
}

TEST(RepeatLimiter, HoldsBackRepeatsWithinTheWindowAndSummarisesThemOnce) {
  TRepeatLimiter limiter(1000ms);
  // Time is passed in explicitly from a fixed point, so the windows do not depend on the real
  // clock.
  const auto t0 = TRepeatLimiter::Clock::time_point{} + 1h;
  // The tag given with the first admission of "a" is the one reported in its summary.
  EXPECT_TRUE(limiter.Admit("a", "text a", t0, 7));
  EXPECT_TRUE(limiter.Admit("b", "text b", t0));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.Admit("a", "text a", t0 + 10ms));
  EXPECT_TRUE(limiter.TakeSummaries(t0 + 999ms).empty());  // window still open

  // At exactly 1000 ms the window has ended; only keys held back at least once get a summary.
  const auto summaries = limiter.TakeSummaries(t0 + 1000ms);
  ASSERT_EQ(summaries.size(), 1u);  // "b" had no repeats
  EXPECT_EQ(summaries[0].count, 5u);
  EXPECT_EQ(summaries[0].tag, 7);
  EXPECT_EQ(TRepeatLimiter::SummaryText(summaries[0]), "text a … repeated 5 times");
  EXPECT_TRUE(limiter.TakeSummaries(t0 + 5s).empty());     // handed out once
  EXPECT_TRUE(limiter.Admit("a", "text a", t0 + 1001ms));  // a new window
}

TEST(RepeatLimiter, AKeyAdmittedAgainAfterItsWindowKeepsTheOldCountForTheSummary) {
  TRepeatLimiter limiter(100ms);
  const auto t0 = TRepeatLimiter::Clock::time_point{} + 1h;
  EXPECT_TRUE(limiter.Admit("a", "a", t0));
  EXPECT_FALSE(limiter.Admit("a", "a", t0 + 1ms));
  // The repeat at 1 ms was counted in the first window; admitting "a" again at 200 ms starts a new
  // window, yet the summary still reports that one repeat.
  EXPECT_TRUE(limiter.Admit("a", "a", t0 + 200ms));
  const auto summaries = limiter.TakeSummaries(t0 + 200ms);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].count, 1u);
}

TEST(RepeatLimiter, BeyondTheKeyLimitEntriesPassUntracked) {
  // Only two keys are tracked: later keys are always admitted, while "a", already tracked, is
  // still limited.
  TRepeatLimiter limiter(1h, 2);
  const auto t0 = TRepeatLimiter::Clock::time_point{} + 1h;
  EXPECT_TRUE(limiter.Admit("a", "a", t0));
  EXPECT_TRUE(limiter.Admit("b", "b", t0));
  EXPECT_TRUE(limiter.Admit("c", "c", t0));
  EXPECT_TRUE(limiter.Admit("c", "c", t0));  // never lost, only not limited
  EXPECT_FALSE(limiter.Admit("a", "a", t0));
}

TEST(LimitRepeats, IdenticalEntriesAreSummarisedBeforeTheNextEntryAndAtTheEnd) {
  struct Entry {
    std::string text;
    EventType type;
    int category;
  };
  std::vector<Entry> entries;
  {
    // LimitRepeats wraps the given sink with a 50 ms window; the event type is part of the key, so
    // the error with the same text passes as a new entry.
    ServiceLogSink sink = LimitRepeats(
        [&](std::string_view text, EventType type, int, int category) {
          entries.push_back({std::string(text), type, category});
        },
        50ms);
    for (int i = 0; i < 100; ++i) sink("same warning", EventType::kWarning, 0, 2);
    sink("same warning", EventType::kError, 0, 1);  // another type is another entry
    ASSERT_EQ(entries.size(), 2u);
    std::this_thread::sleep_for(60ms);
    // After the window, the next entry first flushes the summary of the 99 held-back warnings,
    // with their type and category, then passes itself.
    sink("other", EventType::kWarning, 0, 2);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].text, "same warning … repeated 99 times");
    EXPECT_EQ(entries[2].type, EventType::kWarning);
    EXPECT_EQ(entries[2].category, 2);
    EXPECT_EQ(entries[3].text, "other");
    sink("other", EventType::kWarning, 0, 2);
    // Information entries are few by nature and each is kept.
    sink("rejected", EventType::kInformation, 0, 3);
    sink("rejected", EventType::kInformation, 0, 3);
    ASSERT_EQ(entries.size(), 6u);
    // A 100000-byte text is passed on shortened.
    sink(std::string(100000, 'y'), EventType::kError, 0, 1);
    EXPECT_LT(entries.back().text.size(), 70000u);
  }
  // The sink's end writes what was still held back.
  EXPECT_EQ(entries.back().text, "other … repeated 1 time");
}

// Wraps a runtime_error in an exception_ptr, the form ReportCrash takes.
std::exception_ptr Failure(const std::string& message) {
  return std::make_exception_ptr(std::runtime_error(message));
}

TEST(CrashReportLimits, RepeatsAreHeldBackTextsCutAndTheFolderBounded) {
  test::TempDir dir;
  setenv("NUVSEC_CRASH_DIR", dir.path().c_str(), 1);
  // At most three reports are kept in the folder.
  setenv("NUVSEC_CRASH_MAX_REPORTS", "3", 1);
  // The first report returns its file path; the ten identical reports after it return an empty
  // string.
  const std::string first = ReportCrash(Failure("limits: flood"), "IP: 10.0.0.1");
  EXPECT_FALSE(first.empty());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ReportCrash(Failure("limits: flood"), "IP: 10.0.0.1"), "");

  // A 16 MiB message and 1 MiB of context still give a file under 16 KiB that carries the cut
  // marker.
  const std::string huge =
      ReportCrash(Failure("limits: " + std::string(16u << 20, 'A')), std::string(1u << 20, 'C'));
  ASSERT_FALSE(huge.empty());
  EXPECT_LT(test::ReadFile(huge).size(), 16u * 1024);
  EXPECT_NE(test::ReadFile(huge).find("bytes in all]"), std::string::npos);

  for (int i = 0; i < 5; ++i) ReportCrash(Failure("limits: distinct " + std::to_string(i)), "");
  unsetenv("NUVSEC_CRASH_DIR");
  unsetenv("NUVSEC_CRASH_MAX_REPORTS");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Seven reports were written (the first, the huge one and five distinct), and only three remain.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(first));  // the oldest went first
}

}  // namespace
}  // namespace nuvsec
