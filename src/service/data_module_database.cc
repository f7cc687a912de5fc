// The data module's database connection life cycle and its event-log writer handlers.
#include <chrono>
#include <memory>
#include <string>

#include "base/debug_pipe.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/service_log.h"
#include "base/sync_lock.h"
#include "db/db_utils.h"
#include "host/message_queue.h"
#include "service/data_module.h"
#include "service/message_queue_log_buffer_queue.h"

namespace nuvsec {
namespace {

constexpr const char* kLoadLanguageSql = "EXECUTE PROCEDURE PR_LOAD_LANGUAGE(:IP_LANGUAGE)";
constexpr const char* kLogEventSql =
    "EXECUTE PROCEDURE PR_LOG_EVENT(   :COMPONENT_ID,   :USER_ID,   :TARGET_USER_ID,   "
    ":LOG_TIME,   :PRIORITY,   :EVENT_CODE,   :OBJECT_ID,   NULL,   :PARAM1,   :PARAM2,   "
    ":PARAM3,   :PARAM4,   :PARAM5,   :ALARMS)";

// A queue of the module's own, for a module made on a thread without a message queue (tools
// and in-process tests): its events are written by flushes only.
class OwnQueue : public ILogBufferQueue {
 public:
  OwnQueue() : adapter_(queue_) {}
  void Post(std::uint32_t id, std::uint64_t wparam, std::int64_t lparam) override {
    adapter_.Post(id, wparam, lparam);
  }
  void RegisterHandler(std::uint32_t id, Handler handler) override {
    adapter_.RegisterHandler(id, std::move(handler));
  }
  void UnregisterHandler(std::uint32_t id) override { adapter_.UnregisterHandler(id); }
  void SetTimer(int id, std::chrono::milliseconds timeout, std::function<void()> handler) override {
    adapter_.SetTimer(id, timeout, std::move(handler));
  }
  void KillTimer(int id) override { adapter_.KillTimer(id); }
  void ProcessPending() override { adapter_.ProcessPending(); }

