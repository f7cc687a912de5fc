/*
 * Builds the service's settings menu on the shared setup base, keeps a published immutable
 * snapshot of the values, and moves values between the menu's working record and the registry
 * store. Load, Save, SaveSyncSettings and ShowMenu each hold edit_mutex_ and set the menu's store
 * location before they read or write. Load and ShowMenu then publish the working record, while
 * Save and SaveSyncSettings first overwrite it. The snapshot is guarded by the separate mutex_, so
 * Values and Update do not wait on store access or a running menu.
 */
#include "config/setup.h"

#include <fmt/printf.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "config/curses_console.h"
#include "config/registry_key.h"
#include "config/sync_settings.h"

namespace nuvsec {
namespace {

// Null until SetSetup. It is atomic so Setup() may run on any thread while the entry sets it or a
// destructor clears it.
std::atomic<TSetup*> g_setup{nullptr};

// RangeHint and Saved are printf-style formats; Saved is filled with the store path in ShowMenu.
TSetupLabels EstonianLabels() {
  TSetupLabels labels;
  labels.General = "Üldine";
  labels.CoreAddress = "Tuumteenuse aadress";
  labels.CorePort = "Tuumteenuse port";
  labels.CorePassword = "Tuumteenuse parool";
  labels.Database = "Andmebaas";
  labels.ServerAddress = "Serveri aadress";
  labels.PortNumber = "Pordinumber";
  labels.DatabaseName = "Andmebaasi nimetus";
  labels.Username = "Kasutajatunnus";
  labels.Password = "Parool";
  labels.RestoreDefaults = "Taasta vaikesätted";
  labels.SaveAndExit = "Salvesta ja sulge";
  labels.Exit = "Sulge (ESC)";
  labels.InstallService = "Paigalda teenus";
  labels.UninstallService = "Eemalda teenus";
  // Fits 80 columns.
  labels.KeyHelp =
      "Nooled/Tab: liigu  Enter: vali  PgUp/PgDn: algus/lõpp  Ctrl+V: kleebi  Esc: sulge";
  labels.RangeHint = "Lubatud väärtused: %d kuni %d";
  labels.Saved = "Seaded salvestatud: %s";
  return labels;
}

}  // namespace

TSetup::TSetup(std::string title, bool include_general, bool include_database)
    : TSetup(std::move(title), include_general, include_database, TRegistryStore()) {}

TSetup::TSetup(std::string title, bool include_general, bool include_database,
               TRegistryStore store)
    : TCustomSetup(std::move(title), include_general, include_database),
      store_(std::move(store)) {
  // Publish gives values_ a record before any Values or Update call, and Update dereferences it
  // without a check.
  BuildMenu(include_general, include_database);
  Publish(Fields());
}

TSetup::~TSetup() {
  // compare_exchange_strong clears the global only while it still points at this object, so
  // destroying an unregistered or replaced TSetup leaves the current registration alone.
  TSetup* self = this;
  g_setup.compare_exchange_strong(self, nullptr);
}

void TSetup::BuildMenu(bool include_general, bool include_database) {
  // Labels are replaced before the base class's BuildMenu runs, so whatever it reads from them is
  // the Estonian set, as are the subkey names "Üldine" and "Andmebaas" that Migrate opens.
  MutableLabels() = EstonianLabels();
  TCustomSetup::BuildMenu(include_general, include_database);
  TConsoleMenu& menu = Menu();
  menu.SetLabelWidth(46);

  // A default-constructed record supplies each default; every Add below binds a field address of
  // the working record f, which SaveSyncSettings later matches against.
  const TSetupValues d;  // the defaults
  TSetupValues& f = Fields();

  TCMenuCategory* server = menu.AddCategory("Server");
  server->AddInt(&f.ServerPort, "Port", d.ServerPort, 1, 65535);
  server->AddStr(&f.ServerPwd, "Password", d.ServerPwd, 32);

  TCMenuCategory* tav = menu.AddCategory("TAV Server");
  tav->AddStr(&f.ApiURL, "URL", d.ApiURL, 64);
  tav->AddStr(&f.ApiKey, "Võti", d.ApiKey, 64);
  tav->AddStr(&f.School, "Kool", d.School, 64);

  TCMenuCategory* groups = menu.AddCategory("Grupid");
  groups->AddStr(&f.StudentGroup, "Õpilased", d.StudentGroup, 64);
  groups->AddStr(&f.StudentPrefixes, "Õpilaste prefiksid", d.StudentPrefixes, 16);
  groups->AddStr(&f.TeacherGroup, "Õpetajad", d.TeacherGroup, 64);
  groups->AddStr(&f.TeacherPrefixes, "Õpetajate prefiksid", d.TeacherPrefixes, 16);
  groups->AddStr(&f.StaffGroup, "Personal", d.StaffGroup, 64);
  groups->AddStr(&f.StaffPrefixes, "Personali prefiksid", d.StaffPrefixes, 16);
  groups->AddStr(&f.GuestGroup, "Külalised", d.GuestGroup, 64);
  groups->AddStr(&f.GuestPrefixes, "Külaliste prefiksid", d.GuestPrefixes, 16);
  groups->AddBln(&f.ForceUserGroup, "Sunni kasutajagrupp", d.ForceUserGroup);

  TCMenuCategory* takeover = menu.AddCategory("Ülevõtmine");
  takeover->AddBln(&f.TakeOverByCardNumber, "Kasutajate ülevõtmine kaardinumbri järgi",
                   d.TakeOverByCardNumber);
  takeover->AddBln(&f.ReportOnly, "Genereeri ainult raport", d.ReportOnly);
  takeover->AddStr(&f.IncludedDepartments, "Kaasatud osakonna id-de nimekiri",
                   d.IncludedDepartments, 64);
  takeover->AddStr(&f.ExcludedDepartments, "Välistatud osakonna id-de nimekiri",
                   d.ExcludedDepartments, 64);

  TCMenuCategory* rules = menu.AddCategory("Reeglid");
  rules->AddBln(&f.PersonCodeRequired, "Isikukood vajalik", d.PersonCodeRequired);
  rules->AddBln(&f.IsicRequired, "ISIC number vajalik", d.IsicRequired);
  // Choice position is the stored index and follows the enums in setup_values.h: position 2 is
  // lmByPersonCode, and the three choices equal kLinkModeChoices.
  rules->AddLst(&f.LinkMode, "Kasutaja kaardiga sidumise reziim",
                {"Sama kasutaja kõikidele kaartidele", "Eraldi kasutaja igale kaardile",
                 "Olemasolevale kasutajale isikukoodi järgi"},
                d.LinkMode);
  rules->AddLst(&f.CardAddMode, "Kaardi lisamine",
                {"Kõik aktiveeritud", "Ainult kõige uuem aktiveeritud"}, d.CardAddMode);
  // With d.NewCardState = ncValid (1) the default choice is "Kehtiv"; "Peatatud" is ncSuspended
  // (0).
  rules->AddLst(&f.NewCardState, "Uue kaardi olek", {"Peatatud", "Kehtiv"}, d.NewCardState);
  rules->AddLst(&f.StateChangeMode, "Oleku muutmise reziim",
                {"Peegelda aktiveerimise olekut", "Hoia kõige uuem aktiveerituna",
                 "Jäta kohalik olek"},
                d.StateChangeMode);
  rules->AddLst(&f.CardDeleteMode, "Kaardi kustutamise reziim",
                {"Jäta kõik kaardid alles", "Kustuta kui deaktiveeritakse"}, d.CardDeleteMode);
  rules->AddLst(&f.UserDeleteMode, "Kasutaja kustutamise reziim",
                {"Jäta kõik kasutajad alles", "Kustuta kui deaktiveeritakse"}, d.UserDeleteMode);
  rules->AddBln(&f.DeleteStudentCards, "Õpilaste kaartide kustutamine", d.DeleteStudentCards);
  rules->AddBln(&f.DeleteStudentUsers, "Õpilaste kasutajakirjete kustutamine",
                d.DeleteStudentUsers);

  TCMenuCategory* other = menu.AddCategory("Muu");
  other->AddStr(&f.StudentDepartment, "Õpilaste osakond", d.StudentDepartment, 64);
  other->AddBln(&f.DebugMode, "Tõrketuvastusreziim", d.DebugMode);
  // The shared constants keep the menu's range, -1 through 99999, the same as the control
  // channel's.
  other->AddInt(&f.FullSyncInterval, "Täieliku sünki intervall", d.FullSyncInterval,
               kFullSyncIntervalMinimum, kFullSyncIntervalMaximum);

  TCMenuCategory* guard = menu.AddCategory("Kustutamise kaitse");
  guard->AddInt(&f.MaxDeletePercent, "Suurim kustutatav osa (%)", d.MaxDeletePercent, 0, 100);
  guard->AddInt(&f.MaxDeleteMinimum, "Kaitse alampiir (kirjete arv)", d.MaxDeleteMinimum, 0,
                99999);
}

// Older stores named some values differently; they are renamed once, and "Version" marks the
// store as done. Runs in one locked write, and only when the key exists without "Version".
void TSetup::Migrate() {
  // Subkey paths are built by appending to this, e.g. root + "\\Üldine".
  const std::string root = "\\" + GetRegistryKey();
  {
    // A read-only look at a copy first, so an already migrated store, or one without the key,
    // needs no write at all.
    const RegistryTree tree = store_.Read();
    TRegistry reader(tree);
    if (!reader.OpenKeyReadOnly(root) || reader.ValueExists("Version")) return;
  }
  const TSetupLabels& labels = Labels();
  store_.Update([&](RegistryTree& tree) {
    TRegistry registry(tree);
    // Checked again inside the locked write, since another writer may have migrated or removed the
    // key after the read above.
    if (!registry.OpenKey(root, false) || registry.ValueExists("Version")) return;
    if (registry.OpenKey(root + "\\" + labels.General, false)) {
      registry.RenameValue("Core service server", "Core service address");
    }
    if (registry.OpenKey(root + "\\" + labels.Database, false)) {
      registry.RenameValue("Server", "Serveri aadress");
      registry.RenameValue("Port", "Pordinumber");
      registry.RenameValue("Alias", "Andmebaasi nimetus");
    }
    // The OpenKey calls above left a subkey current, so the root is opened again to write Version
    // there rather than inside a category.
    if (registry.OpenKey(root, false)) registry.WriteInteger("Version", 1);
  });
}

void TSetup::Load() {
  std::lock_guard<std::mutex> edit(edit_mutex_);
  // Migrate runs first so the load below reads the renamed values.
  Migrate();
  // Kept so a load that throws partway, such as on a value of the wrong kind, leaves the working
  // record as it was.
  const TSetupValues before = Fields();
  try {
    Menu().SetRegistryLocation(store_, GetRegistryKey());
    Menu().LoadFromRegistry();
  } catch (...) {
    Fields() = before;  // a failed load publishes nothing
    throw;
  }
  Publish(Fields());
}

void TSetup::Save() {
  std::lock_guard<std::mutex> edit(edit_mutex_);
  // The snapshot, not the menu's leftover record, is written, so changes made through Update are
  // saved.
  Fields() = *Values();
  Menu().SetRegistryLocation(store_, GetRegistryKey());
  Menu().SaveToRegistry();
}

void TSetup::SaveSyncSettings(const TSetupValues& values) {
  std::lock_guard<std::mutex> edit(edit_mutex_);
  // Only the store is written here; the published snapshot is not changed.
  Fields() = values;
  std::set<const void*> carried;
  for (const TSyncSetting& setting : kSyncSettings) {
    // Each entry's Member is a variant of pointer-to-member types; visiting it yields that field's
    // address inside the working record.
    std::visit([&](auto member) { carried.insert(&(Fields().*member)); }, setting.Member);
  }
  Menu().SetRegistryLocation(store_, GetRegistryKey());
  // A setting is written only when its bound field's address is in carried, which matches because
  // BuildMenu bound these same working-record fields.
  Menu().SaveToRegistry(
      [&carried](const TCMenuSetting& setting) { return carried.contains(setting.Field()); });
}

std::shared_ptr<const TSetupValues> TSetup::Values() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The returned shared_ptr keeps this snapshot alive after a later Update or Publish replaces
  // values_.
  return values_;
}

