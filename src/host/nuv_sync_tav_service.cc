#include "host/nuv_sync_tav_service.h"

#include <chrono>
#include <thread>

#include "host/executable_integrity.h"
#include "host/service_log.h"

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
  OnStart = [this](TDDService& sender, bool& started) { DDServiceStart(sender, started); };
  OnExecute = [this](TDDService& sender) { ServiceExecute(sender); };
}

void TsvcNuvSyncTav::DDServiceStart(TDDService& /*sender*/, bool& started) {
  if (auto failure = CheckOwnIntegrity()) {
    LogMessage(*failure, EventType::kError, 0, kCategoryError);
    started = false;
  }
}

void TsvcNuvSyncTav::ServiceExecute(TDDService& sender) {
  // The data module of a run (TDataModule1) takes over here: it is created for the run, does
  // its start-up, idles in the loop below and shuts down when the loop ends.
  while (!sender.Terminated()) {
    sender.ProcessRequests(false);
    if (sender.Terminated()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuvsec
