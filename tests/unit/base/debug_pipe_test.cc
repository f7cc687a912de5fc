#include "base/debug_pipe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "support/process.h"

namespace nuvsec {
namespace {

std::uint32_t Le32(const std::vector<std::uint8_t>& m, std::size_t at) {
  return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<std::uint32_t>(m[at + 3]) << 24;
}

TEST(DebugPipeTest, MessageIsTheHeaderFollowedByTheText) {
  const auto empty = TDebugPipe::BuildMessage(45000.5, 1234, 99, "");
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(Le32(empty, 16), 0u);

  const auto message = TDebugPipe::BuildMessage(45000.5, 0x01020304, 0xA0B0C0D0, "hello");
  ASSERT_EQ(message.size(), 29u);
  double time;
  std::memcpy(&time, message.data(), 8);  // little-endian host
  EXPECT_EQ(time, 45000.5);
  EXPECT_EQ(Le32(message, 8), 0x01020304u);
  EXPECT_EQ(Le32(message, 12), 0xA0B0C0D0u);
  EXPECT_EQ(Le32(message, 16), 5u);
  EXPECT_EQ(std::string(message.begin() + 24, message.end()), "hello");
}

// A listening socket standing in for the viewer.
class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~Listener() {
    if (client_ >= 0) close(client_);
    close(fd_);
    unlink(path_.c_str());
  }
  // The next message of the accepted writer, or nullopt after a second of nothing.
  std::optional<std::vector<std::uint8_t>> Receive() {
    if (client_ < 0) client_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval timeout{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t n = recv(client_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int client_ = -1;
};

TEST(DebugPipeTest, LinesWithoutViewerAreDroppedAndALaterViewerGetsTheNextOnes) {
  test::TempDir dir;
  setenv("NUVSEC_DEBUG_PIPE_DIR", dir.path().c_str(), 1);
  TDebugPipe pipe;
  pipe.Write("while disabled");
  pipe.SetEnabled(true);
  unsetenv("NUVSEC_DEBUG_PIPE_DIR");
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const std::string path = dir.path() + "/DebugPipe" + exe;
  pipe.Write("nobody listens");  // dropped, no error

  std::optional<Listener> viewer;
  viewer.emplace(path);
  pipe.Write("");
  pipe.Write("first");
  auto empty = viewer->Receive();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 24u);
  EXPECT_EQ(Le32(*empty, 8), static_cast<std::uint32_t>(getpid()));
  auto first = viewer->Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(first->begin() + 24, first->end()), "first");

  // The viewer goes away: the next line is lost and closes the socket; once a viewer listens
  // again the line after that reaches it.
  viewer.reset();
  pipe.Write("lost");
  viewer.emplace(path);
  pipe.Write("again");
  auto again = viewer->Receive();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::string(again->begin() + 24, again->end()), "again");
  pipe.SetEnabled(false);
}

}  // namespace
}  // namespace nuvsec
