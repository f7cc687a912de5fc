/*
 * Checks installing and uninstalling the service. InstallService writes a systemd unit and links
 * it into multi-user.target.wants. It records the event-log registration in a text registry store
 * and logs one "installed!" line through log_info; UninstallService reverses these steps. The
 * fixture points the unit folder and the store into a temporary directory through
 * NUVSEC_SYSTEMD_DIR and NUVSEC_REGISTRY, and its identity's log_info collects lines in logged_.
 * The tests cover rollback after failures, names stored in another letter case, a log shared by
 * two sources, and the order of the identity checks.
 */
#include "host/installer/service_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "config/registry_ex.h"
#include "config/registry_store.h"
#include "host/installer/event_log_registration.h"
#include "host/installer/systemd_unit.h"
#include "support/expect_throw.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Path of the NuvSec log key in the store, used to open or find it directly.
constexpr const char* kLogKey = "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\NuvSec";

class ServiceInstallerTest : public ::testing::Test {
 protected:
  // The unit folder is created before its path is published, so the install finds it in place.
  ServiceInstallerTest() {
    units_ = dir_.File("units");
    std::filesystem::create_directories(units_);
    setenv("NUVSEC_SYSTEMD_DIR", units_.c_str(), 1);
    setenv("NUVSEC_REGISTRY", dir_.File("etc/registry.reg").c_str(), 1);
    identity_.service_name = "NuvSyncTav";
    identity_.display_name = "Nuvsec Sync Client (TAV)";
    identity_.description = "Provides synchronization with TAV central database.";
    identity_.event_log_name = "NuvSec";
    identity_.messages_library = "NuvSecMessages.dll";
    // The lambda captures this; logged_ belongs to the fixture and lives as long as every call
    // made in a test.
    identity_.log_info = [this](std::string_view text) { logged_.emplace_back(text); };
  }
  ~ServiceInstallerTest() override {
    unsetenv("NUVSEC_SYSTEMD_DIR");
    unsetenv("NUVSEC_REGISTRY");
  }

  // The unit file is named after service_name with a ".service" suffix.
  std::string UnitFile() const { return units_ + "/NuvSyncTav.service"; }
  std::string WantsLink() const { return units_ + "/multi-user.target.wants/NuvSyncTav.service"; }
  std::string StoreText() const { return ReadFile(dir_.File("etc/registry.reg")); }

  TempDir dir_;
  std::string units_;
  ServiceInstallIdentity identity_;
  std::vector<std::string> logged_;
};

