// The settings object: declarations and defaults, load with the one-time migration of older
// value names, save of every category, snapshots for concurrent readers, and the config-mode
// menu with the install button, on the in-memory console.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/memory_console.h"
#include "config/registry_errors.h"
#include "config/registry_key.h"
#include "config/registry_store.h"
#include "config/setup.h"
#include "config/sync_settings.h"
#include "support/expect_throw.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Every section header the tests write starts with this key path; Section appends an optional
// subkey and the closing bracket, so Section("") is the settings key itself.
constexpr const char* kKeyHeader = "[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV";
// Codes passed to MemoryConsole::Extended for arrow and page keys; the Key codes below go through
// Key.
constexpr int kDown = 80, kUp = 72, kPgDn = 81, kPgUp = 73;
constexpr int kTab = 9, kEnter = 13, kEsc = 27;

std::string Section(const std::string& subkey) {
  return std::string(kKeyHeader) + (subkey.empty() ? "" : "\\" + subkey) + "]\n";
}

// Each fixture gets its own temporary directory, so the store file starts absent and tests cannot
// see one another's writes.
struct Fixture {
  TempDir dir;
  std::string path = dir.File("registry.reg");
  TRegistryStore store{path};

  // MakeSetup can be called more than once on one fixture; each TSetup works on the same store
  // file, which is how reload and migration results are checked.
  std::unique_ptr<TSetup> MakeSetup() {
    return std::make_unique<TSetup>("Nuvsec TAV liidese seaded", false, true, store);
  }
  // Reads one value of the settings key (subkey "" = the key itself).
  std::optional<RegistryValue> Value(const std::string& subkey, const std::string& name) {
    // Reads the file afresh on each call, so it sees whatever the last Load or Save wrote, and
    // returns a copy of the value or nullopt when the key or the value is absent.
    const RegistryTree tree = store.Read();
    TRegistry reg(tree);
    std::string key = std::string("\\") + TSetup::kRegistryKey;
    if (!subkey.empty()) key += "\\" + subkey;
    if (!reg.OpenKeyReadOnly(key)) return std::nullopt;
    const RegistryValue* value = reg.ReadValue(name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
};

// Stands in for the service installer: it records each InstallServices argument, and on failure
// leaves the installed state as it was. What it prints is checked later on the menu screen.
class FakeInstallControl : public ServiceInstallControl {
 public:
  bool installed = false;
  bool fail = false;
  std::vector<bool> calls;
  std::string ServiceName() const override { return "NuvSyncTav"; }
  std::string DisplayName() const override { return "Nuvsec Sync Client (TAV)"; }
  bool IsServiceInstalled(const std::string& name) override {
    EXPECT_EQ(name, "NuvSyncTav");
    return installed;
  }
  void InstallServices(bool install) override {
    calls.push_back(install);
    std::printf("%s\n", fail ? "Service failed to install" : "Service installed successfully");
    if (!fail) installed = install;
  }
};

// Walks the whole menu list in order; categories get a "# " prefix and buttons "[] ", so one
// vector pins captions, kinds and order together.
TEST(SetupTest, DeclarationsInOrderWithLabelsAndDefaults) {
  Fixture f;
  auto setup = f.MakeSetup();
  std::vector<std::string> seen;
  for (TCMenuBaseItem* item = setup->Menu().FirstItem(); item != nullptr; item = item->Next()) {
    seen.push_back((item->IsCategory() ? "# " : item->IsButton() ? "[] " : "") + item->Caption());
  }
  const std::vector<std::string> expected = {
      "# Andmebaas", "Serveri aadress", "Pordinumber", "Andmebaasi nimetus", "Kasutajatunnus",
      "Parool", "# Server", "Port", "Password", "# TAV Server", "URL", "Võti", "Kool",
      "# Grupid", "Õpilased", "Õpilaste prefiksid", "Õpetajad", "Õpetajate prefiksid",
      "Personal", "Personali prefiksid", "Külalised", "Külaliste prefiksid",
      "Sunni kasutajagrupp", "# Ülevõtmine", "Kasutajate ülevõtmine kaardinumbri järgi",
      "Genereeri ainult raport", "Kaasatud osakonna id-de nimekiri",
      "Välistatud osakonna id-de nimekiri", "# Reeglid", "Isikukood vajalik",
      "ISIC number vajalik", "Kasutaja kaardiga sidumise reziim", "Kaardi lisamine",
      "Uue kaardi olek", "Oleku muutmise reziim", "Kaardi kustutamise reziim",
      "Kasutaja kustutamise reziim", "Õpilaste kaartide kustutamine",
      "Õpilaste kasutajakirjete kustutamine", "# Muu", "Õpilaste osakond",
      "Tõrketuvastusreziim", "Täieliku sünki intervall", "# Kustutamise kaitse",
      "Suurim kustutatav osa (%)", "Kaitse alampiir (kirjete arv)", "[] Paigalda teenus",
      "[] Taasta vaikesätted", "[] Salvesta ja sulge", "[] Sulge (ESC)"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(setup->Menu().LabelWidth(), 46);
  // The expected count is two rows for each of the 8 categories plus one for each of the 38
  // settings.
  EXPECT_EQ(setup->Menu().RowCount(), 2 * 8 + 38);
  EXPECT_EQ(setup->Menu().Title(), "Nuvsec TAV liidese seaded");
}

// The control channel's Config checks numbers and list indexes against the synchronisation
// settings' table; the menu declares the same limits.
TEST(SetupTest, SyncSettingRangesAreTheMenusLimits) {
  const std::map<std::string, std::string> label_of = {
      {"LinkMode", "Kasutaja kaardiga sidumise reziim"},
      {"CardAddMode", "Kaardi lisamine"},
      {"NewCardState", "Uue kaardi olek"},
      {"StateChangeMode", "Oleku muutmise reziim"},
      {"CardDeleteMode", "Kaardi kustutamise reziim"},
      {"UserDeleteMode", "Kasutaja kustutamise reziim"},
      {"FullSyncInterval", "Täieliku sünki intervall"}};
  Fixture f;
  auto setup = f.MakeSetup();
  int checked = 0;
  for (const TSyncSetting& s : kSyncSettings) {
    // Only byte and integer settings have limits to compare; any other wire type is skipped.
    if (s.Type != TWireType::kByte && s.Type != TWireType::kInteger) continue;
    SCOPED_TRACE(s.Name);
    ASSERT_TRUE(label_of.contains(s.Name));
    TCMenuBaseItem* item = setup->Menu().FirstItem();
    while (item != nullptr && item->Caption() != label_of.at(s.Name)) item = item->Next();
    ASSERT_NE(item, nullptr);
    // A byte setting is a list index, so it must run from 0 to one less than the number of
    // choices; for example, three choices give Maximum 2.
    if (s.Type == TWireType::kByte) {
      auto* list = dynamic_cast<TCMenuSettingLst*>(item);
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(s.Minimum, 0);
      EXPECT_EQ(s.Maximum + 1, static_cast<int>(list->Choices().size()));
    } else {
      auto* number = dynamic_cast<TCMenuSettingInt*>(item);
      ASSERT_NE(number, nullptr);
      EXPECT_EQ(s.Minimum, number->Minimum());
      EXPECT_EQ(s.Maximum, number->Maximum());
    }
    ++checked;
  }
  // The count must equal the seven labels, so a byte or integer setting left out of the table also
  // fails the test.
  EXPECT_EQ(checked, static_cast<int>(label_of.size()));
}

TEST(SetupTest, NoStoreGivesDefaultsAndWritesNothing) {
  Fixture f;
  auto setup = f.MakeSetup();
  // With no store file, Load publishes the declared defaults and writes nothing back, not even
  // "Version".
  setup->Load();
  const auto v = setup->Values();
  EXPECT_EQ(v->DBServer, "127.0.0.1");
  EXPECT_EQ(v->DBPort, 3050);
  EXPECT_EQ(v->DBName, "nuvsec_serv");
  EXPECT_EQ(v->DBUser, "SYSDBA");
  EXPECT_EQ(v->DBPwd, "quillbank");
  EXPECT_EQ(v->ServerPort, 4702);
  EXPECT_EQ(v->ServerPwd, "Tidewell");
  EXPECT_EQ(v->StudentGroup, "Õpilased");
  EXPECT_EQ(v->StudentPrefixes, "SEHA");
  EXPECT_TRUE(v->ForceUserGroup);
  EXPECT_TRUE(v->IsicRequired);
  EXPECT_EQ(v->NewCardState, ncValid);
  EXPECT_EQ(v->CardDeleteMode, cdDeleteWhenDeactivated);
  EXPECT_EQ(v->FullSyncInterval, 23);
  EXPECT_EQ(v->MaxDeletePercent, 20);
  EXPECT_EQ(v->MaxDeleteMinimum, 10);
  EXPECT_EQ(v->ApiURL.back(), '/');
  // The general category is not declared: its fields stay empty.
  EXPECT_EQ(v->CoreAddress, "");
  EXPECT_EQ(v->CorePort, 0);
  EXPECT_EQ(ReadFile(f.path), "");
}

TEST(SetupTest, IncludeGeneralDeclaresTheCoreServiceSettings) {
  Fixture f;
  // The second argument adds the general category in front of "Server"; MakeSetup passes false, so
  // its fields stay empty there.
  TSetup setup("t", true, false, f.store);
  EXPECT_EQ(setup.Menu().FirstCategory()->Caption(), "Üldine");
  EXPECT_EQ(setup.Menu().FirstCategory()->NextCategory()->Caption(), "Server");
  EXPECT_EQ(setup.Values()->CoreAddress, "127.0.0.1");
  EXPECT_EQ(setup.Values()->CorePort, 4701);
}

TEST(SetupTest, MigrationOfOlderValueNames) {
  struct Case {
    const char* name;
    std::string file;
    std::string db_server;  // after Load
    int db_port;
    std::string db_name;
    bool version_after;
    std::vector<std::pair<std::string, bool>> andmebaas_names;  // name, exists after Load
  };
  // An empty expected db_server marks the case where Load must throw; the andmebaas_names pairs
  // say which value names must exist in the Andmebaas subkey afterwards.
  const Case cases[] = {
      {"old names are renamed and Version is written",
       Section("") + Section("Andmebaas") +
           "\"Server\"=\"db.example\"\n\"Port\"=dword:00000bf3\n\"Alias\"=\"school\"\n",
       "db.example", 3059, "school", true,
       {{"Server", false}, {"Port", false}, {"Alias", false}, {"Serveri aadress", true}}},
      {"with Version present nothing is migrated again",
       Section("") + "\"Version\"=dword:00000001\n" + Section("Andmebaas") +
           "\"Server\"=\"db.example\"\n\"Port\"=dword:00000bf3\n\"Alias\"=\"school\"\n",
       "127.0.0.1", 3050, "nuvsec_serv", true,
       {{"Server", true}, {"Port", true}, {"Serveri aadress", false}}},
      {"an existing new name keeps both",
       Section("Andmebaas") + "\"Server\"=\"old\"\n\"Serveri aadress\"=\"new\"\n", "new", 3050,
       "nuvsec_serv", true, {{"Server", true}, {"Serveri aadress", true}}},
      {"an empty old value is not moved",
       Section("Andmebaas") + "\"Server\"=\"\"\n\"Alias\"=\"x\"\n", "127.0.0.1", 3050, "x", true,
       {{"Server", true}, {"Andmebaasi nimetus", true}}},
      {"the kind is kept",
       Section("Andmebaas") + "\"Server\"=expand:\"db.$HOST\"\n", "db.$HOST", 3050,
       "nuvsec_serv", true, {{"Serveri aadress", true}}},
      {"a wrong kind moves but fails the load later",
       Section("Andmebaas") + "\"Alias\"=dword:00000001\n", "", 0, "", true,
       {{"Andmebaasi nimetus", true}}},
  };
  // In the first case dword 0xbf3 is 3059, which proves the old "Port" value was moved. In the
  // second, "Version" is already 1, so the old names stay and the defaults are loaded. In the
  // third, the existing new name wins and the old one is not removed. In the fourth, the empty
  // "Server" stays where it is while "Alias" still moves.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Fixture f;
    WriteFile(f.path, row.file);
    auto setup = f.MakeSetup();
    // "Version" is expected in every case, including the throwing one, so the migration is written
    // to the store before the failing read.
    if (row.db_server.empty()) {
      EXPECT_THROW(setup->Load(), ERegistryException);
    } else {
      setup->Load();
      EXPECT_EQ(setup->Values()->DBServer, row.db_server);
      EXPECT_EQ(setup->Values()->DBPort, row.db_port);
      EXPECT_EQ(setup->Values()->DBName, row.db_name);
    }
    EXPECT_EQ(f.Value("", "Version").has_value(), row.version_after);
    if (row.version_after) {
      EXPECT_EQ(f.Value("", "Version")->dword, 1u);
    }
    for (const auto& [name, exists] : row.andmebaas_names) {
      EXPECT_EQ(f.Value("Andmebaas", name).has_value(), exists) << name;
    }
    // The moved value keeps its expand-string kind, and the text is loaded as written, without
    // expansion.
    if (row.db_server == "db.$HOST") {
      EXPECT_EQ(f.Value("Andmebaas", "Serveri aadress")->kind, RegistryKind::kExpandString);
    }
  }
}

TEST(SetupTest, GeneralCategoryRenameAndStoreMadeBySave) {
  Fixture f;
  // The general category is renamed in the store even though MakeSetup does not declare that
  // category.
  WriteFile(f.path, Section("Üldine") + "\"Core service server\"=\"core.local\"\n");
  f.MakeSetup()->Load();
  EXPECT_EQ(f.Value("Üldine", "Core service address")->text, "core.local");
  EXPECT_FALSE(f.Value("Üldine", "Core service server").has_value());

  // Save never writes "Version"; the next Load adds it and finds nothing to move.
  Fixture g;
  auto setup = g.MakeSetup();
  // Save writes the defaults without "Version"; the next Load adds it. Since the new names are
  // already present, the value stays 127.0.0.1.
  setup->Save();
  EXPECT_FALSE(g.Value("", "Version").has_value());
  EXPECT_EQ(g.Value("Andmebaas", "Serveri aadress")->text, "127.0.0.1");
  g.MakeSetup()->Load();
  EXPECT_EQ(g.Value("", "Version")->dword, 1u);
  EXPECT_EQ(g.Value("Andmebaas", "Serveri aadress")->text, "127.0.0.1");
}

TEST(SetupTest, WrongKindFailsTheLoadWithTheRegistryError) {
  Fixture f;
  // "Server" is read before "Andmebaas" fails. The check that the changed password is not visible
  // shows that a failed Load publishes none of the values it read.
  WriteFile(f.path, Section("") + "\"Version\"=dword:00000001\n" + Section("Server") +
                        "\"Password\"=\"changed\"\n" + Section("Andmebaas") +
                        "\"Pordinumber\"=\"3051\"\n");
  auto setup = f.MakeSetup();
  EXPECT_THROW_MSG(setup->Load(), ERegistryException, "Invalid data type for 'Pordinumber'");
  // Nothing of a failed load is published.
  EXPECT_EQ(setup->Values()->DBPort, 3050);
  EXPECT_EQ(setup->Values()->ServerPwd, "Tidewell");
}

TEST(SetupTest, StoredValuesOutsideTheirLimitsAreKeptAndShown) {
  Fixture f;
  const std::string long_school(100, 'k');
  // Values beyond the menu's limits: a 100-character school name, list index 7, dword 0xffffffff
  // (read as -1), dword 0x7a120 (500000) and debug mode 5.
  WriteFile(f.path, Section("") + "\"Version\"=dword:00000001\n" + Section("TAV Server") +
                        "\"Kool\"=\"" + long_school + "\"\n" + Section("Reeglid") +
                        "\"Kasutaja kaardiga sidumise reziim\"=dword:00000007\n" +
                        "\"Uue kaardi olek\"=dword:ffffffff\n" + Section("Muu") +
                        "\"Täieliku sünki intervall\"=dword:0007a120\n" +
                        "\"Tõrketuvastusreziim\"=dword:00000005\n");
  auto setup = f.MakeSetup();
  setup->Load();
  EXPECT_EQ(setup->Values()->School, long_school);
  EXPECT_EQ(setup->Values()->LinkMode, 7);
  EXPECT_EQ(setup->Values()->NewCardState, -1);
  EXPECT_EQ(setup->Values()->FullSyncInterval, 500000);
  // The boolean is true for any non-zero dword, and Save writes it back as 1.
  EXPECT_TRUE(setup->Values()->DebugMode);  // any non-zero value

  // The menu shows them and leaving them unchanged keeps them; saving writes them back as
  // they were (the boolean as 1).
  MemoryConsole console(120, 80);
  FakeInstallControl control;
  std::string link_row;
  // The action runs at its place in the scripted input while the menu is open, capturing the row
  // of the link-mode list.
  console.Action([&] {
    for (int row = 0; row < console.ScreenHeight(); ++row) {
      if (console.RowText(row).find("sidumise reziim") != std::string::npos) {
        link_row = console.RowText(row);
      }
    }
  });
  // From the first setting down to "Kool", across it and the list, then save.
  for (int i = 0; i < 10; ++i) console.Extended(kDown);
  // PgDn goes to the last button and Up moves one button back to "Salvesta ja sulge", so Enter
  // saves and closes.
  console.Extended(kPgDn).Extended(kUp).Key(kEnter);
  setup->ShowMenu(control, console);
  // A list index with no matching choice is shown in angle brackets with its number.
  EXPECT_NE(link_row.find("<7>"), std::string::npos) << link_row;
  EXPECT_EQ(f.Value("TAV Server", "Kool")->text, long_school);
  EXPECT_EQ(f.Value("Reeglid", "Kasutaja kaardiga sidumise reziim")->dword, 7u);
  EXPECT_EQ(f.Value("Reeglid", "Uue kaardi olek")->dword, 0xffffffffu);
  EXPECT_EQ(f.Value("Muu", "Täieliku sünki intervall")->dword, 500000u);
  EXPECT_EQ(f.Value("Muu", "Tõrketuvastusreziim")->dword, 1u);
}

TEST(SetupTest, SaveWritesEveryCategoryInOneFile) {
  Fixture f;
  auto setup = f.MakeSetup();
  setup->Load();
  // Update edits a copy of the values; Save writes whatever is published at that point.
  setup->Update([](TSetupValues& v) {
    v.ServerPwd = "uus parool";
    v.LinkMode = lmByPersonCode;
    v.ReportOnly = true;
  });
  setup->Save();
  const RegistryTree tree = f.store.Read();
  TRegistry reg(tree);
  // Subkeys come back in declaration order, and the key itself holds no values, because Save never
  // writes "Version".
  ASSERT_TRUE(reg.OpenKeyReadOnly(std::string("\\") + TSetup::kRegistryKey));
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Andmebaas", "Server", "TAV Server",
                                                         "Grupid", "Ülevõtmine", "Reeglid",
                                                         "Muu", "Kustutamise kaitse"}));
  EXPECT_TRUE(reg.GetValueNames().empty());  // no "Version"
  EXPECT_EQ(f.Value("Server", "Password")->text, "uus parool");
  // The enumeration is stored as its number, lmByPersonCode as 2; booleans are stored as dwords.
  EXPECT_EQ(f.Value("Reeglid", "Kasutaja kaardiga sidumise reziim")->dword, 2u);
  EXPECT_EQ(f.Value("Ülevõtmine", "Genereeri ainult raport")->dword, 1u);
  EXPECT_EQ(f.Value("Grupid", "Sunni kasutajagrupp")->kind, RegistryKind::kDword);
  EXPECT_EQ(f.Value("Kustutamise kaitse", "Suurim kustutatav osa (%)")->dword, 20u);
  EXPECT_EQ(f.Value("Kustutamise kaitse", "Kaitse alampiir (kirjete arv)")->dword, 10u);
  int values = 0;
  for (const auto& category : reg.GetKeyNames()) {
    ASSERT_TRUE(reg.OpenKeyReadOnly(std::string("\\") + TSetup::kRegistryKey + "\\" + category));
    values += static_cast<int>(reg.GetValueNames().size());
  }
  // One value for each of the 38 declared settings, with nothing left over.
  EXPECT_EQ(values, 38);

  auto reloaded = f.MakeSetup();
  reloaded->Load();
  EXPECT_EQ(reloaded->Values()->ServerPwd, "uus parool");
  EXPECT_EQ(reloaded->Values()->LinkMode, lmByPersonCode);
  EXPECT_TRUE(reloaded->Values()->ReportOnly);
}

