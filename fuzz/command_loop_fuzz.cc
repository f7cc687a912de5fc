// Fuzz target: the command loop fed from a byte string, with the real GetChangeInfo and Config
// handlers, a Quit and a failing handler. Replies go to a buffer; every reply must start with
// the RequestId and a valid status.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "protocol/base_protocol.h"
#include "protocol/buffer_protocol.h"
#include "protocol/command_loop.h"
#include "protocol/log_records.h"
#include "service/status_commands.h"
#include "support/memory_settings.h"

namespace {

// Reads from the input, writes to a separate reply buffer.
class DuplexProtocol : public nuvsec::TBaseProtocol {
 public:
  explicit DuplexProtocol(const std::string& input) { in_.Assign(input); }
  void WriteData(std::int32_t size, const void* buffer) override { out_.WriteData(size, buffer); }
  void ReadData(std::int32_t size, void* buffer) override { in_.ReadData(size, buffer); }
  void ReadStream(nuvsec::TStream& stream, bool with_size) override { in_.ReadStream(stream, with_size); }
  void WriteStream(nuvsec::TStream& stream, bool with_size) override { out_.WriteStream(stream, with_size); }
  // Nothing is allocated for a length the input cannot hold.
  void CheckAvailable(std::int32_t length) override {
    if (static_cast<std::int64_t>(in_.Position()) + length > in_.GetSize()) {
      throw nuvsec::EBufferError("Attempt to read beyond end of buffer!");
    }
  }
  bool AtEnd() const { return in_.Position() >= in_.GetSize(); }
  nuvsec::TBufferProtocol& out() { return out_; }

 private:
  nuvsec::TBufferProtocol in_{32};
  nuvsec::TBufferProtocol out_{32};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvsec;
  TMemorySettings settings;
  TLogRecords journal;
  journal.ComponentId = 3;
  journal.NewRecord().Params[1] = "error";
  journal.PostRecord();
  TCommandDispatcher dispatcher;
  dispatcher.Add("SyncData", [](TNuvCommand&) { throw std::runtime_error("not here"); });
  dispatcher.Add("GetChangeInfo", [&](TNuvCommand& c) { GetChangeInfo(journal, true, c.Response); });
  dispatcher.Add("Config", [&](TNuvCommand& c) { Config(c.Request, c.Response, settings); });
  dispatcher.Add("Quit", [](TNuvCommand&) {});

  DuplexProtocol channel(std::string(reinterpret_cast<const char*>(data), size));
  while (!channel.AtEnd()) {
    const std::int32_t reply_start = channel.out().GetSize();
    bool failed = false;
    bool quit = false;
    try {
      quit = ExecuteCommand(channel, nullptr, dispatcher);
    } catch (const std::exception&) {
      failed = true;
    }
    // A reply, when there is one, is RequestId, then status 0, 1 or 3.
    TBufferProtocol& out = channel.out();
    if (out.GetSize() > reply_start) {
      if (out.GetSize() < reply_start + 2) std::abort();
      const std::uint8_t status = out.Block()->Data[reply_start + 1];
      if (status != 0 && status != 1 && status != 3) std::abort();
      if (failed != (status == 3)) std::abort();
    }
    if (failed || quit) break;  // the connection ends here
  }
  return 0;
}
