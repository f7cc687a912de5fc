// The running service against careless and hostile clients: clients that hold the one
// connection without finishing the handshake, password guessing, floods of failing commands and
// connections, a debug viewer that stops reading, the warnings about an exposed installation,
// and a stop request that arrives while the start-up releases its test connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/db/db_fixture.h"
#include "support/control_port.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string Int32(std::int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}
std::string Str(const std::string& text) {
  return Int32(static_cast<std::int32_t>(text.size())) + text;
}
// A request with Kind 0, RequestId 1 and no body.
std::string Command(const std::string& name) {
  return Str(name) + std::string("\0\1", 2) + Int32(0);
}

// A raw TCP client of the control channel on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Each step is its own small send; without this each would wait for a delayed ACK.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Exactly `size` bytes; nullopt when the connection closes first or the time passes.
  std::optional<std::string> Read(std::size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string bytes;
    const auto deadline = Clock::now() + timeout;
    std::vector<char> chunk(64 * 1024);
    while (connected_ && bytes.size() < size) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      const ssize_t n = ::recv(fd_, chunk.data(), std::min(chunk.size(), size - bytes.size()), 0);
      if (n <= 0) return std::nullopt;
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return connected_ ? std::optional<std::string>(bytes) : std::nullopt;
  }
  // True when the service closes the connection within `timeout` (what still arrives is read).
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char chunk[4096];
    while (connected_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The service with a private settings store, event log and crash folder.
class HardenedService : public ::testing::Test {
 protected:
  struct Options {
    std::map<std::string, std::string> env;
    std::string server_lines = "\"Password\"=\"Secret\"\n";
    std::string more_store;  // further sections of the settings store
    mode_t store_mode = 0600;
    std::vector<std::string> args = {"/SVC"};
  };
  // Options with `change` applied to the defaults.
  static Options With(const std::function<void(Options&)>& change) {
    Options options;
    change(options);
    return options;
  }

  void Start(const Options& options) {
    port_ = test::FreeTcpPort();
    test::WriteSettingsStore(Registry(), port_, options.server_lines);
    if (!options.more_store.empty()) {
      test::WriteFile(Registry(), test::ReadFile(Registry()) + "\n" + options.more_store);
    }
    ::chmod(Registry().c_str(), options.store_mode);
    test::ProcessOptions process;
    process.args = options.args;
    process.env = {{"NUVSEC_REGISTRY", Registry()},
                   {"NUVSEC_EVENTLOG", dir_.File("eventlog.txt")},
                   {"NUVSEC_CRASH_DIR", CrashDir()},
                   {"NUVSEC_DEBUG_PIPE_DIR", dir_.path()}};
    for (const auto& [name, value] : options.env) process.env[name] = value;
    process.unset_env = {"NOTIFY_SOCKET"};
    service_ = std::make_unique<test::Process>(test::BinDir() + "/NuvSyncTav", process);
    ASSERT_TRUE(
        test::Eventually([&] { return Count("Nuvsec TAV sync service is now online!") > 0; }));
  }

  // Stops the service; false when it did not end within `timeout`.
  bool Stop(std::chrono::milliseconds timeout = 20s) {
    if (!service_) return true;
    service_->Signal(SIGTERM);
    const bool ended = !service_->Wait(timeout).timed_out;
    service_.reset();
    return ended;
  }
  void TearDown() override { EXPECT_TRUE(Stop()); }

  std::string Registry() const { return dir_.File("registry.reg"); }
  std::string CrashDir() const { return dir_.File("crash"); }

  std::vector<test::EventLogEntry> Entries(const std::string& part, const std::string& type = "") {
    std::vector<test::EventLogEntry> found;
    for (auto& e : test::ReadEventLog(dir_.File("eventlog.txt"))) {
      if ((type.empty() || e.type == type) && e.text.find(part) != std::string::npos) {
        found.push_back(std::move(e));
      }
    }
    return found;
  }
  std::size_t Count(const std::string& part, const std::string& type = "") {
    return Entries(part, type).size();
  }

  std::vector<std::string> CrashReports() const {
    std::vector<std::string> texts;
    if (!fs::exists(CrashDir())) return texts;
    for (const auto& entry : fs::directory_iterator(CrashDir())) {
      texts.push_back(test::ReadFile(entry.path().string()));
    }
    return texts;
  }

  // A connection that has read the version words; the one slot may still be taken by the
  // previous client for a moment, so a refused attempt is repeated.
  std::unique_ptr<RawClient> Connect() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto client = std::make_unique<RawClient>(port_);
      if (client->Read(6, 2s)) return client;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no connection to the service";
    return nullptr;
  }
  // Connected and past the handshake with the right password.
  std::unique_ptr<RawClient> Authenticated() {
    auto client = Connect();
    if (client == nullptr) return nullptr;
    if (!client->Send(Str("Secret")) || client->Read(1) != std::string(1, '\1') ||
        !client->Send(Int32(1) + Int32(0))) {
      ADD_FAILURE() << "handshake failed";
      return nullptr;
    }
    return client;
  }
  // An unknown command on a connection of its own, its failure reply read to the close.
  void UnknownCommand(const std::string& name) {
    auto client = Authenticated();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send(Command(name)));
    const auto head = client->Read(6);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->substr(0, 2), std::string("\1\3", 2));
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= static_cast<std::uint32_t>(static_cast<unsigned char>((*head)[2 + i])) << (8 * i);
    EXPECT_TRUE(client->Read(length).has_value());
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::Process> service_;
};

