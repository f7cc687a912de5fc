// TBufferProtocol: the typed value encoding applied to one in-memory buffer with a single
// read/write cursor. Holds command bodies and the change journal.
//
// The buffer owns its TMemoryBlock (and frees it) while OwnsBlock is true. The capacity grows in
// steps of Granularity and never shrinks. Invariant: 0 <= Position <= Size <= Capacity.
// Failures raise EBufferError with fixed messages and leave the buffer usable.
// One thread at a time; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/base_protocol.h"

namespace nuvsec {

class TBufferProtocol : public TBaseProtocol {
 public:
  explicit TBufferProtocol(std::uint16_t granularity = 32);
  ~TBufferProtocol() override;
  TBufferProtocol(const TBufferProtocol&) = delete;
  TBufferProtocol& operator=(const TBufferProtocol&) = delete;

  void WriteData(std::int32_t size, const void* buffer) override;
  void ReadData(std::int32_t size, void* buffer) override;
  void ReadStream(TStream& stream, bool with_size) override;
  void WriteStream(TStream& stream, bool with_size) override;

  virtual std::int32_t GetSize() const;
  virtual void SetSize(std::int32_t new_size);
  virtual void SetPosition(std::int32_t new_position);
  // Grows the capacity to at least `capacity` (in granularity steps) without changing the size,
  // so a writer that appends much can grow the block in a few large steps.
  void Reserve(std::int32_t capacity);

  TMemoryBlock* Block() { return block_; }
  const TMemoryBlock* Block() const { return block_; }
  std::int32_t Position() const { return position_; }
  bool OwnsBlock() const { return owns_block_; }
  void SetOwnsBlock(bool owns) { owns_block_ = owns; }
  std::uint16_t Granularity() const { return granularity_; }

  // The bytes in use, as a string (for tests and tools).
  std::string Bytes() const;
  // Replaces the content with `bytes` and moves the cursor to 0.
  void Assign(std::string_view bytes);

 protected:
  void CheckAvailable(std::int32_t length) override;

 private:
  TMemoryBlock* block_;
  std::int32_t position_ = 0;
  bool owns_block_ = true;
  std::uint16_t granularity_;
};

}  // namespace nuvsec
