// TDebugViewer: the listening end of the debug channel.
//
// Creates the SOCK_SEQPACKET socket at a path, accepts any number of writers, and turns each
// received message (24-byte header + text) into one printed line with its time, process and
// thread. Removes the socket file when destroyed. Single-threaded: Run polls all connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nuvsec {

struct TDebugLine {
  double time = 0;  // days since 1899-12-30, local time
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::string text;
};

// Decodes one message; nullopt when it is shorter than its header says.
std::optional<TDebugLine> ParseDebugMessage(const std::uint8_t* data, std::size_t size);

// "YYYY-MM-DD hh:mm:ss.zzz [pid:tid] text"
std::string FormatDebugLine(const TDebugLine& line);

class TDebugViewer {
 public:
  // Raises EOSError when the socket cannot be created or bound (for instance when another
  // viewer listens on the path).
  explicit TDebugViewer(std::string path);
  ~TDebugViewer();  // closes everything and removes the socket file
  TDebugViewer(const TDebugViewer&) = delete;
  TDebugViewer& operator=(const TDebugViewer&) = delete;

  // Serves writers until `stop` becomes true (checked at least every 200 ms).
  void Run(const std::atomic<bool>& stop, const std::function<void(const TDebugLine&)>& sink);

 private:
  const std::string path_;
  int listen_fd_ = -1;
  std::vector<int> clients_;
};

}  // namespace nuvsec
