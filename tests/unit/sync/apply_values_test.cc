// The value conversions and comparisons the apply pass decides its writes with.
#include "sync/apply_values.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <string>

#include "db/db_error.h"

namespace nuvsec {
namespace {

// The tests add fractions to this whole value as times within the day, so kDay + 0.75 falls in the
// same day and kDay + 1 in the next.
constexpr double kDay = 45536;  // 2024-09-01

// The rows fix the accepted form: an optional sign, then decimal digits only, with leading zeros
// allowed. Spaces on either side, hexadecimal prefixes, an empty string, a lone sign and a value
// past the 32-bit range all raise EConvertError quoting the input.
TEST(DecimalToIntTest, AcceptsOnlyDecimalIntegers) {
  struct Row {
    const char* text;
    bool ok;
    std::int32_t value;
  } rows[] = {
      {"7654", true, 7654},      {"0001", true, 1},  {"-12", true, -12}, {"+12", true, 12},
      {"X123", false, 0},        {"12A4", false, 0}, {"", false, 0},     {"-", false, 0},
      {" 123", false, 0},        {"123 ", false, 0}, {"$1F", false, 0},  {"0x1F", false, 0},
      {"99999999999", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.ok) {
      EXPECT_EQ(DecimalToInt(row.text), row.value);
    } else {
      try {
        DecimalToInt(row.text);
        // ADD_FAILURE records the failure without leaving the test, so the remaining rows still
        // run.
        ADD_FAILURE() << "no error";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "'" + std::string(row.text) + "' is not a valid integer value");
      }
    }
  }
}

// A null stored value matches only a missing date, and a stored date never matches a missing one.
TEST(SameDayTest, IgnoresTheTimeOfDayAsTheDatabaseStoresIt) {
  const TVariant stored(TDateTime{kDay});
  EXPECT_TRUE(SameDay(stored, TDateTime{kDay + 0.75}));
  EXPECT_TRUE(SameDay(stored, TDateTime{kDay}));
  EXPECT_FALSE(SameDay(stored, TDateTime{kDay + 1}));
  EXPECT_FALSE(SameDay(stored, TDateTime{kDay - 0.25}));
  // Within the last tenth of a millisecond the database rounds up into the next day.
  EXPECT_FALSE(SameDay(stored, TDateTime{kDay + 1 - 1e-10}));
  // The same value compared with the next stored day passes, which shows the rounding carries it
  // into that day.
  EXPECT_TRUE(SameDay(TVariant(TDateTime{kDay + 1}), TDateTime{kDay + 1 - 1e-10}));
  EXPECT_TRUE(SameDay(TVariant(), std::nullopt));
  EXPECT_FALSE(SameDay(TVariant(), TDateTime{kDay}));
  EXPECT_FALSE(SameDay(stored, std::nullopt));
}

TEST(SameMillisecondTest, ComparesToTheMillisecond) {
  // One millisecond as a fraction of a day, since a day holds 86,400,000 milliseconds.
  const double ms = 1.0 / 86400000.0;
  const TVariant stored(TDateTime{kDay + 0.5});
  EXPECT_TRUE(SameMillisecond(stored, TDateTime{kDay + 0.5}));
  // Values 0.4 ms apart still compare equal, while a whole millisecond either way does not.
  EXPECT_TRUE(SameMillisecond(stored, TDateTime{kDay + 0.5 + 0.4 * ms}));
  EXPECT_FALSE(SameMillisecond(stored, TDateTime{kDay + 0.5 + ms}));
  EXPECT_FALSE(SameMillisecond(stored, TDateTime{kDay + 0.5 - ms}));
  EXPECT_TRUE(SameMillisecond(TVariant(), std::nullopt));
  EXPECT_FALSE(SameMillisecond(TVariant(), TDateTime{kDay}));
}

TEST(CutTextTest, CutsByCharactersAndStoresNoEmptyText) {
  // Null text and empty text both give a null value, so an empty string is never written.
  EXPECT_TRUE(CutText(std::optional<std::string>(), 5).IsNull());
  EXPECT_TRUE(CutText(std::string(), 5).IsNull());
  // Õ takes two bytes in UTF-8, so cutting to 4 characters keeps five bytes; a cut by bytes would
  // split the letter.
  EXPECT_EQ(CutText(std::string("Õunapuu"), 4).AsString(), "Õuna");
  EXPECT_EQ(CutText(std::optional<std::string>("abc"), 5).AsString(), "abc");
  EXPECT_TRUE(OptionalText(std::string()).IsNull());
  EXPECT_EQ(OptionalText(std::string("S372000987654A")).AsString(), "S372000987654A");
}

TEST(RethrowIfConnectionLostTest, OnlyALostConnectionEndsThePass) {
  // Returns true when RethrowIfConnectionLost let the error escape the inner handler, and false
  // when it returned normally.
  auto check = [](auto error) {
    try {
      try {
        throw error;
      } catch (const std::exception& e) {
        RethrowIfConnectionLost(e);
        return false;
      }
    } catch (...) {
      return true;
    }
  };
  EXPECT_TRUE(check(EDatabaseNotConnected()));
  EXPECT_TRUE(check(EDatabaseError("Error writing data to the connection.\r\n", isc_net_write_err,
                                   {isc_net_write_err})));
  // A key violation and a conversion error come back from RethrowIfConnectionLost without a throw.
  EXPECT_FALSE(check(EDatabaseError("violation of PRIMARY or UNIQUE KEY constraint.\r\n",
                                    kFbUniqueKeyViolation, {kFbUniqueKeyViolation})));
  EXPECT_FALSE(check(EConvertError("'X123' is not a valid integer value")));
}

}  // namespace
}  // namespace nuvsec
