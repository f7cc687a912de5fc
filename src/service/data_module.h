// TDataModule1: the data module of one service run, its composition root. It owns the
// control-channel server tcpCompntServer and the run-time state the channel's handlers share:
// CoreConnected, SyncSystemId, CoreSettings, ChangeJournal and ChangesCommitted.
//
// Life cycle (worker thread): construct, Main (Startup, the 10 ms WaitLoop, Shutdown), destroy.
// The server's connection thread runs the handshake and the commands; at most one connection
// is served at a time, so the handlers never overlap each other. CoreConnected, SyncSystemId,
// ChangesCommitted and ReleaseRequested are atomics because the worker thread reads them; the
// journal and CoreSettings belong to the connection thread. The settings object must outlive
// the module.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/variant.h"
#include "db/database.h"
#include "db/log_buffer.h"
#include "db/query.h"
#include "protocol/auth_throttle.h"
#include "protocol/command_loop.h"
#include "protocol/connection_protocol.h"
#include "protocol/ini_file.h"
#include "protocol/log_records.h"
#include "protocol/tcp_server.h"
#include "registry/tav_api.h"
#include "service/settings_access.h"
#include "service/worker_control.h"
#include "sync/sync_engine.h"

namespace nuvsec {

class TDataModule1 {
 public:
  // The component name the exception report names.
  static constexpr char kName[] = "DataModule1";

  // DataModuleCreate: the journal with ComponentId 3, an empty CoreSettings, the server inactive
  // with at most one connection and no read time-out, the dispatch table and the sync engine
  // with `phases` (the real ones when none are given). The handshake time limit
  // (NUVSEC_HANDSHAKE_TIMEOUT_MS, default 30 s) and the first delay after a wrong password
  // (NUVSEC_AUTH_DELAY_MS, default 1 s, doubling up to 30 times that) are read here.
  explicit TDataModule1(TSettingsAccess& settings, std::unique_ptr<ISyncPhases> phases = nullptr);
  ~TDataModule1();  // deactivates the server
  TDataModule1(const TDataModule1&) = delete;
  TDataModule1& operator=(const TDataModule1&) = delete;

  // Startup; when it succeeds the "online" event and WaitLoop; Shutdown in every case. False
  // when the start-up failed.
  bool Main(TWorkerControl& worker);
  // Prepare and the start-up checks; false (after the critical error event) on failure.
  // OnListening runs as soon as the control channel listens.
  bool Startup();
  // Resets the sync state, couples the settings to LinkMode, and starts the server on
  // 0.0.0.0:ServerPort.
  void Prepare();
  // Idles in 10 ms turns handling the worker thread's requests until it is told to terminate.
  void WaitLoop(TWorkerControl& worker);
  // Stops the server (listener joined, open connection closed) and releases the run's state.
  void Shutdown();

  // Control-channel handlers, on the connection thread. The handshake must complete within the
  // time limit (the password phase and the identity phase each), answers to an address that
  // sent a wrong password wait ever longer, and the connection uses TCP keep-alive. A
  // connection refused because the one slot is taken is logged (listener thread).
  void tcpCompntServerConnect(TClientContext& context);
  void tcpCompntServerRefused(TTcpConnection& connection);
  void tcpCompntServerExecute(TClientContext& context);
  void tcpCompntServerDisconnect(TClientContext& context);
  void tcpCompntServerException(TClientContext& context, const std::exception_ptr& failure);

  // Command handlers. SyncData runs the sync engine and tells the operator how the run went.
  void SyncData(TNuvCommand& command);
  void GetChangeInfoCommand(TNuvCommand& command);
  void ConfigCommand(TNuvCommand& command);

  TSettingsAccess& Settings() { return settings_; }

  // Called on the worker thread once the control channel listens (the service can be used).
  std::function<void()> OnListening;

  TNuvSecTCPServer tcpCompntServer;
  std::atomic<bool> CoreConnected{false};
  std::atomic<std::int32_t> SyncSystemId{0};
  TIniFile CoreSettings;
  TLogRecords ChangeJournal;
  std::atomic<bool> ChangesCommitted{false};

