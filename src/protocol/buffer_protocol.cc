/*
 * Implements the protocol on one heap block with a single cursor, position_, shared by reads and
 * writes. Writes past the end grow Size through SetSize, and SetSize grows the capacity through
 * Reserve in granularity steps. Reads raise EBufferError instead of running past Size. The
 * destructor frees the block only while owns_block_ is set, so a caller that clears the flag can
 * keep the block after the buffer is gone.
 */
#include "protocol/buffer_protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/errors.h"

namespace nuvsec {
namespace {

constexpr char kReadBeyondEnd[] = "Attempt to read beyond end of buffer!";

}  // namespace

// A granularity of 0 is raised to 1, which keeps the rounding in Reserve from dividing by zero.
TBufferProtocol::TBufferProtocol(std::uint16_t granularity)
    : block_(new TMemoryBlock), granularity_(granularity == 0 ? 1 : granularity) {
  SetSize(0);
  position_ = 0;
  owns_block_ = true;
}

TBufferProtocol::~TBufferProtocol() {
  if (owns_block_) {
    FreeMemoryBlock(*block_);
    delete block_;
  }
}

std::int32_t TBufferProtocol::GetSize() const { return block_->Size; }

void TBufferProtocol::Reserve(std::int32_t capacity) {
  if (capacity <= block_->Capacity) return;
  // The rounding works in 64 bits. Granularity 32 and a capacity of 33 give 2 steps, a capacity of
  // 64; a result above INT32_MAX is clamped to it.
  const std::int64_t steps = (static_cast<std::int64_t>(capacity) + granularity_ - 1) / granularity_;
  const std::int64_t rounded =
      std::min<std::int64_t>(steps * granularity_, std::numeric_limits<std::int32_t>::max());
  ReallocMemoryBlock(*block_, static_cast<std::int32_t>(rounded));
}

void TBufferProtocol::SetSize(std::int32_t new_size) {
  // The size can shrink without releasing capacity, because Reserve never lowers it.
  if (new_size == block_->Size) return;
  if (new_size < 0) throw EBufferError("Attempt to set negative size!");
  Reserve(new_size);
  block_->Size = new_size;
  // Clamping the cursor keeps Position at or below Size after shrinking.
  if (position_ > new_size) position_ = new_size;
}

void TBufferProtocol::SetPosition(std::int32_t new_position) {
  if (new_position == position_) return;
  if (new_position < 0) throw EBufferError("Attempt to set negative position!");
  if (new_position > block_->Size) throw EBufferError("Attempt to move beyond end of buffer!");
  position_ = new_position;
}

void TBufferProtocol::WriteData(std::int32_t size, const void* buffer) {
  if (size == 0) return;
  if (size < 0) throw EBugCheckError("TBufferProtocol.WriteData: negative size");
  // The end is computed in 64 bits, so a write that would pass INT32_MAX is refused before any
  // byte is copied.
  const std::int64_t end = static_cast<std::int64_t>(position_) + size;
  if (end > std::numeric_limits<std::int32_t>::max()) throw EBugCheckError("Stream too big!");
  // The buffer grows before the copy, so the cursor can append at the end or overwrite in the
  // middle.
  if (end > block_->Size) SetSize(static_cast<std::int32_t>(end));
  std::memcpy(block_->Data + position_, buffer, static_cast<std::size_t>(size));
  position_ = static_cast<std::int32_t>(end);
}

void TBufferProtocol::ReadData(std::int32_t size, void* buffer) {
  if (size < 0) throw EBugCheckError("TBufferProtocol.ReadData: negative size");
  // The range check comes before the zero-size return, but with Position at or below Size a
  // zero-length read always passes.
  if (static_cast<std::int64_t>(position_) + size > block_->Size) throw EBufferError(kReadBeyondEnd);
  if (size == 0) return;
  std::memcpy(buffer, block_->Data + position_, static_cast<std::size_t>(size));
  position_ += size;
}

// Lets ReadString and ReadMemory refuse a prefix larger than the bytes left before allocating for
// it.
void TBufferProtocol::CheckAvailable(std::int32_t length) {
  if (static_cast<std::int64_t>(position_) + length > block_->Size) throw EBufferError(kReadBeyondEnd);
}

void TBufferProtocol::ReadStream(TStream& stream, bool with_size) {
  // Without with_size the stream gets everything from the cursor to the end.
  const std::int32_t count = with_size ? ReadInteger() : block_->Size - position_;
  if (count <= 0) return;
  if (static_cast<std::int64_t>(position_) + count > block_->Size) throw EBufferError(kReadBeyondEnd);
  if (stream.Write(block_->Data + position_, count) < count) {
    throw EBufferError("Stream wrote less than requested!");
  }
  position_ += count;
}

void TBufferProtocol::WriteStream(TStream& stream, bool with_size) {
  const std::int64_t n = stream.Size();
  if (n > std::numeric_limits<std::int32_t>::max()) throw EBufferError("Stream too big!");
  // Both limits are checked before the stream is rewound or the prefix written, so a stream that
  // is too big leaves the buffer unchanged.
  const std::int64_t end = static_cast<std::int64_t>(position_) + (with_size ? 4 : 0) + n;
  if (end > std::numeric_limits<std::int32_t>::max()) throw EBufferError("Stream too big!");
  stream.SetPosition(0);
  if (with_size) WriteInteger(static_cast<std::int32_t>(n));
  if (n <= 0) return;
  // The buffer grows first so that the stream can read straight into the block.
  if (position_ + n > block_->Size) SetSize(static_cast<std::int32_t>(position_ + n));
  if (stream.Read(block_->Data + position_, n) < n) {
    throw EBufferError("Stream returned less than requested!");
  }
  position_ += static_cast<std::int32_t>(n);
}

std::string TBufferProtocol::Bytes() const {
  return std::string(reinterpret_cast<const char*>(block_->Data),
                     static_cast<std::size_t>(block_->Size));
}

// SetSize(0) also sets the cursor to 0, so the bytes are written from the start.
void TBufferProtocol::Assign(std::string_view bytes) {
  SetSize(0);
  WriteData(static_cast<std::int32_t>(bytes.size()), bytes.data());
  position_ = 0;
}

}  // namespace nuvsec