TEST_F(ServiceInstallerTest, InstallWritesUnitLinkAndRegistration) {
  // The executable path given here becomes the ExecStart command, with /SVC appended.
  InstallService(identity_, "/opt/nuvsec/NuvSyncTav");

  // The description appears only as a comment line. Stopping may take up to 180 s, and Restart=no
  // means a failed service is not started again.
  EXPECT_EQ(ReadFile(UnitFile()),
            "[Unit]\n"
            "Description=Nuvsec Sync Client (TAV)\n"
            "# Provides synchronization with TAV central database.\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/nuvsec/NuvSyncTav /SVC\n"
            "TimeoutStopSec=180\n"
            "# No recovery actions: a failed service is not restarted.\n"
            "Restart=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The wants entry is a symlink whose target is the unit file's full path.
  EXPECT_EQ(std::filesystem::read_symlink(WantsLink()), UnitFile());
  EXPECT_TRUE(IsServiceInstalled("NuvSyncTav"));
  EXPECT_FALSE(IsServiceInstalled("Other"));
  EXPECT_EQ(logged_, std::vector<std::string>{"Nuvsec Sync Client (TAV) installed!"});

  // Each ancestor key is written as its own section. The library path is the executable's folder
  // joined with messages_library. CategoryCount is 3 although the fixture never sets
  // message_category_count. MaxSize is 0x80000, which is 524288.
  EXPECT_EQ(StoreText(),
            "[HKEY_LOCAL_MACHINE\\SYSTEM]\n"
            "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\n"
            "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n"
            "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog]\n"
            "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\NuvSec]\n"
            "\"DisplayNameFile\"=expand:\"/opt/nuvsec/NuvSecMessages.dll\"\n"
            "\"DisplayNameID\"=dword:00000004\n"
            "\"File\"=expand:\"NuvSec.evt\"\n"
            "\"MaxSize\"=dword:00080000\n"
            "\"PrimaryModule\"=\"NuvSec\"\n"
            "\"Retention\"=dword:00000000\n"
            "\"Sources\"=multi:\"NuvSyncTav\"\n"
            "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\NuvSec\\NuvSyncTav]\n"
            "\"EventMessageFile\"=\"/opt/nuvsec/NuvSecMessages.dll\"\n"
            "\"CategoryMessageFile\"=\"/opt/nuvsec/NuvSecMessages.dll\"\n"
            "\"CategoryCount\"=dword:00000003\n"
            "\"TypesSupported\"=dword:00000007\n");
}

TEST_F(ServiceInstallerTest, ExecStartQuotesOnlyPathsWithSpaces) {
  struct Row {
    const char* path;
    const char* exec_start;
  };
  // Only a path containing a space is wrapped in quotes, with inner quotes escaped. In every path,
  // % becomes %%, $ becomes $$ and a backslash is doubled. A newline in the path makes
  // UnitExecStart throw EOSError.
  const std::vector<Row> rows = {
      {"/opt/nuvsec/NuvSyncTav", "/opt/nuvsec/NuvSyncTav /SVC"},
      {"/opt/nuv sec/NuvSyncTav", "\"/opt/nuv sec/NuvSyncTav\" /SVC"},
      {"/opt/100%/$HOME/a\\b", "/opt/100%%/$$HOME/a\\\\b /SVC"},
      {"/opt/a \"q\"/x", "\"/opt/a \\\"q\\\"/x\" /SVC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(UnitExecStart(row.path), row.exec_start);
  }
  EXPECT_THROW(UnitExecStart("/opt/a\nb"), EOSError);
}

TEST_F(ServiceInstallerTest, SecondInstallFailsWithExistsAndLeavesTheFirstIntact) {
  InstallService(identity_, "/opt/nuvsec/NuvSyncTav");
  std::string unit = ReadFile(UnitFile());
  std::string store = StoreText();
  logged_.clear();
  // Code 17 is EEXIST, and the message names the unit file that already exists.
  EXPECT_THROW_MSG(InstallService(identity_, "/elsewhere/NuvSyncTav"), EOSError,
                   "System Error.  Code: 17.\r\nFile exists: " + UnitFile());
  // The unit, the link and the store keep the first install's contents, and nothing is logged.
  EXPECT_EQ(ReadFile(UnitFile()), unit);
  EXPECT_TRUE(std::filesystem::is_symlink(WantsLink()));
  EXPECT_EQ(StoreText(), store);
  EXPECT_TRUE(logged_.empty());
  // No temporary file is left in the unit folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(units_)) ++entries;
  EXPECT_EQ(entries, 2);  // the unit and multi-user.target.wants
}

TEST_F(ServiceInstallerTest, FailedRegistrationRemovesTheUnitAgain) {
  struct Row {
    const char* name;
    std::function<void(ServiceInstallIdentity&)> change;
    const char* message;
  };
  // Each row clears one field. The first two fail in CreateCustomEventLog and the third in
  // RegisterEventLogSource, after the log key was already written.
  const std::vector<Row> rows = {
      {"no log name", [](auto& id) { id.event_log_name.clear(); },
       "CreateCustomEventLog: Service EventLogName must be defined!"},
      {"no library", [](auto& id) { id.messages_library.clear(); },
       "CreateCustomEventLog: Service MessagesLibrary must be defined!"},
      {"no categories", [](auto& id) { id.message_category_count = 0; },
       "RegisterEventLogSource: Service MessageCategoryCount must be > 0!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceInstallIdentity identity = identity_;
    row.change(identity);
    // Catching std::exception accepts whichever exception type each step throws.
    EXPECT_THROW_MSG(InstallService(identity, "/opt/nuvsec/NuvSyncTav"), std::exception,
                     row.message);
    EXPECT_FALSE(IsServiceInstalled("NuvSyncTav"));
    // symlink_status is used so that a link pointing at a missing unit still counts as present.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(WantsLink())));
  }
  // A failed install logs no "installed!" line.
  EXPECT_TRUE(logged_.empty());
  // The log key written before the source registration failed stays, as it would in the
  // registry.
  RegistryTree tree = TRegistryStore().Read();
  EXPECT_NE(tree.FindKey(kLogKey), nullptr);
}

TEST_F(ServiceInstallerTest, BrokenStoreFailsTheInstallAndStaysUntouched) {
  std::filesystem::create_directories(dir_.File("etc"));
  // The second line is neither a section header nor a value, so parsing the store fails.
  WriteFile(dir_.File("etc/registry.reg"), "[HKEY_LOCAL_MACHINE\\A]\nbroken\n");
  EXPECT_THROW_MSG(InstallService(identity_, "/opt/nuvsec/NuvSyncTav"), ERegistryException,
                   dir_.File("etc/registry.reg") + ":2: expected a section header or a value");
  EXPECT_FALSE(IsServiceInstalled("NuvSyncTav"));
  EXPECT_EQ(StoreText(), "[HKEY_LOCAL_MACHINE\\A]\nbroken\n");
}

TEST_F(ServiceInstallerTest, ExistingLogAndSourceInOtherCaseAreKept) {
  // Update runs the lambda on the parsed tree and writes the tree back. The log key is seeded with
  // MaxSize 1024 and a Sources entry for this service in upper case.
  TRegistryStore().Update([](RegistryTree& tree) {
    TRegistryEx reg(tree);
    ASSERT_TRUE(reg.OpenKey(kLogKey, true));
    reg.WriteInteger("MaxSize", 1024);
    reg.WriteMultiSz("Sources", {"Other", "NUVSYNCTAV"});
  });
  InstallService(identity_, "/opt/nuvsec/NuvSyncTav");
  RegistryTree tree = TRegistryStore().Read();
  TRegistryEx reg(tree);
  ASSERT_TRUE(reg.OpenKey(kLogKey, false));
  std::vector<std::string> sources;
  reg.ReadMultiSz("Sources", sources);
  // Sources is matched without regard to case, so no second entry is added and the stored spelling
  // is kept.
  EXPECT_EQ(sources, (std::vector<std::string>{"Other", "NUVSYNCTAV"}));
  EXPECT_EQ(reg.ReadInteger("MaxSize"), 1024);  // an existing log is left as it is
  EXPECT_FALSE(reg.ValueExists("PrimaryModule"));
  // The source subkey is still written beneath the existing log key.
  ASSERT_TRUE(reg.OpenKey("NuvSyncTav", false));
  EXPECT_EQ(reg.ReadString("EventMessageFile"), "/opt/nuvsec/NuvSecMessages.dll");
}

TEST_F(ServiceInstallerTest, UninstallKeepsLogWhileAnotherSourceRemains) {
  // A second service registers in the same log. Its unit goes to a folder of its own by changing
  // NUVSEC_SYSTEMD_DIR between the calls.
  ServiceInstallIdentity other = identity_;
  other.service_name = "OtherSync";
  other.display_name = "Other";
  setenv("NUVSEC_SYSTEMD_DIR", dir_.File("other-units").c_str(), 1);
  std::filesystem::create_directories(dir_.File("other-units"));
  InstallService(other, "/opt/other/OtherSync");
  setenv("NUVSEC_SYSTEMD_DIR", units_.c_str(), 1);
  InstallService(identity_, "/opt/nuvsec/NuvSyncTav");
  logged_.clear();

  // Uninstalling NuvSyncTav removes its unit, link and Sources entry, but OtherSync still needs
  // the log.
  UninstallService(identity_);
  EXPECT_FALSE(IsServiceInstalled("NuvSyncTav"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(WantsLink())));
  EXPECT_EQ(logged_, std::vector<std::string>{"Nuvsec Sync Client (TAV) uninstalled!"});
  {
    RegistryTree tree = TRegistryStore().Read();
    TRegistryEx reg(tree);
    ASSERT_TRUE(reg.OpenKey(kLogKey, false));
    std::vector<std::string> sources;
    reg.ReadMultiSz("Sources", sources);
    EXPECT_EQ(sources, std::vector<std::string>{"OtherSync"});
    EXPECT_TRUE(reg.KeyExists("OtherSync"));
    EXPECT_TRUE(reg.KeyExists("NuvSyncTav"));  // the source key stays while the log stays
  }

  // Uninstalling again changes nothing and logs nothing.
  std::string store = StoreText();
  logged_.clear();
  UninstallService(identity_);
  EXPECT_TRUE(logged_.empty());
  EXPECT_EQ(StoreText(), store);

  // The last source takes the log key with all its subkeys.
  setenv("NUVSEC_SYSTEMD_DIR", dir_.File("other-units").c_str(), 1);
  // OtherSync is the last source, so the log key goes away while its EventLog parent stays.
  UninstallService(other);
  RegistryTree tree = TRegistryStore().Read();
  EXPECT_EQ(tree.FindKey(kLogKey), nullptr);
  EXPECT_NE(tree.FindKey("SYSTEM\\CurrentControlSet\\Services\\EventLog"), nullptr);
}

TEST_F(ServiceInstallerTest, UninstallWhenNotInstalledTouchesNothing) {
  // Nothing is logged, and the store file is not even created.
  UninstallService(identity_);
  EXPECT_TRUE(logged_.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("etc/registry.reg")));
}

TEST_F(ServiceInstallerTest, UninstallRemovesEveryCaseOfTheName) {
  InstallService(identity_, "/opt/nuvsec/NuvSyncTav");
  // Sources lists the name twice in different letter cases, with another source between them.
  TRegistryStore().Update([](RegistryTree& tree) {
    TRegistryEx reg(tree);
    ASSERT_TRUE(reg.OpenKey(kLogKey, false));
    reg.WriteMultiSz("Sources", {"nuvsynctav", "A", "NuvSyncTav"});
  });
  UninstallService(identity_);
  RegistryTree tree = TRegistryStore().Read();
  TRegistryEx reg(tree);
  ASSERT_TRUE(reg.OpenKey(kLogKey, false));
  std::vector<std::string> sources;
  reg.ReadMultiSz("Sources", sources);
  // Both spellings of the name are removed, and only "A" stays.
  EXPECT_EQ(sources, std::vector<std::string>{"A"});
}

TEST_F(ServiceInstallerTest, RegistrationChecksItsIdentityInOrder) {
  struct Row {
    const char* name;
    std::function<void(ServiceInstallIdentity&)> change;
    std::function<void(const ServiceInstallIdentity&)> call;
    const char* message;
  };
  // RegisterEventLogSource takes the executable folder, here "/opt/", as its second argument.
  auto reg = [](const ServiceInstallIdentity& id) { RegisterEventLogSource(id, "/opt/"); };
  auto unreg = [](const ServiceInstallIdentity& id) { UnRegisterEventLogSource(id); };
  // Rows show the check order. The service name comes before the log name, the log name before the
  // library, and both before the log key must exist. The first row also sets the category count to
  // 0, yet the missing name is reported. Unregistering checks the name and then the log name.
  const std::vector<Row> rows = {
      {"register, all empty", [](auto& id) { id = ServiceInstallIdentity{}; id.message_category_count = 0; }, reg,
       "RegisterEventLogSource: Service ServiceName must be defined!"},
      {"register, no log", [](auto& id) { id.event_log_name.clear(); id.messages_library.clear(); }, reg,
       "RegisterEventLogSource: Service EventLogName must be defined!"},
      {"register, no library", [](auto& id) { id.messages_library.clear(); }, reg,
       "RegisterEventLogSource: Service MessagesLibrary must be defined!"},
      {"register, log missing", [](auto&) {}, reg,
       "RegisterEventLogSource: Event log does not exist! Use CreateCustomEventLog first"},
      {"unregister, no name", [](auto& id) { id.service_name.clear(); id.event_log_name.clear(); }, unreg,
       "UnRegisterEventLogSource: Service ServiceName must be defined!"},
      {"unregister, no log", [](auto& id) { id.event_log_name.clear(); }, unreg,
       "UnRegisterEventLogSource: Service EventLogName must be defined!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceInstallIdentity identity = identity_;
    row.change(identity);
    EXPECT_THROW_MSG(row.call(identity), std::exception, row.message);
  }
  // Unregistering from a log that does not exist is no error.
  UnRegisterEventLogSource(identity_);
}

}  // namespace
}  // namespace nuvsec
