// The typed value encoding of the control channel and the change journal.
//
// TBaseProtocol moves raw bytes through four virtual operations and encodes values on top of
// them: little-endian Int32, Int64, Double, Byte and Word, Booleans as one byte (only 1 reads as
// true), strings and memory blocks as an Int32 byte length followed by the bytes. A value
// written into a memory buffer has exactly the bytes it has on the wire.
//
// A length prefix in front of a string or memory block that is larger than kMaxLengthPrefix,
// or negative in front of a memory block, raises EProtocolError before anything is allocated.
// A protocol object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "protocol/stream.h"

namespace nuvsec {

// The largest string, memory block or stream length a reader accepts: 64 MiB.
inline constexpr std::int32_t kMaxLengthPrefix = 64 * 1024 * 1024;

// A length prefix out of range: the peer does not speak the protocol. The connection ends.
class EProtocolError : public std::runtime_error, public EExpectedFailure {
 public:
  explicit EProtocolError(const std::string& message) : std::runtime_error(message) {}
};

// A failure of a memory buffer operation; the buffer stays usable.
class EBufferError : public std::runtime_error {
 public:
  explicit EBufferError(const std::string& message) : std::runtime_error(message) {}
};

// A growable run of bytes: Size bytes in use of Capacity allocated on the general heap.
struct TMemoryBlock {
  std::int32_t Size = 0;
  std::int32_t Capacity = 0;
  std::uint8_t* Data = nullptr;
};

// Frees the bytes of a block and resets it to empty.
void FreeMemoryBlock(TMemoryBlock& block);
// Reallocates `block.Data` to exactly `capacity` bytes, keeping the content.
void ReallocMemoryBlock(TMemoryBlock& block, std::int32_t capacity);

class TBaseProtocol {
 public:
  virtual ~TBaseProtocol() = default;

  virtual void WriteData(std::int32_t size, const void* buffer) = 0;
  virtual void ReadData(std::int32_t size, void* buffer) = 0;
  virtual void ReadStream(TStream& stream, bool with_size) = 0;
  virtual void WriteStream(TStream& stream, bool with_size) = 0;

  void WriteInteger(std::int32_t value);
  void WriteInt64(std::int64_t value);
  void WriteDouble(double value);
  void WriteByte(std::uint8_t value);
  void WriteWord(std::uint16_t value);
  void WriteBoolean(bool value);
  void WriteString(std::string_view value);
  void WriteMemory(const TMemoryBlock& block, bool with_size);

  std::int32_t ReadInteger();
  std::uint8_t ReadByte();
  bool ReadBoolean();
  // A length of 0 or below gives the empty string and consumes only the length.
  std::string ReadString();
  // Reads a length and that many bytes into `block`, growing it to exactly the length.
  void ReadMemory(TMemoryBlock& block);
  // Reads of the values only this service writes, for the peer's side (the core client).
  std::int64_t ReadInt64();
  double ReadDouble();
  std::uint16_t ReadWord();

 protected:
  // Checks a received length prefix against kMaxLengthPrefix (and against 0 unless
  // `negative_allowed`); raises EProtocolError.
  static void CheckLengthPrefix(std::int32_t length, bool negative_allowed);
  // Raises when fewer than `length` bytes can still be read, where the source knows this, so a
  // length prefix allocates nothing beyond what is there. Sources that cannot tell do nothing.
  virtual void CheckAvailable(std::int32_t length) { (void)length; }
};

}  // namespace nuvsec
