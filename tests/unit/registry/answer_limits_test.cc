// The registry client's bounds on what a server can make it hold or wait for, against a raw
// HTTP server in the test that answers each request with a scripted reply.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry_errors.h"
#include "registry/tav_api.h"
#include "support/expect_throw.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves every connection on 127.0.0.1 with `reply`, after reading the request head.
class RawServer {
 public:
  using Reply = std::function<void(int fd)>;
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back into
  // port_ before the thread starts, so Url() is ready as soon as construction ends. A client that
  // connects before Run reaches accept4 waits in the listen backlog of 8.
  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is only checked between connections, so shutdown on the listening socket is what makes
  // the accept4 blocked in Run return an error and end the loop. Without it, join would wait for
  // another client. The descriptor is closed only after join, so Run never uses a closed
  // descriptor.
  ~RawServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sends all of `bytes`; false once the client has gone.
  static bool Send(int fd, const std::string& bytes) {
    // A single send call: a short write counts as failure just like an error. MSG_NOSIGNAL turns a
    // write to a peer that has closed into an error return instead of SIGPIPE ending the test
    // process.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  void Run() {
    while (!stop_) {
      // Any accept error, including the one after shutdown in the destructor, ends the server
      // thread.
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The head is read one byte at a time up to the blank line, so the reply goes out only after
      // the client has sent its request. Any request body is left unread.
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) head += c;
      reply_(client);
      close(client);
    }
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Headers of an answer with `status` and a body of `length` bytes.
std::string Head(const std::string& status, std::size_t length) {
  // For example, Head("404 Not Found", 7) gives the status line, the JSON content type,
  // "Content-Length: 7" and the empty line, ready for a seven-byte body.
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Streams `length` bytes of `fill` until done or the client goes.
void Stream(int fd, std::size_t length, char fill) {
  // The body goes out in 64 KiB chunks, with the last chunk cut to what remains; 16 MiB is 256
  // full chunks. A failed send means the client has closed, so streaming stops there instead of
  // blocking.
  const std::string chunk(64 * 1024, fill);
  for (std::size_t sent = 0; sent < length; sent += chunk.size()) {
    if (!RawServer::Send(fd, chunk.substr(0, std::min(chunk.size(), length - sent)))) return;
  }
}

TEST(RegistryAnswerLimits, ABodyAboveTheCapFailsWithoutBeingHeld) {
  // 16u << 20 is 16777216 bytes, sixteen times the cap of 1u << 20 = 1048576 that appears in the
  // expected message.
  const std::size_t length = 16u << 20;
  RawServer server([&](int fd) {
    RawServer::Send(fd, Head("200 OK", length));
    Stream(fd, length, ' ');
  });
  TTAVApi api;
  api.BaseURL = server.Url();
  api.MaxBodyBytes = 1u << 20;
  TJsonDocument result;
  EXPECT_THROW_MSG(api.SendCommand(nullptr, "school-cards", "x", false, result), ETAVError,
                   "Registry answer too large: more than 1048576 bytes");
}

TEST(RegistryAnswerLimits, AnErrorStatusQuotesOnlyTheStartOfItsBody) {
  const std::size_t length = 16u << 20;
  RawServer server([&](int fd) {
    RawServer::Send(fd, Head("500 Internal Server Error", length));
    Stream(fd, length, 'e');
  });
  TTAVApi api;
  api.BaseURL = server.Url();
  TJsonDocument result;
  const auto error =
      EXPECT_THROW_AS(api.SendCommand(nullptr, "school-cards", "x", false, result), ETAVError);
  ASSERT_TRUE(error.has_value());
  const std::string message = error->what();
  EXPECT_EQ(message.rfind("HTTP/1.1 500 Internal Server Error\r\neee", 0), 0u);
  EXPECT_TRUE(message.ends_with("eee… [cut]")) << message.substr(message.size() - 20);
  // The message holds the status line, the start of the body and the cut marker. The extra 64
  // bytes leave room for the status line and the marker on top of the quoted part.
  EXPECT_LE(message.size(), kErrorBodyQuoteBytes + 64);

  // A short error body is quoted whole, as before.
  RawServer small([&](int fd) { RawServer::Send(fd, Head("404 Not Found", 7) + "no page"); });
  // The same api object is reused. Only its BaseURL changes, to the second server.
  api.BaseURL = small.Url();
  EXPECT_THROW_MSG(api.SendCommand(nullptr, "school-cards", "x", false, result), ETAVError,
                   "HTTP/1.1 404 Not Found\r\nno page");
}

// Content-Length promises 1000 bytes but one space arrives every 50 ms, so the whole body would
// take 50 s. Only RequestDeadline, 500 ms for the whole request, can end it. Setting done lets the
// reply loop end even while the client socket still accepts bytes.
TEST(RegistryAnswerLimits, AnAnswerThatTricklesInFailsAtTheDeadline) {
  std::atomic<bool> done{false};
  RawServer server([&](int fd) {
    RawServer::Send(fd, Head("200 OK", 1000));
    while (!done && RawServer::Send(fd, " ")) std::this_thread::sleep_for(50ms);
  });
  TTAVApi api;
  api.BaseURL = server.Url();
  api.RequestDeadline = 500ms;
  TJsonDocument result;
  const auto start = Clock::now();
  EXPECT_THROW(api.SendCommand(nullptr, "school-cards", "x", false, result), EHttpTransportError);
  EXPECT_LT(Clock::now() - start, 5s);
  done = true;
}

// The scheme is matched without regard to case. Text with no scheme, and the empty string, are
// unsupported.
TEST(RegistryAnswerLimits, UrlsAreClassifiedByTheirScheme) {
  const struct {
    const char* url;
    TRegistryUrlKind kind;
  } rows[] = {
      {"https://registry.example/api", TRegistryUrlKind::kHttps},
      {"HTTPS://registry.example", TRegistryUrlKind::kHttps},
      {"http://registry.example", TRegistryUrlKind::kHttp},
      {"file:///etc", TRegistryUrlKind::kUnsupported},
      {"ftp://registry.example", TRegistryUrlKind::kUnsupported},
      {"registry.example/api", TRegistryUrlKind::kUnsupported},
      {"", TRegistryUrlKind::kUnsupported},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(ClassifyRegistryUrl(row.url), row.kind);
  }
}

// A file:// URL once put a local file's content into the error message.
TEST(RegistryAnswerLimits, AFileUrlIsNotFetched) {
  // The command must fail on the scheme alone, so "local secret" can never reach the message.
  test::TempDir dir;
  test::WriteFile(dir.File("x"), "local secret");
  TTAVApi api;
  api.BaseURL = "file://" + dir.path();
  TJsonDocument result;
  EXPECT_THROW_MSG(api.SendCommand(nullptr, "school-cards", "x", false, result), ETAVError,
                   "Registry URL not supported: only https:// and http:// URLs are fetched");
}

// Dumps hold card data of real persons: private files in a private folder.
TEST(RegistryDebugDumps, ArePrivate) {
  const std::string body = R"({"data":[]})";
  RawServer server([&](int fd) { RawServer::Send(fd, Head("200 OK", body.size()) + body); });
  test::TempDir dir;
  // With umask 022, new folders would get 0755 and new files 0644. Seeing 0700 and 0600 below
  // shows the modes are set by the dumping code itself.
  umask(022);
  TTAVApi api;
  api.BaseURL = server.Url();
  api.SetDebugLogsRoot(dir.File("DebugLogs"));
  api.SetDebug(true);
  // SetDebug creates the dump folder at once: its mode is checked here, before any command runs.
  ASSERT_FALSE(api.DebugLogsError());
  struct stat st {};
  ASSERT_EQ(stat(dir.File("DebugLogs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  TJsonDocument result;
  api.SendCommand(nullptr, "first", "x", false, result);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("DebugLogs"))) {
    ++files;
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  // One command leaves exactly three entries in the dump folder.
  EXPECT_EQ(files, 3u);
}

TEST(RegistryDebugDumps, StopAtTheBudget) {
  const std::string body = R"({"data":[]})";
  RawServer server([&](int fd) { RawServer::Send(fd, Head("200 OK", body.size()) + body); });
  test::TempDir dir;
  TTAVApi api;
  api.BaseURL = server.Url();
  api.SetDebugLogsRoot(dir.File("DebugLogs"));
  api.SetDebug(true);
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("DebugLogs"))) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  };
  TJsonDocument result;
  api.SendCommand(nullptr, "first", "x", false, result);
  // one_exchange sums the sizes of every dump written by the first command. With those bytes
  // already spent, a budget of one_exchange + 10 leaves 10 bytes, too few for any dump of the
  // second command.
  std::uintmax_t one_exchange = 0;
  for (const auto& name : names()) {
    one_exchange += std::filesystem::file_size(dir.File("DebugLogs/" + name));
  }
  api.DumpBudgetBytes = one_exchange + 10;  // room for a little more, not a whole exchange
  api.SendCommand(nullptr, "second", "x", false, result);
  for (const auto& name : names()) EXPECT_EQ(name.find("second"), std::string::npos) << name;
}

}  // namespace
}  // namespace nuvsec
