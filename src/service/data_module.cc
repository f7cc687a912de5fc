#include "service/data_module.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/crash_reporter.h"
#include "base/debug_pipe.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/log_limits.h"
#include "base/os_error.h"
#include "base/process_info.h"
#include "base/service_log.h"
#include "protocol/socket_errors.h"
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

using Clock = std::chrono::steady_clock;

// A dead peer frees the slot after about two minutes of unanswered probes.
constexpr std::chrono::seconds kKeepAliveIdle{60};
constexpr std::chrono::seconds kKeepAliveInterval{10};
constexpr int kKeepAliveProbes = 6;

std::chrono::milliseconds FirstAuthDelay() {
  return EnvMilliseconds("NUVSEC_AUTH_DELAY_MS", std::chrono::seconds(1));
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
    : settings_(settings),
      handshake_limit_(EnvMilliseconds("NUVSEC_HANDSHAKE_TIMEOUT_MS", std::chrono::seconds(30))),
      event_retry_interval_(EnvMilliseconds("NUVSEC_EVENTLOG_RETRY_MS", std::chrono::minutes(1))),
      auth_throttle_(FirstAuthDelay(), 30 * FirstAuthDelay()) {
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
  tcpCompntServer.OnMaxConnections = [this](TTcpConnection& c) { tcpCompntServerRefused(c); };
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

bool TDataModule1::Main(TWorkerControl& worker) {
  const bool started = Startup();
  if (started) {
    LogInfo("Nuvsec TAV sync service is now online!");
    WaitLoop(worker);
  }
  Shutdown();
  return started;
}

bool TDataModule1::Startup() {
  try {
    Prepare();
    if (OnListening) OnListening();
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
  WarnAboutExposure(*prepared);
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
      RetryEventLogConnect();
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

void TDataModule1::WarnAboutExposure(const TSetupValues& values) {
  if (values.ServerPwd.empty()) {
    LogWarning("The control channel password is empty: any client that reaches port " +
               std::to_string(values.ServerPort) + " can drive this service");
  } else if (values.ServerPwd == TSetupValues{}.ServerPwd) {
    LogWarning("The control channel password is still the built-in default: set a password of "
               "your own in the settings menu and in the core service");
  }
  switch (ClassifyRegistryUrl(values.ApiURL)) {
    case TRegistryUrlKind::kHttps: break;
    case TRegistryUrlKind::kHttp:
      LogWarning("The card registry URL uses plain http: the access token and the card data "
                 "travel unencrypted");
      break;
    case TRegistryUrlKind::kUnsupported:
      LogWarning("The card registry URL must start with https:// or http://; card fetches will "
                 "fail: " + QuoteForLog(values.ApiURL, 200));
      break;
  }
}

void TDataModule1::tcpCompntServerConnect(TClientContext& context) {
  TConnectionProtocol& channel = context.Protocol;
  TTcpConnection& connection = context.Connection();
  const std::string& peer = connection.PeerIp();
  connection.EnableKeepAlive(kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  // The core service sends its password right after the version words; a client that sends
  // nothing, or a byte now and then, gives the one slot back when the limit passes.
  const std::string too_slow = "Handshake not completed within " +
                               std::to_string(handshake_limit_.count()) + " ms";
  connection.SetReadDeadline(Clock::now() + handshake_limit_, too_slow);
  SendVersion(channel);
  const std::string password = channel.ReadString();
  connection.SetReadDeadline(std::nullopt);
  // An address that guessed wrong waits for every answer, longer with each wrong guess, so a
  // quick answer tells a guesser nothing.
  const auto delay = auth_throttle_.DelayFor(peer, Clock::now());
  if (delay.count() > 0 && !connection.Pause(delay)) throw EAbort();  // the service stops
  if (!PasswordsEqual(password, settings_.Values()->ServerPwd)) {
    auth_throttle_.Failed(peer, Clock::now());
    const std::string rejected =
        "Sync service connection rejected - wrong password (IP: " + peer + ")";
    try {
      channel.WriteBoolean(false);
      channel.WriteString(kWrongPasswordMessage);
    } catch (...) {
      // A guesser that leaves before the rejection is read is still on record.
      LogInfo(rejected);
      throw;
    }
    connection.Disconnect();
    LogInfo(rejected);
    return;
  }
  auth_throttle_.Succeeded(peer);
  channel.WriteBoolean(true);
  DebugLog("Sync service has connected");
  connection.SetReadDeadline(Clock::now() + handshake_limit_, too_slow);
  SyncSystemId = channel.ReadInteger();
  ChangeJournal.ObjectId = SyncSystemId;
  TNuvsecMemoryStream text;
  channel.ReadStream(text, true);
  connection.SetReadDeadline(std::nullopt);
  text.SetPosition(0);
  CoreSettings.LoadFromStream(text);
  CoreConnected = true;
}

void TDataModule1::tcpCompntServerRefused(TTcpConnection& connection) {
  LogWarning("Sync service connection from " + connection.PeerIp() +
             " refused: another connection is open");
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
  // The message may quote what the peer sent (an unknown command's name): it is cut.
  LogWarning(ExceptionReportText(kName, context.Connection().PeerIp(), class_name,
                                 QuoteForLog(message)));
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
