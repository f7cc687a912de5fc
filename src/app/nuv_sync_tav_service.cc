#include "app/nuv_sync_tav_service.h"

#include <memory>

#include "base/service_log.h"
#include "config/setup.h"
#include "host/executable_integrity.h"
#include "service/data_module.h"
#include "service/process_settings.h"

namespace nuvsec {

TsvcNuvSyncTav::TsvcNuvSyncTav() : TDDService("svcNuvSyncTav") {
  SetServiceName("NuvSyncTav");
  SetDisplayName("Nuvsec Sync Client (TAV)");
  SetDescription("Provides synchronization with TAV central database.");
  LogOptions.EventLogName = "NuvSec";
  LogOptions.MessagesLibrary = "NuvSecMessages.dll";
  LogOptions.UseCustomEventLog = true;
  LogOptions.MessageCategoryCount = 3;
  LogOptions.LogSCEvents = true;
  AllowStop = true;
  AllowPause = true;
  WaitHint = 5000;
  PreShutdownTimeout = 180000;
  SuspendServiceThreadOnPause = true;
  // Ready once the control channel listens: a start-up that fails before must not look ready.
  ReadyReportedByModule = true;
  OnStart = [this](TDDService& sender, bool& started) { DDServiceStart(sender, started); };
  OnExecute = [this](TDDService& sender) { ServiceExecute(sender); };
}

void TsvcNuvSyncTav::DDServiceStart(TDDService& /*sender*/, bool& started) {
  if (auto failure = CheckOwnIntegrity()) {
    LogMessage(*failure, EventType::kError, 0, kCategoryError);
    started = false;  // the framework marks the run failed
  }
}

void TsvcNuvSyncTav::ServiceExecute(TDDService& sender) {
  // The data module of the run: created here, started, idling in its wait loop and shut down
  // by Main; freed and unpublished whether or not Main raised.
  const TRegistryStore& store = Setup().Store();
  if (store.ReadableByOthers()) {
    LogWarning("The settings store " + store.path() +
               " can be read by other users, but it holds passwords: make it readable by its "
               "owner only (chmod 600)");
  }
  TFunctionWorkerControl worker([&sender] { return sender.Terminated(); },
                                [&sender] { sender.ProcessRequests(false); });
  auto module = std::make_unique<TDataModule1>(ProcessSettings());
  module->OnListening = [&sender] { sender.ReportReady(); };
  // The service's status line tells how the last sync run went.
  module->OnRunStatus = [&sender](const std::string& text) { sender.NotifyStatusText(text); };
  DataModule1 = module.get();
  struct Unpublish {
    ~Unpublish() { DataModule1 = nullptr; }
  } unpublish;
  if (!module->Main(worker)) sender.SetRunFailed();
}

}  // namespace nuvsec
