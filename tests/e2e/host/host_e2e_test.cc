// End-to-end tests of the NuvSyncTav executable: run modes, console output, signals as control
// requests, the event-log file, systemd notifications and the integrity check; and of the
// debug-channel viewer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>

#include "base/debug_pipe.h"
#include "support/control_port.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the built NuvSyncTav executable and the nuvsec-debugview tool as child processes, and
// checks their exit codes, console streams, event-log file and notify datagrams. HostTest gives
// each test a temporary folder and a settings store on a free port. Options sends the child's
// event log, store, debug-pipe folder and unit folder there and removes NOTIFY_SOCKET, so a child
// reports to systemd only when a test points it at its own NotifySocket. The event-log helpers
// reread the whole file on each call, so tests that run several rows empty the log first. Signals
// stand in for control requests: SIGINT and SIGHUP end a debug run, SIGUSR1 and SIGUSR2 pause and
// continue, SIGTERM and SIGPWR stop, and queued SIGRTMIN values carry numeric codes.
const std::string kStarted = "Nuvsec Sync Client (TAV) started!";
const std::string kStopping = "Nuvsec Sync Client (TAV) stopping!";

class HostTest : public ::testing::Test {
 protected:
  // A private settings store whose control channel listens on a free port, so runs in parallel
  // never compete for the default one.
  void SetUp() override {
    // The port is kept in port_ so that Listening and PortInUseExitsOneWithoutReady probe or
    // occupy the same port the store names.
    port_ = test::FreeTcpPort();
    test::WriteSettingsStore(dir_.File("registry.reg"), port_);
  }

  // Most tests run the binary from the build's output folder; the integrity and failed-start tests
  // run copies instead.
  std::string Exe() const { return test::BinDir() + "/NuvSyncTav"; }
  std::string EventLog() const { return dir_.File("eventlog.txt"); }

  test::ProcessOptions Options(std::vector<std::string> args) const {
    test::ProcessOptions options;
    options.args = std::move(args);
    // Each variable sends a file or folder the program touches into dir_, so runs leave the real
    // store, log and unit folder alone, and the tests can read what was written.
    options.env = {{"NUVSEC_EVENTLOG", EventLog()},
                   {"NUVSEC_REGISTRY", dir_.File("registry.reg")},
                   {"NUVSEC_DEBUG_PIPE_DIR", dir_.path()},
                   {"NUVSEC_SYSTEMD_DIR", dir_.File("systemd")}};
    // Removed so that a NOTIFY_SOCKET inherited from the test runner never reaches the child;
    // tests that want notifications set it again after Options returns.
    options.unset_env = {"NOTIFY_SOCKET"};
    return options;
  }

  std::vector<std::string> LoggedTexts() const {
    std::vector<std::string> texts;
    // ReadEventLog reads the whole file, so the texts include entries of earlier rows unless the
    // test emptied the log.
    for (const auto& entry : test::ReadEventLog(EventLog())) texts.push_back(entry.text);
    return texts;
  }

  // The entries of the service's life cycle, leaving out what the work of the run logs.
  std::vector<test::EventLogEntry> LifeCycleEntries() const {
    std::vector<test::EventLogEntry> entries;
    for (const auto& entry : test::ReadEventLog(EventLog())) {
      // rfind at position 0 matches only at the start, which makes this a prefix test: the start
      // and stop entries pass, and entries such as "Service disconnected with error" do not.
      if (entry.text.rfind("Nuvsec Sync Client (TAV) ", 0) == 0) entries.push_back(entry);
    }
    return entries;
  }
  std::vector<std::string> LifeCycleTexts() const {
    std::vector<std::string> texts;
    for (const auto& entry : LifeCycleEntries()) texts.push_back(entry.text);
    return texts;
  }

