// Runs in a process of its own: the machine's standard offset is read once per process, and
// this process's zone is two hours east of UTC with summer time, which must not be applied.
#include <gtest/gtest.h>

#include <cstdlib>

#include "registry/card_mapping.h"
#include "registry/date_rule.h"

namespace nuvsec {
namespace {

const bool kZoneSet = setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1) == 0;

TDateTime At(int y, int mo, int d, int h) { return EncodeDateTime({y, mo, d, h, 0, 0, 0}); }

TEST(WatermarkInZone, UsesStandardOffsetWithoutSummerTime) {
  ASSERT_TRUE(kZoneSet);
  EXPECT_EQ(StandardUtcOffsetMinutes(), 120);
  EXPECT_EQ(WatermarkText(At(2024, 5, 2, 8), StandardUtcOffsetMinutes()), "2024-05-02 10:00:00");
  EXPECT_EQ(WatermarkText(At(2024, 5, 2, 22), StandardUtcOffsetMinutes()), "2024-05-03");
  EXPECT_EQ(WatermarkText(At(2024, 1, 15, 21), StandardUtcOffsetMinutes()), "2024-01-15 23:00:00");
  EXPECT_EQ(SchoolCardsQuery("K", At(2024, 5, 2, 8), StandardUtcOffsetMinutes()),
            "?school=K&updated_at=2024-05-02%2010%3A00%3A00&limit=2000");
}

}  // namespace
}  // namespace nuvsec
