/*
 * Compares the cell values of a row cache and finds the first row, at or after a position, whose
 * chosen columns equal given values. CompareValues orders two values and SameValue builds equality
 * on it. Place turns a value into a 64-bit hash so that values SameValue links share a hash, and
 * it reports the values it cannot place. TRowIndexes builds one hash index per column list on the
 * first Find for that list and maps each row hash to its ascending positions. Every candidate is
 * confirmed with Matches, so a hash collision only costs a check.
 */
#include "db/row_search.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace nuvsec {
namespace {

bool IsNumber(const TVariant& v) {
  return v.kind() == TVariant::Kind::kInteger || v.kind() == TVariant::Kind::kDouble;
}

// The whole text as a double, exactly as TVariant::AsDouble reads it; false when it is not one.
bool ReadNumber(const std::string& text, double& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Only a text read to its very end counts, so "12abc" and " 12" are not numbers, while
  // from_chars does read "nan" and "inf".
  return ec == std::errc() && end == text.data() + text.size();
}

// Alternates xor-shifts with multiplications by odd constants. Each step can be undone, so
// distinct inputs always give distinct outputs, and a change in low bits spreads over the whole
// word.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Fixed hashes that keep null, and texts placed by their bytes, apart from the hashes that numbers
// get.
constexpr std::uint64_t kNullHash = 0x6a09e667f3bcc908ULL;
constexpr std::uint64_t kTextTag = 0xbb67ae8584caa73bULL;

constexpr std::uint64_t kSeed = 0x3c6ef372fe94f82bULL;

// Folds one column's hash into the running row hash. The shifts of `hash` make the result depend
// on column order, so the same values in swapped columns usually hash differently.
std::uint64_t Combine(std::uint64_t hash, std::uint64_t value_hash) {
  return Mix(hash ^ (value_hash + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2)));
}

std::uint64_t NumberHash(double value) {
  // -0.0 == 0 holds, so this stores +0.0 in place of -0.0. Their bit patterns differ and would
  // otherwise hash apart, although SameValue finds them equal.
  if (value == 0) value = 0;  // -0 equals 0
  return Mix(std::bit_cast<std::uint64_t>(value));
}

}  // namespace

