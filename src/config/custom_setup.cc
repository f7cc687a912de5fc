/*
 * Builds and runs the settings console menu for the general and database settings, and drives the
 * install/uninstall button. The constructor only creates the menu and sets its title; a subclass
 * then calls BuildMenu, which binds menu items to the fields of the working record and adds the
 * install, restore, save and close buttons. RunMenu reads the service's installed state, sets the
 * button caption and keeps the control pointer only while Execute runs. ToggleServiceInstall is
 * called from the button and reaches the control through that pointer.
 */
#include "config/custom_setup.h"

#include "config/stdout_capture.h"

namespace nuvsec {

TCustomSetup::TCustomSetup(std::string title, bool include_general, bool include_database)
    : include_general_(include_general),
      include_database_(include_database),
      menu_(std::make_unique<TConsoleMenu>()) {
  menu_->SetTitle(std::move(title));
}

TCustomSetup::~TCustomSetup() = default;

// The flags come in as arguments rather than from the members, so a subclass decides what to
// include. Each Add call sets its field to the default at once.
void TCustomSetup::BuildMenu(bool include_general, bool include_database) {
  TSetupValues& f = fields_;
  menu_->SetKeyHelp(labels_.KeyHelp);
  menu_->SetRangeHint(labels_.RangeHint);
  if (include_general) {
    TCMenuCategory* general = menu_->AddCategory(labels_.General);
    general->AddStr(&f.CoreAddress, labels_.CoreAddress, "127.0.0.1", 32);
    general->AddInt(&f.CorePort, labels_.CorePort, 4701, 1, 65535);
    general->AddStr(&f.CorePwd, labels_.CorePassword, "", 32);
  }
  if (include_database) {
    TCMenuCategory* database = menu_->AddCategory(labels_.Database);
    database->AddStr(&f.DBServer, labels_.ServerAddress, "127.0.0.1", 32);
    database->AddInt(&f.DBPort, labels_.PortNumber, 3050, 1, 65535);
    database->AddStr(&f.DBName, labels_.DatabaseName, "nuvsec_serv", 32);
    database->AddStr(&f.DBUser, labels_.Username, "SYSDBA", 16);
    database->AddStr(&f.DBPwd, labels_.Password, "quillbank", 16);
  }
  // The button pointer is kept so RunMenu and ToggleServiceInstall can change its caption. The
  // lambda captures this, which stays valid because this object owns the menu.
  install_button_ =
      menu_->AddButton(labels_.InstallService, [this] { return ToggleServiceInstall(); });
  menu_->AddRestoreButton(labels_.RestoreDefaults);
  menu_->AddSaveButton(labels_.SaveAndExit);
  menu_->AddCloseButton(labels_.Exit);
}

void TCustomSetup::RunMenu(ServiceInstallControl& control, TConsole& console) {
  installed_ = control.IsServiceInstalled(control.ServiceName());
  if (installed_ && install_button_ != nullptr) {
    install_button_->SetCaption(labels_.UninstallService);
  }
  control_ = &control;
  // The guard clears control_ whenever RunMenu leaves, also when Execute throws. A later press
  // then finds null and does nothing.
  struct Reset {
    ServiceInstallControl** control;
    ~Reset() { *control = nullptr; }
  } reset{&control_};
  menu_->Execute(console);
}

bool TCustomSetup::ToggleServiceInstall() {
  if (control_ == nullptr) return false;
  ServiceInstallControl& control = *control_;
  const bool install = !installed_;
  // What the framework prints while installing is captured and shown in the menu instead of going
  // to the console.
  const std::string output = CaptureStdout([&] { control.InstallServices(install); });
  // The framework's answer, not a flip: a failed install must not show "uninstall".
  installed_ = control.IsServiceInstalled(control.ServiceName());
  if (install_button_ != nullptr) {
    install_button_->SetCaption(installed_ ? labels_.UninstallService : labels_.InstallService);
  }
  menu_->ShowMessage(output);
  return false;
}

}  // namespace nuvsec