TEST_F(HardenedService, ClientsThatStallTheHandshakeLoseTheSlotAndRefusalsAreLogged) {
  Start(With([](Options& o) { o.env["NUVSEC_HANDSHAKE_TIMEOUT_MS"] = "500"; }));
  auto idle = Connect();
  ASSERT_NE(idle, nullptr);
  RawClient second(port_);
  EXPECT_TRUE(second.WaitClosed(5s));
  EXPECT_TRUE(test::Eventually([&] {
    return Count("Sync service connection from 127.0.0.1 refused: another connection is open",
                 "warning") > 0;
  }));
  EXPECT_TRUE(idle->WaitClosed(5s)) << "an idle client keeps the only connection";
  EXPECT_TRUE(test::Eventually([&] {
    for (const auto& e : Entries("Handshake not completed within 500 ms", "warning")) {
      if (e.text.find("IP: 127.0.0.1") != std::string::npos) return true;
    }
    return false;
  }));

  // A length prefix, then a byte now and then: the limit counts for the whole password.
  auto dripping = Connect();
  ASSERT_NE(dripping, nullptr);
  bool closed = !dripping->Send(Int32(100));
  for (int i = 0; i < 30 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = !dripping->Send("x");
  }
  EXPECT_TRUE(closed || dripping->WaitClosed(5s)) << "a dripping client keeps the connection";

  // The core service gets in afterwards.
  EXPECT_NE(Authenticated(), nullptr);
}

TEST_F(HardenedService, WrongPasswordsAreAnsweredEverMoreSlowlyAndNameTheAddress) {
  Start(With([](Options& o) { o.env["NUVSEC_AUTH_DELAY_MS"] = "400"; }));
  // How long the answer to `password` takes, and whether it was accepted.
  const auto attempt = [&](const std::string& password) {
    auto client = Connect();
    EXPECT_NE(client, nullptr);
    const auto start = Clock::now();
    EXPECT_TRUE(client->Send(Str(password)));
    const auto answer = client->Read(1, 30s);
    EXPECT_TRUE(answer.has_value());
    return std::make_pair(answer == std::string(1, '\1'), Clock::now() - start);
  };
  const auto first = attempt("guess1");
  EXPECT_FALSE(first.first);
  EXPECT_LT(first.second, 400ms);
  const auto second = attempt("guess2");
  EXPECT_GE(second.second, 400ms);
  const auto third = attempt("guess3");
  EXPECT_GE(third.second, 800ms);
  const auto right = attempt("Secret");  // the right one waits as long: the delay tells nothing
  EXPECT_TRUE(right.first);
  EXPECT_GE(right.second, 1600ms);
  const auto after = attempt("guess4");  // the success started afresh
  EXPECT_FALSE(after.first);
  EXPECT_LT(after.second, 400ms);
  // Each rejection is on record with the address, also when the guesser leaves right after the
  // answer's first byte.
  EXPECT_TRUE(test::Eventually([&] {
    return Count("Sync service connection rejected - wrong password (IP: 127.0.0.1)",
                 "information") == 4;
  }));
}

