/*
 * Encodes typed values on top of the four raw virtual byte operations, with length-prefixed
 * strings and memory blocks. Reads check a received length with CheckLengthPrefix and then with
 * the subclass's CheckAvailable before allocating, so a prefix cannot make the reader reserve
 * memory the source does not hold. Scalars are copied to and from memory byte for byte, which is
 * why the build requires a little-endian target.
 */
#include "protocol/base_protocol.h"

#include <fmt/format.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/errors.h"

namespace nuvsec {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the wire encoding is little-endian and written from memory as is");

// One fixed-size value read as it lies in memory; 0 until the read fills it.
template <typename T>
T ReadScalar(TBaseProtocol& protocol) {
  T value = 0;
  protocol.ReadData(static_cast<std::int32_t>(sizeof(T)), &value);
  return value;
}

}  // namespace

void FreeMemoryBlock(TMemoryBlock& block) {
  std::free(block.Data);
  block = TMemoryBlock{};
}

// A capacity of 0 frees the bytes instead of calling realloc. On failure bad_alloc is raised and
// the old Data is kept, because realloc leaves it untouched.
void ReallocMemoryBlock(TMemoryBlock& block, std::int32_t capacity) {
  if (capacity == 0) {
    std::free(block.Data);
    block.Data = nullptr;
    block.Capacity = 0;
    return;
  }
  void* grown = std::realloc(block.Data, static_cast<std::size_t>(capacity));
  if (grown == nullptr) throw std::bad_alloc();
  block.Data = static_cast<std::uint8_t*>(grown);
  block.Capacity = capacity;
}

// For example, 67108864 (64 MiB) passes and 67108865 raises; -1 raises unless negative_allowed is
// set.
void TBaseProtocol::CheckLengthPrefix(std::int32_t length, bool negative_allowed) {
  if ((length < 0 && !negative_allowed) || length > kMaxLengthPrefix) {
    throw EProtocolError(
        fmt::format("Invalid length prefix {} (allowed 0 to {})", length, kMaxLengthPrefix));
  }
}

void TBaseProtocol::WriteInteger(std::int32_t value) { WriteData(4, &value); }
void TBaseProtocol::WriteInt64(std::int64_t value) { WriteData(8, &value); }
void TBaseProtocol::WriteDouble(double value) { WriteData(8, &value); }
void TBaseProtocol::WriteByte(std::uint8_t value) { WriteData(1, &value); }
void TBaseProtocol::WriteWord(std::uint16_t value) { WriteData(2, &value); }
// Writing true as 1 matches ReadBoolean, which accepts only 1 as true.
void TBaseProtocol::WriteBoolean(bool value) { WriteByte(value ? 1 : 0); }

void TBaseProtocol::WriteString(std::string_view value) {
  // A size beyond the Int32 prefix could not be encoded, so it is refused before anything is
  // written.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw EBugCheckError("Stream too big!");
  }
  const auto length = static_cast<std::int32_t>(value.size());
  WriteInteger(length);
  if (length > 0) WriteData(length, value.data());
}

// Without with_size only the raw bytes go out, so the reader must know the length some other way.
void TBaseProtocol::WriteMemory(const TMemoryBlock& block, bool with_size) {
  if (with_size) WriteInteger(block.Size);
  if (block.Size > 0) WriteData(block.Size, block.Data);
}

std::int32_t TBaseProtocol::ReadInteger() { return ReadScalar<std::int32_t>(*this); }
std::uint8_t TBaseProtocol::ReadByte() { return ReadScalar<std::uint8_t>(*this); }
std::int64_t TBaseProtocol::ReadInt64() { return ReadScalar<std::int64_t>(*this); }
double TBaseProtocol::ReadDouble() { return ReadScalar<double>(*this); }
std::uint16_t TBaseProtocol::ReadWord() { return ReadScalar<std::uint16_t>(*this); }

bool TBaseProtocol::ReadBoolean() { return ReadByte() == 1; }

std::string TBaseProtocol::ReadString() {
  const std::int32_t length = ReadInteger();
  // A zero or negative prefix consumes only the four length bytes.
  if (length <= 0) return std::string();
  CheckLengthPrefix(length, false);
  CheckAvailable(length);
  std::string value(static_cast<std::size_t>(length), '\0');
  ReadData(length, value.data());
  return value;
}

// Unlike ReadString, a negative prefix here raises EProtocolError.
void TBaseProtocol::ReadMemory(TMemoryBlock& block) {
  const std::int32_t length = ReadInteger();
  CheckLengthPrefix(length, false);
  CheckAvailable(length);
  // The block grows only when it is too small, so a block reused across reads keeps its larger
  // capacity.
  if (block.Capacity < length) ReallocMemoryBlock(block, length);
  // The size is set only once the bytes have arrived, so a failed read leaves no garbage.
  if (length > 0) ReadData(length, block.Data);
  block.Size = length;
}

}  // namespace nuvsec
