/*
 * Drives the service's control channel end to end. Each fixture test starts a TDataModule1 on a
 * free local port over in-memory settings and connects TCoreClient instances. The tests check the
 * version greeting, the password check, the identity handshake, command replies, connection
 * closing, and the log entries and crash reports that follow. CapturedLog binds the service log
 * for its lifetime so entries can be searched from any thread, and CountFiles counts crash reports
 * in the folder named by NUVSEC_CRASH_DIR. Later tests call the module's exception report
 * directly, run Main with a worker stub, and check the text helpers for socket errors, reports and
 * passwords.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crash_reporter.h"
#include "base/errors.h"
#include "base/service_log.h"
#include "db/db_error.h"
#include "protocol/buffer_protocol.h"
#include "protocol/command_loop.h"
#include "protocol/connection_protocol.h"
#include "protocol/socket_errors.h"
#include "registry/registry_errors.h"
#include "service/data_module.h"
#include "service/status_commands.h"
#include "support/control_port.h"
#include "support/expect_throw.h"
#include "support/memory_settings.h"
#include "support/process.h"
#include "tools/core_client/core_client.h"

namespace nuvsec {
namespace {

using test::Eventually;

// One captured log entry; peer is empty for entries written by a thread that has no peer set.
struct Entry {
  std::string text;
  EventType type;
  std::string peer;  // the logging thread's peer address
};

// Collects every service log entry into a mutex-guarded list; constructing the object binds the
// sink and destroying it unbinds it.
class CapturedLog {
 public:
  CapturedLog() {
    // The callback runs on the logging thread, so CurrentLogPeer is read there to tag the entry
    // with that thread's peer.
    BindServiceLog([this](std::string_view text, EventType type, int, int) {
      std::lock_guard lock(mutex_);
      entries_.push_back({std::string(text), type, CurrentLogPeer()});
    });
  }
  ~CapturedLog() { BindServiceLog(nullptr); }
  // Returns a copy taken under the lock, so callers can iterate while service threads keep
  // logging.
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool Has(EventType type, const std::string& part) { return Find(type, part).has_value(); }
  // Returns the first entry of the given type whose text contains part, or nullopt when none does.
  std::optional<Entry> Find(EventType type, const std::string& part) {
    for (const Entry& e : entries()) {
      if (e.type == type && e.text.find(part) != std::string::npos) return e;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Counts regular files in dir; a folder that does not exist yet counts as zero.
std::size_t CountFiles(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The crash folder is set before Startup, so reports land in this test's temporary folder.
    setenv("NUVSEC_CRASH_DIR", crash_dir_.path().c_str(), 1);
    // Wrong passwords in a row would wait seconds for their answers otherwise.
    setenv("NUVSEC_AUTH_DELAY_MS", "10", 1);
    // The port is a free TCP port and the password is Secret, which Connected and the tests send.
    TSetupValues v;
    v.ServerPort = test::FreeTcpPort();
    v.ServerPwd = "Secret";
    v.School = "Kool";
    settings_ = std::make_unique<TMemorySettings>(v);
    module_ = std::make_unique<TDataModule1>(*settings_);
    ASSERT_TRUE(module_->Startup());
    port_ = static_cast<std::uint16_t>(v.ServerPort);
  }
  // Shutdown runs before the module is released, and the variables are cleared so they do not
  // reach later tests in the process.
  void TearDown() override {
    module_->Shutdown();
    module_.reset();
    unsetenv("NUVSEC_CRASH_DIR");
    unsetenv("NUVSEC_AUTH_DELAY_MS");
  }

  // A client past the handshake.
  std::unique_ptr<TCoreClient> Connected(std::int32_t id = 9, const std::string& ini = "") {
    auto client = std::make_unique<TCoreClient>(5000);
    client->Connect("127.0.0.1", port_);
    client->ReadVersion();
    EXPECT_TRUE(client->SendPassword("Secret", nullptr));
    client->SendIdentity(id, ini);
    // Drops the version and handshake answers, so a test's own TakeReceived calls see only what
    // its requests bring.
    client->TakeReceived();
    return client;
  }

  // Declared first, so it is constructed before the module and destroyed after it, and catches
  // entries from start-up through shutdown.
  CapturedLog log_;
  test::TempDir crash_dir_;
  std::unique_ptr<TMemorySettings> settings_;
  std::unique_ptr<TDataModule1> module_;
  std::uint16_t port_ = 0;
};

// Only one client is served at a time: a second connection is closed with no greeting while the
// first waits for its password. The greeting is six bytes, read as the version.
TEST_F(ControlChannel, VersionOnConnectAndSecondClientClosedAtOnce) {
  TCoreClient first(5000);
  first.Connect("127.0.0.1", port_);
  const TServiceVersion v = first.ReadVersion();
  EXPECT_EQ(first.TakeReceived().size(), 6u);
  EXPECT_EQ(v.major, NUVSEC_VERSION_MAJOR);
  EXPECT_EQ(v.minor, NUVSEC_VERSION_MINOR);
  EXPECT_EQ(v.build, NUVSEC_VERSION_TWEAK);
  // Nothing more arrives while the service waits for the password.
  EXPECT_FALSE(first.WaitClosed(300));
  EXPECT_EQ(first.TakeReceived(), "");

  TCoreClient second(5000);
  second.Connect("127.0.0.1", port_);
  EXPECT_TRUE(second.WaitClosed(5000));
  EXPECT_EQ(second.TakeReceived(), "");

  EXPECT_TRUE(first.SendPassword("Secret", nullptr));
  first.SendIdentity(1, "");
  first.TakeReceived();
  // Quit is answered with request id 4 and status 0, after which the service closes the
  // connection.
  first.Request("Quit", 0, 4, "");
  EXPECT_EQ(ToHex(first.TakeReceived()), "0400");
  EXPECT_TRUE(first.WaitClosed(5000));
}

TEST_F(ControlChannel, WrongPasswordIsRejectedAndLogged) {
  // A change of case, a trailing space, a shortened password and the empty password are each
  // refused with the same reply and then closed.
  for (const char* wrong : {"secret", "", "Secret ", "Secre"}) {
    SCOPED_TRACE(wrong);
    TCoreClient client(5000);
    client.Connect("127.0.0.1", port_);
    client.ReadVersion();
    client.TakeReceived();
    std::string message;
    EXPECT_FALSE(client.SendPassword(wrong, &message));
    EXPECT_EQ(message, "Jhao jvzbpo!");
    EXPECT_EQ(ToHex(client.TakeReceived()), "000c0000004a68616f206a767a62706f21");
    EXPECT_TRUE(client.WaitClosed(5000));
  }
  // Eventually is used because the service's threads write these entries after the client sees the
  // close.
  EXPECT_TRUE(Eventually([&] {
    return log_.Has(EventType::kInformation, "Sync service connection rejected - wrong password") &&
           log_.Has(EventType::kWarning, "Exception class: EConnClosedGracefully");
  }));
  EXPECT_FALSE(module_->CoreConnected);
  EXPECT_EQ(CountFiles(crash_dir_.path()), 0u);
  // Entries of the connection thread carry the peer's address for the journal; the worker's
  // entries carry none.
  EXPECT_EQ(log_.Find(EventType::kInformation, "wrong password")->peer, "127.0.0.1");
  EXPECT_EQ(log_.Find(EventType::kWarning, "EConnClosedGracefully")->peer, "127.0.0.1");
  // The test thread itself has no peer set.
  EXPECT_EQ(CurrentLogPeer(), "");
}

TEST_F(ControlChannel, HandshakeStoresIdentityAndSettingsText) {
  // The settings text sent with the identity is stored as parsed ini sections. The line before any
  // section is dropped, the section name matches core without regard to case, and spaces around
  // key and value are trimmed, so only a=1 remains.
  auto client = Connected(1234, "junk\n[Core]\n a = 1 \n");
  // A message: read completely, never answered; the next request is served normally.
  client->Message("Anything", "body bytes");
  // With nothing in the journal, GetChangeInfo answers status 1 with nine zero bytes. The raw
  // frame is the request id byte, the status byte, the body length and then the body.
  const TCommandReply reply = client->Request("GetChangeInfo", 0, 7, "");
  EXPECT_EQ(reply.request_id, 7);
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.body, std::string(9, '\0'));
  EXPECT_EQ(ToHex(client->TakeReceived()), "0701" "09000000" "000000000000000000");
  EXPECT_TRUE(module_->CoreConnected);
  // The identity number becomes both the sync system id and the change journal's object id.
  EXPECT_EQ(module_->SyncSystemId, 1234);
  EXPECT_EQ(module_->ChangeJournal.ObjectId, 1234);
  ASSERT_NE(module_->CoreSettings.SectionLines("core"), nullptr);
  EXPECT_EQ(*module_->CoreSettings.SectionLines("core"), std::vector<std::string>{"a=1"});
  client->Request("Quit", 0, 1, "");
  EXPECT_TRUE(client->WaitClosed(5000));
  // The service clears the connected flag after the close, so the flag is polled.
  EXPECT_TRUE(Eventually([&] { return !module_->CoreConnected; }));
}

TEST_F(ControlChannel, FailedCommandsAreAnsweredThenTheConnectionCloses) {
  // Each row's command fails inside the service. The client gets status 3 with the error text and
  // the connection is closed. A warning with that text is logged, and a crash report is written
  // only where the row says so.
  struct Row {
    const char* name;
    std::string command;
    std::string body;
    const char* message;
    bool crash_report;
    bool whole_message = true;  // else the reply's message starts with it
  };
  // These are two Config bodies. One has its identifier in lower case, and the other has a
  // settings block cut at 40 bytes so that reading runs past its end.
  TBufferProtocol tav(32);
  tav.WriteBoolean(true);
  tav.WriteString("tav");
  TBufferProtocol short_body(32);
  short_body.WriteBoolean(true);
  WriteSettingsBlock(short_body, TSetupValues{});
  const Row rows[] = {
      {"lower-case quit", "quit", "", "Unknown command - quit", true},
      {"identifier tav", "Config", tav.Bytes(), "Incorrect config stream!", false},
      {"short Config body", "Config", short_body.Bytes().substr(0, 40),
       "Attempt to read beyond end of buffer!", true},
      // The settings name no reachable database.
      {"SyncData without a database", "SyncData", "", "Viga andmebaasi ühenduse loomisel: ",
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t reports_before = CountFiles(crash_dir_.path());
    auto client = Connected();
    const TCommandReply reply = client->Request(row.command, 0, 5, row.body);
    EXPECT_EQ(reply.request_id, 5);
    EXPECT_EQ(reply.status, 3);
    if (row.whole_message) {
      EXPECT_EQ(reply.message, row.message);
    } else {
      EXPECT_EQ(reply.message.rfind(row.message, 0), 0u) << reply.message;
    }
    EXPECT_TRUE(client->WaitClosed(5000));
    EXPECT_TRUE(Eventually([&] {
      return CountFiles(crash_dir_.path()) == reports_before + (row.crash_report ? 1 : 0);
    }));
    EXPECT_TRUE(log_.Has(EventType::kWarning, std::string("Message: \r\n") + row.message));
  }
  // No failing command saved or changed the stored settings.
  EXPECT_EQ(settings_->saves(), 0);
  EXPECT_EQ(settings_->Values()->School, "Kool");
}

TEST_F(ControlChannel, ConfigReadAndReplaceWithTheSameBlock) {
  // Reading Config with a zero Boolean returns the settings block. Sending that block back behind
  // a 1 replaces the settings with equal values, saves once and answers status 0.
  auto client = Connected();
  const TSetupValues before = *settings_->Values();
  const TCommandReply read = client->Request("Config", 0, 1, std::string(1, '\0'));
  ASSERT_EQ(read.status, 1);
  TBufferProtocol expected(32);
  WriteSettingsBlock(expected, *settings_->Values());
  EXPECT_EQ(read.body, expected.Bytes());
  const TCommandReply replaced = client->Request("Config", 0, 2, "\x01" + read.body);
  EXPECT_EQ(replaced.status, 0);
  EXPECT_EQ(settings_->saves(), 1);
  EXPECT_EQ(*settings_->Values(), before);
  client->Request("Quit", 0, 3, "");
}

TEST_F(ControlChannel, BadLengthPrefixesCloseWithoutAReplyAndTheNextClientIsServed) {
  // A GetChangeInfo frame whose length field is too large or negative is dropped with no reply and
  // a protocol error in the log. The next client is still served, and no crash report is written.
  for (std::int32_t length : {INT32_MAX, -5}) {
    SCOPED_TRACE(length);
    auto client = Connected();
    TBufferProtocol raw(32);
    raw.WriteString("GetChangeInfo");
    raw.WriteByte(0);
    raw.WriteByte(1);
    raw.WriteInteger(length);
    client->SendRaw(raw.Bytes());
    EXPECT_TRUE(client->WaitClosed(5000));
    EXPECT_EQ(client->TakeReceived(), "");
  }
  EXPECT_TRUE(Eventually([&] { return log_.Has(EventType::kWarning, "EProtocolError"); }));
  auto next = Connected();
  EXPECT_EQ(next->Request("GetChangeInfo", 0, 2, "").status, 1);
  EXPECT_EQ(CountFiles(crash_dir_.path()), 0u);
}

TEST_F(ControlChannel, ExceptionReportSendsOnlyUnexpectedFailuresToTheCrashReporter) {
  // Calls the module's exception handler directly, with a context over an unconnected socket. A
  // crash report is written only for a plain runtime error, a database error other than a lost
  // connection, assertion and bug-check failures, and an unknown command. Every class is logged by
  // name.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  TClientContext context(std::make_shared<TTcpConnection>(std::move(socket)));
  struct Row {
    const char* name;
    std::exception_ptr failure;
    const char* class_name;
    bool crash_report;
  };
  // What a command meets when the connection was closed underneath it.
  std::exception_ptr not_connected;
  // Asking a database that was never connected for its attachment throws the class a command meets
  // once its connection has gone.
  try {
    module_->dbDatabase.attachment();
  } catch (...) {
    not_connected = std::current_exception();
  }
  ASSERT_TRUE(not_connected);
  const Row rows[] = {
      {"registry error", std::make_exception_ptr(ETAVError("HTTP/1.1 401 Unauthorized\r\n{}")),
       "ETAVError", false},
      // The registry out of reach is the registry's failure like an error status, not a bug.
      {"registry transport failure",
       std::make_exception_ptr(EHttpTransportError(7, "Failed to connect to registry.test")),
       "EHttpTransportError", false},
      {"database closed underneath the command", not_connected, "EDatabaseNotConnected", false},
      {"other database error",
       std::make_exception_ptr(EDatabaseError("Violation of PRIMARY or UNIQUE KEY constraint.\r\n",
                                              kFbUniqueKeyViolation)),
       "EDatabaseError", true},
      {"graceful close", std::make_exception_ptr(EConnClosedGracefully()), "EConnClosedGracefully",
       false},
      {"display error", std::make_exception_ptr(EDisplayError("Incorrect config stream!")),
       "EDisplayError", false},
      {"plain failure", std::make_exception_ptr(std::runtime_error("boom")), "runtime_error", true},
      {"socket error", std::make_exception_ptr(ESocketError(104, "Socket error #104")),
       "ESocketError", false},
      {"read time-out", std::make_exception_ptr(EReadTimeout()), "EReadTimeout", false},
      {"silent abort", std::make_exception_ptr(EAbort()), "EAbort", false},
      {"protocol error", std::make_exception_ptr(EProtocolError("Invalid length")), "EProtocolError",
       false},
      // A broken assumption of the program itself is a bug, whatever the layer.
      {"assertion", std::make_exception_ptr(EAssertionFailed("BUGCHECK: x")), "EAssertionFailed",
       true},
      {"bug check", std::make_exception_ptr(EBugCheckError("x")), "EBugCheckError", true},
      {"unknown command", std::make_exception_ptr(EUnknownCommand("table")), "EUnknownCommand",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t reports_before = CountFiles(crash_dir_.path());
    module_->tcpCompntServerException(context, row.failure);
    EXPECT_EQ(CountFiles(crash_dir_.path()), reports_before + (row.crash_report ? 1 : 0));
    EXPECT_TRUE(log_.Has(EventType::kWarning, std::string("Exception class: ") + row.class_name));
  }
}

TEST_F(ControlChannel, ShutdownClosesAnOpenConnection) {
  // Shutdown closes a client that is still connected and stops the listener.
  auto client = Connected();
  module_->Shutdown();
  EXPECT_TRUE(client->WaitClosed(5000));
  EXPECT_FALSE(module_->tcpCompntServer.Active());
}

// Worker stub for Main: each ProcessRequests call counts a turn, and Terminated becomes true after
// limit_ turns, so the wait loop runs three times.
class FakeWorker : public TWorkerControl {
 public:
  bool Terminated() override { return turns_ >= limit_; }
  void ProcessRequests() override { ++turns_; }
  int turns_ = 0;
  int limit_ = 3;
};

TEST(DataModuleRun, PrepareCreatesTheRegistryClientAndShutdownFreesIt) {
  // Startup builds the registry client from the settings with the URL's trailing slash removed;
  // Shutdown frees it and clears the sync engine's records.
  CapturedLog log;
  TSetupValues v;
  v.ServerPort = test::FreeTcpPort();
  v.ApiURL = "https://registry.test/api/v2/";
  v.ApiKey = "secret-token";
  v.DebugMode = false;
  TMemorySettings settings(v);
  TDataModule1 module(settings);
  ASSERT_TRUE(module.Startup());
  ASSERT_NE(module.TAVApi, nullptr);
  EXPECT_EQ(module.TAVApi->BaseURL, "https://registry.test/api/v2");
  EXPECT_EQ(module.TAVApi->Token, "secret-token");
  EXPECT_FALSE(module.TAVApi->Debug());
  module.SyncEngine->MutableRecords().emplace_back();
  module.Shutdown();
  EXPECT_EQ(module.TAVApi, nullptr);
  EXPECT_TRUE(module.SyncEngine->Records().empty());
}

TEST(DataModuleRun, OnlineThenShutdownAndPortInUse) {
  // Main goes online, reports ready through OnListening while the listener is active, runs the
  // worker's loop and closes the listener on return. Start-up rewrites two settings in memory
  // only: lmByPersonCode turns PersonCodeRequired on, and the doubled trailing slash of ApiURL
  // becomes one. Nothing is saved.
  CapturedLog log;
  TSetupValues v;
  v.ServerPort = test::FreeTcpPort();
  v.LinkMode = lmByPersonCode;
  v.PersonCodeRequired = false;
  v.ApiURL = "https://a/b//";
  TMemorySettings settings(v);
  {
    TDataModule1 module(settings);
    FakeWorker worker;
    bool listening = false;
    module.OnListening = [&] { listening = module.tcpCompntServer.Active(); };
    EXPECT_TRUE(module.Main(worker));
    EXPECT_TRUE(listening);
    EXPECT_EQ(worker.turns_, 3);
    EXPECT_TRUE(log.Has(EventType::kInformation, "Nuvsec TAV sync service is now online!"));
    EXPECT_FALSE(module.tcpCompntServer.Active());
    EXPECT_TRUE(settings.Values()->PersonCodeRequired);
    EXPECT_EQ(settings.Values()->ApiURL, "https://a/b/");
    EXPECT_EQ(settings.saves(), 0);
  }

  // A port someone else listens on: critical start-up error, no online event, no wait loop.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binds a socket to any address on an ephemeral port and listens on it, so the module's own bind
  // to that port fails.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  // Points the settings at the taken port before the second module is built.
  settings.Update([&](TSetupValues& s) { s.ServerPort = ntohs(a.sin_port); });
  CapturedLog second;
  TDataModule1 module(settings);
  FakeWorker worker;
  bool listening = false;
  module.OnListening = [&] { listening = true; };
  // Main returns false and logs a critical error with the socket error text, without calling
  // OnListening or running the worker.
  EXPECT_FALSE(module.Main(worker));
  ::close(blocker);
  EXPECT_FALSE(listening);  // never ready
  EXPECT_EQ(worker.turns_, 0);
  EXPECT_TRUE(second.Has(EventType::kError,
                         "Critical error on service startup:\r\nESocketError\r\nSocket error #98 - "
                         "Address already in use"));
  EXPECT_FALSE(second.Has(EventType::kInformation, "online"));
}

TEST(ChannelText, SocketErrorWordingAndExceptionReport) {
  // SocketErrorMessage joins the error number and text, dropping one trailing full stop.
  EXPECT_EQ(SocketErrorMessage(10054, "Connection reset by peer."),
            "Socket error #10054 - Connection reset by peer");
  EXPECT_EQ(SocketErrorMessage(104, "Connection reset by peer"),
            "Socket error #104 - Connection reset by peer");
  EXPECT_EQ(RewriteSocketErrorText("Short."), "Short");
  EXPECT_EQ(ExceptionReportText("DataModule1", "127.0.0.1", "EUnknownCommand", "Unknown command - x"),
            "Service disconnected with error\r\nService: DataModule1\r\nIP: 127.0.0.1\r\n"
            "Exception class: EUnknownCommand\r\nMessage: \r\nUnknown command - x");
  // PasswordsEqual is exact and case-sensitive; two empty passwords are equal.
  EXPECT_TRUE(PasswordsEqual("Tidewell", "Tidewell"));
  EXPECT_FALSE(PasswordsEqual("tidewell", "Tidewell"));
  EXPECT_FALSE(PasswordsEqual("Tidewel", "Tidewell"));
  EXPECT_FALSE(PasswordsEqual("", "Tidewell"));
  EXPECT_TRUE(PasswordsEqual("", ""));
}

TEST(ChannelText, ProtocolWithoutConnectionNamesTheOperation) {
  // A protocol with no connection throws an assertion failure on each read and write, and the
  // message names the operation.
  TConnectionProtocol protocol(nullptr);
  TNuvsecMemoryStream stream;
  struct Row {
    const char* operation;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"WriteData", [&] { protocol.WriteInteger(1); }},
      {"ReadData", [&] { protocol.ReadInteger(); }},
      {"ReadStream", [&] { protocol.ReadStream(stream, true); }},
      {"WriteStream", [&] { protocol.WriteStream(stream, true); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_THROW_MSG(
        row.call(), EAssertionFailed,
        std::string("BUGCHECK: IOHandler not assigned in TConnectionProtocol.") + row.operation);
  }
}

TEST(CrashReport, FileNamesClassMessageAndContext) {
  // ReportCrash writes a report file under NUVSEC_CRASH_DIR and returns its path. The file holds
  // the time, the thread, the context text, the exception's class and message, and a stack.
  test::TempDir dir;
  setenv("NUVSEC_CRASH_DIR", dir.path().c_str(), 1);
  std::exception_ptr failure;
  try {
    throw EUnknownCommand("report");
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string path = ReportCrash(failure, "Service: DataModule1\nIP: 10.0.0.1");
  unsetenv("NUVSEC_CRASH_DIR");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(dir.path(), 0), 0u);
  const std::string text = test::ReadFile(path);
  for (const char* part : {"Time: ", "Thread: ", "IP: 10.0.0.1", "Exception class: EUnknownCommand",
                           "Message: Unknown command - report", "Stack at the report:"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // An unknown command does not count as an expected failure.
  EXPECT_FALSE(IsExpectedFailure(failure));
}

}  // namespace
}  // namespace nuvsec
