// TSyncEngine: one sync run from the SyncData command to committed database rows, and the state
// that lives from one run to the next.
//
// It owns the record list (every card the registry delivered, in delivery order), the
// watermark (the registry change time the next fetch starts from; none means "everything"),
// the full-sync flag, the full-sync countdown and the total number of changes since the
// service started, and the run context the parts of the engine share. A run takes one snapshot
// of the settings when it starts, opens the database, prepares the schema, resolves the user
// groups, fetches the changed cards and applies them in one transaction, then answers with the
// error count, the error text and the summary.
//
// What the engine needs of its owner (opening the database connection, the registry client,
// the event-log writer) comes in as TSyncOwner; the run's phases after the connection is open
// come in as ISyncPhases (MakeEnginePhases gives the real ones).
//
// Threading: runs never overlap (they come from the single control-channel connection); every
// member belongs to the thread of the run in progress, except ChangesCommitted (an atomic the
// owner shares with its other commands). Database work takes the sync lock exactly where it is
// needed: while the run transaction is created and for the whole of RunSync (PrepareSchema
// takes it itself); it is not held while the groups are resolved or the cards fetched, so
// registry requests never block the event-log writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/setup_values.h"
#include "protocol/base_protocol.h"
#include "protocol/log_records.h"
#include "base/variant.h"
#include "registry/card_info.h"
#include "sync/sync_context.h"

namespace nuvsec {

class TDatabase;
class TTransaction;

// Fetches the school's cards changed since `watermark` into `cards` and moves the watermark to
// the latest change time seen (TTAVApi::GetSchoolCards).
using TGetSchoolCardsFn = std::function<void(std::string_view school,
                                             std::optional<TDateTime>& watermark,
                                             TCardsArray& cards)>;

// The services of the engine's owner that a run uses.
struct TSyncOwner {
  // Opens the database connection when it is closed; raises the display error when it cannot.
  std::function<void()> OpenDatabase;
  TGetSchoolCardsFn GetSchoolCards;
  TLogEventFn LogEvent;
};

// The phases of a run that work on the open database, in the order the engine calls them:
// PrepareSchema and ResolveGroups before the fetch; inside RunSync either ReportTakeovers
// (report-only runs) or TakeOverUsers (when switched on) and ApplyRecords. BeginRun comes
// before the first of them and EndRun after the run, whatever happened.
class ISyncPhases {
 public:
  virtual ~ISyncPhases() = default;
  virtual void BeginRun(TSyncContext& context) = 0;
  virtual void PrepareSchema(TSyncContext& context) = 0;
  virtual void ResolveGroups(TSyncContext& context) = 0;
  virtual void ReportTakeovers(TSyncContext& context) = 0;
  virtual void TakeOverUsers(TSyncContext& context) = 0;
  virtual void ApplyRecords(TSyncContext& context) = 0;
  virtual void EndRun() noexcept = 0;
};

// The real phases: schema preparation, group resolution, the takeover pass and its report, and
// the apply pass, with the record rules and groups of one run.
std::unique_ptr<ISyncPhases> MakeEnginePhases();

// How the last run went, for the operator (status line and service log).
struct TRunOutcome {
  bool Ran = false;         // a run has ended since the service started
  bool Failed = false;      // it ended with a failure reply
  std::string Failure;      // the failure's message
  bool ReportOnly = false;  // it produced the takeover report
  std::int64_t EndedAtUnix = 0;  // when it ended, seconds since 1970 (UTC)
  std::int32_t Records = 0;      // records in the record list
  std::int32_t Changes = 0;      // changes in the last cycle
  std::int32_t Errors = 0;       // error entries
  std::int32_t DurationMs = 0;
};

// One line for the operator about `outcome`, e.g. "Last sync 2024-05-01 12:30:05: 342 cards
// loaded, 17 changes, 0 errors". Local time; one line (line breaks of a failure become spaces)
// of bounded length.
std::string RunStatusText(const TRunOutcome& outcome);

// Advances the full-sync countdown at the start of a run. `interval` is FullSyncInterval:
// N > 0 forces a full sync every N + 1 runs, 0 makes every run full, -1 never forces one.
void AdvanceFullSyncCountdown(int interval, std::int32_t& countdown, bool& full_sync);

// The lines of `error_text` (split at CR LF, CR or LF), each followed by CR LF.
std::string ErrorFileText(std::string_view error_text);
// The error file's name for the local time `unix_time`: "yyyy-mm-dd_hh-nn-ss" directly followed
// by "tav_local_errors.txt".
std::string ErrorFileName(std::int64_t unix_time);

class TSyncEngine {
 public:
  // `journal` receives the run's change records, `database` is the installation's connection,
  // `changes_committed` is set when a run commits; all three must outlive the engine.
  TSyncEngine(TLogRecords& journal, TDatabase& database, std::atomic<bool>& changes_committed,
              TSyncOwner owner, std::unique_ptr<ISyncPhases> phases);
  ~TSyncEngine();
  TSyncEngine(const TSyncEngine&) = delete;
  TSyncEngine& operator=(const TSyncEngine&) = delete;