TEST_F(HardenedService, FloodsAreCutSummarisedAndTheCrashFolderBounded) {
  Start(With([](Options& o) {
    o.env = {{"NUVSEC_REPEAT_WINDOW_MS", "4000"}, {"NUVSEC_CRASH_MAX_REPORTS", "3"}};
  }));
  // A 16 MB command name: the peer gets its failure reply, the log and the report get a cut.
  {
    auto client = Authenticated();
    ASSERT_NE(client, nullptr);
    const std::string name(16u << 20, 'A');
    ASSERT_TRUE(client->Send(Command(name)));
    const auto reply = client->Read(6 + 18 + name.size(), 60s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->substr(6, 18), "Unknown command - ");
  }
  ASSERT_TRUE(test::Eventually([&] { return Count("Unknown command - AAAA", "warning") > 0; }));
  EXPECT_LT(Entries("Unknown command - AAAA")[0].text.size(), 2000u);
  ASSERT_TRUE(test::Eventually([&] { return CrashReports().size() == 1; }));
  EXPECT_LT(CrashReports()[0].size(), 16u * 1024);

  // Twenty identical failures and twenty peers that leave during the handshake.
  for (int i = 0; i < 20; ++i) UnknownCommand("Bogus");
  for (int i = 0; i < 20; ++i) EXPECT_NE(Connect(), nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count("Unknown command - Bogus", "warning"), 1u);
  EXPECT_EQ(Count("Connection Closed Gracefully.", "warning"), 1u);
  std::size_t bogus_reports = 0;
  for (const auto& text : CrashReports()) bogus_reports += text.find("Bogus") != std::string::npos;
  EXPECT_EQ(bogus_reports, 1u);

  // Once the window has passed, the next entries bring the counts of what was held back.
  std::this_thread::sleep_for(4100ms);
  UnknownCommand("Other");
  EXPECT_TRUE(test::Eventually([&] {
    return Count("Message: \r\nUnknown command - Bogus … repeated 19 times", "warning") == 1 &&
           Count("Connection Closed Gracefully. … repeated 19 times", "warning") == 1 &&
           Count(
               "Crash report held back: EUnknownCommand: Unknown command - Bogus … repeated 19 "
               "times",
               "warning") == 1;
  }));
  UnknownCommand("Third");
  UnknownCommand("Fourth");
  // The oldest reports make room: the three newest stay. (The folder is read once the last
  // report is in it; before, it may be caught between a new report and the removal.)
  auto newest_three = [&] {
    const auto reports = CrashReports();
    if (reports.size() != 3) return false;
    for (const char* name : {"Other", "Third", "Fourth"}) {
      if (std::none_of(reports.begin(), reports.end(), [&](const std::string& text) {
            return text.find(std::string("Unknown command - ") + name) != std::string::npos;
          })) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(test::Eventually(newest_three));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(newest_three());
}

TEST_F(HardenedService, AViewerThatStopsReadingBlocksNeitherTheChannelNorTheStop) {
  // The viewer accepts the service's connection and never reads.
  const std::string path = dir_.File("DebugPipeNuvSyncTav");
  const int viewer = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(viewer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(viewer, 4), 0);
  Start(With([](Options& o) { o.args = {"/SVC", "/DEBUG"}; }));

  // Each connection sends two lines; far more than a socket's buffer holds.
  int served = 0;
  for (; served < 400; ++served) {
    auto client = Authenticated();
    if (client == nullptr || !client->Send(Command("Quit")) ||
        client->Read(2, 5s) != std::string("\1\0", 2) || !client->WaitClosed(5s)) {
      break;
    }
  }
  EXPECT_EQ(served, 400) << "the channel stopped answering";
  const auto start = Clock::now();
  EXPECT_TRUE(Stop(20s));
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(viewer);
}

TEST_F(HardenedService, StartWarnsAboutAnExposedInstallation) {
  const std::string builtin = "The control channel password is still the built-in default";
  const std::string empty = "The control channel password is empty";
  const std::string readable = "can be read by other users, but it holds passwords";
  const std::string plain = "The card registry URL uses plain http";
  const std::string tav =
      "[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\TAV Server]\n";
  struct Row {
    const char* name;
    Options options;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {"own password, private store, https", Options{}, {}},
      {"built-in password", With([](Options& o) { o.server_lines = ""; }), {builtin}},
      {"empty password", With([](Options& o) { o.server_lines = "\"Password\"=\"\"\n"; }), {empty}},
      {"store readable by others", With([](Options& o) { o.store_mode = 0644; }), {readable}},
      {"plain http registry",
       With([&](Options& o) { o.more_store = tav + "\"URL\"=\"http://registry.example/api/\"\n"; }),
       {plain}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(row.options);
    for (const std::string& warning : {builtin, empty, readable, plain}) {
      const bool expected =
          std::find(row.warnings.begin(), row.warnings.end(), warning) != row.warnings.end();
      EXPECT_EQ(Count(warning, "warning"), expected ? 1u : 0u) << warning;
    }
    ASSERT_TRUE(Stop());
    fs::remove(dir_.File("eventlog.txt"));
  }
}

// A stop request queued while the start-up's test connection is released (its event-log flush
// runs the worker thread's messages in place) is still handled.
TEST_F(HardenedService, AStopDuringTheStartUpsTestConnectionIsHandled) {
  test::TestDatabase database;
  ASSERT_TRUE(database.ok()) << database.error();
  const std::string store =
      "[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Andmebaas]\n"
      "\"Serveri aadress\"=\"" +
      database.server().host + "\"\n" + "\"Pordinumber\"=dword:" +
      [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", std::stoi(database.server().port));
        return std::string(hex);
      }() +
      "\n" + "\"Andmebaasi nimetus\"=\"" + database.path() + "\"\n" + "\"Kasutajatunnus\"=\"" +
      database.server().user + "\"\n" + "\"Parool\"=\"" + database.server().password + "\"\n";
  port_ = test::FreeTcpPort();
  test::WriteSettingsStore(Registry(), port_, "\"Password\"=\"Secret\"\n");
  test::WriteFile(Registry(), test::ReadFile(Registry()) + "\n" + store);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    fs::remove(dir_.File("eventlog.txt"));
    test::ProcessOptions options;
    options.args = {"/SVC", "/DEBUG"};
    options.env = {{"NUVSEC_REGISTRY", Registry()},
                   {"NUVSEC_EVENTLOG", dir_.File("eventlog.txt")},
                   {"NUVSEC_DEBUG_PIPE_DIR", dir_.path()}};
    options.unset_env = {"NOTIFY_SOCKET"};
    test::Process service(test::BinDir() + "/NuvSyncTav", options);
    ASSERT_TRUE(service.WaitForOutput("Worker thread execute", 20s));
    service.Signal(SIGTERM);
    const test::ProcessResult result = service.Wait(15s);
    EXPECT_FALSE(result.timed_out) << "the stop request was lost";
    EXPECT_EQ(Count("Test connect to database failed"), 0u) << "the test connection failed";
    EXPECT_EQ(Count("Nuvsec Sync Client (TAV) stopping!"), 1u);
  }
}

}  // namespace
}  // namespace nuvsec
