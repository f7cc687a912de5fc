/*
 * Runs the NuvSyncTav binary in debug mode, with its settings store, event log, crash folder and
 * debug pipe directory all inside a temporary directory, and drives its control channel through
 * the nuvsec-core tool. SetUp writes a store naming a free port and waits for the online entry in
 * the event log; each test then runs the tool and checks its JSON or brief output, the event log
 * and the store file. TearDown sends SIGTERM and fails when the service has not ended within 20 s.
 * The last test runs the tool alone to check how it rejects bad option values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/control_port.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

// The running service in debug mode with a private settings store, event log and crash folder.
// The bytes of the channel are the in-process tests' (tests/unit/service); these tests keep what
// the real process adds: its settings store and event log, its crash folder, one connection at a
// time across processes, and the nuvsec-core tool's own behaviour.
class ServiceChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh free port per test; the store written next names it, and Core connects to the same
    // value.
    port_ = test::FreeTcpPort();
    test::WriteSettingsStore(Registry(), port_, "\"Password\"=\"Secret\"\n");
    test::ProcessOptions options;
    options.args = {"/SVC", "/DEBUG"};
    options.env = {{"NUVSEC_REGISTRY", Registry()},
                   {"NUVSEC_EVENTLOG", dir_.File("eventlog.txt")},
                   {"NUVSEC_CRASH_DIR", dir_.File("crash")},
                   {"NUVSEC_DEBUG_PIPE_DIR", dir_.path()}};
    // Removing NOTIFY_SOCKET keeps the service from inheriting a notification socket from the test
    // runner's environment.
    options.unset_env = {"NOTIFY_SOCKET"};
    service_ = std::make_unique<test::Process>(test::BinDir() + "/NuvSyncTav", options);
    // The online entry is the sign that the channel listens; a fatal failure here makes gtest skip
    // the test body.
    ASSERT_TRUE(test::Eventually([&] { return Logged("Nuvsec TAV sync service is now online!"); }));
  }

  void TearDown() override {
    // service_ is set in SetUp before its only assertion, so it is never null here.
    service_->Signal(SIGTERM);
    const test::ProcessResult result = service_->Wait(20s);
    EXPECT_FALSE(result.timed_out);
  }

  std::string Registry() const { return dir_.File("registry.reg"); }

  bool Logged(const std::string& part, const std::string& type = "") const {
    // The whole log is read again on each call, so this is cheap enough only for polling inside
    // Eventually; an empty type matches entries of any type.
    for (const auto& e : test::ReadEventLog(dir_.File("eventlog.txt"))) {
      if ((type.empty() || e.type == type) && e.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Runs nuvsec-core with --json against the service; returns its output lines.
  test::ProcessResult Core(std::vector<std::string> args, const std::string& password = "Secret") {
    // The fixed options come first and the test's commands follow; --timeout bounds each wait in
    // the tool, and Run bounds the whole tool process at 30 s.
    std::vector<std::string> all = {"--port", std::to_string(port_), "--password", password,
                                    "--timeout", "5000", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.args = all;
    return test::Run(test::BinDir() + "/nuvsec-core", options, 30s);
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::Process> service_;
};

bool Has(const std::string& out, const std::string& part) {
  return out.find(part) != std::string::npos;
}

TEST_F(ServiceChannel, VersionWordsAndSecondClientRefused) {
  test::ProcessOptions holder_options;
  holder_options.args = {"--port", std::to_string(port_), "--no-handshake", "--timeout", "3000",
                         "--json"};
  // The first client reads the six version bytes and stays connected without a password.
  test::Process holder(test::BinDir() + "/nuvsec-core", holder_options);
  // The version step proves the holder owns the single slot before the second client tries.
  ASSERT_TRUE(holder.WaitForOutput("\"step\":\"version\"", 10s));

  const test::ProcessResult second = Core({"quit"});
  // An empty rx on close means the refused client got not even the version bytes.
  EXPECT_TRUE(Has(second.out, "{\"step\":\"closed\",\"rx\":\"\"}")) << second.out;
  EXPECT_FALSE(Has(second.out, "\"step\":\"version\""));

  const test::ProcessResult held = holder.Wait(20s);
  // The holder ends on its own 3000 ms timeout; "open" with no bytes means the service neither
  // sent more nor closed it meanwhile.
  EXPECT_TRUE(Has(held.out, "{\"step\":\"open\",\"rx\":\"\"}")) << held.out;
}

TEST_F(ServiceChannel, WrongPasswordRejectedAndLogged) {
  // "secret" differs from the stored "Secret" only in case, so this also checks that the
  // comparison is case-sensitive.
  const test::ProcessResult r = Core({}, "secret");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "\"step\":\"rejected\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "{\"step\":\"closed\",\"rx\":\"\"}"));
  EXPECT_TRUE(test::Eventually(
      [&] { return Logged("Sync service connection rejected - wrong password", "information"); }));
}

TEST_F(ServiceChannel, MessagesQuitAndUnknownCommands) {
  const test::ProcessResult r =
      Core({"send", "Anything", "1", "0", "616263", "send", "GetChangeInfo", "0", "7", "-", "quit"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "{\"step\":\"message\",\"name\":\"Anything\"}"));
  EXPECT_TRUE(Has(r.out, "{\"step\":\"closed\",\"rx\":\"\"}"));

  // Lower-case "quit" is not the Quit command: the failure reply carries status 3 and echoes the
  // name, and the tool exits 1.
  const test::ProcessResult lower = Core({"send", "quit", "0", "4", "-"});
  EXPECT_EQ(lower.exit_code, 1);  // the service answered with a failure
  EXPECT_TRUE(Has(lower.out, "\"request_id\":\"4\",\"status\":\"3\",\"message\":\"Unknown command - quit\""))
      << lower.out;
  EXPECT_TRUE(Has(lower.out, "{\"step\":\"closed\",\"rx\":\"\"}"));
  EXPECT_TRUE(test::Eventually([&] { return Logged("Unknown command - quit", "warning"); }));
  // An unknown command is unexpected: the crash reporter writes a report.
  EXPECT_TRUE(test::Eventually([&] {
    return std::filesystem::exists(dir_.File("crash")) &&
           !std::filesystem::is_empty(dir_.File("crash"));
  }));

  // A Kind that does not fit in a byte is refused by the tool, not sent as its low byte.
  const test::ProcessResult wide = Core({"send", "GetChangeInfo", "256", "1", "-"});
  EXPECT_EQ(wide.exit_code, 1);
  EXPECT_TRUE(Has(wide.err, "send KIND: \"256\" is not a number from 0 to 255")) << wide.err;
}

TEST_F(ServiceChannel, ConfigRoundTripThroughTheStoreAndTheTextForm) {
  const std::string first = dir_.File("first.txt");
  const std::string second = dir_.File("second.txt");
  // The first round trip writes the tool's text form back into the store; the store is captured
  // only afterwards, so the second round must leave it byte for byte unchanged and produce the
  // same text.
  ASSERT_EQ(Core({"config-get", first, "config-set", first}).exit_code, 0);
  const std::string stored = test::ReadFile(Registry());
  const test::ProcessResult again = Core({"config-get", second, "config-set", second});
  EXPECT_TRUE(Has(again.out, "\"name\":\"Config\",\"rx\":\"0200\"")) << again.out;
  EXPECT_EQ(test::ReadFile(second), test::ReadFile(first));
  EXPECT_EQ(test::ReadFile(Registry()), stored);
  EXPECT_TRUE(Has(test::ReadFile(first), "Identifier=TAV\n"));
}

// "config-get -" leaves standard output to the settings text; a value outside its range is
// refused, the tool exits 1 and the store keeps what it had.
TEST_F(ServiceChannel, SettingsTextOnStandardOutputAndRefusedValues) {
  const test::ProcessResult get = Core({"config-get", "-", "quit"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out.rfind("Identifier=TAV\n", 0), 0u) << get.out;
  EXPECT_FALSE(Has(get.out, "\"step\"")) << get.out;
  EXPECT_TRUE(Has(get.err, "\"step\":\"accepted\"")) << get.err;
  // The LinkMode edit below relies on this line being present.
  ASSERT_TRUE(Has(get.out, "\nLinkMode=0\n"));

  const std::string stored = test::ReadFile(Registry());
  const std::pair<std::string, std::string> edits[] = {
      {"\nLinkMode=0\n", "\nLinkMode=7\n"},
      {"\nFullSyncInterval=23\n", "\nFullSyncInterval=100000\n"}};
  // Each edit puts one value out of its range; the store must still equal the snapshot afterwards.
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    std::string text = get.out;
    text.replace(text.find(from), from.size(), to);
    test::WriteFile(dir_.File("bad.txt"), text);
    // "changes" runs only if the connection survives the refused set, which the check on its step
    // tests.
    const test::ProcessResult set = Core({"config-set", dir_.File("bad.txt"), "changes"});
    EXPECT_EQ(set.exit_code, 1);
    EXPECT_TRUE(Has(set.out, "\"status\":\"3\",\"message\":\"Seade ")) << set.out;
    EXPECT_FALSE(Has(set.out, "\"step\":\"changes\"")) << set.out;  // the connection ended
    EXPECT_EQ(test::ReadFile(Registry()), stored);
  }
}

TEST_F(ServiceChannel, BriefReadableOutputLeavesTheBytesOut) {
  test::ProcessOptions options;
  options.args = {"--port", std::to_string(port_), "--password", "Secret", "--brief", "quit"};
  const test::ProcessResult r = test::Run(test::BinDir() + "/nuvsec-core", options, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The expected text is built from the version macros this test is compiled with, so it follows
  // the build's version.
  EXPECT_EQ(r.out,
            "version  major: " + std::to_string(NUVSEC_VERSION_MAJOR) + "  minor: " +
                std::to_string(NUVSEC_VERSION_MINOR) + "  build: " +
                std::to_string(NUVSEC_VERSION_TWEAK) +
                "\naccepted\nreply  name: Quit  request_id: 1  status: 0\nclosed\n");
}

TEST_F(ServiceChannel, BadLengthPrefixesCloseAndTheServiceServesOn) {
  // "GetChangeInfo", Kind 0, RequestId 1, then the body length.
  const std::string head = "0d000000 476574436861 6e6765496e666f 00 01 ";
  // Read as little-endian signed 32-bit values, ffffff7f is 2147483647 and fbffffff is -5, the two
  // numbers the log entries below name.
  for (const char* length : {"ffffff7f", "fbffffff"}) {
    SCOPED_TRACE(length);
    const test::ProcessResult r = Core({"bytes", head + length});
    EXPECT_TRUE(Has(r.out, "{\"step\":\"closed\",\"rx\":\"\"}")) << r.out;
  }
  EXPECT_TRUE(test::Eventually([&] { return Logged("Invalid length prefix 2147483647"); }));
  EXPECT_TRUE(test::Eventually([&] { return Logged("Invalid length prefix -5"); }));
  // A normal session afterwards shows that the bad prefixes ended only their own connections.
  const test::ProcessResult next = Core({"changes", "quit"});
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_TRUE(Has(next.out, "\"step\":\"changes\",\"flag\":\"0\",\"trailer\":\"0\",\"count\":0"))
      << next.out;
}

TEST(CoreClientTool, BadNumbersInOptionsAreNamed) {
  struct Row {
    std::vector<std::string> args;
    const char* message;
  };
  // The rows cover a non-number, a number above the range, trailing characters, 4294967296 (2^32,
  // beyond 32-bit signed) and a zero below the minimum of 1.
  const Row rows[] = {
      {{"--port", "abc"}, "--port: \"abc\" is not a number from 1 to 65535"},
      {{"--port", "70000"}, "--port: \"70000\" is not a number from 1 to 65535"},
      {{"--port", "47x"}, "--port: \"47x\" is not a number from 1 to 65535"},
      {{"--system-id", "4294967296"},
       "--system-id: \"4294967296\" is not a number from -2147483648 to 2147483647"},
      {{"--timeout", "0"}, "--timeout: \"0\" is not a number from 1 to 2147483647"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    test::ProcessOptions options;
    options.args = row.args;
    const test::ProcessResult r = test::Run(test::BinDir() + "/nuvsec-core", options, 30s);
    // A bad option gives exit code 2, apart from the 1 used when the service answers with a
    // failure.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Has(r.err, std::string("nuvsec-core: ") + row.message + "\n")) << r.err;
  }
}

}  // namespace
}  // namespace nuvsec
