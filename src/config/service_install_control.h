// What the settings menu needs from the service framework: whether the service is installed,
// and installing or uninstalling it. The host adapts its service application to this.
//
// Called on the menu's thread only.
#pragma once

#include <string>

namespace nuvsec {

class ServiceInstallControl {
 public:
  virtual ~ServiceInstallControl() = default;

  virtual std::string ServiceName() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual bool IsServiceInstalled(const std::string& service_name) = 0;
  // Installs (true) or uninstalls (false) and prints the outcome on standard output. Errors
  // that the framework cannot report itself are thrown.
  virtual void InstallServices(bool install) = 0;
};

}  // namespace nuvsec
