// Process entry of NuvSyncTav: reads the switches, sets up the host console, creates the
// application object and the service module, runs the selected mode and finalises in a fixed
// order. Control requests and console close events arrive as signals on the signal thread.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/nuv_sync_tav_service.h"
#include "base/debug_pipe.h"
#include "base/helpers.h"
#include "base/exception_class_name.h"
#include "base/process_info.h"
#include "config/service_install_control.h"
#include "config/setup.h"
#include "host/console.h"
#include "host/service_application.h"
#include "host/signals.h"
#include "host/switches.h"

namespace nuvsec {
namespace {

// The application object as the signal thread sees it; cleared before it is destroyed.
std::mutex g_app_mutex;
TServiceApplication* g_app = nullptr;  // guarded by g_app_mutex
bool g_close_handler_installed = false;  // set before the signal thread starts

// The application object as the settings menu sees it: its first service module.
class AppInstallControl : public ServiceInstallControl {
 public:
  explicit AppInstallControl(TServiceApplication& app) : app_(app) {}
  std::string ServiceName() const override {
    return app_.Services().empty() ? std::string() : app_.Services().front()->ServiceName();
  }
  std::string DisplayName() const override {
    return app_.Services().empty() ? std::string() : app_.Services().front()->DisplayName();
  }
  bool IsServiceInstalled(const std::string& name) override {
    return app_.IsServiceInstalled(name);
  }
  // Config mode has no host console, so the install results would print nowhere; for the
  // length of the call they go to standard output, where the menu collects and shows them.
  void InstallServices(bool install) override {
    const bool prepared = ConsolePrepared();
    SetConsolePrepared(true);
    try {
      app_.InstallServices(install);
    } catch (...) {
      SetConsolePrepared(prepared);
      throw;
    }
    SetConsolePrepared(prepared);
  }

 private:
  TServiceApplication& app_;
};

constexpr char kUsage[] = R"(Usage: NuvSyncTav [switches]

Nuvsec Sync Client (TAV): keeps the users and access cards of a Nuvsec installation's database
in step with the TAV school card registry. The installation's core service drives it over the
control channel (TCP port 4702 by default).

A switch is "-" or "/" followed by its name, in any case (/svc, -SVC, /Svc). Other arguments
are ignored.

  (none)          the settings menu (needs a terminal)
  /SVC            run the service in the foreground, as systemd starts it
  /SVC /DEBUG     run the service in debug mode: progress and diagnostics on the terminal,
                  the debug channel on, no reports to systemd; Ctrl+C stops it
  /INSTALL        install and enable the systemd unit NuvSyncTav.service (root only)
  /UNINSTALL      remove it (root only); /INSTALL wins when both are given
  /DEBUG          console level 3 (diagnostics) and the debug channel
  /VERBOSE        console level 2 (progress, no diagnostics), also with /DEBUG
  /SILENT         with /INSTALL or /UNINSTALL and without /DEBUG: print nothing
  --help, /?      this text
  --version       the version

Environment (all optional):
  NUVSEC_REGISTRY        the settings store (default /etc/nuvsec/registry.reg)
  NUVSEC_EVENTLOG        a file that receives the service log instead of the systemd journal
  NUVSEC_CA_FILE         CA bundle trusted for the card registry instead of the system's
  NUVSEC_DEBUG_PIPE_DIR  folder of the debug channel's socket (default /tmp)
  NUVSEC_SYSTEMD_DIR     folder the unit file is installed into (default /etc/systemd/system)
  NUVSEC_CRASH_DIR       folder for crash reports (default CrashReports beside the executable)
  NUVSEC_DEBUG_LOG_DIR   troubleshooting folder for a run's error file and registry dumps
                         (default DebugLogs beside the executable)
  NUVSEC_STATEMENT_LOG   a file that records every statement executed, for benchmarks

Exit status: 0 for a normal end; 1 when the service could not start (or its work failed),
installing or uninstalling failed, or an unexpected error ended the run; 2 when /INSTALL or
/UNINSTALL is run without root rights.
)";

std::string VersionText() {
  std::uint16_t major = 0, minor = 0, release = 0, build = 0;
  GetFileVersion(major, minor, release, build);
  return "NuvSyncTav " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(release) + "." + std::to_string(build) + "\n";
}

void OnControlSignal(std::int64_t code) {
  std::lock_guard lock(g_app_mutex);
  if (g_app != nullptr) g_app->DeliverControl(code);
}

void OnCloseSignal(int event_type) {
  std::lock_guard lock(g_app_mutex);
  if (g_app == nullptr) return;
  if (!g_close_handler_installed) {
    // No console of ours (service mode, silent installs): Ctrl+C at a foreground run stops the
    // service like a stop request; a hang-up means nothing to a service.
    if (event_type == 0) g_app->DeliverControl(1);
    return;
  }
  // A console handler must hold the process until the run has ended, or the process would be
  // ended under it; a signal taken by sigwaitinfo ends nothing, so the signal thread returns at
  // once and stays free for the requests that may still come.
  g_app->ConsoleCloseHandler(event_type);
}

int Main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask.
  BlockProcessSignals();
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const TSwitches switches = TSwitches::Parse(args);
  // Answered before anything else: no console, no settings, no service.
  if (switches.help || switches.version) {
    std::fputs(switches.help ? kUsage : VersionText().c_str(), stdout);
    return 0;
  }

