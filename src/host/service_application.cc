#include "host/service_application.h"

#include <unistd.h>

#include <fmt/printf.h>
#include <stdexcept>
#include <thread>

#include "base/exception_class_name.h"
#include "base/log_limits.h"
#include "base/process_info.h"
#include "base/service_log.h"
#include "host/console.h"

#include "host/installer/service_installer.h"

namespace nuvsec {
namespace {

// The terminal title (OSC 2), only when standard output is a terminal.
void SetConsoleTitle(const std::string& title) {
  if (!ConsolePrepared() || isatty(STDOUT_FILENO) != 1) return;
  const std::string sequence = "\x1b]2;" + title + "\x07";
  if (write(STDOUT_FILENO, sequence.data(), sequence.size()) < 0) {
    // The title is cosmetic; a failed write changes nothing else.
  }
}

ServiceInstallIdentity IdentityOf(TDDService& service) {
  ServiceInstallIdentity identity;
  identity.service_name = service.ServiceName();
  identity.display_name = service.DisplayName();
  identity.description = service.Description();
  identity.event_log_name = service.LogOptions.EventLogName;
  identity.messages_library = service.LogOptions.MessagesLibrary;
  identity.use_custom_event_log = service.LogOptions.UseCustomEventLog;
  identity.log_sc_events = service.LogOptions.LogSCEvents;
  identity.message_category_count = service.LogOptions.MessageCategoryCount;
  identity.pre_shutdown_timeout_ms = static_cast<int>(service.PreShutdownTimeout);
  identity.log_info = [&service](std::string_view text) {
    service.LogMessage(text, EventType::kInformation, 0, kCategoryInformation);
  };
  return identity;
}

}  // namespace

bool IsAdministrator() { return geteuid() == 0; }

TServiceApplication::TServiceApplication(std::string executable_name)
    : finished_(std::make_shared<TManualEvent>()),
      event_logger_(std::move(executable_name), "Application") {}

TServiceApplication::~TServiceApplication() {
  // Nothing may log through a module that is about to go.
  BindServiceLog(nullptr);
  for (auto& service : services_) service->FreeServiceThread();
  services_.clear();
  finished_->Set();
}

void TServiceApplication::CreateService(std::unique_ptr<TComponent> component) {
  auto* service = dynamic_cast<TDDService*>(component.get());
  if (service == nullptr) throw std::invalid_argument("Service does not inherit from TDDService");
  component.release();
  services_.emplace_back(service);
  for (auto& s : services_) s->SetSharedProcess(services_.size() > 1);
}

void TServiceApplication::Run(const TSwitches& switches) {
  try {
    if (!switches.any_arguments) {
      ConsoleWrite("No parameters passed >> config mode", false, 2);
      if (OnConfigMode) OnConfigMode(*this);
    } else if (switches.install || switches.uninstall) {
      if (!IsAdministrator()) {
        ConsoleWrite("Need administrator privileges for service install/uninstall!", true, 0);
        SetExitCode(2);
        return;
      }
      if (switches.install) {
        ConsoleWrite("Installing service", false, 2);
        InstallServices(true);
      } else {
        ConsoleWrite("Uninstalling service", false, 2);
        InstallServices(false);
      }
    } else if (switches.svc) {
      RunServices(DebugSwitch());
    }
  } catch (const std::exception& e) {
    event_logger_.LogMessage("Unhandled exception!\r\nClass: " + ExceptionClassName(e) +
                                 "\r\nMessage: " + e.what(),
                             EventType::kError, 0, kCategoryError);
    SetExitCode(1);
    for (auto& service : services_) service->FreeServiceThread();
  }
}

void TServiceApplication::RunServices(bool debug_mode) {
  if (services_.size() == 1) {
    TDDService* service = services_.front().get();
    // A flood of identical entries (hostile connections, a failure in a loop) is summarised
    // instead of filling the journal.
    BindServiceLog(LimitRepeats(
        [service](std::string_view text, EventType type, int event_id, int category) {
          service->LogMessage(text, type, event_id, category);
        },
        RepeatWindow()));
  }
  if (debug_mode) {
    ConsoleWrite("Starting services in debug mode", false, 2);
    for (auto& service : services_) {
      service->SetDebugMode(true);
      service->CreateServiceThread().Start();
      SetConsoleTitle(service->DisplayName());
    }
    for (auto& service : services_) {
      if (TServiceThread* thread = service->ServiceThread()) thread->WaitFor();
    }
    ConsoleWrite("All services stopped", false, 2);
    for (auto& service : services_) service->FreeServiceThread();
    ExitOneWhenARunFailed();
    return;
  }
  ConsoleWrite("Starting services in normal mode", false, 2);
  if (!services_.empty()) SetConsoleTitle(services_.front()->DisplayName());
  // Without a service manager's dispatcher every module is started at once, each from a
  // service main entry of its own, and the run ends when the last one has stopped.
  std::vector<std::thread> entries;
  for (auto& service : services_) {
    TDDService* s = service.get();
    entries.emplace_back([s] { s->ServiceMain({s->ServiceName()}); });
  }
  for (auto& entry : entries) entry.join();
  ConsoleWrite("All services stopped", false, 2);
  ExitOneWhenARunFailed();
}

void TServiceApplication::ExitOneWhenARunFailed() {
  // A service that could not start (or whose work failed) must not look like a clean stop to
  // whatever started it; systemd marks the unit failed.
  for (auto& service : services_) {
    if (service->RunFailed()) SetExitCode(1);
  }
}

void TServiceApplication::InstallServices(bool install) {
  bool failed = false;
  for (auto& service : services_) {
    try {
      if (install) {
        InstallService(IdentityOf(*service), ExecutablePath());
      } else {
        UninstallService(IdentityOf(*service));
      }
    } catch (const std::exception& e) {
      failed = true;
      SetExitCode(1);
      ConsoleWrite(fmt::sprintf(install ? "Service \"%s\" failed to install with error: \"%s\""
                                        : "Service \"%s\" failed to uninstall with error: \"%s\"",
                                service->DisplayName(), e.what()),
                   true, 0);
    }
  }
  if (!failed) {
    ConsoleWrite(install ? "Service installed successfully" : "Service uninstalled successfully",
                 false, 1);
  }
}

bool TServiceApplication::IsServiceInstalled(std::string_view service_name) {
  return nuvsec::IsServiceInstalled(service_name);
}

bool TServiceApplication::ConsoleCloseHandler(int event_type) {
  if (event_type != 0 && event_type != 2) return false;
  ConsoleWrite("Close request received - shutting down", true, 2);
  // A module whose worker does not exist yet keeps the stop for it (see ControlHandler).
  for (auto& service : services_) service->ControlHandler(kControlStop);
  SetCloseRequested(event_type != 0);
  return true;
}

void TServiceApplication::DeliverControl(std::int64_t code) {
  // Codes outside 32 bits cannot name a request; the handler refuses them like any unknown code.
  if (code < 0 || code > 0xFFFFFFFFll) return;
  for (auto& service : services_) service->ControlHandler(static_cast<std::uint32_t>(code));
}

}  // namespace nuvsec
