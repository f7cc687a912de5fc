// TServiceApplication: the one application object of the process.
//
// Owns the service modules (only TDDService descendants), the application event logger (source
// = the executable's file name) and the ApplicationFinished event, which is signalled when the
// application object is destroyed. Run picks the run mode from the switches: config mode,
// install/uninstall, service mode or debug mode.
//
// Threads: constructed, run and destroyed on the main thread. ConsoleCloseHandler and
// DeliverControl run on the signal thread; they only post requests to worker threads. The
// modules are fixed before Run; a caller whose signal thread already runs adds them under the
// same lock it holds around DeliverControl and ConsoleCloseHandler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/event_logger.h"
#include "host/manual_event.h"
#include "host/service.h"
#include "host/switches.h"

namespace nuvsec {

// The administrator test of install and uninstall runs: the effective user is root.
bool IsAdministrator();

class TServiceApplication {
 public:
  using ConfigModeHandler = std::function<void(TServiceApplication&)>;

  explicit TServiceApplication(std::string executable_name);
  ~TServiceApplication();  // destroys the modules, then signals ApplicationFinished
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  // Takes ownership; anything but a TDDService raises "Service does not inherit from TDDService".
  void CreateService(std::unique_ptr<TComponent> component);
  const std::vector<std::unique_ptr<TDDService>>& Services() const { return services_; }

  std::shared_ptr<TManualEvent> ApplicationFinished() const { return finished_; }
  TEventLogger& EventLogger() { return event_logger_; }

  ConfigModeHandler OnConfigMode;

  // Runs the mode the switches select; sets the process exit code (1 also when a service run
  // failed to start or its work failed). Never throws.
  void Run(const TSwitches& switches);

  // Installs or uninstalls every module, reporting on the host console and the exit code.
  void InstallServices(bool install);
  bool IsServiceInstalled(std::string_view service_name);

  // Ctrl+C (0) and window close (2): posts a stop request to every module's worker and returns
  // true. Other event types return false. The run then ends through the normal stop path.
  bool ConsoleCloseHandler(int event_type);

  // A control request from outside (a signal) for every module.
  void DeliverControl(std::int64_t code);

 private:
  void RunServices(bool debug_mode);
  void ExitOneWhenARunFailed();

  // Const after construction.
  const std::shared_ptr<TManualEvent> finished_;
  TEventLogger event_logger_;

  std::vector<std::unique_ptr<TDDService>> services_;
};

}  // namespace nuvsec
