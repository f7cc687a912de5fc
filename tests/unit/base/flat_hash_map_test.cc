#include "base/flat_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

namespace nuvsec {
namespace {

// Random inserts, overwrites and erases, checked after every step against std::unordered_map.
// Few distinct keys in a small table give long probe runs, so erasing from the middle of a run
// (the backward shift) is exercised thousands of times.
TEST(FlatHashMap, AgreesWithUnorderedMapUnderInsertsAndErases) {
  struct Row {
    const char* name;
    std::uint64_t key_count;
    std::uint64_t key_stride;  // multiples of a large stride: keys equal in their low bits
  };
  const Row rows[] = {
      {"dense small keys", 40, 1},
      {"keys equal in their low 32 bits", 40, std::uint64_t{1} << 32},
      {"many keys", 5000, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 random(42);
    TFlatHashMap<std::string> map;
    std::unordered_map<std::uint64_t, std::string> expected;
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t key = (random() % row.key_count) * row.key_stride;
      if (random() % 3 == 0) {
        ASSERT_EQ(map.erase(key), expected.erase(key) == 1) << "step " << step;
      } else {
        const auto [value, added] = map.try_emplace(key);
        const auto [it, expected_added] = expected.try_emplace(key);
        ASSERT_EQ(added, expected_added) << "step " << step;
        ASSERT_EQ(*value, it->second) << "step " << step;
        *value = it->second = std::to_string(step);
      }
      ASSERT_EQ(map.size(), expected.size());
    }
    for (std::uint64_t k = 0; k < row.key_count; ++k) {
      const std::uint64_t key = k * row.key_stride;
      const auto it = expected.find(key);
      const std::string* value = map.find(key);
      ASSERT_EQ(value != nullptr, it != expected.end()) << "key " << key;
      if (value != nullptr) {
        EXPECT_EQ(*value, it->second);
      }
    }
  }
}

TEST(FlatHashMap, ClearAndReserveKeepItUsable) {
  TFlatHashMap<int> map;
  EXPECT_EQ(map.find(7), nullptr);
  EXPECT_FALSE(map.erase(7));
  map.reserve(1000);
  for (int i = 0; i < 1000; ++i) *map.try_emplace(static_cast<std::uint64_t>(i)).first = i;
  EXPECT_EQ(*map.find(999), 999);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(999), nullptr);
  EXPECT_TRUE(map.try_emplace(999).second);
  EXPECT_EQ(*map.find(999), 0);
}

TEST(FlatHashSet, InsertContainsErase) {
  TFlatHashSet<std::int64_t> set;
  EXPECT_TRUE(set.insert(-1));
  EXPECT_TRUE(set.insert(0));
  EXPECT_FALSE(set.insert(0));
  EXPECT_TRUE(set.contains(-1));
  EXPECT_TRUE(set.erase(0));
  EXPECT_FALSE(set.contains(0));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace nuvsec
