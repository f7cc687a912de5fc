/*
 * Gives each test a control-channel port of its own: FreeTcpPort has the kernel pick an unused
 * port, and WriteSettingsStore writes a settings file that names it.
 */
#include "support/control_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "support/process.h"

namespace nuvsec::test {

// Port 0 makes bind take any free port, which getsockname reads back; once the socket is closed,
// another process may take that port first.
std::uint16_t FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << "socket";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "bind";
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

void WriteSettingsStore(const std::string& path, std::uint16_t port,
                        const std::string& server_lines) {
  char port_hex[16];
  // The port is written as eight hex digits, the dword form: port 8080 becomes 00001f90.
  std::snprintf(port_hex, sizeof port_hex, "%08x", port);
  WriteFile(path,
            "[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV]\n"
            "\"Version\"=dword:00000001\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Server]\n"
            "\"Port\"=dword:" + std::string(port_hex) + "\n" + server_lines);
}

}  // namespace nuvsec::test
