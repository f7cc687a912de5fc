// Searching a row cache by column values: the value comparison the cache uses, and
// TRowIndexes, hash indexes that answer "the first row at or after a position whose columns
// equal these values" without passing every row.
//
// TRowIndexes keeps one index per searched column list, built on its first search and kept
// right by the owner's calls as rows are appended, replaced, erased or reordered. Its answers
// are those of a scan from the position: every candidate an index gives is checked with
// SameValue, and a search the hash cannot answer exactly (NaN values, which equal every number)
// is a scan. It refers to the owner's rows, which must outlive it. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/flat_hash_map.h"
#include "base/variant.h"

namespace nuvsec {

using TRow = std::vector<TVariant>;

// -1, 0, 1: nulls first; two integers exactly; numbers and date-times by value; other kinds
// by their text.
int CompareValues(const TVariant& a, const TVariant& b);

// Equality as the cache's searches use it: null equals only null; numbers (and date-times)
// by value; a number and a text are equal when the text reads as that number; otherwise by
// CompareValues.
bool SameValue(const TVariant& a, const TVariant& b);

// A hash with SearchHash(a) == SearchHash(b) whenever SameValue(a, b), for values that are not
// NaN-like (see IsNanLike).
std::uint64_t SearchHash(const TVariant& value);
// True for values that equal every number (a NaN double or date-time, or a text reading as
// NaN); the hash cannot place them.
bool IsNanLike(const TVariant& value);

class TRowIndexes {
 public:
  explicit TRowIndexes(const std::vector<TRow>& rows) : rows_(rows) {}
  TRowIndexes(const TRowIndexes&) = delete;
  TRowIndexes& operator=(const TRowIndexes&) = delete;

  // The first position at or after `start` whose row has SameValue(row[columns[k]], values[k])
  // for every k; -1 when there is none. Builds the index of `columns` on first use.
  int Find(std::size_t start, const std::vector<int>& columns, const std::vector<TVariant>& values);

  // The owner tells about every change of its rows:
  void Clear();     // rows replaced, reordered or erased: every index is rebuilt
  void Appended();  // one row added at the end
  void Replaced(std::size_t position, const TRow& old_row);  // rows[position] was old_row

 private:
  // The positions of one hash, ascending. Most values are unique, so the first position is
  // kept inline and only repeats allocate.
  struct Bucket {
    std::uint32_t first = 0;
    std::unique_ptr<std::vector<std::uint32_t>> more;  // positions after `first`, ascending
  };
  struct Index {
    std::vector<int> columns;
    TFlatHashMap<Bucket> buckets;  // by the hash of the row's columns
    std::size_t nan_rows = 0;      // rows left out because a column is NaN-like
  };

  // The hash of `row`'s `columns`; false when one of them is NaN-like.
  static bool RowHash(const TRow& row, const std::vector<int>& columns, std::uint64_t& hash);
  static void Add(Index& index, const TRow& row, std::uint32_t position);
  static void Remove(Index& index, const TRow& row, std::uint32_t position);
  int Scan(std::size_t start, const std::vector<int>& columns,
           const std::vector<TVariant>& values) const;
  bool Matches(const TRow& row, const std::vector<int>& columns,
               const std::vector<TVariant>& values) const;

  const std::vector<TRow>& rows_;
  std::vector<Index> indexes_;  // a few at most: searched in order
};

}  // namespace nuvsec