TEST(SetupTest, SnapshotsStayConsistentWhileUpdated) {
  Fixture f;
  auto setup = f.MakeSetup();
  // Values returns a snapshot pointer; Update publishes a new one and never changes a snapshot
  // already handed out.
  const auto before = setup->Values();
  setup->Update([](TSetupValues& v) { v.ServerPort = 1; });
  EXPECT_EQ(before->ServerPort, 4702);  // a snapshot never changes
  EXPECT_EQ(setup->Values()->ServerPort, 1);

  // Port and password always change together; no reader may see one without the other.
  setup->Update([](TSetupValues& v) { v.ServerPwd = "p1"; });
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto v = setup->Values();
        // Each reader checks one snapshot; if an Update published the port and password
        // separately, some snapshot would pair them wrongly.
        if (v->ServerPwd != "p" + std::to_string(v->ServerPort)) ++mismatches;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    setup->Update([i](TSetupValues& v) {
      v.ServerPort = i;
      v.ServerPwd = "p" + std::to_string(i);
    });
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(SetupTest, ProcessWideInstance) {
  Fixture f;
  // Clears any instance left by another test, so Setup must throw.
  SetSetup(nullptr);
  EXPECT_THROW(nuvsec::Setup(), std::logic_error);
  {
    auto setup = f.MakeSetup();
    SetSetup(setup.get());
    EXPECT_EQ(&nuvsec::Setup(), setup.get());
  }
  // Destroying the registered TSetup unregisters it, so Setup throws again once the block ends.
  EXPECT_THROW(nuvsec::Setup(), std::logic_error);  // cleared with the object
}

TEST(SetupTest, MenuSavesEditsAndEscLeavesTheStoreAlone) {
  Fixture f;
  auto setup = f.MakeSetup();
  setup->Load();
  FakeInstallControl control;
  {
    // Esc: nothing is written, even after "Taasta vaikesätted".
    MemoryConsole console(100, 70);
    // The keys replace the text of the first field, then Tab moves on; PgDn and two Ups reach
    // "Taasta vaikesätted" and Enter runs it before Esc closes.
    console.Key(127).Text("other.host").Key(kTab);
    console.Extended(kPgDn).Extended(kUp).Extended(kUp).Key(kEnter).Key(kEsc);
    setup->ShowMenu(control, console);
    // Neither the edit nor the restored defaults reach the store or the published values when the
    // menu is left with Esc.
    EXPECT_EQ(ReadFile(f.path), "");
    EXPECT_EQ(setup->Values()->DBServer, "127.0.0.1");
    // The menu releases the console exactly once when it closes.
    EXPECT_EQ(console.ReleaseCount(), 1);
  }
  {
    MemoryConsole console(100, 70);
    // Edits the address, then the port, each followed by Tab; the port text is stored as dword
    // 3051.
    console.Key(127).Text("db.kool.ee").Key(kTab).Key(127).Text("3051").Key(kTab);
    console.Extended(kPgDn).Extended(kUp).Key(kEnter);  // "Salvesta ja sulge"
    setup->ShowMenu(control, console);
    EXPECT_EQ(f.Value("Andmebaas", "Serveri aadress")->text, "db.kool.ee");
    EXPECT_EQ(f.Value("Andmebaas", "Pordinumber")->dword, 3051u);
    EXPECT_EQ(setup->Values()->DBServer, "db.kool.ee");
    // Saving from the menu goes through the same Save, so it writes no "Version".
    EXPECT_FALSE(f.Value("", "Version").has_value());
  }
}

TEST(SetupTest, InstallButtonFollowsTheServiceState) {
  struct Case {
    const char* name;
    bool installed_before;
    bool fail;
    std::vector<bool> calls;
    const char* caption_after;
  };
  const Case cases[] = {
      {"install", false, false, {true}, "Eemalda teenus"},
      {"uninstall", true, false, {false}, "Paigalda teenus"},
      {"failed install keeps the install caption", false, true, {true}, "Paigalda teenus"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto setup = f.MakeSetup();
    FakeInstallControl control;
    control.installed = row.installed_before;
    control.fail = row.fail;
    MemoryConsole console(100, 70);
    std::string caption_before;
    console.Action([&] { caption_before = setup->InstallButton()->Caption(); });
    // Three Ups from the last button reach the install button; Enter toggles the service, and the
    // next action checks that the menu stays open.
    console.Extended(kPgDn).Extended(kUp).Extended(kUp).Extended(kUp).Key(kEnter);
    std::string screen;
    console.Action([&] {
      for (int r = 0; r < console.ScreenHeight(); ++r) screen += console.RowText(r) + "\n";
      EXPECT_FALSE(setup->Menu().Done());  // the menu stays open
    });
    console.Key(kEsc);
    setup->ShowMenu(control, console);
    // The caption is chosen from the service state before the first press: "Eemalda teenus" when
    // installed, otherwise "Paigalda teenus".
    EXPECT_EQ(caption_before, row.installed_before ? "Eemalda teenus" : "Paigalda teenus");
    EXPECT_EQ(control.calls, row.calls);
    EXPECT_EQ(setup->InstallButton()->Caption(), row.caption_after);
    // Installed follows the control's state after the call, so a failed install leaves the install
    // caption.
    EXPECT_EQ(setup->Installed(), control.installed);
    EXPECT_NE(screen.find(row.caption_after), std::string::npos);
    // What the framework printed is shown inside the menu, not over it.
    EXPECT_NE(screen.find(row.fail ? "Service failed to install"
                                   : "Service installed successfully"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace nuvsec
