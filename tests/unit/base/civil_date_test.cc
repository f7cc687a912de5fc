/*
 * Checks that DaysFromCivil and CivilFromDays are inverses over a table of dates. Day zero is 30
 * December 1899, and the table covers leap-year rules, dates before day zero and both ends of
 * years 1 to 9999.
 */
#include "base/civil_date.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvsec {
namespace {

TEST(CivilDateTest, DayCountsFrom18991230BothWays) {
  struct Row {
    std::string name;
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // 1900-03-01 is day 61 because 1900 has no 29 February: 1 January is day 2, 1 February is day
  // 33, and 33 + 28 = 61.
  const std::vector<Row> rows = {
      {"day zero", 1899, 12, 30, 0},
      {"day before zero", 1899, 12, 29, -1},
      {"1900 is no leap year", 1900, 3, 1, 61},
      {"first of 1900", 1900, 1, 1, 2},
      {"unix epoch", 1970, 1, 1, 25569},
      {"first of 2000", 2000, 1, 1, 36526},
      {"leap day of a 400th year", 2000, 2, 29, 36585},
      {"leap day", 2024, 2, 29, 45351},
      {"after a leap day", 2024, 3, 1, 45352},
      {"before 1899", 1800, 1, 1, -36522},
      {"leap day before 1899", 1600, 2, 29, -109512},
      {"first day of year 1", 1, 1, 1, -693593},
      {"last day of year 9999", 9999, 12, 31, 2958465},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DaysFromCivil(row.year, row.month, row.day), row.days);
    const TCivilDate date = CivilFromDays(row.days);
    EXPECT_EQ(date.year, row.year);
    EXPECT_EQ(date.month, row.month);
    EXPECT_EQ(date.day, row.day);
  }
}

}  // namespace
}  // namespace nuvsec
