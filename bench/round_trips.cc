/*
 * Sums the data segments the kernel has counted as sent on this process's TCP sockets, walking the
 * open descriptors in /proc/self/fd and asking each for its peer address and TCP_INFO. The counts
 * grow for as long as each connection lives, so callers take a reading before and after the work
 * and subtract.
 */
#include "round_trips.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace nuvsec::bench {

std::int64_t TcpSegmentsSent(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  // Returns 0 when the directory cannot be opened, the same as with no connections.
  if (dir == nullptr) return 0;
  std::int64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Only entries whose whole name is a number are descriptors; the directory stream's own
    // descriptor is skipped too.
    if (end == entry->d_name || *end != 0 || fd == ::dirfd(dir)) continue;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // Descriptors that are not connected sockets fail here and are skipped.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    int peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    } else {
      continue;
    }
    // Only IPv4 and IPv6 peers reach this point; with a nonzero port, connections to other ports
    // are left out.
    if (port != 0 && peer_port != port) continue;
    tcp_info info{};
    socklen_t info_size = sizeof info;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0) {
      total += info.tcpi_data_segs_out;
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace nuvsec::bench