  // The state at service start: the next run is a full sync from no watermark.
  void ResetForStart();
  // The record list is emptied when the service stops.
  void ClearRecords() { records_.clear(); }

  // The SyncData command: one run with the settings `setup`, for the sync client
  // `sync_system_id`; `allow_mass_delete` confirms deletions beyond the mass-deletion guard's
  // limits for this run. On success writes the error count, the error text and (when not
  // empty) the summary into `response`; a phase that fails ends the run and raises its failure,
  // with nothing written. Either way LastOutcome tells how it went.
  void SyncData(std::shared_ptr<const TSetupValues> setup, std::int32_t sync_system_id,
                TBaseProtocol& response, bool allow_mass_delete = false);

  // The run's fetch: the cards changed since the watermark (all active cards on a full sync),
  // merged into the record list. Raises "Viga kirjete laadimisel TAV liidesest: ..." when the
  // registry request fails; the record list, the watermark and the full-sync flag are then left
  // as they were, so the next run repeats the same fetch.
  void FetchCards();
  // The database part of the run: takeover, apply pass and summary lines (or the takeover
  // report), committed whatever happens. Raises "Viga sünkroniseerimisel: ..." on failure.
  void RunSync();

  // The folder of the error file; when empty, the executable's DebugLogs folder.
  void SetDebugLogFolder(std::string folder) { debug_log_folder_ = std::move(folder); }
  const std::string& DebugLogFolder() const { return debug_log_folder_; }

  const TCardsArray& Records() const { return records_; }
  TCardsArray& MutableRecords() { return records_; }
  const std::optional<TDateTime>& Watermark() const { return watermark_; }
  bool FullSync() const { return full_sync_; }
  std::int32_t FullSyncCountdown() const { return full_sync_countdown_; }
  std::int32_t TotalChanges() const { return total_changes_; }
  const TRunOutcome& LastOutcome() const { return last_outcome_; }
  TSyncContext& Context() { return context_; }

 private:
  void RunPhases();
  void CloseRun() noexcept;
  void WriteErrorFile() noexcept;

  // Const after construction.
  TDatabase& database_;
  std::atomic<bool>& changes_committed_;
  const TSyncOwner owner_;
  const std::unique_ptr<ISyncPhases> phases_;

  // Kept from run to run; the run's thread only.
  TCardsArray records_;
  std::optional<TDateTime> watermark_;
  bool full_sync_ = true;
  std::int32_t full_sync_countdown_ = 0;
  std::int32_t total_changes_ = 0;
  std::string debug_log_folder_;
  TRunOutcome last_outcome_;

  // The run in progress.
  TSyncContext context_;
  std::unique_ptr<TTransaction> run_transaction_;
  bool fetched_ = false;  // this run's fetch succeeded
};

}  // namespace nuvsec
