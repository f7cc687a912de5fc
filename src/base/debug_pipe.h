// Debug output channel: diagnostic lines sent to an external viewer over a local socket.
//
// The program is always the client: the viewer creates a SOCK_SEQPACKET socket named
// "DebugPipe" + the executable's file name in /tmp (NUVSEC_DEBUG_PIPE_DIR overrides the folder)
// and reads one message per line. Each message is a 24-byte little-endian header (local time as
// days since 1899-12-30, process id, thread id, text length, reserved) followed by the text.
// A line that finds no viewer is dropped; nothing ever reaches the caller as a failure.
// Sending never blocks: a line the viewer has no room for (it stopped reading) is dropped like
// one without a viewer. The channel only talks to a viewer running as root or as this
// process's own user (the peer's credentials are checked on connect), so a socket someone else
// left at the path receives nothing.
//
// Thread-safe: open, write and close of the socket happen under one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvsec {

class TDebugPipe {
 public:
  TDebugPipe() = default;
  ~TDebugPipe();  // disables first, closing the socket
  TDebugPipe(const TDebugPipe&) = delete;
  TDebugPipe& operator=(const TDebugPipe&) = delete;

  bool Enabled() const;
  // Enabling takes the socket name suffix and process id; disabling closes the socket.
  // Setting the current value does nothing.
  void SetEnabled(bool enabled);

  // Sends one line; dropped silently when disabled or when no viewer listens.
  void Write(std::string_view text);

  // The socket path the channel connects to: folder + "/DebugPipe" + executable file name.
  static std::string SocketPath(std::string_view executable_name);

  // The 24-byte header followed by the text, as sent for one line.
  static std::vector<std::uint8_t> BuildMessage(double local_time, std::uint32_t process_id,
                                                std::uint32_t thread_id, std::string_view text);

 private:
  void CloseLocked();

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  bool enabled_ = false;
  int socket_ = -1;
  std::string path_;
  std::uint32_t process_id_ = 0;
};

// The process-wide channel, created disabled at first use.
TDebugPipe& DebugPipe();

// Writes one diagnostic line through the process-wide channel.
void DebugLog(std::string_view text);

// The current local time as days since 1899-12-30 with the time as a fraction, to the
// millisecond.
double LocalNowAsDateTime();

}  // namespace nuvsec
