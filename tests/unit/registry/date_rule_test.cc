/*
 * Checks the date helpers the registry sync relies on. They cover the day-count encoding of civil
 * date-times and the parser that turns registry date text into a UTC TDateTime. They also cover
 * the rule that reads an optional JSON member as such a date, the text form of a sync watermark
 * shifted by a zone offset, and the reading of a zone designator into minutes. Table tests run
 * each row under SCOPED_TRACE so a failing row names its input.
 */
#include "registry/date_rule.h"

#include <gtest/gtest.h>

#include <optional>

#include "registry/card_mapping.h"

namespace nuvsec {
namespace {

// Builds a TDateTime from civil fields through EncodeDateTime, so the expected values in the
// tables stay readable; the time parts default to zero, which gives midnight.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

TEST(DateTimeEncoding, DayCountsFrom18991230) {
  EXPECT_EQ(At(1899, 12, 30).days, 0.0);
  EXPECT_EQ(At(2020, 1, 1).days, 43831.0);
  // Noon adds half a day: 2024-05-02 is day 45414, so 12:00 on it is 45414.5.
  EXPECT_EQ(At(2024, 5, 2, 12).days, 45414.5);
  // Before day 0 the fraction still counts forward from the date's midnight.
  EXPECT_EQ(At(1899, 12, 29, 12).days, -1.5);
  // Decoding -1.5 gives back 29 December at 12:00, the same date and hour that were encoded.
  const TCivilDateTime back = DecodeDateTime(TDateTime{-1.5});
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 12);
  // A leap-day value one millisecond before midnight comes back field by field, so nothing in the
  // fraction pushes it into the next day.
  const TCivilDateTime c = DecodeDateTime(At(2024, 2, 29, 23, 59, 59, 999));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.millisecond, 999);
}

TEST(DateRule, ReadsIsoTextIntoUtc) {
  struct Row {
    const char* text;
    TDateTime expected;
  };
  // Each row pairs registry text with the UTC value expected. A numeric offset or zone name is
  // taken off the local time: 10:00 at +0200 gives 08:00, and 10:00 at -0130 gives 11:30. A shift
  // across midnight changes the day, and cet works like CET. Fractional seconds are kept to
  // milliseconds, and text with no zone is taken as UTC.
  const Row rows[] = {
      {"2024-05-02 10:00:00 +0200", At(2024, 5, 2, 8)},
      {"2024-05-02 10:00:00 GMT", At(2024, 5, 2, 10)},
      {"2024-05-02 10:00:00", At(2024, 5, 2, 10)},
      {"2024-05-02T10:00:00+02:00", At(2024, 5, 2, 8)},
      {"2024-05-02T10:00:00+0200", At(2024, 5, 2, 8)},
      {"2024-05-02T10:00:00Z", At(2024, 5, 2, 10)},
      {"2024-05-02T10:00:00.123456Z", At(2024, 5, 2, 10, 0, 0, 123)},
      {"2024-05-02 10:00:00 UTC", At(2024, 5, 2, 10)},
      {"2024-05-02 10:00:00 EEST", At(2024, 5, 2, 7)},
      {"2024-05-02 10:00:00 cet", At(2024, 5, 2, 9)},
      {"2024-05-02 10:00:00 -0130", At(2024, 5, 2, 11, 30)},
      {"2024-05-02 00:30:00 +0100", At(2024, 5, 1, 23, 30)},
      {"2024-05-02 10:00:00   +0200  ", At(2024, 5, 2, 8)},
      {"2024-05-02 10:00", At(2024, 5, 2, 10)},
      {"2024-05-02", At(2024, 5, 2)},
      {"2024-02-29 12:00:00", At(2024, 2, 29, 12)},
      // A designator that cannot be read leaves the value as read.
      {"2024-05-02 10:00:00 XYZ", At(2024, 5, 2, 10)},
      {"2024-05-02 10:00:00 +2", At(2024, 5, 2, 10)},
      {"2024-05-02 10:00:00 +2500", At(2024, 5, 2, 10)},
      {"2024-05-02 10:00:00 ABCDE", At(2024, 5, 2, 10)},
      // Text that is not a date gives 0.
      {"not a date", TDateTime{0}},
      {"", TDateTime{0}},
      {"2024-5-2 10:00:00", TDateTime{0}},
      {"2023-02-29 10:00:00", TDateTime{0}},
      {"2024-13-01", TDateTime{0}},
      {"2024-05-02 24:00:00", TDateTime{0}},
      {"2024-05-02 10:60:00", TDateTime{0}},
      {"2024-05-02 10:00:61", TDateTime{0}},
      {"0000-01-01", TDateTime{0}},
  };
  // SCOPED_TRACE puts the row's text into any failure message, so one bad row among many can be
  // found.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseRegistryDateTime(row.text), row.expected);
  }
}

