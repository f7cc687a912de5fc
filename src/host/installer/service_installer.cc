#include "host/installer/service_installer.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"
#include "host/installer/event_log_registration.h"
#include "host/installer/systemd_unit.h"

namespace nuvsec {

namespace {

// The executable's folder with a trailing "/", where the message library lies.
std::string ExecutableDirectory(const std::string& executable_path) {
  size_t slash = executable_path.rfind('/');
  if (slash == std::string::npos) return "./";
  return executable_path.substr(0, slash + 1);
}

void RemoveUnit(std::string_view service_name) {
  RemoveFileIfPresent(UnitWantsLinkPath(service_name));
  RemoveFileIfPresent(UnitFilePath(service_name));
}

}  // namespace

void InstallService(const ServiceInstallIdentity& identity, const std::string& executable_path) {
  // The unit file is the service's existence: creating it fails when it exists already.
  CreateFileExclusively(UnitFilePath(identity.service_name),
                        UnitFileText(identity, executable_path));
  try {
    EnableUnit(identity.service_name);
    if (identity.use_custom_event_log) {
      std::string directory = ExecutableDirectory(executable_path);
      CreateCustomEventLog(identity, directory);
      RegisterEventLogSource(identity, directory);
    }
    if (identity.log_sc_events && identity.log_info) {
      identity.log_info(identity.display_name + " installed!");
    }
  } catch (...) {
    try {
      RemoveUnit(identity.service_name);
    } catch (...) {
      // The first failure is the one to report; a unit that could not be removed shows up as
      // "service exists" at the next attempt.
    }
    throw;
  }
  ReloadSystemdIfRunning();
}

void UninstallService(const ServiceInstallIdentity& identity) {
  if (!IsServiceInstalled(identity.service_name)) return;
  RemoveFileIfPresent(UnitFilePath(identity.service_name));
  RemoveFileIfPresent(UnitWantsLinkPath(identity.service_name));
  ReloadSystemdIfRunning();
  if (identity.log_sc_events && identity.log_info) {
    identity.log_info(identity.display_name + " uninstalled!");
  }
  if (identity.use_custom_event_log) UnRegisterEventLogSource(identity);
}

bool IsServiceInstalled(std::string_view service_name) {
  struct stat st;
  if (lstat(UnitFilePath(service_name).c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  RaiseLastOSError();
}

}  // namespace nuvsec
