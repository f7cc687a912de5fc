// The demo script end to end, without its build step: both syncs happen, the second picks up
// exactly the cards the stand-in changed, the invalid records' errors are shown, a control
// channel port taken before the service listens on it is replaced (a port setting that is no
// port stops it at once), and everything the script started is gone when it ends, after the
// story or on Ctrl+C.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

std::string BuildDir() { return std::filesystem::path(test::BinDir()).parent_path().string(); }

test::ProcessOptions DemoOptions(std::vector<std::string> flags) {
  test::ProcessOptions options;
  options.args = {std::string(NUVSEC_SOURCE_DIR) + "/scripts/demo"};
  options.args.insert(options.args.end(), flags.begin(), flags.end());
  options.args.push_back(BuildDir());
  options.working_directory = NUVSEC_SOURCE_DIR;
  options.unset_env = {"NUVSEC_REGISTRY", "NUVSEC_EVENTLOG", "NOTIFY_SOCKET"};
  options.stdin_text = "";
  return options;
}

std::vector<std::string> All(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

bool Gone(const std::string& pid) {
  return !std::filesystem::exists("/proc/" + pid);
}

// The processes and the folder the demo reported, all gone.
void ExpectNothingLeft(const std::string& out) {
  const auto pids = All(out, R"(service pid (\d+), registry stand-in pid \d+)");
  const auto stub = All(out, R"(registry stand-in pid (\d+))");
  ASSERT_EQ(pids.size(), 1u) << out;
  ASSERT_EQ(stub.size(), 1u) << out;
  EXPECT_TRUE(Gone(pids[0]));
  EXPECT_TRUE(Gone(stub[0]));
  const auto dirs = All(out, R"((/tmp/nuvdemo\.[A-Za-z0-9]+)/)");
  ASSERT_FALSE(dirs.empty()) << out;
  EXPECT_FALSE(std::filesystem::exists(dirs[0]));
  EXPECT_NE(out.find("nothing is left running"), std::string::npos);
}

TEST(DemoScript, RunsTheWholeStoryAndLeavesNothingRunning) {
  const auto result = test::Run("/bin/bash", DemoOptions({"--no-build", "--once"}), 180s);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string& out = result.out;

  // Two syncs: the first loads the whole school, the second changes only a few users.
  const auto changes = All(out, R"(Muudatusi viimases tsüklis: (\d+))");
  ASSERT_EQ(changes.size(), 2u) << out;
  EXPECT_GT(std::stoi(changes[0]), 2000);
  EXPECT_GE(std::stoi(changes[1]), 5);
  EXPECT_LE(std::stoi(changes[1]), 10);
  EXPECT_NE(out.find("  the stand-in changed 5 cards and deactivated 2;\n"
                     "  the second sync changed 5 cards, deleted 2 and added 0\n"),
            std::string::npos)
      << out;
  // The digest of the journal: counts per event code and the first records.
  EXPECT_NE(out.find("  280  card added"), std::string::npos) << out;
  EXPECT_NE(out.find("first 5 records:"), std::string::npos) << out;
  // The six invalid records, each with its reason.
  EXPECT_EQ(All(out, R"(\n  - (Puudulik[^\n]*))").size(), 6u) << out;
  EXPECT_EQ(All(out, R"((Ebasobiv isiku nimi))").size(), 2u);
  EXPECT_EQ(All(out, R"((Ebasobiv ISIC number))").size(), 2u);
  EXPECT_EQ(All(out, R"((Ebasobiv kiibinumber))").size(), 2u);
  // The commands to try by hand.
  for (const char* command : {"sync changes-summary 10 quit", "config-get - quit",
                              "nuvsec-debugview --dir", "/NuvSyncTav\n", "POST /_change"}) {
    EXPECT_NE(out.find(command), std::string::npos) << command;
  }
  ExpectNothingLeft(out);
}

// A port another socket has bound but does not listen on: a connect finds nothing there, so it
// looks free, yet the service's bind fails, as when a program takes the port in between.
TEST(DemoScript, PicksAnotherPortWhenTheControlChannelPortIsTaken) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));

  auto options = DemoOptions({"--no-build", "--once"});
  options.env["NUVSEC_DEMO_PORT"] = taken;
  const auto result = test::Run("/bin/bash", options, 180s);
  ::close(fd);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("control channel port " + taken +
                            " was taken before the service could listen on it; trying another"),
            std::string::npos)
      << result.out;
  const auto ports = All(result.out, R"(control channel on port (\d+))");
  ASSERT_EQ(ports.size(), 2u) << result.out;
  EXPECT_EQ(ports[0], taken);
  EXPECT_NE(ports[1], taken);
  EXPECT_EQ(All(result.out, R"(Muudatusi viimases tsüklis: (\d+))").size(), 2u) << result.out;
  ExpectNothingLeft(result.out);
}

TEST(DemoScript, ABadPortSettingStopsItBeforeAnythingStarts) {
  for (const char* port : {"http", "0", "65536", "08080"}) {
    SCOPED_TRACE(port);
    auto options = DemoOptions({"--no-build", "--once"});
    options.env["NUVSEC_DEMO_PORT"] = port;
    const auto result = test::Run("/bin/bash", options, 30s);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "demo: NUVSEC_DEMO_PORT must be a TCP port (1-65535), not \"" +
                              std::string(port) + "\"\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(DemoScript, CtrlCStopsEverythingItStarted) {
  test::Process demo("/bin/bash", DemoOptions({"--no-build"}));
  ASSERT_TRUE(demo.WaitForOutput("press Ctrl+C", 120s)) << demo.out() << demo.err();
  demo.Signal(SIGINT);
  const auto result = demo.Wait(60s);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 130) << result.err;
  ExpectNothingLeft(result.out);
}

}  // namespace
}  // namespace nuvsec
