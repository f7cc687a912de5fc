/*
 * Checks the binary encoding of TBufferProtocol and the memory stream it copies data with. Values
 * are little-endian: integers take 4 bytes, int64 values and doubles take 8, bytes and booleans 1,
 * words 2. Strings, sized memory blocks and sized streams carry a 4-byte length prefix. The buffer
 * has a cursor: writes overwrite or extend at it, reads advance it, and failed operations throw
 * EBufferError or EProtocolError while leaving the buffer usable. The buffer's capacity grows in
 * steps of its granularity, and the stream's in 8 KiB steps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "protocol/base_protocol.h"
#include "protocol/buffer_protocol.h"
#include "protocol/stream.h"
#include "support/expect_throw.h"

namespace nuvsec {
namespace {

// Turns bytes into uppercase hex pairs separated by single spaces, so "ab" gives "61 62" and empty
// input gives "".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Encoded(const std::function<void(TBufferProtocol&)>& write) {
  // 32 is the granularity that capacity is rounded up to.
  TBufferProtocol buffer(32);
  write(buffer);
  // Bytes() holds the written size only, not the spare capacity.
  return Hex(buffer.Bytes());
}

TEST(TypedEncoding, ValuesToBytes) {
  struct Row {
    const char* name;
    std::function<void(TBufferProtocol&)> write;
    const char* bytes;
  };
  // 2^32 gives a low 4-byte half of zero and a high half of 1. "õ" takes 2 bytes in UTF-8, so the
  // prefix counts bytes, not characters.
  const Row rows[] = {
      {"integer 1", [](TBufferProtocol& b) { b.WriteInteger(1); }, "01 00 00 00"},
      {"integer -2", [](TBufferProtocol& b) { b.WriteInteger(-2); }, "FE FF FF FF"},
      {"int64 -1", [](TBufferProtocol& b) { b.WriteInt64(-1); }, "FF FF FF FF FF FF FF FF"},
      {"int64 2^32", [](TBufferProtocol& b) { b.WriteInt64(4294967296LL); },
       "00 00 00 00 01 00 00 00"},
      {"double 1.0", [](TBufferProtocol& b) { b.WriteDouble(1.0); }, "00 00 00 00 00 00 F0 3F"},
      {"byte", [](TBufferProtocol& b) { b.WriteByte(0xAB); }, "AB"},
      {"word", [](TBufferProtocol& b) { b.WriteWord(0x1234); }, "34 12"},
      {"boolean true", [](TBufferProtocol& b) { b.WriteBoolean(true); }, "01"},
      {"boolean false", [](TBufferProtocol& b) { b.WriteBoolean(false); }, "00"},
      {"empty string", [](TBufferProtocol& b) { b.WriteString(""); }, "00 00 00 00"},
      {"abc", [](TBufferProtocol& b) { b.WriteString("abc"); }, "03 00 00 00 61 62 63"},
      {"utf-8 counts bytes", [](TBufferProtocol& b) { b.WriteString("õ"); },
       "02 00 00 00 C3 B5"},
      {"empty block without size writes nothing",
       [](TBufferProtocol& b) { b.WriteMemory(TMemoryBlock{}, false); }, ""},
      {"empty block with size", [](TBufferProtocol& b) { b.WriteMemory(TMemoryBlock{}, true); },
       "00 00 00 00"},
      {"empty stream with size",
       [](TBufferProtocol& b) {
         TNuvsecMemoryStream s;
         b.WriteStream(s, true);
       },
       "00 00 00 00"},
      {"stream with size",
       [](TBufferProtocol& b) {
         TNuvsecMemoryStream s;
         s.Write("xy", 2);
         b.WriteStream(s, true);
       },
       "02 00 00 00 78 79"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Encoded(row.write), row.bytes);
  }
}

TEST(TypedEncoding, ReadsBackWhatWasWritten) {
  TBufferProtocol b(32);
  b.WriteInteger(-7);
  b.WriteInt64(1234567890123LL);
  b.WriteDouble(0.5);
  b.WriteByte(200);
  b.WriteWord(65535);
  b.WriteBoolean(true);
  b.WriteString("Õpilased");
  // The cursor goes back to 0 so the same buffer can be read in write order.
  b.SetPosition(0);
  EXPECT_EQ(b.ReadInteger(), -7);
  EXPECT_EQ(b.ReadInt64(), 1234567890123LL);
  EXPECT_EQ(b.ReadDouble(), 0.5);
  EXPECT_EQ(b.ReadByte(), 200);
  EXPECT_EQ(b.ReadWord(), 65535);
  EXPECT_TRUE(b.ReadBoolean());
  EXPECT_EQ(b.ReadString(), "Õpilased");
  // The cursor ends at 4+8+8+1+2+1+4+9 = 37, which is the whole size: "Õpilased" takes 9 bytes.
  EXPECT_EQ(b.Position(), b.GetSize());
}

TEST(TypedEncoding, OnlyOneReadsAsTrue) {
  for (int v : {0, 1, 2, 255}) {
    TBufferProtocol b(32);
    // Assign replaces the contents with the single byte v.
    b.Assign(std::string(1, static_cast<char>(v)));
    // Only the byte 1 reads as true; 0, 2 and 255 all read as false.
    EXPECT_EQ(b.ReadBoolean(), v == 1) << v;
  }
}

TEST(TypedEncoding, StringLengthZeroOrNegativeConsumesOnlyTheLength) {
  for (std::int32_t length : {0, -1, -5, INT32_MIN}) {
    SCOPED_TRACE(length);
    TBufferProtocol b(32);
    // The raw prefix is followed by the encoded string "next".
    b.WriteInteger(length);
    b.WriteString("next");
    b.SetPosition(0);
    EXPECT_EQ(b.ReadString(), "");
    // Only the 4 prefix bytes were consumed, so the following string is read intact.
    EXPECT_EQ(b.Position(), 4);
    EXPECT_EQ(b.ReadString(), "next");
  }
}

TEST(TypedEncoding, BadLengthPrefixes) {
  struct Row {
    const char* name;
    std::int32_t length;
    bool memory;  // else string
    const char* message;
  };
  // The prefix must lie between 0 and kMaxLengthPrefix (67108864, which is 64 MiB). The message
  // names both the value and that range.
  const Row rows[] = {
      {"memory negative", -5, true, "Invalid length prefix -5 (allowed 0 to 67108864)"},
      {"memory 2^31-1", INT32_MAX, true,
       "Invalid length prefix 2147483647 (allowed 0 to 67108864)"},
      {"memory just above 64 MiB", kMaxLengthPrefix + 1, true,
       "Invalid length prefix 67108865 (allowed 0 to 67108864)"},
      {"string 2^31-1", INT32_MAX, false,
       "Invalid length prefix 2147483647 (allowed 0 to 67108864)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TBufferProtocol b(32);
    b.WriteInteger(row.length);
    b.SetPosition(0);
    TMemoryBlock block;
    // void() gives both branches of the conditional the same type.
    EXPECT_THROW_MSG(row.memory ? b.ReadMemory(block) : void(b.ReadString()), EProtocolError,
                     row.message);
    // The prefix is checked before any allocation, so the block is still empty.
    EXPECT_EQ(block.Capacity, 0) << "nothing may be allocated";
    EXPECT_EQ(block.Data, nullptr);
  }
  // A length at the limit is allowed; it fails only because the bytes are missing.
  TBufferProtocol b(32);
  // A prefix equal to the limit passes the check; the read then fails with EBufferError, because
  // only the 4 prefix bytes exist.
  b.WriteInteger(kMaxLengthPrefix);
  b.SetPosition(0);
  EXPECT_THROW(b.ReadString(), EBufferError);
}

TEST(TypedEncoding, ReadMemoryGrowsExactlyAndKeepsLargerCapacity) {
  TBufferProtocol b(32);
  b.WriteInteger(5);
  b.WriteData(5, "hello");
  b.WriteInteger(2);
  b.WriteData(2, "hi");
  b.SetPosition(0);
  TMemoryBlock block;
  // The first read allocates exactly 5 bytes, with no rounding to the granularity.
  b.ReadMemory(block);
  EXPECT_EQ(block.Size, 5);
  EXPECT_EQ(block.Capacity, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.Data), 5), "hello");
  // The 2 bytes fit in the existing block, so Size drops to 2 while Capacity stays 5.
  b.ReadMemory(block);
  EXPECT_EQ(block.Size, 2);
  EXPECT_EQ(block.Capacity, 5);
  // The block belongs to the caller and must be released with FreeMemoryBlock.
  FreeMemoryBlock(block);
}

TEST(TypedEncoding, ReadMemoryBeyondEndConsumesThePrefixOnly) {
  TBufferProtocol b(32);
  b.WriteInteger(10);
  b.WriteData(3, "abc");
  b.SetPosition(0);
  TMemoryBlock block;
  // The prefix claims 10 bytes but only 3 follow. The read fails with the cursor just past the
  // prefix, at 4, and nothing is allocated.
  EXPECT_THROW_MSG(b.ReadMemory(block), EBufferError, "Attempt to read beyond end of buffer!");
  EXPECT_EQ(b.Position(), 4);
  EXPECT_EQ(block.Size, 0);
  EXPECT_EQ(block.Capacity, 0) << "a length the buffer cannot hold allocates nothing";
  FreeMemoryBlock(block);
}

TEST(BufferProtocol, CapacityGrowsInGranularitySteps) {
  struct Row {
    std::int32_t size;
    std::int32_t capacity;
  };
  // Capacity is the size rounded up to a multiple of 32: 1 gives 32, 33 gives 64, and 0 stays 0.
  for (const Row& row : {Row{0, 0}, Row{1, 32}, Row{32, 32}, Row{33, 64}, Row{64, 64}}) {
    SCOPED_TRACE(row.size);
    TBufferProtocol b(32);
    b.SetSize(row.size);
    EXPECT_EQ(b.GetSize(), row.size);
    EXPECT_EQ(b.Block()->Capacity, row.capacity);
  }
  TBufferProtocol b(32);
  b.WriteData(33, std::string(33, 'x').data());
  EXPECT_EQ(b.GetSize(), 33);
  EXPECT_EQ(b.Block()->Capacity, 64);
  EXPECT_EQ(b.Position(), 33);
  // Shrinking keeps the capacity and pulls a cursor past the new end back to it, here from 33 to
  // 10.
  b.SetSize(10);
  EXPECT_EQ(b.Block()->Capacity, 64);
  EXPECT_EQ(b.Position(), 10);
  b.SetSize(0);
  EXPECT_EQ(b.Block()->Capacity, 64);
  EXPECT_EQ(b.Position(), 0);
}

TEST(BufferProtocol, WritesOverwriteAtTheCursor) {
  TBufferProtocol b(32);
  b.WriteString("abcd");
  b.SetPosition(4);
  b.WriteData(2, "XY");
  // "abcd" encodes as a 4-byte prefix and four bytes. Writing "XY" at 4 replaces "ab", and the
  // size stays 8.
  EXPECT_EQ(Hex(b.Bytes()), "04 00 00 00 58 59 63 64");
  EXPECT_EQ(b.Position(), 6);
}

TEST(BufferProtocol, Failures) {
  struct Row {
    const char* name;
    std::function<void(TBufferProtocol&)> op;
    const char* message;
    std::int32_t position_after;
    std::int32_t size_after;
  };
  // Each starts from 10 bytes with the cursor at 8.
  const Row rows[] = {
      {"negative size", [](TBufferProtocol& b) { b.SetSize(-1); }, "Attempt to set negative size!",
       8, 10},
      {"negative position", [](TBufferProtocol& b) { b.SetPosition(-1); },
       "Attempt to set negative position!", 8, 10},
      {"position past the end", [](TBufferProtocol& b) { b.SetPosition(11); },
       "Attempt to move beyond end of buffer!", 8, 10},
      {"4 bytes 2 before the end", [](TBufferProtocol& b) { b.ReadInteger(); },
       "Attempt to read beyond end of buffer!", 8, 10},
      {"stream longer than the rest",
       [](TBufferProtocol& b) {
         b.SetPosition(0);
         b.WriteInteger(7);  // 6 bytes follow
         TNuvsecMemoryStream s;
         b.SetPosition(0);
         b.ReadStream(s, true);
       },
       "Attempt to read beyond end of buffer!", 4, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TBufferProtocol b(32);
    b.SetSize(10);
    b.SetPosition(8);
    // Each row starts with size 10 and the cursor at 8. A 4-byte read with 2 bytes left fails and
    // the cursor stays at 8. In the stream row the prefix 7 is consumed, bringing the cursor to 4,
    // but only 6 bytes follow.
    EXPECT_THROW_MSG(row.op(b), EBufferError, row.message);
    EXPECT_EQ(b.Position(), row.position_after);
    EXPECT_EQ(b.GetSize(), row.size_after);
    b.WriteByte(1);  // still usable
  }
}

TEST(BufferProtocol, PositionAtTheEndIsValid) {
  TBufferProtocol b(32);
  b.SetSize(5);
  // A cursor equal to the size is accepted, while 11 on a 10-byte buffer is refused.
  b.SetPosition(5);
  EXPECT_EQ(b.Position(), 5);
}

// A stream that takes or yields at most `limit` bytes per call.
class ShortStream : public TNuvsecMemoryStream {
 public:
  // limit caps the byte count of every Read and Write call, so the protocol meets a partial
  // transfer.
  explicit ShortStream(std::int64_t limit) : limit_(limit) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    return TNuvsecMemoryStream::Read(buffer, std::min(count, limit_));
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    return TNuvsecMemoryStream::Write(buffer, std::min(count, limit_));
  }

 private:
  std::int64_t limit_;
};

TEST(BufferProtocol, StreamTransfers) {
  TBufferProtocol b(32);
  b.WriteData(6, "abcdef");
  b.SetPosition(2);
  TNuvsecMemoryStream all;
  // Without a size, ReadStream copies from the cursor to the end, here "cdef", and leaves the
  // cursor at 6.
  b.ReadStream(all, false);
  EXPECT_EQ(all.ToString(), "cdef");
  EXPECT_EQ(b.Position(), 6);
  TNuvsecMemoryStream none;
  b.ReadStream(none, false);  // at the end: nothing moves
  EXPECT_EQ(none.Size(), 0);

  b.SetPosition(0);
  ShortStream short_writer(2);
  // The stream accepts only 2 of the 6 bytes, so the call throws and the cursor stays at 0.
  EXPECT_THROW_MSG(b.ReadStream(short_writer, false), EBufferError,
                   "Stream wrote less than requested!");
  EXPECT_EQ(b.Position(), 0);

  ShortStream short_reader(2);
  short_reader.Write("zz", 2);
  short_reader.Write("zz", 2);
  TBufferProtocol c(32);
  // The stream holds 4 bytes but yields at most 2 per call. The buffer has already grown to 4
  // bytes when the short read throws, and its cursor stays at 0.
  EXPECT_THROW_MSG(c.WriteStream(short_reader, false), EBufferError,
                   "Stream returned less than requested!");
  EXPECT_EQ(c.GetSize(), 4);
  EXPECT_EQ(c.Position(), 0);
}

TEST(MemoryStream, CapacityRoundsTo8KiB) {
  struct Row {
    std::int64_t bytes;
    std::int64_t capacity;
  };
  // Written sizes round up to 8192-byte steps: 1 gives 8192, and 8193 gives 16384.
  for (const Row& row : {Row{1, 8192}, Row{8192, 8192}, Row{8193, 16384}}) {
    SCOPED_TRACE(row.bytes);
    TNuvsecMemoryStream s;
    const std::string data(static_cast<std::size_t>(row.bytes), 'q');
    EXPECT_EQ(s.Write(data.data(), row.bytes), row.bytes);
    EXPECT_EQ(s.Size(), row.bytes);
    EXPECT_EQ(s.Capacity(), row.capacity);
  }
  TNuvsecMemoryStream s;
  s.Write("abc", 3);
  s.SetSize(3);  // equal to the size: taken exactly
  EXPECT_EQ(s.Capacity(), 3);
  s.SetSize(0);  // frees the storage
  EXPECT_EQ(s.Capacity(), 0);
  // After the storage is freed, Memory() is null and the position is back at 0.
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Position(), 0);
}

}  // namespace
}  // namespace nuvsec
