// TFlatHashMap: a hash map from 64-bit keys to values in one array, for the large lookups of a
// sync run (row indexes, group members) that are filled and searched tens of thousands of times
// per run. std::unordered_map spends a node allocation per entry, a division by its prime bucket
// count and a cache miss per node on every operation; here an operation is a multiply, a mask
// and, mostly, one slot.
//
// Open addressing with linear probing in a power-of-two table kept at most half full. Erasing
// moves the later entries of its run back, so there are no tombstones and a table that is
// erased from and added to keeps its size. Values must be default-constructible and movable.
// A pointer into the map stays valid until the next insert or erase. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvsec {

template <typename Value>
class TFlatHashMap {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Frees the table.
  void clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }

  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    std::size_t capacity = kMinCapacity;
    while (capacity < 2 * count) capacity *= 2;
    if (capacity > slots_.size()) Rehash(capacity);
  }

  Value* find(std::uint64_t key) {
    const std::size_t slot = FindSlot(key);
    return slot == kNone ? nullptr : &slots_[slot].value;
  }
  const Value* find(std::uint64_t key) const {
    const std::size_t slot = FindSlot(key);
    return slot == kNone ? nullptr : &slots_[slot].value;
  }
  bool contains(std::uint64_t key) const { return FindSlot(key) != kNone; }

  // The key's value, default-constructed when the key is new; true when it is.
  std::pair<Value*, bool> try_emplace(std::uint64_t key) {
    if (2 * (size_ + 1) > slots_.size()) Rehash(slots_.empty() ? kMinCapacity : 2 * slots_.size());
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(key, mask);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot.used = true;
        slot.key = key;
        ++size_;
        return {&slot.value, true};
      }
      if (slot.key == key) return {&slot.value, false};
    }
  }

  // False when the key was not there.
  bool erase(std::uint64_t key) {
    std::size_t hole = FindSlot(key);
    if (hole == kNone) return false;
    const std::size_t mask = slots_.size() - 1;
    // Moves back every later entry of the run whose home is not between the hole and it, so
    // each entry stays reachable from its home without a gap.
    for (std::size_t i = (hole + 1) & mask; slots_[i].used; i = (i + 1) & mask) {
      const std::size_t home = Home(slots_[i].key, mask);
      const bool home_after_hole = ((i - home) & mask) < ((i - hole) & mask);
      if (home_after_hole) continue;
      slots_[hole].key = slots_[i].key;
      slots_[hole].value = std::move(slots_[i].value);
      hole = i;
    }
    slots_[hole].used = false;
    slots_[hole].value = Value();
    --size_;
    return true;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    bool used = false;
    Value value{};
  };
  static constexpr std::size_t kMinCapacity = 16;
  static constexpr std::size_t kNone = ~std::size_t{0};

  // Fibonacci hashing: the multiply spreads keys that differ only in their high bits (or are
  // consecutive) over the table's low bits.
  static std::size_t Home(std::uint64_t key, std::size_t mask) {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
  }

  std::size_t FindSlot(std::uint64_t key) const {
    if (size_ == 0) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(key, mask);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used) return kNone;
      if (slot.key == key) return i;
    }
  }

  void Rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    const std::size_t mask = capacity - 1;
    for (Slot& from : old) {
      if (!from.used) continue;
      std::size_t i = Home(from.key, mask);
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i].used = true;
      slots_[i].key = from.key;
      slots_[i].value = std::move(from.value);
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two at least kMinCapacity
  std::size_t size_ = 0;
};

// A set of 64-bit integer keys (signed or not) on the same table.
template <typename Key>
class TFlatHashSet {
  static_assert(std::is_integral_v<Key> && sizeof(Key) == sizeof(std::uint64_t));

 public:
  std::size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }
  void reserve(std::size_t count) { map_.reserve(count); }
  bool contains(Key key) const { return map_.contains(static_cast<std::uint64_t>(key)); }
  bool insert(Key key) { return map_.try_emplace(static_cast<std::uint64_t>(key)).second; }
  bool erase(Key key) { return map_.erase(static_cast<std::uint64_t>(key)); }

 private:
  struct TNothing {};
  TFlatHashMap<TNothing> map_;
};

}  // namespace nuvsec