// DateRule gives nullopt for an absent optional and for a null member, and 0 for a non-text
// member. The lookups by A and C show that JsonMember matches names without regard to case: A
// finds the null member and C the date text.
TEST(DateRule, NullMissingAndNonTextValues) {
  TJsonDocument document;
  ASSERT_TRUE(document.Parse(R"({"a": null, "b": 20240502, "c": "2024-05-02"})"));
  EXPECT_EQ(DateRule(std::nullopt), std::nullopt);
  EXPECT_EQ(DateRule(JsonMember(document.Root(), "A")), std::nullopt);
  EXPECT_EQ(DateRule(JsonMember(document.Root(), "b")), TDateTime{0});
  EXPECT_EQ(DateRule(JsonMember(document.Root(), "C")), At(2024, 5, 2));
}

TEST(WatermarkText, FormsForOffsets) {
  struct Row {
    const char* name;
    std::optional<TDateTime> watermark;
    int offset;
    const char* expected;
  };
  // With no watermark the text is a fixed start in GMT. Otherwise the UTC value is shifted by the
  // offset in minutes and printed without a zone, and an exact local midnight prints as the date
  // alone. For example, 22:00 plus 120 minutes is midnight of 3 May, and 03:00 minus 300 minutes
  // is 22:00 the day before. Half a second past midnight is not midnight, so the full time prints
  // with the milliseconds dropped.
  const Row rows[] = {
      {"none", std::nullopt, 120, "2020-01-01 00:00:00 GMT"},
      {"two hours east", At(2024, 5, 2, 8), 120, "2024-05-02 10:00:00"},
      {"midnight after the shift", At(2024, 5, 2, 22), 120, "2024-05-03"},
      {"midnight as is", At(2024, 5, 2), 0, "2024-05-02"},
      {"west of UTC", At(2024, 5, 2, 3), -300, "2024-05-01 22:00:00"},
      {"milliseconds cut, not midnight", At(2024, 5, 2, 0, 0, 0, 500), 0, "2024-05-02 00:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WatermarkText(row.watermark, row.offset), row.expected);
  }
}

// Z, signed hours with or without minutes, and known zone names read as minutes east of UTC. An
// empty, incomplete or trailing-garbage designator gives nullopt.
TEST(ZoneDesignator, Forms) {
  EXPECT_EQ(ZoneDesignatorOffset("Z"), 0);
  EXPECT_EQ(ZoneDesignatorOffset("+05:30"), 330);
  EXPECT_EQ(ZoneDesignatorOffset("-08"), -480);
  EXPECT_EQ(ZoneDesignatorOffset("MSK"), 180);
  EXPECT_EQ(ZoneDesignatorOffset("+05:3"), std::nullopt);
  EXPECT_EQ(ZoneDesignatorOffset("+0530x"), std::nullopt);
  EXPECT_EQ(ZoneDesignatorOffset(""), std::nullopt);
}

}  // namespace
}  // namespace nuvsec