 private:
  TMessageQueue queue_;
  TMessageQueueLogBufferQueue adapter_;
};

}  // namespace

void TDataModule1::DatabaseCreate() {
  SetDefaultDatabase(&dbDatabase);
  dbDatabase.SetSQLDialect(3);
  dbDatabase.SetOnLostConnect(
      [this](TDatabase& database, const EDatabaseError& error) { dbDatabaseLostConnect(database, error); });
  LogBuffer.reset();  // it uses the queue
  if (TMessageQueue* queue = TMessageQueue::Current(); queue != nullptr) {
    LogBufferQueue = std::make_unique<TMessageQueueLogBufferQueue>(*queue);
  } else {
    LogBufferQueue = std::make_unique<OwnQueue>();
  }
  LogBuffer = std::make_unique<TLogBuffer>(*LogBufferQueue);
  LogBuffer->SetBatchTimeout(5000);
  LogBuffer->OnStartWrite = [this] { LogBufferStartWrite(); };
  LogBuffer->OnWrite = [this](const TLogBufferRecord& record) { LogBufferWrite(record); };
  LogBuffer->OnFinishWrite = [this] { LogBufferFinishWrite(); };
  LogBuffer->OnWriteError = [this](const std::string& text) { LogBufferWriteError(text); };
}

void TDataModule1::DatabaseDestroy() {
  // Records that could not be written reach the service log here (TLogBuffer's destructor).
  LogBuffer.reset();
  LogBufferQueue.reset();
  FreeQueries();
  dbDatabase.Disconnect();
  if (DefaultDatabase() == &dbDatabase) SetDefaultDatabase(nullptr);
}

bool TDataModule1::StartupTestConnect() {
  std::string error_text;
  if (ConnectDatabase(false, error_text)) {
    DisconnectDatabase();
  } else {
    LogWarning("Test connect to database failed: " + error_text);
  }
  return true;
}

void TDataModule1::DatabaseShutdown() {
  DisconnectDatabase();
  // Events still queued while the connection was closed get one last chance to be written;
  // what still fails is reported when the writer is destroyed. A pass ends at a failing event,
  // so the passes go on while they make progress.
  std::size_t left = LogBuffer != nullptr ? LogBuffer->Count() : 0;
  while (left > 0) {
    std::string error_text;
    if (!ConnectDatabase(false, error_text)) break;
    DisconnectDatabase();
    const std::size_t now = LogBuffer->Count();
    if (now >= left) break;
    left = now;
  }
  FreeQueries();
}

void TDataModule1::RetryEventLogConnect() {
  if (LogBuffer == nullptr || dbDatabase.Connected() || LogBuffer->Count() == 0) {
    next_event_retry_.reset();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!next_event_retry_) {
    next_event_retry_ = now + event_retry_interval_;
    return;
  }
  if (now < *next_event_retry_) return;
  next_event_retry_ = now + event_retry_interval_;
  // Going online starts a batch; a failure is tried again at the next interval.
  std::string error_text;
  ConnectDatabase(false, error_text);
}

bool TDataModule1::ConnectDatabase(bool raise_on_error, std::string& error_text) {
  error_text.clear();
  if (dbDatabase.Connected()) return true;
  try {
    TSyncLockGuard guard(SyncLock(), "ConnectDatabase");
    const auto values = Settings().Values();
    dbDatabase.SetUserName(values->DBUser);
    dbDatabase.SetPassword(values->DBPwd);
    dbDatabase.SetLibraryName(FindClientLibrary());
    dbDatabase.SetSQLDialect(3);
    dbDatabase.SetDatabaseName(values->DBServer.empty()
                                   ? values->DBName
                                   : values->DBServer + "/" + std::to_string(values->DBPort) +
                                         ":" + values->DBName);
    dbDatabase.Connect();
    try {
      auto query = NewQuery(kLoadLanguageSql, nullptr, &dbDatabase);
      query->SetParamByName("IP_LANGUAGE", "en");
      query->ExecQuery();
      query->transaction()->Commit();
      FreeQuery(query, true);
    } catch (...) {
      // A connection whose set-up failed is not left open behind a reported failure.
      dbDatabase.Disconnect();
      throw;
    }
    if (LogBuffer != nullptr) LogBuffer->SetOnline(true);
    return true;
  } catch (const std::exception& e) {
    DebugLog(std::string("Error connecting database: \r\n") + e.what());
    if (raise_on_error) throw EDisplayError("Viga andmebaasi ühenduse loomisel: %s", e.what());
    error_text = e.what();
    return false;
  }
}

void TDataModule1::OpenDatabase() {
  std::string error_text;
  ConnectDatabase(true, error_text);
}

void TDataModule1::DisconnectDatabase() {
  ReleaseRequested = false;
  if (!dbDatabase.Connected()) return;
  // Writing the queue takes the sync lock itself, so it comes first.
  if (LogBuffer != nullptr) LogBuffer->Flush(true);
  TSyncLockGuard guard(SyncLock(), "DisconnectDatabase");
  dbDatabase.Disconnect();
}

void TDataModule1::dbDatabaseLostConnect(TDatabase& /*database*/, const EDatabaseError& error) {
  if (LogBuffer != nullptr) LogBuffer->SetOnline(false);
  try {
    FreeQueries();
  } catch (const std::exception&) {
    // The statements are gone with the connection either way.
  }
  LogError(std::string("Andmebaasi ühendus katkenud!") + "\r\n" + error.what());
}

void TDataModule1::LogBufferStartWrite() {
  SyncLock().Acquire("LogBufferStartWrite");
  try {
    if (!dbDatabase.Connected()) throw EDisplayError("Andmebaasi ühendus puudub");
    LogQuery = GetCachedQuery(LogQuerySlot, kLogEventSql, "Log", nullptr);
  } catch (...) {
    SyncLock().Release("LogBufferStartWrite");
    throw;
  }
}

void TDataModule1::LogBufferWrite(const TLogBufferRecord& record) {
  if (record.RecordType != 0) throw EBugCheckError("Unknown log record type %d", record.RecordType);
  // A lost connection during the pass frees the cached query.
  if (LogQuerySlot == 0) throw EDisplayError("Andmebaasi ühendus puudub");
  for (std::size_t i = 0; i < record.Values.size(); ++i)
    LogQuery->SetParam(static_cast<int>(i), record.Values[i]);
  try {
    LogQuery->ExecQuery();
  } catch (const EDatabaseError& e) {
    // An event is not lost with the connection: it waits for the next one.
    if (e.IsLostConnection()) throw ELogBufferRetry(e.what());
    throw;
  }
}

void TDataModule1::LogBufferFinishWrite() {
  bool committed = false;
  try {
    if (LogQuerySlot != 0) CommitIfActive(LogQuery->transaction());
    committed = true;
  } catch (const EDatabaseError& e) {
    SyncLock().Release("LogBufferStartWrite");
    // The batch was not committed: its events wait for the next connection.
    if (e.IsLostConnection()) throw ELogBufferRetry(e.what());
    throw;
  } catch (...) {
    SyncLock().Release("LogBufferStartWrite");
    throw;
  }
  SyncLock().Release("LogBufferStartWrite");
  if (committed && !CoreConnected) ReleaseRequested = true;
}

void TDataModule1::LogBufferWriteError(const std::string& text) { LogError(text); }

void TDataModule1::LogEvent(std::int32_t event_code, const TVariant& target_user_id,
                            std::int64_t user_id, const std::string& text) {
  if (LogBuffer == nullptr) throw EBugCheckError(std::string("LogEvent: no event-log writer"));
  LogBuffer->Add(0, {TVariant(3), TVariant(user_id), target_user_id, TVariant(), TVariant(),
                     TVariant(event_code), TVariant(static_cast<std::int32_t>(SyncSystemId)),
                     StrToVarTrunc(text, 200), TVariant(), TVariant(), TVariant(), TVariant(),
                     TVariant(1)});
}

}  // namespace nuvsec
