// Byte streams that the typed buffers move runs of bytes into and out of.
//
// TStream is the abstract seekable stream; TNuvsecMemoryStream keeps its bytes on the general
// heap and grows in 8 KiB steps. A stream belongs to one thread at a time; no locking.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nuvsec {

// A stream operation failed (allocation, seek).
class EStreamError : public std::runtime_error {
 public:
  explicit EStreamError(const std::string& message) : std::runtime_error(message) {}
};

enum class TSeekOrigin { kBeginning, kCurrent, kEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to `count` bytes at the position; returns how many were read.
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes `count` bytes at the position; returns how many were taken.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Moves the position; returns the new position.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Size() = 0;
  virtual void SetSize(std::int64_t new_size) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::kCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::kBeginning); }
};

// A growable byte stream in memory. A requested capacity N > 0 that differs from the current
// size is rounded up to the next multiple of 8192; a request equal to the size is taken
// exactly; a request of 0 frees the storage.
class TNuvsecMemoryStream : public TStream {
 public:
  static constexpr std::int64_t kMemoryDelta = 8192;

  TNuvsecMemoryStream() = default;
  ~TNuvsecMemoryStream() override;
  TNuvsecMemoryStream(const TNuvsecMemoryStream&) = delete;
  TNuvsecMemoryStream& operator=(const TNuvsecMemoryStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return size_; }
  void SetSize(std::int64_t new_size) override;

  std::int64_t Capacity() const { return capacity_; }
  const std::uint8_t* Memory() const { return memory_; }
  std::string ToString() const {
    return std::string(reinterpret_cast<const char*>(memory_), static_cast<std::size_t>(size_));
  }

 private:
  void SetCapacity(std::int64_t new_capacity);

  std::uint8_t* memory_ = nullptr;  // malloc'd, capacity_ bytes
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  std::int64_t capacity_ = 0;
};

}  // namespace nuvsec