int CompareValues(const TVariant& a, const TVariant& b) {
  // Nulls sort before everything and equal each other: (null, 5) gives -1, (5, null) gives 1 and
  // (null, null) gives 0.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
  // Two integers are compared as int64, because converting both to double could make distinct
  // large values equal, such as 2^53 and 2^53+1.
  if (a.kind() == TVariant::Kind::kInteger && b.kind() == TVariant::Kind::kInteger) {
    const auto x = a.AsInt64(), y = b.AsInt64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Any other mix of numbers and date-times is compared as doubles, a date-time by its days, so
  // integer 2 equals double 2.0.
  if ((IsNumber(a) || a.kind() == TVariant::Kind::kDateTime) &&
      (IsNumber(b) || b.kind() == TVariant::Kind::kDateTime)) {
    const double x = a.kind() == TVariant::Kind::kDateTime ? a.AsDateTime().days : a.AsDouble();
    const double y = b.kind() == TVariant::Kind::kDateTime ? b.AsDateTime().days : b.AsDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Two strings compare by bytes without copying. Any other mix, such as a date-time with a text,
  // compares their AsString texts.
  const std::string* x = a.IfString();
  const std::string* y = b.IfString();
  if (x != nullptr && y != nullptr) {
    const int order = x->compare(*y);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  const std::string xs = a.AsString(), ys = b.AsString();
  return xs < ys ? -1 : (xs > ys ? 1 : 0);
}

bool SameValue(const TVariant& a, const TVariant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  // Exactly one side is an integer or double, and the other side goes through AsDouble. If
  // AsDouble throws EVariantTypeCastError, the values are unequal and the error does not escape.
  if (IsNumber(a) != IsNumber(b)) {
    // A number and a text are equal when the text is that number.
    try {
      return IsNumber(a) ? CompareValues(a, TVariant(b.AsDouble())) == 0
                         : CompareValues(TVariant(a.AsDouble()), b) == 0;
    } catch (const EVariantTypeCastError&) {
      return false;
    }
  }
  return CompareValues(a, b) == 0;
}

namespace {

// Values that SameValue links are all placed by one double: integers, doubles and date-times
// by their value, a text reading as a number by that number (a date-time equals a text only
// when the text is the date-time's number written out). Other texts are equal only to the same
// text, and are placed by their bytes. False for a NaN-like value, which has no place.
bool Place(const TVariant& value, std::uint64_t& hash) {
  double number = 0;
  switch (value.kind()) {
    case TVariant::Kind::kNull:
      hash = kNullHash;
      return true;
    case TVariant::Kind::kInteger:
    case TVariant::Kind::kDouble:
      number = value.AsDouble();
      break;
    case TVariant::Kind::kDateTime:
      number = value.AsDateTime().days;
      break;
    case TVariant::Kind::kString: {
      // Text "2.5" reads as 2.5 and hashes like double 2.5, while text "abc" is hashed by its
      // bytes, xored with kTextTag and mixed.
      const std::string text = value.AsString();
      if (!ReadNumber(text, number)) {
        hash = Mix(std::hash<std::string_view>()(text) ^ kTextTag);
        return true;
      }
      break;
    }
  }
  // A NaN from a double, a date-time or a text leaves `hash` untouched and returns false.
  if (std::isnan(number)) return false;
  hash = NumberHash(number);
  return true;
}

}  // namespace

std::uint64_t SearchHash(const TVariant& value) {
  std::uint64_t hash = 0;
  // The result of Place is ignored, so a NaN-like value gets hash 0.
  Place(value, hash);
  return hash;
}

bool IsNanLike(const TVariant& value) {
  std::uint64_t hash = 0;
  return !Place(value, hash);
}

bool TRowIndexes::RowHash(const TRow& row, const std::vector<int>& columns, std::uint64_t& hash) {
  // Starts from kSeed and folds in each listed column in list order. Every index in `columns` must
  // lie within `row`.
  hash = kSeed;
  for (int column : columns) {
    std::uint64_t value_hash = 0;
    if (!Place(row[static_cast<std::size_t>(column)], value_hash)) return false;
    hash = Combine(hash, value_hash);
  }
  return true;
}

void TRowIndexes::Add(Index& index, const TRow& row, std::uint32_t position) {
  std::uint64_t hash = 0;
  // Rows with a NaN-like cell get no bucket; they are only counted.
  if (!RowHash(row, index.columns, hash)) {
    ++index.nan_rows;
    return;
  }
  auto [bucket, added] = index.buckets.try_emplace(hash);
  if (added) {
    bucket->first = position;
    return;
  }
  if (bucket->more == nullptr) bucket->more = std::make_unique<std::vector<std::uint32_t>>();
  std::vector<std::uint32_t>& more = *bucket->more;
  // Keeps `first` the smallest position and `more` ascending. Adding 2 to {first 5, more [9]}
  // gives {2, [5, 9]}; adding 7 instead gives {5, [7, 9]}.
  if (position < bucket->first) {
    more.insert(more.begin(), bucket->first);
    bucket->first = position;
  } else {
    more.insert(std::lower_bound(more.begin(), more.end(), position), position);
  }
}

void TRowIndexes::Remove(Index& index, const TRow& row, std::uint32_t position) {
  std::uint64_t hash = 0;
  // The hash is computed again from the row, so this needs the same content Add saw for this
  // position; that is why Replaced passes the old row.
  if (!RowHash(row, index.columns, hash)) {
    --index.nan_rows;
    return;
  }
  Bucket* bucket = index.buckets.find(hash);
  if (bucket == nullptr) return;
  std::vector<std::uint32_t>* more = bucket->more.get();
  // When `first` leaves, the smallest of `more` takes its place. A bucket is erased only when its
  // last position goes.
  if (bucket->first == position) {
    if (more == nullptr || more->empty()) {
      index.buckets.erase(hash);
      return;
    }
    bucket->first = more->front();
    more->erase(more->begin());
    return;
  }
  if (more == nullptr) return;
  auto at = std::lower_bound(more->begin(), more->end(), position);
  if (at != more->end() && *at == position) more->erase(at);
}

bool TRowIndexes::Matches(const TRow& row, const std::vector<int>& columns,
                          const std::vector<TVariant>& values) const {
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (!SameValue(row[static_cast<std::size_t>(columns[k])], values[k])) return false;
  }
  return true;
}

// A plain linear search from `start`; every indexed answer must equal what this would return.
int TRowIndexes::Scan(std::size_t start, const std::vector<int>& columns,
                      const std::vector<TVariant>& values) const {
  for (std::size_t r = start; r < rows_.size(); ++r) {
    if (Matches(rows_[r], columns, values)) return static_cast<int>(r);
  }
  return -1;
}

int TRowIndexes::Find(std::size_t start, const std::vector<int>& columns,
                      const std::vector<TVariant>& values) {
  // Nothing lies at or after `start`, so the search returns before any index is built.
  if (start >= rows_.size()) return -1;
  std::uint64_t hash = kSeed;
  // Values are hashed in the given order, just as RowHash hashes columns, so values[k] pairs with
  // columns[k]. A NaN-like search value equals every number and cannot be looked up by hash.
  for (const TVariant& value : values) {
    std::uint64_t value_hash = 0;
    if (!Place(value, value_hash)) return Scan(start, columns, values);
    hash = Combine(hash, value_hash);
  }

  Index* index = nullptr;
  // Indexes are keyed by the exact column list, order included, so {1, 2} and {2, 1} get separate
  // indexes.
  for (Index& kept : indexes_) {
    if (kept.columns == columns) {
      index = &kept;
      break;
    }
  }
  if (index == nullptr) {
    index = &indexes_.emplace_back();
    index->columns = columns;
    index->buckets.reserve(rows_.size());
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      Add(*index, rows_[r], static_cast<std::uint32_t>(r));
    }
  }
  // An indexed row with a NaN-like cell equals any number but has no bucket. While such a row
  // exists, the index could miss it, so every search scans.
  if (index->nan_rows > 0) return Scan(start, columns, values);

  const Bucket* bucket = index->buckets.find(hash);
  if (bucket == nullptr) return -1;
  // `first` is the smallest position. If it lies before `start`, or is a collision that does not
  // match, the search goes on in `more` from the first position not below `start`.
  if (bucket->first >= start && Matches(rows_[bucket->first], columns, values)) {
    return static_cast<int>(bucket->first);
  }
  if (bucket->more == nullptr) return -1;
  const std::vector<std::uint32_t>& more = *bucket->more;
  for (auto p = std::lower_bound(more.begin(), more.end(), start); p != more.end(); ++p) {
    if (Matches(rows_[*p], columns, values)) return static_cast<int>(*p);
  }
  return -1;
}

void TRowIndexes::Clear() { indexes_.clear(); }

void TRowIndexes::Appended() {
  // Called after the row is pushed, so its position is size()-1. Being the largest position, Add
  // places it last in its bucket.
  const auto position = static_cast<std::uint32_t>(rows_.size() - 1);
  for (Index& index : indexes_) Add(index, rows_.back(), position);
}

void TRowIndexes::Replaced(std::size_t position, const TRow& old_row) {
  for (Index& index : indexes_) {
    Remove(index, old_row, static_cast<std::uint32_t>(position));
    Add(index, rows_[position], static_cast<std::uint32_t>(position));
  }
}

}  // namespace nuvsec
