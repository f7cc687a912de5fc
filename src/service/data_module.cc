#include "service/data_module.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/crash_reporter.h"
#include "base/debug_pipe.h"
#include "base/errors.h"
#include "base/os_error.h"
#include "base/process_info.h"
#include "base/service_log.h"
#include "protocol/stream.h"
#include "service/status_commands.h"

namespace nuvsec {

TDataModule1* DataModule1 = nullptr;

namespace {

// The troubleshooting folder: the executable's DebugLogs folder, or the one NUVSEC_DEBUG_LOG_DIR
// names (tests, unusual installations).
std::string DebugLogFolder() {
  const char* folder = std::getenv("NUVSEC_DEBUG_LOG_DIR");
  if (folder != nullptr && *folder != '\0') return folder;
  return ExecutableDirectory() + "/DebugLogs";
}

// The registry page size: the card registry's 2000, or the one NUVSEC_TAV_PAGE_LIMIT names
// (tests page small schools with it).
int RegistryPageLimit() {
  const char* text = std::getenv("NUVSEC_TAV_PAGE_LIMIT");
  if (text == nullptr || *text == '\0') return kCardsPageSize;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 && value <= kCardsPageSize ? static_cast<int>(value)
                                                               : kCardsPageSize;
}

std::string CriticalText(const char* phase, const std::exception_ptr& failure) {
  return std::string("Critical error on service ") + phase + ":\r\n" + FailureClassName(failure) +
         "\r\n" + FailureMessage(failure);
}

}  // namespace

TDataModule1::TDataModule1(TSettingsAccess& settings, std::unique_ptr<ISyncPhases> phases)
    : settings_(settings) {
  ChangeJournal.ComponentId = 3;
  tcpCompntServer.DefaultPort = 4702;
  tcpCompntServer.MaxConnections = 1;
  tcpCompntServer.DefaultReadTimeout = -1;
  tcpCompntServer.OnConnect = [this](TClientContext& c) { tcpCompntServerConnect(c); };
  tcpCompntServer.OnExecute = [this](TClientContext& c) { tcpCompntServerExecute(c); };
  tcpCompntServer.OnDisconnect = [this](TClientContext& c) { tcpCompntServerDisconnect(c); };
  tcpCompntServer.OnException = [this](TClientContext& c, const std::exception_ptr& f) {
    tcpCompntServerException(c, f);
  };
  dispatcher_.Add("SyncData", [this](TNuvCommand& c) { SyncData(c); });
  dispatcher_.Add("GetChangeInfo", [this](TNuvCommand& c) { GetChangeInfoCommand(c); });
  dispatcher_.Add("Config", [this](TNuvCommand& c) { ConfigCommand(c); });
  dispatcher_.Add("Quit", [](TNuvCommand&) {});
  DatabaseCreate();
  TSyncOwner owner;
  owner.OpenDatabase = [this] { OpenDatabase(); };
  owner.GetSchoolCards = [this](std::string_view school, std::optional<TDateTime>& watermark,
                                TCardsArray& cards) {
    if (TAVApi == nullptr) throw EBugCheckError(std::string("SyncData: no registry client"));
    TAVApi->GetSchoolCards(school, watermark, cards);
  };
  owner.LogEvent = [this](std::int32_t event_code, const TVariant& target_user_id,
                          std::int64_t user_id, const std::string& text) {
    LogEvent(event_code, target_user_id, user_id, text);
  };
  SyncEngine = std::make_unique<TSyncEngine>(ChangeJournal, dbDatabase, ChangesCommitted,
                                             std::move(owner),
                                             phases ? std::move(phases) : MakeEnginePhases());
}

TDataModule1::~TDataModule1() {
  // No connection thread may still use the database while it is torn down.
  tcpCompntServer.SetActive(false);
  SyncEngine.reset();
  DatabaseDestroy();
}

void TDataModule1::Main(TWorkerControl& worker) {
  if (Startup()) {
    LogInfo("Nuvsec TAV sync service is now online!");
    WaitLoop(worker);
  }
  Shutdown();
}

bool TDataModule1::Startup() {
  try {
    Prepare();
    return StartupTestConnect();
  } catch (...) {
    LogError(CriticalText("startup", std::current_exception()));
    return false;
  }
}

void TDataModule1::Prepare() {
  SyncEngine->ResetForStart();

  const auto values = settings_.Values();
  // The registry client creates the troubleshooting folder; for a service run a folder that
  // cannot be created ends the start-up with the OS error. The sync run writes its error files
  // there too.
  const std::string debug_log_folder = DebugLogFolder();
  auto api = std::make_unique<TTAVApi>();
  api->SetDebugLogsRoot(debug_log_folder);
  api->SetDebug(values->DebugMode);
  if (api->DebugLogsError()) RaiseLastOSError(api->DebugLogsError().value());
  SyncEngine->SetDebugLogFolder(debug_log_folder);

  // Start-time rules, applied in memory only; nothing is written to the store here.
  settings_.Update([](TSetupValues& v) {
    if (v.LinkMode == lmUserPerCard) v.IsicRequired = true;
    if (v.LinkMode == lmByPersonCode) v.PersonCodeRequired = true;
    if (!v.ApiURL.empty() && v.ApiURL.back() == '/') v.ApiURL.pop_back();
  });

  const auto prepared = settings_.Values();
  api->BaseURL = prepared->ApiURL;
  api->Token = prepared->ApiKey;
  api->PageLimit = RegistryPageLimit();
  TAVApi = std::move(api);

  tcpCompntServer.Bindings.clear();
  tcpCompntServer.Bindings.push_back(
      {"0.0.0.0", static_cast<std::uint16_t>(prepared->ServerPort)});
  tcpCompntServer.SetActive(true);
}

void TDataModule1::WaitLoop(TWorkerControl& worker) {
  try {
    while (!worker.Terminated()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      worker.ProcessRequests();
      if (ReleaseRequested) DisconnectDatabase();
    }
  } catch (...) {
    LogError(CriticalText("work", std::current_exception()));
  }
}

void TDataModule1::Shutdown() {
  try {
    tcpCompntServer.StopListening();
    tcpCompntServer.SetActive(false);
    DatabaseShutdown();
    TAVApi.reset();
    SyncEngine->ClearRecords();
  } catch (...) {
    LogError(CriticalText("shutdown", std::current_exception()));
  }
}

void TDataModule1::tcpCompntServerConnect(TClientContext& context) {
  TConnectionProtocol& channel = context.Protocol;
  SendVersion(channel);
  const std::string password = channel.ReadString();
  if (!PasswordsEqual(password, settings_.Values()->ServerPwd)) {
    channel.WriteBoolean(false);
    channel.WriteString(kWrongPasswordMessage);
    context.Connection().Disconnect();
    LogInfo("Sync service connection rejected - wrong password");
    return;
  }
  channel.WriteBoolean(true);
  DebugLog("Sync service has connected");
  SyncSystemId = channel.ReadInteger();
  ChangeJournal.ObjectId = SyncSystemId;
  TNuvsecMemoryStream text;
  channel.ReadStream(text, true);
  text.SetPosition(0);
  CoreSettings.LoadFromStream(text);
  CoreConnected = true;
}

void TDataModule1::tcpCompntServerExecute(TClientContext& context) {
  if (ExecuteCommand(context.Protocol, &context, dispatcher_)) context.Connection().Disconnect();
}

void TDataModule1::tcpCompntServerDisconnect(TClientContext& /*context*/) {
  CoreConnected = false;
  DebugLog("Sync service has disconnected");
}

void TDataModule1::tcpCompntServerException(TClientContext& context,
                                            const std::exception_ptr& failure) {
  const std::string class_name = FailureClassName(failure);
  const std::string message = FailureMessage(failure);
  LogWarning(ExceptionReportText(kName, context.Connection().PeerIp(), class_name, message));
  if (!IsExpectedFailure(failure)) {
    ReportCrash(failure, std::string("Service: ") + kName + "\nIP: " +
                             context.Connection().PeerIp());
  }
}

void TDataModule1::SyncData(TNuvCommand& command) {
  // An optional Boolean after the command confirms mass deletions for this run; the core
  // service sends nothing, which confirms nothing.
  TBufferProtocol& request = command.Request;
  const bool allow_mass_delete =
      request.Position() < request.GetSize() && request.ReadBoolean();
  // One snapshot of the settings for the whole run: a Config command cannot change it midway.
  try {
    SyncEngine->SyncData(settings_.Values(), SyncSystemId, command.Response, allow_mass_delete);
  } catch (...) {
    ReportRun();
    throw;
  }
  ReportRun();
}

void TDataModule1::ReportRun() {
  try {
    const std::string text = RunStatusText(SyncEngine->LastOutcome());
    LogInfo(text);
    if (OnRunStatus) OnRunStatus(text);
  } catch (const std::exception& e) {
    // Telling the operator must not change the run's answer.
    DebugLog(std::string("Reporting the sync run failed: ") + e.what());
  }
}

void TDataModule1::GetChangeInfoCommand(TNuvCommand& command) {
  GetChangeInfo(ChangeJournal, ChangesCommitted, command.Response);
}

void TDataModule1::ConfigCommand(TNuvCommand& command) {
  Config(command.Request, command.Response, settings_);
}

}  // namespace nuvsec
