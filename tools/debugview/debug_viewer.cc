/*
 * Receives debug lines from other processes over a Unix SOCK_SEQPACKET socket at a file path, one
 * message per line. The constructor refuses a path where a viewer still answers, removes a stale
 * socket file and binds. Run then polls the listener and all clients until `stop` is set. Each
 * message is parsed from a 24-byte little-endian header (time, process id, thread id, text length)
 * plus text and handed to `sink`, which can render it with FormatDebugLine. The destructor closes
 * every descriptor and removes the socket file.
 */
#include "debug_viewer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "base/civil_date.h"
#include "base/os_error.h"

namespace nuvsec {
namespace {

// Time takes 8 bytes, process id 4, thread id 4, length 4; bytes 20 to 23 are not read.
constexpr std::size_t kHeaderSize = 24;
// Size of the single receive buffer. recv truncates a longer message, which then fails the length
// check if its declared length exceeds the bytes kept.
constexpr std::size_t kMaxMessage = 1 << 20;

// Assembles `bytes` bytes least significant first: 0x34 0x12 gives 0x1234.
std::uint64_t GetLe(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::optional<TDebugLine> ParseDebugMessage(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return std::nullopt;
  TDebugLine line;
  const std::uint64_t bits = GetLe(data, 8);
  std::memcpy(&line.time, &bits, sizeof(line.time));
  line.process_id = static_cast<std::uint32_t>(GetLe(data + 8, 4));
  line.thread_id = static_cast<std::uint32_t>(GetLe(data + 12, 4));
  const std::uint64_t length = GetLe(data + 16, 4);
  // Compared against the bytes actually received, so a message shorter than its declared text
  // length is dropped.
  if (length > size - kHeaderSize) return std::nullopt;
  line.text.assign(reinterpret_cast<const char*>(data + kHeaderSize), length);
  return line;
}

std::string FormatDebugLine(const TDebugLine& line) {
  std::string when = "(no valid time)";
  // Time counts days as a fraction. NaN, non-positive values and values of 2958466 or more print
  // as no valid time. Example: 1.5 gives 129600000 ms, so day 1 at 12:00:00.000.
  if (std::isfinite(line.time) && line.time > 0 && line.time < 2958466) {
    const long long total_ms = std::llround(line.time * 86400000.0);
    const long long day = total_ms / 86400000;
    const long long ms = total_ms % 86400000;
    const TCivilDate date = CivilFromDays(day);
    when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", date.year, date.month,
                       date.day, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  }
  return fmt::format("{} [{}:{}] {}", when, line.process_id, line.thread_id, line.text);
}

TDebugViewer::TDebugViewer(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL as well.
  if (path_.size() >= sizeof(address.sun_path)) RaiseLastOSError(ENAMETOOLONG);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) RaiseLastOSError();
  // A socket file left by a viewer that died is reused; a live viewer keeps its path.
  if (connect(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    RaiseLastOSError(EADDRINUSE);
  }
  close(listen_fd_);
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) RaiseLastOSError();
  struct stat info{};
  // Only a socket file is removed. Any other file at the path stays, and bind then fails.
  if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path_.c_str());
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    const int error = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    RaiseLastOSError(error);
  }
}

TDebugViewer::~TDebugViewer() {
  for (int fd : clients_) close(fd);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
}

void TDebugViewer::Run(const std::atomic<bool>& stop,
                       const std::function<void(const TDebugLine&)>& sink) {
  std::vector<std::uint8_t> buffer(kMaxMessage);
  while (!stop) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    // The 200 ms limit means `stop` is checked at least five times a second.
    const int ready = poll(fds.data(), fds.size(), 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    std::vector<int> keep;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const int fd = fds[i].fd;
      bool open = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          if (auto line = ParseDebugMessage(buffer.data(), static_cast<std::size_t>(n))) {
            sink(*line);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          open = false;
        }
      }
      if (open) {
        keep.push_back(fd);
      } else {
        close(fd);
      }
    }
    // Accepted after the clients are handled, so a new client is first polled on the next round.
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) keep.push_back(fd);
    }
    clients_ = std::move(keep);
  }
}

}  // namespace nuvsec