  bool WaitForLogged(std::size_t count) const {
    // Polls until at least `count` entries exist; tests wait for 1 so that the start entry is
    // written before they signal the child.
    return test::Eventually([&] { return LoggedTexts().size() >= count; });
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
};

// Whether something accepts connections on the loopback at `port`.
bool Listening(std::uint16_t port) {
  // A successful connect means something accepted; the socket is closed at once either way, so a
  // listening service sees a connection that ends straight away.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

TEST_F(HostTest, HelpAndVersionAnswerWithoutRunningAnything) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {{"--help"}, {"Usage: NuvSyncTav [switches]\n", "/SVC ", "/INSTALL ", "/UNINSTALL ",
                    "/DEBUG ", "/VERBOSE ", "/SILENT ", "--version", "NUVSEC_REGISTRY ",
                    "NUVSEC_EVENTLOG ", "NUVSEC_CA_FILE ", "NUVSEC_DEBUG_PIPE_DIR ",
                    "NUVSEC_SYSTEMD_DIR ", "NUVSEC_CRASH_DIR ", "NUVSEC_DEBUG_LOG_DIR ",
                    "NUVSEC_STATEMENT_LOG ", "Exit status:"}},
      {{"/?"}, {"Usage: NuvSyncTav [switches]\n"}},
      {{"/svc", "-?"}, {"Usage: NuvSyncTav [switches]\n"}},
      {{"--version"}, {"NuvSyncTav " + std::to_string(NUVSEC_VERSION_MAJOR) + "." +
                       std::to_string(NUVSEC_VERSION_MINOR) + "." +
                       std::to_string(NUVSEC_VERSION_PATCH) + "." +
                       std::to_string(NUVSEC_VERSION_TWEAK) + "\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    auto options = Options(row.args);
    options.stdin_text = "";
    const auto result = test::Run(Exe(), options, 20s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    for (const std::string& part : row.expected) {
      EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
    }
    EXPECT_TRUE(LoggedTexts().empty());  // no service, no menu
  }
  // --version prints one line only.
  EXPECT_EQ(test::Run(Exe(), Options({"--version"}), 20s).out.find('\n') + 1,
            test::Run(Exe(), Options({"--version"}), 20s).out.size());
}

TEST_F(HostTest, RunsWithoutAServiceEndAtOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // No switch in these rows asks for a service or the menu, so each run exits 0 and logs nothing;
  // only /debug, in either case and with - or /, prints the two progress lines, and "/svc=1" does
  // not count as /svc.
  const Row rows[] = {
      {"unrelated argument", {"/foo"}, ""},
      {"debug alone", {"/debug"}, "Application initalizing\nApplication finished\n"},
      {"debug verbose", {"-DEBUG", "/Verbose"}, "Application initalizing\nApplication finished\n"},
      {"switch with a value", {"/svc=1"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = Options(row.args);
    options.stdin_text = "";
    const auto result = test::Run(Exe(), options, 20s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, row.out);
    EXPECT_TRUE(LoggedTexts().empty());
  }
}

// Config mode needs a terminal for its menu; without one the failure escapes Run and becomes the
// program's "Unhandled exception!" entry and exit code 1.
TEST_F(HostTest, FailureEscapingRunIsLoggedUnderTheExecutableName) {
  auto options = Options({});
  options.stdin_text = "";
  const auto result = test::Run(Exe(), options, 20s);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // Standard error says so too: the service log is not where a user looks first.
  EXPECT_EQ(result.err,
            "NuvSyncTav: the settings menu cannot run: Cannot open the terminal\n"
            "The settings menu needs a terminal; run NuvSyncTav --help for the switches.\n");
  const auto entries = test::ReadEventLog(EventLog());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "NuvSyncTav");
  EXPECT_EQ(entries[0].type, "error");
  EXPECT_EQ(entries[0].category, 1);
  const std::string& text = entries[0].text;
  // The entry must begin with the fixed header; rfind at 0 is a prefix test.
  EXPECT_EQ(text.rfind("Unhandled exception!\r\nClass: ", 0), 0u) << text;
  const auto message_at = text.find("\r\nMessage: ");
  ASSERT_NE(message_at, std::string::npos) << text;
  // A class name without namespaces, and a message after it.
  const std::string class_name = text.substr(29, message_at - 29);
  EXPECT_FALSE(class_name.empty());
  EXPECT_EQ(class_name.find("::"), std::string::npos) << class_name;
  // "\r\nMessage: " is 11 characters long, so a longer text means at least one character of
  // message follows it.
  EXPECT_GT(text.size(), message_at + 11);
}

TEST_F(HostTest, InstallWithoutAdministratorRightsExitsWithTwo) {
  std::string runner;
  std::vector<std::string> prefix;
  // As root, the child is run through setpriv as nobody with no extra groups, so it lacks root's
  // rights; a non-root test runs the executable directly.
  if (geteuid() == 0) {
    if (getpwnam("nobody") == nullptr || access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "cannot run a child as an unprivileged user (no nobody or setpriv)";
    }
    runner = "/usr/bin/setpriv";
    prefix = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", Exe()};
  } else {
    runner = Exe();
  }
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // Rows show the console levels: /silent hides the refusal, while /verbose or /debug add the
  // progress lines around it.
  const std::string refused = "Need administrator privileges for service install/uninstall!\n";
  const Row rows[] = {
      // Without /debug the console level is 1: progress lines stay hidden, the refusal shows.
      {"install", {"/install"}, refused},
      {"install among others", {"-INSTALL", "/foo"}, refused},
      {"uninstall verbose", {"/uninstall", "/verbose"},
       "Application initalizing\n" + refused + "Application finished\n"},
      {"install silent", {"/install", "/silent"}, ""},
      {"uninstall silent", {"/uninstall", "/SILENT"}, ""},
      {"install silent debug", {"/install", "/silent", "/debug"},
       "Application initalizing\n" + refused + "Application finished\n"},
  };
  // The unprivileged child must reach the settings store's folder (it may not exist).
  test::TempDir open_dir;
  // The owner gets every right, and group and others get read and execute, so nobody can enter the
  // folder and read the store but cannot write there.
  fs::permissions(open_dir.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto args = prefix;
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto options = Options(args);
    options.env["NUVSEC_REGISTRY"] = open_dir.File("registry.reg");
    options.stdin_text = "";
    const auto result = test::Run(runner, options, 20s);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(result.out, row.out);
    // The unit folder was never created in dir_, and a refused install must not create it.
    EXPECT_FALSE(fs::exists(dir_.File("systemd")));
  }
  // A settings store the user may not read (root's, mode 0600) does not hide the refusal.
  if (geteuid() == 0) {
    test::WriteFile(open_dir.File("registry.reg"), "");
    // Owner read and write only, so the child running as nobody cannot open the store.
    fs::permissions(open_dir.File("registry.reg"), fs::perms::owner_read | fs::perms::owner_write);
    auto args = prefix;
    args.push_back("/install");
    auto options = Options(args);
    options.env["NUVSEC_REGISTRY"] = open_dir.File("registry.reg");
    options.stdin_text = "";
    const auto result = test::Run(runner, options, 20s);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(result.out, refused);
    // Standard error must stay empty: the unreadable store adds no message before the refusal.
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(HostTest, InstallAndUninstallTogetherInstall) {
  if (geteuid() != 0) GTEST_SKIP() << "installing needs root";
  fs::create_directory(dir_.File("systemd"));
  // /uninstall comes first in the arguments, yet the output below shows that only the install path
  // runs.
  auto options = Options({"/uninstall", "/install", "/verbose"});
  auto result = test::Run(Exe(), options, 30s);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Installing service\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Uninstalling service"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Service installed successfully\n"), std::string::npos);
  // The unit file lands in NUVSEC_SYSTEMD_DIR, which the test created beforehand.
  EXPECT_TRUE(fs::exists(dir_.File("systemd") + "/NuvSyncTav.service"));

  // The second run removes what the first made, so the test leaves no installed unit behind.
  result = test::Run(Exe(), Options({"/uninstall", "/verbose"}), 30s);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Uninstalling service\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Service uninstalled successfully\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.File("systemd") + "/NuvSyncTav.service"));
}

TEST_F(HostTest, DebugRunShowsLevelsAndStopsOnCtrlC) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool diagnostics;  // level 3: "LogMessage: " echoes and worker lines
  };
  // Plain /debug shows the level 3 diagnostics, and adding /verbose hides them.
  const Row rows[] = {
      {"debug", {"/debug", "/svc"}, true},
      {"debug verbose", {"/debug", "/verbose", "/svc"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row empties the log so that LifeCycleEntries sees only this run's two entries.
    test::WriteFile(EventLog(), "");
    test::Process process(Exe(), Options(row.args));
    // Waiting for the first entry makes sure the run has started before SIGINT is sent.
    ASSERT_TRUE(WaitForLogged(1));
    process.Signal(SIGINT);
    const auto result = process.Wait(20s);
    EXPECT_EQ(result.exit_code, 0);
    const std::string& out = result.out;
    for (const char* line : {"Application initalizing", "Starting services in debug mode",
                             "Close request received - shutting down", "All services stopped",
                             "Application finished"}) {
      EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("LogMessage: ") != std::string::npos, row.diagnostics) << out;
    EXPECT_EQ(out.find("Worker thread execute") != std::string::npos, row.diagnostics) << out;
    if (row.diagnostics) {
      EXPECT_NE(out.find("LogMessage: " + kStarted + "\n"), std::string::npos);
      EXPECT_NE(out.find("LogMessage: " + kStopping + "\n"), std::string::npos);
      // The worker's exit line must come before "All services stopped", so the stop is reported
      // only after the worker ended.
      EXPECT_LT(out.find("Worker thread exiting"), out.find("All services stopped"));
    }
    const auto entries = LifeCycleEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, kStarted);
    EXPECT_EQ(entries[1].text, kStopping);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.source, "NuvSyncTav");
      EXPECT_EQ(entry.type, "information");
      // Life-cycle entries are information entries in category 3 with event id 0; the error
      // entries elsewhere in these tests use category 1.
      EXPECT_EQ(entry.category, 3);
      EXPECT_EQ(entry.event_id, 0);
    }
  }
}