void TSetup::Update(const std::function<void(TSetupValues&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copying and changing under mutex_ keeps two concurrent Updates from losing each other's
  // changes; change must not call Values, Update or Publish, which lock this same non-recursive
  // mutex.
  auto copy = std::make_shared<TSetupValues>(*values_);
  change(*copy);
  values_ = std::move(copy);
}

void TSetup::Publish(const TSetupValues& values) {
  // The copy is made before locking, so mutex_ is held only for the pointer swap.
  auto copy = std::make_shared<const TSetupValues>(values);
  std::lock_guard<std::mutex> lock(mutex_);
  values_ = std::move(copy);
}

void TSetup::ShowMenu(ServiceInstallControl& control) {
  CursesConsole console;
  ShowMenu(control, console);
  // The menu closes as it saves; this line on the restored terminal says that it did, and where.
  if (Menu().Saved()) {
    // This prints "Seaded salvestatud: " followed by the store's path, flushed at once.
    std::fputs((fmt::sprintf(Labels().Saved, store_.path()) + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

void TSetup::ShowMenu(ServiceInstallControl& control, TConsole& console) {
  std::lock_guard<std::mutex> edit(edit_mutex_);
  // The menu starts from the current snapshot, so its edits build on changes made through Update.
  Fields() = *Values();
  Menu().SetRegistryLocation(store_, GetRegistryKey());
  // What the menu changed in place is published whichever way it ended.
  struct PublishOnExit {
    TSetup* setup;
    // Declared after edit, publish is destroyed first, so this runs while edit_mutex_ is still
    // held; Publish locks only mutex_, so it cannot deadlock here.
    ~PublishOnExit() { setup->Publish(setup->Fields()); }
  } publish{this};
  RunMenu(control, console);
}

TSetup& Setup() {
  TSetup* setup = g_setup.load();
  if (setup == nullptr) throw std::logic_error("The settings object is not set");
  return *setup;
}

// A later call replaces the pointer; nullptr clears it.
void SetSetup(TSetup* setup) { g_setup.store(setup); }

}  // namespace nuvsec