  // The card registry client, created by Prepare from ApiURL, ApiKey and DebugMode and freed by
  // Shutdown; its connection is kept between sync runs.
  std::unique_ptr<TTAVApi> TAVApi;
  // The sync engine: the record list, watermark and full-sync state kept between runs (reset by
  // Prepare, record list emptied by Shutdown). Runs on the connection thread.
  std::unique_ptr<TSyncEngine> SyncEngine;
  // Receives one line about every sync run that ended (the service's status line); set before
  // Main, called on the connection thread.
  std::function<void(const std::string& text)> OnRunStatus;

  // ---- Database connection life cycle --------------------------------------------------------
  // Set by the event-log writer after a batch while no core service is connected; the wait loop
  // then releases the database connection. The database members, ConnectDatabase,
  // OpenDatabase, DisconnectDatabase and dbDatabaseLostConnect join this block.
  std::atomic<bool> ReleaseRequested{false};
  // The installation's database (dialect 3, lost-connection handler dbDatabaseLostConnect) and
  // the event-log writer on the worker thread's queue (batch time-out 5000 ms); both are set up
  // by DatabaseCreate. LogQuery is valid while LogQuerySlot is not 0. (data_module_database.cc)
  TDatabase dbDatabase;
  std::unique_ptr<ILogBufferQueue> LogBufferQueue;
  std::unique_ptr<TLogBuffer> LogBuffer;
  int LogQuerySlot = 0;
  TQuery* LogQuery = nullptr;

  // Join points of the run phases: DatabaseCreate at the end of construction (default
  // database, lost-connection handler, event-log writer), DatabaseDestroy first in the
  // destructor, StartupTestConnect as Startup's test connection (true in both outcomes), and
  // DatabaseShutdown as Shutdown's release of the database (last write of queued events,
  // cached queries freed).
  void DatabaseCreate();
  void DatabaseDestroy();
  bool StartupTestConnect();
  void DatabaseShutdown();

  // Worker thread, every wait-loop turn: while events wait for a closed database, tries to
  // connect once per retry interval (NUVSEC_EVENTLOG_RETRY_MS, default one minute), so they are
  // written without waiting for the next SyncData; the batch then releases the connection as
  // usual.
  void RetryEventLogConnect();

  // Opens the connection if needed; false (with the reason) or EDisplayError on failure.
  bool ConnectDatabase(bool raise_on_error, std::string& error_text);
  void OpenDatabase();
  // Flushes the event log (going offline) and closes the connection.
  void DisconnectDatabase();
  void dbDatabaseLostConnect(TDatabase& database, const EDatabaseError& error);

  // The event-log writer's handlers, and one PR_LOG_EVENT entry queued.
  void LogBufferStartWrite();
  void LogBufferWrite(const TLogBufferRecord& record);
  void LogBufferFinishWrite();
  void LogBufferWriteError(const std::string& text);
  void LogEvent(std::int32_t event_code, const TVariant& target_user_id, std::int64_t user_id,
                const std::string& text);
  // --------------------------------------------------------------------------------------------

 private:
  void ReportRun();
  // Warnings about settings that leave the service open: an empty or built-in control
  // password, a registry URL without TLS or with a scheme other than http(s).
  void WarnAboutExposure(const TSetupValues& values);

  TSettingsAccess& settings_;
  // Const after construction.
  TCommandDispatcher dispatcher_;
  std::chrono::milliseconds handshake_limit_;
  std::chrono::milliseconds event_retry_interval_;
  // Worker thread only: when RetryEventLogConnect tries next (none while nothing waits).
  std::optional<std::chrono::steady_clock::time_point> next_event_retry_;
  // Thread-safe; lives for the run, so a guesser cannot reset it by waiting for a reconnect.
  TAuthThrottle auth_throttle_;
};

// The running data module; set by the service's execute handler for the length of a run.
extern TDataModule1* DataModule1;

}  // namespace nuvsec
