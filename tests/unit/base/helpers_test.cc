/*
 * Checks small shared helpers: error texts and their formatting, AddLine's separator rule,
 * conversions to and from TVariant including which strings count as numbers, account class names,
 * tick differences across the 32-bit wrap, and TDebugCriticalSection's reentrancy, exclusion and
 * observer calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/helpers.h"
#include "base/sync_lock.h"
#include "base/utf8_text.h"
#include "base/variant.h"
#include "support/expect_throw.h"

namespace nuvsec {
namespace {

TEST(Errors, BugCheckPrefixesOnlyThePlainMessage) {
  // A single plain message gets the "BUGCHECK: " prefix; a format with arguments is filled in
  // printf style and left without it.
  EXPECT_STREQ(EBugCheckError("Stream too big!").what(), "BUGCHECK: Stream too big!");
  EXPECT_STREQ(EBugCheckError("Unknown log record type %d", 5).what(),
               "Unknown log record type 5");
  EXPECT_STREQ(EDisplayError("Viga andmebaasi ühenduse loomisel: %s", "down").what(),
               "Viga andmebaasi ühenduse loomisel: down");
}

TEST(AddLine, Cases) {
  struct Row {
    const char* name;
    std::string s;
    const char* line;
    const char* separator;
    const char* expected;
  };
  // A separator is added only when the text is non-empty and does not already end with the whole
  // separator, so a lone "\r" still gets a full "\r\n".
  const Row rows[] = {
      {"empty takes the line", "", "x", "\r\n", "x"},
      {"separator added", "a", "x", "\r\n", "a\r\nx"},
      {"already ends with separator", "a\r\n", "x", "\r\n", "a\r\nx"},
      {"ends with half a separator", "a\r", "x", "\r\n", "a\r\r\nx"},
      {"empty line still separates", "a", "", ", ", "a, "},
  };
  // Each row is copied so AddLine can change row.s while the table stays const.
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    AddLine(row.s, row.line, row.separator);
    EXPECT_EQ(row.s, row.expected);
  }
}

TEST(VariantHelpers, NullForEmptyAndZero) {
  EXPECT_TRUE(StrToVarNull("").IsNull());
  EXPECT_EQ(StrToVarNull("a").AsString(), "a");
  EXPECT_TRUE(StrToVarTrunc("", 200).IsNull());
  EXPECT_TRUE(ByteToVarNull(0).IsNull());
  EXPECT_EQ(ByteToVarNull(7).AsInt64(), 7);
  EXPECT_EQ(VarToInt64Def(TVariant(), -1), -1);
  EXPECT_EQ(VarToInt64Def(TVariant("42"), -1), 42);
  // A double converts by dropping its fraction: 3.9 gives 3.
  EXPECT_EQ(VarToInt64Def(TVariant(3.9), -1), 3);
}

TEST(VariantHelpers, TruncCountsCharactersAndNeverSplitsOne) {
  const std::string ascii(250, 'a');
  EXPECT_EQ(StrToVarTrunc(ascii, 200).AsString(), std::string(200, 'a'));
  std::string estonian;
  for (int i = 0; i < 250; ++i) estonian += "õ";  // two bytes each
  const std::string cut = StrToVarTrunc(estonian, 200).AsString();
  // 250 two-byte characters are 500 bytes; the limit of 200 counts characters, so 400 bytes
  // remain.
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(CodePointCount(cut), 200u);
  EXPECT_EQ(StrToVarTrunc("short", 200).AsString(), "short");
}

TEST(Variant, ImpossibleConversionsRaise) {
  EXPECT_THROW(TVariant().AsInt64(), EVariantTypeCastError);
  EXPECT_THROW(TVariant("12x").AsInt64(), EVariantTypeCastError);
  // 1e30 is beyond the int64 range and raises rather than wrapping.
  EXPECT_THROW(TVariant(1e30).AsInt64(), EVariantTypeCastError);
  EXPECT_STREQ(EVariantTypeCastError("Null", "Int64").what(),
               "Could not convert variant of type (Null) into type (Int64)");
  EXPECT_EQ(TVariant().AsString(), "");
  EXPECT_EQ(TVariant(TDateTime{45000.5}).AsDateTime().days, 45000.5);
}

TEST(Variant, StringsConvertToNumbersOnlyWhenTheWholeTextIsOne) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> int64;  // nullopt: the conversion raises
    std::optional<double> real;
  };
  // A string converts only when all of it is one number: "1.5" works as a double but not as an
  // integer, a leading space fails both, and twenty nines overflow int64 yet parse as the double
  // 1e20.
  const Row rows[] = {
      {"42", 42, 42.0},
      {"-7", -7, -7.0},
      {"1.5", std::nullopt, 1.5},
      {"", std::nullopt, std::nullopt},
      {"12x", std::nullopt, std::nullopt},
      {" 3", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, 1e20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const TVariant value(row.text);
    if (row.int64) {
      EXPECT_EQ(value.AsInt64(), *row.int64);
    } else {
      EXPECT_THROW_MSG(value.AsInt64(), EVariantTypeCastError,
                       "Could not convert variant of type (String) into type (Int64)");
    }
    if (row.real) {
      EXPECT_EQ(value.AsDouble(), *row.real);
    } else {
      EXPECT_THROW_MSG(value.AsDouble(), EVariantTypeCastError,
                       "Could not convert variant of type (String) into type (Double)");
    }
  }
}

TEST(AccountClassToStr, NamesAndUnknown) {
  const char* names[] = {"NONE", "USER", "OPERATOR", "SUPERVISOR", "ADMINISTRATOR",
                         "SYSTEM_ACCOUNT"};
  // Classes 0 to 5 have names; 6, the first value past the table, raises a bug check.
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(AccountClassToStr(i), names[i]);
  EXPECT_THROW_MSG(AccountClassToStr(6), EBugCheckError,
                   "AccountClassToStr: Unknown class value (6)");
}

TEST(Ticks, DifferenceSurvivesAWrap) {
  // Unsigned 32-bit subtraction wraps: 0x10 ticks up to the wrap plus 0x10 after it give 0x20.
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x00000010u), 0x20);
  EXPECT_EQ(TicksBetween(100, 250), 150);
  EXPECT_GE(TicksSince(GetTickCount()), 0);
}

TEST(SyncLock, ReentrantAndExclusive) {
  TDebugCriticalSection lock;
  lock.Acquire();
  lock.Acquire();  // the holder may take it again
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    lock.Acquire();
    other_got_it = true;
    lock.Release();
  });
  lock.Release();
  // The sleep gives the other thread time to block on the lock, which is still held once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_got_it);  // one release of two still holds it
  lock.Release();
  other.join();
  EXPECT_TRUE(other_got_it);
}

TEST(SyncLock, ObserverSeesWaitAcquireRelease) {
  TDebugCriticalSection lock;
  std::vector<std::pair<int, std::string>> calls;
  // Acquire reports two states, 0 then 1, and Release reports one, 2, each with the label passed
  // in.
  lock.SetObserver([&](int state, std::string_view label, std::int32_t, std::uint32_t) {
    calls.emplace_back(state, std::string(label));
  });
  lock.Acquire("FreeQueries");
  lock.Release("FreeQueries");
  const std::vector<std::pair<int, std::string>> expected = {
      {0, "FreeQueries"}, {1, "FreeQueries"}, {2, "FreeQueries"}};
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace nuvsec
