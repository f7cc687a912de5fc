#include "db/row_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nuvsec {
namespace {

// Values that equal each other across kinds in every way SameValue allows, and some that
// nearly do.
std::vector<TVariant> TrickyValues() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      TVariant(),
      TVariant(0),
      TVariant(0.0),
      TVariant(-0.0),
      TVariant("0"),
      TVariant("-0"),
      TVariant(5),
      TVariant(5.0),
      TVariant("5"),
      TVariant("5.0"),
      TVariant("05"),
      TVariant("5e0"),
      TVariant(" 5"),
      TVariant("+5"),
      TVariant(TDateTime{5.0}),
      TVariant(5.5),
      TVariant("5.5"),
      TVariant(TDateTime{5.5}),
      TVariant(std::int64_t{9007199254740993}),
      TVariant(std::int64_t{9007199254740992}),
      TVariant(9007199254740992.0),
      TVariant("9007199254740993"),
      TVariant(TDateTime{45000.75}),
      TVariant("45000.75"),
      TVariant(""),
      TVariant("abc"),
      TVariant("ABC"),
      TVariant("1e400"),
      TVariant(inf),
      TVariant("inf"),
      TVariant(TDateTime{inf}),
      TVariant(nan),
      TVariant("nan"),
      TVariant(TDateTime{nan}),
  };
}

TEST(RowSearch, EqualValuesHashEqual) {
  const std::vector<TVariant> values = TrickyValues();
  int equal_pairs_across_kinds = 0;
  for (const TVariant& a : values) {
    for (const TVariant& b : values) {
      if (!SameValue(a, b) || IsNanLike(a) || IsNanLike(b)) continue;
      SCOPED_TRACE(a.AsString() + " / " + b.AsString());
      EXPECT_EQ(SearchHash(a), SearchHash(b));
      if (a.kind() != b.kind()) ++equal_pairs_across_kinds;
    }
  }
  // The pool really exercises the links between kinds (integer, double, text, date-time).
  EXPECT_GT(equal_pairs_across_kinds, 20);
}

TEST(RowSearch, NanLikeValuesAreTheOnesThatEqualEveryNumber) {
  for (const TVariant& value : TrickyValues()) {
    SCOPED_TRACE(value.AsString());
    const bool equals_all = SameValue(value, TVariant(1)) && SameValue(value, TVariant(-7.5));
    EXPECT_EQ(IsNanLike(value), equals_all);
  }
}

// The first row at or after `start` that a plain scan finds.
int ScanFrom(const std::vector<TRow>& rows, std::size_t start, const std::vector<int>& columns,
             const std::vector<TVariant>& values) {
  for (std::size_t r = start; r < rows.size(); ++r) {
    bool match = true;
    for (std::size_t k = 0; k < columns.size() && match; ++k) {
      match = SameValue(rows[r][static_cast<std::size_t>(columns[k])], values[k]);
    }
    if (match) return static_cast<int>(r);
  }
  return -1;
}

// Random rows over a small pool (so searches often match several rows), changed at random the
// ways a dataset changes them, and searched with random column lists: every answer must be
// the scan's.
TEST(RowSearch, IndexesAnswerAsTheScanThroughRandomChanges) {
  std::vector<TVariant> pool = TrickyValues();
  for (int i = 0; i < 6; ++i) pool.emplace_back("name" + std::to_string(i));
  std::mt19937 rng(20240502);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto random_row = [&] {
    TRow row(4);
    for (TVariant& value : row) value = pool[pick(pool.size())];
    // Mostly clean rows, so the indexes (not their scan fallback) answer most searches.
    for (TVariant& value : row) {
      if (IsNanLike(value) && pick(8) != 0) value = TVariant(7);
    }
    return row;
  };
  const std::vector<std::vector<int>> column_lists = {{0}, {1}, {0, 1}, {1, 0}, {2, 3, 0}, {3}};

  std::vector<TRow> rows;
  TRowIndexes indexes(rows);
  for (int i = 0; i < 60; ++i) rows.push_back(random_row());
  int found = 0;
  for (int step = 0; step < 8000; ++step) {
    const std::size_t op = pick(100);
    if (op < 8) {
      rows.push_back(random_row());
      indexes.Appended();
    } else if (op < 18 && !rows.empty()) {
      const std::size_t at = pick(rows.size());
      TRow old = rows[at];
      rows[at] = random_row();
      indexes.Replaced(at, old);
    } else if (op < 20 && !rows.empty()) {
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pick(rows.size())));
      indexes.Clear();
    } else if (op < 21) {
      std::shuffle(rows.begin(), rows.end(), rng);
      indexes.Clear();
    } else {
      const std::vector<int>& columns = column_lists[pick(column_lists.size())];
      std::vector<TVariant> values;
      const bool from_row = !rows.empty() && pick(2) == 0;
      const std::size_t source = from_row ? pick(rows.size()) : 0;
      for (int column : columns) {
        values.push_back(from_row ? rows[source][static_cast<std::size_t>(column)]
                                  : pool[pick(pool.size())]);
      }
      const std::size_t start = pick(rows.size() + 2);
      const int expected = ScanFrom(rows, start, columns, values);
      ASSERT_EQ(indexes.Find(start, columns, values), expected) << "step " << step;
      if (expected >= 0) ++found;
    }
  }
  EXPECT_GT(found, 1000);  // the searches were not all misses
}

}  // namespace
}  // namespace nuvsec
