// The systemd side of installation: the unit file's text and place, its exclusive creation,
// the automatic-start link in multi-user.target.wants, and the daemon reload.
//
// Failures raise EOSError with the errno of the failed call. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "host/installer/service_installer.h"

namespace nuvsec {

// NUVSEC_SYSTEMD_DIR, or /etc/systemd/system.
std::string UnitDirectory();
// "<unit directory>/<service name>.service".
std::string UnitFilePath(std::string_view service_name);
// "<unit directory>/multi-user.target.wants/<service name>.service".
std::string UnitWantsLinkPath(std::string_view service_name);

// The command line systemd runs: the executable path, in double quotes when it contains a
// space, followed by " /SVC". Characters systemd would expand are escaped; a path with a
// control character raises EOSError (EINVAL).
std::string UnitExecStart(const std::string& executable_path);

// The unit file's text for the identity and executable.
std::string UnitFileText(const ServiceInstallIdentity& identity, const std::string& executable_path);

// Writes the file at `path` in one step, failing with EOSError(EEXIST) when it exists already:
// the text goes into a temporary file that is then hard-linked to the final name.
void CreateFileExclusively(const std::string& path, std::string_view text);

// Creates (or renews) the automatic-start link to the unit file.
void EnableUnit(std::string_view service_name);

// Removes `path`; a missing file is fine. Other failures raise EOSError.
void RemoveFileIfPresent(const std::string& path);

// Runs "systemctl daemon-reload" when systemd runs this system and the unit folder is the
// real one; does nothing otherwise. A failing reload is not an install failure: the unit is
// in place and systemd reads it at its next reload.
void ReloadSystemdIfRunning();

}  // namespace nuvsec
