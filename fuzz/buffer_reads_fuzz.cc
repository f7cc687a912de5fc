// Fuzz target: typed reads from a memory buffer, driven by the input itself. The first byte of
// each step picks the operation; the buffer's invariant is checked after every step.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/base_protocol.h"
#include "protocol/buffer_protocol.h"
#include "protocol/log_records.h"
#include "protocol/stream.h"

namespace {

void CheckInvariant(const nuvsec::TBufferProtocol& b) {
  const nuvsec::TMemoryBlock& block = *b.Block();
  if (b.Position() < 0 || b.Position() > block.Size || block.Size > block.Capacity) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvsec;
  TBufferProtocol b(32);
  b.Assign(std::string(reinterpret_cast<const char*>(data), size));
  TMemoryBlock block;
  TNuvsecMemoryStream stream;
  for (int steps = 0; steps < 256 && b.Position() < b.GetSize(); ++steps) {
    try {
      switch (b.ReadByte() % 10) {
        case 0: b.ReadInteger(); break;
        case 1: b.ReadString(); break;
        case 2: b.ReadMemory(block); break;
        case 3: b.ReadBoolean(); break;
        case 4: b.ReadStream(stream, true); break;
        case 5: b.ReadInt64(); b.ReadDouble(); b.ReadWord(); break;
        case 6: b.SetPosition(b.ReadInteger()); break;
        case 7: TLogRecord::Decode(b); break;
        case 8: {
          // Shrinking and growing keep the content below the new size.
          const std::int32_t n = b.ReadInteger();
          if (n >= 0 && n <= 1 << 16) b.SetSize(n);
          break;
        }
        case 9: b.ReadStream(stream, false); break;
      }
    } catch (const EBufferError&) {
    } catch (const EProtocolError&) {
    }
    CheckInvariant(b);
    if (block.Size < 0 || block.Size > block.Capacity) std::abort();
  }
  FreeMemoryBlock(block);
  return 0;
}
