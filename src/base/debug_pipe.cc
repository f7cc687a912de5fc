/*
 * TDebugPipe sends one SOCK_SEQPACKET message per line to a viewer socket. Enabling only records
 * the path and process id; the connection is made lazily by the first Write and dropped after a
 * send error, so a later Write reconnects. A viewer whose peer credentials are neither root nor
 * this user is refused. All socket state is handled under the one mutex.
 */
#include "base/debug_pipe.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/civil_date.h"
#include "base/process_info.h"

namespace nuvsec {
namespace {

// Layout: bytes 0–7 the double time, 8–11 process id, 12–15 thread id, 16–19 text length, 20–23
// left zero.
constexpr std::size_t kHeaderSize = 24;

void PutLe(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
  // Bytes are stored low byte first one at a time, so the header is little-endian whatever the
  // host's byte order.
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The viewer must run as root or as this process's user: a socket another user placed at the
// path would otherwise receive the service's diagnostics.
bool TrustedPeer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED reports the credentials of the process that created the listening socket, checked
  // once right after connect.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

}  // namespace

TDebugPipe::~TDebugPipe() {
  std::lock_guard lock(mutex_);
  CloseLocked();
  enabled_ = false;
}

bool TDebugPipe::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void TDebugPipe::SetEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  // Re-enabling an enabled channel keeps its open connection.
  if (enabled == enabled_) return;
  if (enabled) {
    // Any old socket is closed so that the next Write connects to the newly computed path.
    CloseLocked();
    path_ = SocketPath(ExecutableFileName("NuvSyncTav"));
    process_id_ = static_cast<std::uint32_t>(getpid());
  } else {
    CloseLocked();
  }
  enabled_ = enabled;
}

std::string TDebugPipe::SocketPath(std::string_view executable_name) {
  const char* dir = std::getenv("NUVSEC_DEBUG_PIPE_DIR");
  std::string folder = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  return folder + "/DebugPipe" + std::string(executable_name);
}

std::vector<std::uint8_t> TDebugPipe::BuildMessage(double local_time, std::uint32_t process_id,
                                                   std::uint32_t thread_id,
                                                   std::string_view text) {
  std::vector<std::uint8_t> message(kHeaderSize + text.size(), 0);
  std::uint64_t time_bits;
  static_assert(sizeof(time_bits) == sizeof(local_time));
  // The double's bit pattern is copied as is into the header; memcpy avoids reading one type
  // through a pointer to another.
  std::memcpy(&time_bits, &local_time, sizeof(time_bits));
  PutLe(message, 0, time_bits, 8);
  PutLe(message, 8, process_id, 4);
  PutLe(message, 12, thread_id, 4);
  // Only the low 4 bytes of the length are written, so a text of 4 GiB or more would carry a
  // wrapped length.
  PutLe(message, 16, text.size(), 4);
  std::memcpy(message.data() + kHeaderSize, text.data(), text.size());
  return message;
}

void TDebugPipe::Write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  if (socket_ < 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL; a path that is too long makes every Write
    // return without sending.
    if (path_.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        !TrustedPeer(fd)) {
      close(fd);
      return;
    }
    socket_ = fd;
  }
  const auto message = BuildMessage(LocalNowAsDateTime(), process_id_,
                                    static_cast<std::uint32_t>(syscall(SYS_gettid)), text);
  // MSG_NOSIGNAL keeps a vanished viewer from raising SIGPIPE, and MSG_DONTWAIT keeps a full
  // socket from blocking the caller.
  const ssize_t sent = send(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == static_cast<ssize_t>(message.size())) return;
  // A viewer that is slow or stopped reading loses this line but keeps the connection.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return;
  // A short send or any other error drops the connection; the next Write tries to connect again.
  CloseLocked();
}

void TDebugPipe::CloseLocked() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

TDebugPipe& DebugPipe() {
  // A function-local static, created on first use and destroyed at exit, when its destructor
  // closes the socket.
  static TDebugPipe pipe;
  return pipe;
}

void DebugLog(std::string_view text) { DebugPipe().Write(text); }

double LocalNowAsDateTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Whole seconds go to localtime_r, and the remainder modulo 1000 keeps the milliseconds.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  const double day = static_cast<double>(
      DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)));
  const double ms_of_day =
      ((local.tm_hour * 60.0 + local.tm_min) * 60.0 + local.tm_sec) * 1000.0 + millis % 1000;
  // The time of day is a fraction of 86,400,000 ms: 12:00:00.000 local time adds 0.5 to the day
  // count.
  return day + ms_of_day / 86400000.0;
}

}  // namespace nuvsec
