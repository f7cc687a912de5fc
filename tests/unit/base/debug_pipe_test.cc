/*
 * Tests the debug pipe's message layout and how it delivers lines to a viewer listening on a Unix
 * seqpacket socket in the directory named by NUVSEC_DEBUG_PIPE_DIR. A Listener plays the viewer:
 * the tests write lines with Write and read them back one message per Receive. They cover lines
 * written with no viewer, a viewer that leaves and returns, a viewer that stops reading, and a
 * socket at the path owned by another user.
 */
#include "base/debug_pipe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/process.h"

namespace nuvsec {
namespace {

// Reads four bytes at `at` as a little-endian value; the top byte is widened to unsigned first,
// because a byte promoted to int and shifted by 24 could reach the sign bit.
std::uint32_t Le32(const std::vector<std::uint8_t>& m, std::size_t at) {
  return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<std::uint32_t>(m[at + 3]) << 24;
}

TEST(DebugPipeTest, MessageIsTheHeaderFollowedByTheText) {
  const auto empty = TDebugPipe::BuildMessage(45000.5, 1234, 99, "");
  // An empty text gives the 24-byte header alone, and the four bytes at 16 hold the text length,
  // here 0.
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(Le32(empty, 16), 0u);

  const auto message = TDebugPipe::BuildMessage(45000.5, 0x01020304, 0xA0B0C0D0, "hello");
  // The 24 header bytes plus the 5 bytes of "hello" make 29; a distinct byte pattern in each field
  // shows where it lands and in which byte order.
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
    // Seqpacket keeps message boundaries, so each recv in Receive returns exactly one written
    // message.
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
    // Removing the path lets a new Listener bind the same path, as the tests do after reset.
    unlink(path_.c_str());
  }
  // The next message of the accepted writer, or nullopt after a second of nothing.
  std::optional<std::vector<std::uint8_t>> Receive() {
    // Accepts on the first call and keeps that connection for later calls; the one-second receive
    // timeout makes a silent writer give nullopt instead of blocking.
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
  // The directory is set only around construction and enabling, then removed, so later writes are
  // shown not to need it.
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
  // Bytes 8 to 11 carry the writer's process id, and the empty line arrives before "first", in
  // write order.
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

std::string ViewerPath(const test::TempDir& dir) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  return dir.path() + "/DebugPipe" + exe;
}

// A viewer that stops reading must not block the writer: the lines it has no room for are
// dropped, the connection stays, and it gets the lines written after it reads again.
TEST(DebugPipeTest, AViewerThatStopsReadingNeverBlocksTheWriter) {
  test::TempDir dir;
  setenv("NUVSEC_DEBUG_PIPE_DIR", dir.path().c_str(), 1);
  TDebugPipe pipe;
  pipe.SetEnabled(true);
  unsetenv("NUVSEC_DEBUG_PIPE_DIR");
  std::optional<Listener> viewer;
  viewer.emplace(ViewerPath(dir));
  pipe.Write("first");
  ASSERT_TRUE(viewer->Receive().has_value());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string line(200, 'x');
    // 20000 lines of 224 bytes come to about 4.5 MB, so a Write that waited for the viewer to make
    // room would never let this loop finish.
    for (int i = 0; i < 20000; ++i) pipe.Write(line);
    done = true;
  });
  const bool finished = test::Eventually([&] { return done.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(finished) << "a write blocked on the stalled viewer";
  if (!finished) viewer.reset();  // closing the viewer ends the blocked send
  writer.join();
  // A stuck writer was released only by closing the viewer, so there is nothing left to check.
  if (!finished) return;

  std::optional<std::vector<std::uint8_t>> message;
  do {
    message = viewer->Receive();  // what fitted, then nothing
  } while (message.has_value() && message->size() == 24 + 200);
  pipe.Write("after");
  message = viewer->Receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(std::string(message->begin() + 24, message->end()), "after");
  pipe.SetEnabled(false);
}

// A socket at the path that belongs to another (unprivileged) user gets nothing.
TEST(DebugPipeTest, ASocketOfAnotherUserReceivesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a viewer as another user";
  test::TempDir dir;
  // The directory is opened to all users so the unprivileged child can create its socket in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string path = ViewerPath(dir);
  int ready[2];
  // The child writes one byte on this pipe once it listens, so the parent writes only after the
  // stranger's socket exists.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The stranger's viewer: listens as nobody and exits 1 when a line arrives.
    close(ready[0]);
    // Exit codes 3, 4 and 5 mark setup failures, 0 means no line arrived and 1 means a line was
    // received; _exit skips the atexit handlers copied into the forked child.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
      _exit(4);
    }
    if (write(ready[1], "r", 1) != 1) _exit(5);
    timeval timeout{2, 0};
    // On Linux the receive timeout also bounds accept, so with no connection within two seconds
    // the child exits 0.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const int client = accept(fd, nullptr, nullptr);
    if (client < 0) _exit(0);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[256];
    _exit(recv(client, buffer, sizeof buffer, 0) > 0 ? 1 : 0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  setenv("NUVSEC_DEBUG_PIPE_DIR", dir.path().c_str(), 1);
  TDebugPipe debug_pipe;
  debug_pipe.SetEnabled(true);
  unsetenv("NUVSEC_DEBUG_PIPE_DIR");
  debug_pipe.Write("card data of a person");
  debug_pipe.SetEnabled(false);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only exit status 0 passes, so a setup failure (3 to 5) fails the test as well as a received
  // line does.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stranger's socket received a line";
}

}  // namespace
}  // namespace nuvsec
