// Installs and uninstalls the real executable into a temporary unit folder, store and event log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/registry_ex.h"
#include "config/registry_store.h"
#include "support/process.h"

namespace nuvsec {
namespace {

namespace fs = std::filesystem;
using test::EventLogEntry;
using test::ProcessResult;
using test::ReadEventLog;
using test::ReadFile;
using test::TempDir;

// Runs the built NuvSyncTav with /INSTALL and /UNINSTALL as root, with its unit folder, settings
// store and event log pointed into a temporary folder. It then checks the unit file and its
// multi-user link, the event-log sources in the store, and the entries logged. The fixture skips
// every test when not run as root. RunService starts one child per call, and the store is read
// again through TRegistryStore after each run, so checks see what the child last wrote. SeedLog
// writes sources before an install to test how the installer merges with sources already
// registered.
constexpr const char* kLogKey = "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\NuvSec";
constexpr const char* kInstalled = "Service installed successfully";
constexpr const char* kUninstalled = "Service uninstalled successfully";

class InstallerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing needs root";
    // The units folder must exist before the first install.
    fs::create_directories(dir_.File("units"));
  }

  ProcessResult RunService(const std::string& switch_name,
                           const std::string& executable = test::BinDir() + "/NuvSyncTav") {
    test::ProcessOptions options;
    options.args = {switch_name};
    options.env = {{"NUVSEC_SYSTEMD_DIR", dir_.File("units")},
                   {"NUVSEC_REGISTRY", store_path()},
                   {"NUVSEC_EVENTLOG", dir_.File("events.log")}};
    return test::Run(executable, options);
  }

  std::string store_path() const { return dir_.File("etc/registry.reg"); }
  std::string unit_path() const { return dir_.File("units/NuvSyncTav.service"); }
  std::string link_path() const { return dir_.File("units/multi-user.target.wants/NuvSyncTav.service"); }
  std::vector<EventLogEntry> Events() const { return ReadEventLog(dir_.File("events.log")); }

  std::vector<std::string> Sources() const {
    RegistryTree tree = TRegistryStore(store_path()).Read();
    TRegistryEx reg(tree);
    std::vector<std::string> sources;
    // The list stays empty when the log key cannot be opened, as after the last source is removed.
    if (reg.OpenKey(kLogKey, false)) reg.ReadMultiSz("Sources", sources);
    return sources;
  }

  // Prepares the store with the NuvSec log already holding these sources (each with its key).
  void SeedLog(const std::vector<std::string>& sources) {
    // Update passes the parsed tree to the lambda; each source gets its own subkey with a message
    // file outside the build folder, so a test can tell it apart from the one the installer
    // writes.
    TRegistryStore(store_path()).Update([&](RegistryTree& tree) {
      TRegistryEx reg(tree);
      ASSERT_TRUE(reg.OpenKey(kLogKey, true));
      reg.WriteMultiSz("Sources", sources);
      for (const std::string& source : sources) {
        ASSERT_TRUE(reg.OpenKey(std::string(kLogKey) + "\\" + source, true));
        reg.WriteString("EventMessageFile", "/opt/other/NuvSecMessages.dll");
      }
    });
  }

  TempDir dir_;
};

