// Installs and removes the service: a systemd unit file with its automatic-start link, and the
// service's registration as a source of its own event log in the settings store.
//
// InstallService, UninstallService and IsServiceInstalled are called by the host for each
// service module. The unit folder is /etc/systemd/system unless NUVSEC_SYSTEMD_DIR names
// another; the store is the one TRegistryStore opens by default. Failures raise EOSError (unit
// file) or an exception with the registration's fixed message. Not meant for concurrent use:
// installation runs on one thread of an install run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nuvsec {

struct ServiceInstallIdentity {
  std::string service_name, display_name, description;
  std::string event_log_name;    // "NuvSec"
  std::string messages_library;  // "NuvSecMessages.dll"
  bool use_custom_event_log = true;
  bool log_sc_events = true;
  int message_category_count = 3;
  int pre_shutdown_timeout_ms = 180000;
  std::function<void(std::string_view)> log_info;  // the module's LogInfo for " installed!"
};

// Writes the unit file (an existing one is the "service exists" OS error), enables automatic
// start, registers the event log and its source, and logs "<display name> installed!". A
// failure after the unit file was written removes the unit file and its link again.
void InstallService(const ServiceInstallIdentity& identity, const std::string& executable_path);

// Removes the unit file and its link, logs "<display name> uninstalled!" and unregisters the
// event source. Not installed counts as success and changes nothing. Throws on failure.
void UninstallService(const ServiceInstallIdentity& identity);

// Whether the unit file of the service exists.
bool IsServiceInstalled(std::string_view service_name);

}  // namespace nuvsec
