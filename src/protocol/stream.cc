/*
 * Implements the heap-backed memory stream: Write grows the storage through SetCapacity, Read and
 * Seek only move the position, and SetSize resizes both storage and data. Storage comes from
 * realloc and is released with free in the destructor.
 */
#include "protocol/stream.h"

#include <cstdlib>
#include <cstring>

namespace nuvsec {

TNuvsecMemoryStream::~TNuvsecMemoryStream() { std::free(memory_); }

void TNuvsecMemoryStream::SetCapacity(std::int64_t new_capacity) {
  if (new_capacity > 0 && new_capacity != size_) {
    // Rounds up to a multiple of kMemoryDelta: a request of 10000 becomes 16384, while a request
    // equal to size_ is kept exact.
    new_capacity = (new_capacity + kMemoryDelta - 1) / kMemoryDelta * kMemoryDelta;
  }
  if (new_capacity == capacity_) return;
  if (new_capacity == 0) {
    std::free(memory_);
    memory_ = nullptr;
    capacity_ = 0;
    return;
  }
  void* grown = std::realloc(memory_, static_cast<std::size_t>(new_capacity));
  // On failure realloc leaves the old block in place, so memory_ and capacity_ stay as they were.
  if (grown == nullptr) throw EStreamError("Out of memory while expanding memory stream");
  memory_ = static_cast<std::uint8_t*>(grown);
  capacity_ = new_capacity;
}

std::int64_t TNuvsecMemoryStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  const std::int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t TNuvsecMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  const std::int64_t end = position_ + count;
  if (end > size_) {
    // Storage grows only past capacity, so with 8192-byte steps a run of small appends reallocates
    // about once per step.
    if (end > capacity_) SetCapacity(end);
    size_ = end;
  }
  std::memcpy(memory_ + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

std::int64_t TNuvsecMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::kCurrent) base = position_;
  if (origin == TSeekOrigin::kEnd) base = size_;
  const std::int64_t next = base + offset;
  if (next < 0) throw EStreamError("Invalid stream position");
  position_ = next;
  return position_;
}

void TNuvsecMemoryStream::SetSize(std::int64_t new_size) {
  if (new_size < 0) throw EStreamError("Invalid stream size");
  const std::int64_t old_position = position_;
  SetCapacity(new_size);
  size_ = new_size;
  // The position is clamped so that a shrink does not leave it beyond the new end.
  if (old_position > new_size) position_ = new_size;
}

}  // namespace nuvsec