TEST_F(InstallerE2eTest, InstallTwiceThenUninstallTwice) {
  ProcessResult first = RunService("/INSTALL");
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find(kInstalled), std::string::npos) << first.out;
  std::string unit = ReadFile(unit_path());
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  // The unit starts the executable by its absolute path with /SVC; this path has no space, so it
  // is unquoted.
  EXPECT_NE(unit.find("\nExecStart=" + test::BinDir() + "/NuvSyncTav /SVC\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nDescription=Nuvsec Sync Client (TAV)\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nTimeoutStopSec=180\n"), std::string::npos) << unit;
  // Enabling means a symlink in multi-user.target.wants that points at the unit file.
  EXPECT_EQ(fs::read_symlink(link_path()), fs::path(unit_path()));
  EXPECT_EQ(Sources(), std::vector<std::string>{"NuvSyncTav"});
  {
    RegistryTree tree = TRegistryStore(store_path()).Read();
    TRegistry reg(tree);
    ASSERT_TRUE(reg.OpenKey(std::string(kLogKey) + "\\NuvSyncTav", false));
    // The message file is looked up beside the executable, here BinDir() + "/NuvSecMessages.dll".
    EXPECT_EQ(reg.ReadString("EventMessageFile"), test::BinDir() + "/NuvSecMessages.dll");
  }
  std::vector<EventLogEntry> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "NuvSyncTav");
  EXPECT_EQ(events[0].type, "information");
  EXPECT_EQ(events[0].text, "Nuvsec Sync Client (TAV) installed!");

  // The store's content before the second install, used to show that the failed run leaves it byte
  // for byte.
  std::string store = ReadFile(store_path());
  ProcessResult second = RunService("/INSTALL");
  // The unit file already exists, so the second install exits 1 and changes no file, link, store
  // or log.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find("Service \"Nuvsec Sync Client (TAV)\" failed to install with error: "
                            "\"System Error.  Code: 17.\r\nFile exists: " + unit_path() + "\""),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find(kInstalled), std::string::npos);
  EXPECT_EQ(ReadFile(unit_path()), unit);
  EXPECT_TRUE(fs::is_symlink(link_path()));
  EXPECT_EQ(ReadFile(store_path()), store);
  EXPECT_EQ(Events().size(), 1u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ProcessResult removed = RunService("/UNINSTALL");
    EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find(kUninstalled), std::string::npos) << removed.out;
    EXPECT_FALSE(fs::exists(unit_path()));
    // symlink_status is used so that a dangling link would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_path())));
    // Only the first uninstall writes its event; the log key went with the last source.
    events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "Nuvsec Sync Client (TAV) uninstalled!");
    RegistryTree tree = TRegistryStore(store_path()).Read();
    EXPECT_EQ(tree.FindKey(kLogKey), nullptr);
  }
}

TEST_F(InstallerE2eTest, PathWithSpaceIsQuoted) {
  std::string folder = dir_.File("Nuvsec Sync");
  fs::create_directories(folder);
  fs::copy_file(test::BinDir() + "/NuvSyncTav", folder + "/NuvSyncTav");
  // The digest file goes along with the copy, because the copied executable checks itself against
  // a digest found beside it.
  fs::copy_file(test::BinDir() + "/NuvSyncTav.sha256", folder + "/NuvSyncTav.sha256");
  ProcessResult result = RunService("/INSTALL", folder + "/NuvSyncTav");
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  std::string unit = ReadFile(unit_path());
  // A path with a space is wrapped in double quotes in ExecStart.
  EXPECT_NE(unit.find("\nExecStart=\"" + folder + "/NuvSyncTav\" /SVC\n"), std::string::npos)
      << unit;
  RegistryTree tree = TRegistryStore(store_path()).Read();
  TRegistry reg(tree);
  ASSERT_TRUE(reg.OpenKey(kLogKey, false));
  // DisplayNameFile on the log key also follows the executable's folder.
  EXPECT_EQ(reg.ReadString("DisplayNameFile"), folder + "/NuvSecMessages.dll");
}

TEST_F(InstallerE2eTest, SourceListedInOtherCaseIsNotAddedAgain) {
  // "nuvsynctav" differs from NuvSyncTav only in case; the install treats it as present and leaves
  // the list unchanged.
  SeedLog({"Other", "nuvsynctav"});
  ProcessResult result = RunService("/INSTALL");
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(Sources(), (std::vector<std::string>{"Other", "nuvsynctav"}));
}

TEST_F(InstallerE2eTest, UninstallingOneOfTwoSourcesKeepsTheLogAndTheOther) {
  SeedLog({"OtherSync"});
  ASSERT_EQ(RunService("/INSTALL").exit_code, 0);
  // The new source is appended after the existing ones.
  EXPECT_EQ(Sources(), (std::vector<std::string>{"OtherSync", "NuvSyncTav"}));
  ProcessResult result = RunService("/UNINSTALL");
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // Uninstall removes only its own source; the log key stays while another source remains, and
  // that source's message file is left untouched.
  EXPECT_EQ(Sources(), std::vector<std::string>{"OtherSync"});
  RegistryTree tree = TRegistryStore(store_path()).Read();
  TRegistry reg(tree);
  ASSERT_TRUE(reg.OpenKey(std::string(kLogKey) + "\\OtherSync", false));
  EXPECT_EQ(reg.ReadString("EventMessageFile"), "/opt/other/NuvSecMessages.dll");
}

}  // namespace
}  // namespace nuvsec
