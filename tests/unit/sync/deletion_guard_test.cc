// The mass-deletion guard's limits and texts.
#include "sync/deletion_guard.h"

#include <gtest/gtest.h>

namespace nuvsec {
namespace {

// A count is beyond the limit only when it exceeds both the minimum and the given percent of the
// active rows. For 21 of 100 at 20 percent the share is 20, and 21 passes both 20 and 10. For 25
// of 500 the count stays under its share of 100.
TEST(DeletionGuardTest, LimitNeedsBothTheShareAndTheMinimum) {
  struct Row {
    const char* name;
    std::int64_t deletions, active;
    int percent, minimum;
    bool beyond;
  };
  // The last row multiplies two billion by 99, past the 32-bit range, and still expects the
  // correct answer.
  const Row rows[] = {
      {"the minimum itself is allowed", 10, 10, 20, 10, false},
      {"above both", 11, 50, 20, 10, true},
      {"exactly the share is allowed", 20, 100, 20, 10, false},
      {"just above the share", 21, 100, 20, 10, true},
      {"a large school's small share", 25, 500, 20, 10, false},
      {"everything at 100 percent", 500, 500, 100, 10, false},
      {"above 100 percent", 500, 500, 150, 10, false},
      {"no rows at all", 0, 0, 20, 10, false},
      {"strictest: any deletion", 1, 1000, 0, 0, true},
      {"a negative share counts as 0", 11, 1000, -5, 10, true},
      {"a negative minimum counts as 0", 1, 1, 20, -3, true},
      {"no overflow on large counts", 2'000'000'000, 2'000'000'000, 99, 10, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BeyondDeletionLimit(row.deletions, row.active, row.percent, row.minimum), row.beyond);
  }
}

// Either count over its own limit asks for confirmation; at 100 percent neither 21 users nor 21
// cards of 100 can pass the share.
TEST(DeletionGuardTest, EitherUsersOrCardsNeedConfirmation) {
  TSetupValues setup;  // 20 percent, more than 10 rows
  TDeletionGuardState guard;
  guard.ActiveUsers = 100;
  guard.ActiveCards = 100;
  EXPECT_FALSE(DeletionsNeedConfirmation(guard, setup));
  guard.Users = 21;
  EXPECT_TRUE(DeletionsNeedConfirmation(guard, setup));
  guard.Users = 0;
  guard.Cards = 21;
  EXPECT_TRUE(DeletionsNeedConfirmation(guard, setup));
  setup.MaxDeletePercent = 100;
  EXPECT_FALSE(DeletionsNeedConfirmation(guard, setup));
}

TEST(DeletionGuardTest, TextsNameTheCountsAndTheConfirmation) {
  TSetupValues setup;
  TDeletionGuardState guard;
  guard.Users = 500;
  guard.ActiveUsers = 500;
  guard.Cards = 612;
  guard.ActiveCards = 612;
  const std::string text = DeletionGuardErrorText(guard, setup);
  // rfind with start position 0 can only match at the start, so this checks that the text begins
  // with the sentence.
  EXPECT_EQ(text.rfind("Kustutamise kaitse: sünkroniseerimine oleks kustutanud 500 kasutajat 500 "
                       "aktiivsest ja 612 kaarti 612-st, rohkem kui lubatud (20% ja üle 10 kirje).",
                       0),
            0u)
      << text;
  // The text also names the command-line option and the setting that lift the guard.
  EXPECT_NE(text.find("\"nuvsec-core sync --allow-mass-delete\""), std::string::npos);
  EXPECT_NE(text.find("\"Suurim kustutatav osa (%)\" väärtusele 100"), std::string::npos);
  EXPECT_EQ(DeletionGuardSummaryLine(guard),
            "Kustutamise kaitse: kustutamata jäeti 500 kasutajat ja 612 kaarti");
}

}  // namespace
}  // namespace nuvsec
