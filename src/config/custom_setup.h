// TCustomSetup: the settings object's base. It owns the console menu whose items are the
// declarations of the settings (category, label = stored value name, type, limits, default),
// the install/uninstall button and the Installed flag, and it declares the general and
// database settings and the four buttons. A subclass adds its own categories in BuildMenu and
// names the store key.
//
// The menu's items are bound to the fields of one working record (Fields()); a subclass that
// shares settings between threads publishes copies of it (see TSetup).
//
// Construction does not call BuildMenu (a virtual call from a base constructor would not reach
// the subclass); the subclass constructor calls it.
//
// Not thread-safe by itself: the menu and the working record belong to one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "config/console_menu.h"
#include "config/service_install_control.h"
#include "config/setup_values.h"

namespace nuvsec {

class TConsole;

// The replaceable texts of the base declarations and of the menu's footer, with their English
// defaults.
struct TSetupLabels {
  std::string General = "General";
  std::string CoreAddress = "Core service address";
  std::string CorePort = "Core service port";
  std::string CorePassword = "Core service password";
  std::string Database = "Database";
  std::string ServerAddress = "Server address";
  std::string PortNumber = "Port number";
  std::string DatabaseName = "Database name";
  std::string Username = "Username";
  std::string Password = "Password";
  std::string RestoreDefaults = "Restore defaults";
  std::string SaveAndExit = "Save and exit";
  std::string Exit = "Exit (ESC)";
  std::string InstallService = "Install service";
  std::string UninstallService = "Uninstall service";
  std::string KeyHelp =
      "Arrows/Tab: move  Enter: choose  PgUp/PgDn: first/last  Ctrl+V: paste  Esc: close";
  std::string RangeHint = "Allowed values: %d to %d";  // printf: minimum, maximum
  std::string Saved = "Settings saved: %s";           // printf: the store's file
};

class TCustomSetup {
 public:
  TCustomSetup(std::string title, bool include_general, bool include_database);
  virtual ~TCustomSetup();
  TCustomSetup(const TCustomSetup&) = delete;
  TCustomSetup& operator=(const TCustomSetup&) = delete;

  TConsoleMenu& Menu() { return *menu_; }
  bool Installed() const { return installed_; }
  TCMenuButton* InstallButton() const { return install_button_; }
  const TSetupLabels& Labels() const { return labels_; }

  // The install button's action: installs or uninstalls through the control given to the
  // running menu, asks the control again whether the service is installed (so a failed
  // attempt does not flip Installed), sets the caption and keeps the menu open (returns
  // false). What the framework prints is shown below the buttons.
  bool ToggleServiceInstall();

 protected:
  virtual void BuildMenu(bool include_general, bool include_database);
  // The store key below HKEY_LOCAL_MACHINE.
  virtual std::string GetRegistryKey() const = 0;

  // Asks `control` whether the service is installed, sets the button caption and runs the
  // menu on `console` until it closes.
  void RunMenu(ServiceInstallControl& control, TConsole& console);

  TSetupValues& Fields() { return fields_; }
  TSetupLabels& MutableLabels() { return labels_; }
  bool IncludeGeneral() const { return include_general_; }
  bool IncludeDatabase() const { return include_database_; }

 private:
  // const after construction
  const bool include_general_;
  const bool include_database_;
  std::unique_ptr<TConsoleMenu> menu_;

  TSetupLabels labels_;
  TSetupValues fields_;  // bound to the menu's settings
  TCMenuButton* install_button_ = nullptr;
  bool installed_ = false;
  ServiceInstallControl* control_ = nullptr;  // set while the menu runs
};

}  // namespace nuvsec