TEST_F(HostTest, HangUpStopsTheDebugRun) {
  test::Process process(Exe(), Options({"/debug", "/svc"}));
  ASSERT_TRUE(WaitForLogged(1));
  // SIGHUP ends a debug run just as SIGINT does, with the same console line and the same two
  // entries.
  process.Signal(SIGHUP);
  const auto result = process.Wait(20s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("Close request received - shutting down"), std::string::npos);
  EXPECT_EQ(LifeCycleTexts(), (std::vector<std::string>{kStarted, kStopping}));
}

// Receives what the service sends to systemd, through a NOTIFY_SOCKET of the test's own.
class NotifySocket {
 public:
  // Binds before the child starts, so no datagram is lost; strncpy stops one byte short of
  // sun_path's end to keep a terminating zero, so the path must fit in that space.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A 200 ms receive time-out makes recv return regularly, so ReceiveUntil can check its
    // deadline even when nothing arrives.
    timeval timeout{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() {
    close(fd_);
    // The socket file outlives close and is unlinked here; otherwise a later NotifySocket at the
    // same path could not bind.
    unlink(path_.c_str());
  }
  // Every datagram that arrives until `until` is among them or the time-out passes.
  std::vector<std::string> ReceiveUntil(const std::string& until,
                                        std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      // A time-out returns -1 and an empty datagram returns 0, and both are skipped; so with "" as
      // `until` the call never ends early and gathers everything for the whole time-out.
      if (n <= 0) continue;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
      // Stops as soon as the awaited datagram arrives; any later datagrams stay queued for the
      // next call.
      if (got.back() == until) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(HostTest, ServiceModeReportsToSystemdAndFollowsControlSignals) {
  NotifySocket notify(dir_.File("notify"));
  auto options = Options({"/svc"});
  options.env["NOTIFY_SOCKET"] = dir_.File("notify");
  test::Process process(Exe(), options);

  // Each status is one datagram; the pending states also ask systemd for 5000000 microseconds,
  // that is 5 seconds, more.
  const std::string start_pending = "STATUS=StartPending\nEXTEND_TIMEOUT_USEC=5000000\n";
  const std::string running = "STATUS=Running\nREADY=1\n";
  // Ready only once the control channel listens.
  EXPECT_EQ(notify.ReceiveUntil(running),
            (std::vector<std::string>{start_pending, start_pending, "STATUS=Running\n", running}));
  // READY=1 has arrived, so the port must already accept connections.
  EXPECT_TRUE(Listening(port_));
  // The probe's connection ends at once; its entry is written before the next steps compare
  // the log.
  EXPECT_TRUE(test::Eventually([&] {
    for (const auto& text : LoggedTexts()) {
      if (text.rfind("Service disconnected with error", 0) == 0) return true;
    }
    return false;
  }));

  // SIGUSR1 asks for a pause: first PausePending, then Paused.
  process.Signal(SIGUSR1);
  const std::string paused = "STATUS=Paused\n";
  EXPECT_EQ(notify.ReceiveUntil(paused),
            (std::vector<std::string>{"STATUS=PausePending\nEXTEND_TIMEOUT_USEC=5000000\n",
                                      paused}));
  // SIGUSR2 continues, ending with the same Running datagram that first carried READY=1.
  process.Signal(SIGUSR2);
  EXPECT_EQ(notify.ReceiveUntil(running),
            (std::vector<std::string>{"STATUS=ContinuePending\nEXTEND_TIMEOUT_USEC=5000000\n",
                                      running}));
  process.Signal(SIGUSR1);
  // For the repeated pause, only the last datagram is checked.
  const auto paused_again = notify.ReceiveUntil(paused);
  ASSERT_FALSE(paused_again.empty());
  EXPECT_EQ(paused_again.back(), paused);
  // A snapshot of the log taken before the codes below, used to show that they add no entries.
  const auto logged_before = LoggedTexts();

  // A custom code is accepted and changes nothing; codes that are refused change nothing either.
  process.Queue(SIGRTMIN, 200);
  process.Queue(SIGRTMIN, 6);
  process.Queue(SIGRTMIN, -1);
  // With "" as `until`, the call listens for the full 500 ms, so any datagram in that window fails
  // the test.
  EXPECT_TRUE(notify.ReceiveUntil("", 500ms).empty());
  EXPECT_TRUE(process.Running());
  EXPECT_EQ(LoggedTexts(), logged_before);

  // Interrogate reports the unchanged state.
  process.Queue(SIGRTMIN, 4);
  // Exactly one datagram, carrying the state set by the last pause.
  EXPECT_EQ(notify.ReceiveUntil(paused), (std::vector<std::string>{paused}));

  // Stop while paused still stops.
  process.Signal(SIGTERM);
  const std::string stopped = "STATUS=Stopped\n";
  EXPECT_EQ(notify.ReceiveUntil(stopped),
            (std::vector<std::string>{
                "STATUS=StopPending\nSTOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n", stopped}));
  const auto result = process.Wait(20s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");  // service mode prepares no console
  EXPECT_EQ(LifeCycleTexts(), (std::vector<std::string>{kStarted, kStopping}));
}

TEST_F(HostTest, ShutdownRequestStopsWithItsOwnEntry) {
  test::Process process(Exe(), Options({"/svc"}));
  ASSERT_TRUE(WaitForLogged(1));
  // SIGPWR stops the service like SIGTERM does, but logs its own stop text.
  process.Signal(SIGPWR);
  const auto result = process.Wait(20s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(LifeCycleTexts(),
            (std::vector<std::string>{kStarted,
                                      "Nuvsec Sync Client (TAV) stopping for system shutdown!"}));
}

TEST_F(HostTest, DebugModeNeverReportsToSystemd) {
  NotifySocket notify(dir_.File("notify"));
  auto options = Options({"/debug", "/svc"});
  options.env["NOTIFY_SOCKET"] = dir_.File("notify");
  test::Process process(Exe(), options);
  ASSERT_TRUE(WaitForLogged(1));
  // A queued code sent to a debug run must not produce a datagram either.
  process.Queue(SIGRTMIN, 200);
  process.Signal(SIGTERM);  // stop also reaches a debug run
  const auto result = process.Wait(20s);
  EXPECT_EQ(result.exit_code, 0);
  // This runs after the child has exited, so anything it ever sent is already queued on the
  // socket.
  EXPECT_TRUE(notify.ReceiveUntil("", 300ms).empty());
  EXPECT_EQ(LifeCycleTexts(), (std::vector<std::string>{kStarted, kStopping}));
}

TEST_F(HostTest, AlteredExecutableRefusesToStart) {
  struct Row {
    const char* name;
    bool tamper;
    bool keep_digest;
    std::string reason;
  };
  // The first row alters the copy but keeps the original's digest, so the check finds a mismatch;
  // the second row keeps the copy intact but gives it no digest file.
  const Row rows[] = {
      {"appended byte", true, true, "does not match the digest in"},
      {"digest missing", false, false, "digest file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir copy_dir;
    const std::string copy = copy_dir.File("NuvSyncTav");
    // The copy lives in its own folder, so only a digest file placed beside it is found.
    fs::copy_file(Exe(), copy);
    if (row.keep_digest) fs::copy_file(Exe() + ".sha256", copy + ".sha256");
    if (row.tamper) {
      // Appending one byte changes the file's digest; the permissions are then set to owner read,
      // write and execute so the rewritten copy can still run.
      test::WriteFile(copy, test::ReadFile(copy) + "x");
      fs::permissions(copy, fs::perms::owner_all);
    }
    test::WriteFile(EventLog(), "");
    const auto result = test::Run(copy, Options({"/svc"}), 20s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    const auto entries = test::ReadEventLog(EventLog());
    // The start entry is written before the check fails, so the log holds two entries, not one.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, kStarted);
    EXPECT_EQ(entries[1].type, "error");
    EXPECT_EQ(entries[1].category, 1);
    EXPECT_EQ(entries[1].text.rfind("Executable integrity check failed: ", 0), 0u);
    EXPECT_NE(entries[1].text.find(row.reason), std::string::npos) << entries[1].text;
    // The error names the copy's path, not the built executable's path.
    EXPECT_NE(entries[1].text.find(copy), std::string::npos) << entries[1].text;
    if (!row.keep_digest) {
      EXPECT_NE(entries[1].text.find("is missing"), std::string::npos);
    }
  }
}

// A service run that cannot start exits 1 and never tells systemd it is ready, so systemd sees
// a failed start, not a clean stop.
TEST_F(HostTest, FailedStartExitsOneWithoutReady) {
  struct Row {
    const char* name;
    std::function<std::string(const std::string& dir)> prepare;  // the executable to run
    std::string logged;  // part of the error entry, empty when the run logs nothing
    std::string error;   // part of standard error
  };
  const std::string exe = Exe();
  const std::string store = dir_.File("registry.reg");
  const Row rows[] = {
      {"integrity check failed",
       [&](const std::string& dir) {
         // Copies the executable without its digest file, so the integrity check fails.
         fs::copy_file(exe, dir + "/NuvSyncTav");
         return dir + "/NuvSyncTav";
       },
       "Executable integrity check failed: ", ""},
      {"settings store unreadable",
       [&](const std::string&) {
         // A store whose Port value is not a number; reading it fails with an ERegistryException
         // on standard error, and no event-log entry is required.
         test::WriteFile(store, "[HKEY_LOCAL_MACHINE\\Software\n\"Port\"=oops\n");
         return exe;
       },
       "", "ERegistryException: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir copy_dir;
    const std::string program = row.prepare(copy_dir.path());
    // A fresh NotifySocket for each row; the previous row's destructor unlinked the path, so
    // binding again succeeds.
    NotifySocket notify(dir_.File("notify"));
    test::WriteFile(EventLog(), "");
    auto options = Options({"/svc"});
    options.env["NOTIFY_SOCKET"] = dir_.File("notify");
    const auto result = test::Run(program, options, 20s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(row.error), std::string::npos) << result.err;
    // Any datagrams the failed run sent wait on the socket; none of them may carry READY=1.
    for (const std::string& sent : notify.ReceiveUntil("", 300ms)) {
      EXPECT_EQ(sent.find("READY=1"), std::string::npos) << sent;
    }
    // found starts true when the row expects no entry; otherwise some error entry must begin with
    // the text, since find returns 0 only for a match at the start.
    bool found = row.logged.empty();
    for (const auto& entry : test::ReadEventLog(EventLog())) {
      found = found || (entry.type == "error" && entry.text.find(row.logged) == 0);
    }
    EXPECT_TRUE(found) << row.logged;
  }
}

TEST_F(HostTest, PortInUseExitsOneWithoutReady) {
  // Occupies the store's port before the child starts; sin_addr left zero binds every local
  // address, so the child's own bind on that port fails.
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // Both modes meet the same busy port, and each must exit 1 and log the startup error without
  // sending READY.
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug mode" : "service mode");
    NotifySocket notify(dir_.File("notify"));
    test::WriteFile(EventLog(), "");
    auto options = Options(debug ? std::vector<std::string>{"/svc", "/debug"}
                                 : std::vector<std::string>{"/svc"});
    options.env["NOTIFY_SOCKET"] = dir_.File("notify");
    options.stdin_text = "";
    const auto result = test::Run(Exe(), options, 20s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    for (const std::string& sent : notify.ReceiveUntil("", 300ms)) {
      EXPECT_EQ(sent.find("READY=1"), std::string::npos) << sent;
    }
    const auto texts = LoggedTexts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) {
                             return t.rfind("Critical error on service startup:", 0) == 0 &&
                                    t.find("Address already in use") != std::string::npos;
                           }),
              texts.end());
  }
  // The blocker is kept open through both runs and closed only here.
  close(blocker);
}

// Options with arguments only, because the viewer needs none of the NuvSyncTav environment.
test::ProcessOptions Args(std::vector<std::string> args) {
  test::ProcessOptions options;
  options.args = std::move(args);
  return options;
}

TEST(DebugViewTest, PrintsLinesOfSeveralWritersAndRemovesItsSocket) {
  test::TempDir dir;
  const std::string viewer_exe = test::BinDir() + "/nuvsec-debugview";
  const auto help = test::Run(viewer_exe, Args({"--help"}));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: nuvsec-debugview"), std::string::npos);
  // An unknown switch gives exit code 2.
  EXPECT_EQ(test::Run(viewer_exe, Args({"--bogus"})).exit_code, 2);

  // The viewer is named after this test binary, so its socket is the one that the writers below,
  // running in this process, are expected to reach.
  const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
  test::Process viewer(viewer_exe, Args({"--dir", dir.path(), "--name", exe}));
  // Waits until the viewer says it listens, so the writers do not start before the socket exists.
  ASSERT_TRUE(viewer.WaitForOutput("listening on", 10s));
  const std::string socket_path = dir.path() + "/DebugPipe" + exe;
  EXPECT_TRUE(fs::exists(socket_path));

  // The folder is set only while the writers are made and enabled; the writes after unsetenv still
  // arrive, so the folder is fixed by then.
  setenv("NUVSEC_DEBUG_PIPE_DIR", dir.path().c_str(), 1);
  TDebugPipe first;
  TDebugPipe second;
  first.SetEnabled(true);
  second.SetEnabled(true);
  unsetenv("NUVSEC_DEBUG_PIPE_DIR");
  first.Write("from the first writer");
  second.Write("from the second writer");
  first.Write("");
  // Both lines must arrive, each from a separate writer in one process.
  ASSERT_TRUE(viewer.WaitForOutput("from the second writer", 10s));
  ASSERT_TRUE(viewer.WaitForOutput("from the first writer", 10s));
  // Lines carry the writer's process id after "[", and both writers share this test's pid.
  const std::string tag = "[" + std::to_string(getpid()) + ":";
  EXPECT_NE(viewer.out().find(tag), std::string::npos) << viewer.out();

  viewer.Signal(SIGINT);
  const auto result = viewer.Wait(10s);
  EXPECT_EQ(result.exit_code, 0);
  // SIGINT makes the viewer exit with 0 and delete its socket file.
  EXPECT_FALSE(fs::exists(socket_path));
}

}  // namespace
}  // namespace nuvsec