  // Process initialisation.
  SetDebugSwitch(switches.debug);
  if (switches.debug) SetConsoleLevel(3);
  if (switches.verbose) SetConsoleLevel(2);
  if (switches.debug || ((switches.install || switches.uninstall) && !switches.silent)) {
    SetConsolePrepared(true);
    g_close_handler_installed = true;
  }
  ConsoleWrite("Application initalizing", false, 2);
  auto app = std::make_unique<TServiceApplication>(ExecutableFileName(
      std::filesystem::path(argc > 0 && argv[0] != nullptr ? argv[0] : "NuvSyncTav")
          .filename()
          .string()));
  {
    std::lock_guard lock(g_app_mutex);
    g_app = app.get();
  }
  TSignalThread signal_thread(OnControlSignal, OnCloseSignal);
  DebugPipe();  // the channel exists, disabled

  // Main program.
  if (DebugSwitch()) DebugPipe().SetEnabled(true);
  // Settings object: created here, loaded from the store, and shown as the config-mode menu.
  auto setup = std::make_unique<TSetup>("Nuvsec TAV liidese seaded", false, true);
  SetSetup(setup.get());
  AppInstallControl install_control(*app);
  try {
    // An install or uninstall without root rights is refused by Run before it needs the
    // settings; a store it may not read must not hide that answer.
    const bool refused_install =
        (switches.install || switches.uninstall) && !IsAdministrator();
    if (!refused_install) setup->Load();
    auto module = std::make_unique<TsvcNuvSyncTav>();
    {
      // The signal thread already runs and walks the module list: add to it under its lock.
      std::lock_guard lock(g_app_mutex);
      app->CreateService(std::move(module));
    }
    app->OnConfigMode = [&](TServiceApplication&) {
      try {
        setup->ShowMenu(install_control);
      } catch (const std::exception& e) {
        // Config mode has no host console: without this line a missing terminal would show
        // only in the service log.
        std::fprintf(stderr, "NuvSyncTav: the settings menu cannot run: %s\n", e.what());
        if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
          std::fputs("The settings menu needs a terminal; run NuvSyncTav --help for the "
                     "switches.\n", stderr);
        }
        throw;
      }
    };
    app->Run(switches);
  } catch (const std::exception& e) {
    // Only failures before Run get here (Run catches its own): report them instead of aborting.
    std::fprintf(stderr, "%s: %s\n", ExceptionClassName(e).c_str(), e.what());
    SetExitCode(1);
  }

  // Process finalisation.
  DebugPipe().SetEnabled(false);
  {
    std::lock_guard lock(g_app_mutex);
    g_app = nullptr;
  }
  app.reset();  // destroys the service module and signals ApplicationFinished
  SetSetup(nullptr);  // every reader is gone with the application object
  setup.reset();
  ConsoleWrite("Application finished", false, 2);
  signal_thread.Stop();
  // The end-of-run prompt is shown only for a console of our own; a Linux process always
  // shares the terminal of its parent (AttachedToParentConsole), so it never waits for a key.
  if (ConsolePrepared() && !AttachedToParentConsole() && !CloseRequested()) {
    ConsoleWrite("-- Press any key to close window --", false, 1);
  }
  SetConsolePrepared(false);
  return ExitCode();
}

}  // namespace
}  // namespace nuvsec

int main(int argc, char** argv) { return nuvsec::Main(argc, argv); }
