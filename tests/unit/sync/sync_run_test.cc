// The sync run's texts for the operator: the error file and the status line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "sync/sync_engine.h"

namespace nuvsec {
namespace {

// ErrorFileText treats CRLF, bare LF and bare CR each as one break and ends every line with CRLF.
// It keeps empty lines and adds nothing for a trailing break: a, three LFs, b gives four lines,
// two of them empty.
TEST(ErrorFile, OneCrLfTerminatedLinePerLineOfTheErrorText) {
  struct Row {
    const char* name;
    std::string text;
    std::string file;
  };
  const Row rows[] = {
      {"one entry", "Viga", "Viga\r\n"},
      {"two entries", "Üks\r\n\r\nKaks", "Üks\r\n\r\nKaks\r\n"},
      {"bare LF and CR", "a\nb\rc", "a\r\nb\r\nc\r\n"},
      {"trailing break adds no line", "a\r\n", "a\r\n"},
      {"empty lines kept", "a\n\n\nb", "a\r\n\r\n\r\nb\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorFileText(row.text), row.file);
  }
}

TEST(ErrorFile, NameIsLocalTimeFollowedByTheFixedPart) {
  // TZ is pinned so that the name does not depend on the host's zone. It is unset and tzset is
  // called again afterwards, so later tests see the default zone.
  setenv("TZ", "EET-2", 1);
  tzset();
  // 2024-03-05 07:08:09 UTC is 09:08:09 at UTC+2.
  EXPECT_EQ(ErrorFileName(1709622489), "2024-03-05_09-08-09tav_local_errors.txt");
  unsetenv("TZ");
  tzset();
}

// A default outcome reports no run. A run prints its end time (UTC here) with cards, changes and
// errors. ReportOnly drops the changes count and adds the takeover note.
TEST(RunStatus, SaysWhenTheRunEndedAndHowItWent) {
  setenv("TZ", "UTC0", 1);
  tzset();
  TRunOutcome outcome;
  EXPECT_EQ(RunStatusText(outcome), "No sync run yet");
  outcome.Ran = true;
  outcome.EndedAtUnix = 1709622489;
  outcome.Records = 342;
  outcome.Changes = 17;
  outcome.Errors = 2;
  EXPECT_EQ(RunStatusText(outcome),
            "Last sync 2024-03-05 07:08:09: 342 cards loaded, 17 changes, 2 errors");
  outcome.ReportOnly = true;
  EXPECT_EQ(RunStatusText(outcome),
            "Last sync 2024-03-05 07:08:09 (takeover report only): 342 cards loaded, 2 errors");
  // A failure stays on one line (a line break would end the status assignment) and is cut.
  outcome.Failed = true;
  // The text mixes CRLF and LF and adds 500 filler characters. The expected prefix shows CR and LF
  // each turned into a space, which gives three spaces after the colon, and the size check shows
  // the text is cut.
  outcome.Failure = "Puuduvad kasutajagrupid: \r\nÕpilaste gruppi \"X\" ei leitud!\nREADY=1" +
                    std::string(500, 'x');
  const std::string text = RunStatusText(outcome);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(text.rfind("Last sync 2024-03-05 07:08:09 failed: Puuduvad kasutajagrupid:   Õpilaste", 0), 0u)
      << text;
  EXPECT_LT(text.size(), 300u);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace nuvsec
