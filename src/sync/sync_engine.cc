/*
 * Drives one sync run and keeps the state that lasts between runs. SyncData resets the shared
 * context, advances the full-sync countdown and creates the run transaction under the sync lock.
 * RunPhases then calls the phases in order: open the database, prepare the schema, resolve the
 * groups, fetch the cards (merged into the record list) and RunSync, which applies them and always
 * commits. CloseRun runs whether or not a phase failed, and the outcome is recorded before any
 * failure is raised again. The fetch and RunSync raise their failures through RaiseWithMessage,
 * which keeps the failure's class but replaces its message.
 */
#include "sync/sync_engine.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <utility>

#include "db/db_error.h"
#include "db/db_utils.h"
#include "db/transaction.h"
#include "base/debug_pipe.h"
#include "base/process_info.h"
#include "base/service_log.h"
#include "base/crash_reporter.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "base/sync_lock.h"
#include "base/utf8_text.h"
#include "registry/registry_errors.h"
#include "sync/deletion_guard.h"

namespace nuvsec {
namespace {

// The longest failure text the status line carries, in characters.
constexpr std::size_t kStatusFailureLength = 200;

// Raises `failure` again with `message` instead of its own, keeping the class where the
// failure's class decides how the control channel reports it (an expected failure is not
// crash-reported).
[[noreturn]] void RaiseWithMessage(const std::exception_ptr& failure, const std::string& message) {
  try {
    // Rethrowing inside try lets the catch clauses below pick the failure's class; the first
    // matching clause wins, so their order decides which class a failure is reported as.
    std::rethrow_exception(failure);
  } catch (const EDisplayError&) {
    throw EDisplayError(message);
  } catch (const ETAVError&) {
    throw ETAVError(message);
  } catch (const EHttpTransportError& e) {
    // The transport error keeps its code; only the text changes.
    throw EHttpTransportError(e.code(), message);
  } catch (const EFCreateError&) {
    throw EFCreateError(message);
  } catch (const EDatabaseNotConnected&) {
    // The connection was closed underneath the run: expected, like the operator's messages.
    throw EDisplayError(message);
  } catch (const EDatabaseError& e) {
    // A connection lost on the way to the server is the network's failure, not this program's.
    if (e.IsLostConnection()) throw EDisplayError(message);
    // Keeps the database error code and codes, so only the message differs from the original
    // failure.
    throw EDatabaseError(message, e.error_code(), e.codes());
  } catch (const EBugCheckError&) {
    // The message goes in as the argument of "%s", so a percent sign in it is not read as a format
    // directive.
    throw EBugCheckError("%s", message);
  } catch (...) {
    // Any other failure, including non-std ones, becomes a plain runtime_error carrying the new
    // message.
    throw std::runtime_error(message);
  }
}

std::string LocalTimeText(std::int64_t unix_time, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  // strftime returns 0 when the result does not fit in the 64-character buffer, which gives an
  // empty string.
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// Runs one phase and writes its duration to the debug channel.
template <typename Fn>
void TimedPhase(const char* name, Fn&& phase) {
  const std::uint32_t start = GetTickCount();
  try {
    phase();
  } catch (const std::exception& e) {
    DebugLog(fmt::format("Sync phase {} failed after {} ms: {}", name, TicksSince(start), e.what()));
    throw;
  }
  DebugLog(fmt::format("Sync phase {}: {} ms", name, TicksSince(start)));
}

}  // namespace

std::string RunStatusText(const TRunOutcome& outcome) {
  if (!outcome.Ran) return "No sync run yet";
  const std::string when = LocalTimeText(outcome.EndedAtUnix, "%Y-%m-%d %H:%M:%S");
  if (outcome.Failed) {
    // The cut counts code points, so a multi-byte UTF-8 character is not split. Bytes of 0x80 and
    // above are left alone by the loop below.
    std::string failure = CutToCodePoints(outcome.Failure, kStatusFailureLength);
    // One line: a status line with a line break would end the notification's assignment.
    for (char& c : failure) {
      // Tabs and every other control byte become spaces too, not just CR and LF.
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return fmt::format("Last sync {} failed: {}", when, failure);
  }
  if (outcome.ReportOnly) {
    return fmt::format("Last sync {} (takeover report only): {} cards loaded, {} errors", when,
                       outcome.Records, outcome.Errors);
  }
  return fmt::format("Last sync {}: {} cards loaded, {} changes, {} errors", when,
                     outcome.Records, outcome.Changes, outcome.Errors);
}

void AdvanceFullSyncCountdown(int interval, std::int32_t& countdown, bool& full_sync) {
  // Example with interval 3: countdown 0 becomes 4 and the run is full. CloseRun then counts it
  // down by one per run with a non-empty record list (4, 3, 2, 1), so the fifth run sees 0 and is
  // full again. With interval 0 every run is full. With -1 the countdown is reset but the flag is
  // left alone.
  if (interval == 0 || countdown <= 0) {
    countdown = interval > 0 ? interval + 1 : 1;
    if (interval != -1) full_sync = true;
  }
}

std::string ErrorFileText(std::string_view error_text) {
  std::string out;
  std::size_t i = 0;
  while (i < error_text.size()) {
    // Example: "a\r\nb\nc" gives "a\r\nb\r\nc\r\n". A trailing separator adds no empty line, and
    // empty input gives empty output.
    const std::size_t end = error_text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      out.append(error_text.substr(i));
      out += "\r\n";
      break;
    }
    out.append(error_text.substr(i, end - i));
    out += "\r\n";
    i = end + 1;
    // A CR directly followed by LF counts as one break. A lone CR or LF ends a line by itself, so
    // "\r\r\n" yields two lines.
    if (error_text[end] == '\r' && i < error_text.size() && error_text[i] == '\n') ++i;
  }
  return out;
}

std::string ErrorFileName(std::int64_t unix_time) {
  return LocalTimeText(unix_time, "%Y-%m-%d_%H-%M-%S") + "tav_local_errors.txt";
}

TSyncEngine::TSyncEngine(TLogRecords& journal, TDatabase& database,
                         std::atomic<bool>& changes_committed, TSyncOwner owner,
                         std::unique_ptr<ISyncPhases> phases)
    : database_(database),
      changes_committed_(changes_committed),
      owner_(std::move(owner)),
      phases_(std::move(phases)),
      context_(journal) {}

TSyncEngine::~TSyncEngine() = default;

void TSyncEngine::ResetForStart() {
  // No watermark means the first fetch asks for everything.
  full_sync_ = true;
  watermark_.reset();
}

void TSyncEngine::SyncData(std::shared_ptr<const TSetupValues> setup,
                           std::int32_t sync_system_id, TBaseProtocol& response,
                           bool allow_mass_delete) {
  const std::uint32_t started = GetTickCount();
  context_.setup = std::move(setup);
  context_.SyncSystemId = sync_system_id;
  context_.Database = &database_;
  context_.Records = &records_;
  context_.LogEvent = owner_.LogEvent;
  context_.DebugLogFolder = debug_log_folder_;
  context_.Log.Reset();
  context_.Counters = TRunCounters{};
  context_.Guard = TDeletionGuardState{};
  context_.Guard.Confirmed = allow_mass_delete;
  fetched_ = false;
  const TSetupValues& values = context_.Setup();

  // A report-only run is always full. The flag is set before the countdown, which can only set it,
  // never clear it.
  if (values.ReportOnly) full_sync_ = true;
  AdvanceFullSyncCountdown(values.FullSyncInterval, full_sync_countdown_, full_sync_);
  context_.Log.Journal().SetSize(0);
  {
    // The lock is held only while the transaction is created; it is released before the phases,
    // some of which take it themselves.
    TSyncLockGuard guard(SyncLock(), "SyncData");
    run_transaction_ = NewWriteTransaction(&database_);
  }
  context_.Transaction = run_transaction_.get();
  DebugLog(fmt::format("Sync run started: {} sync, record list {} records",
                       full_sync_ ? "full" : "incremental", records_.size()));

  std::exception_ptr failure;
  try {
    RunPhases();
  } catch (...) {
    failure = std::current_exception();
  }
  // CloseRun must come before the outcome is recorded: it clears the full-sync flag and counts
  // down the countdown.
  CloseRun();

  // The outcome is filled in before the failure is raised again, so LastOutcome also describes a
  // failed run.
  TRunOutcome& outcome = last_outcome_;
  outcome = TRunOutcome{};
  outcome.Ran = true;
  outcome.ReportOnly = values.ReportOnly;
  outcome.EndedAtUnix = static_cast<std::int64_t>(std::time(nullptr));
  outcome.Records = static_cast<std::int32_t>(records_.size());
  outcome.Changes = context_.Counters.ChangesInLastCycle;
  outcome.Errors = context_.Log.ErrorCount();
  outcome.DurationMs = TicksSince(started);
  if (failure) {
    outcome.Failed = true;
    outcome.Failure = FailureMessage(failure);
    DebugLog(fmt::format("Sync run failed after {} ms: {}", outcome.DurationMs, outcome.Failure));
    std::rethrow_exception(failure);
  }
  DebugLog(fmt::format("Sync run ended after {} ms: {} errors", outcome.DurationMs,
                       outcome.Errors));

  // Reply order: error count, error text, then the summary only when it is not empty.
  response.WriteInteger(context_.Log.ErrorCount());
  response.WriteString(context_.Log.ErrorText());
  if (!context_.Log.SummaryText().empty()) response.WriteString(context_.Log.SummaryText());

  // Written only after the reply is complete; its own failures are only logged.
  if (!context_.Log.ErrorText().empty() && values.DebugMode) WriteErrorFile();
}

void TSyncEngine::RunPhases() {
  phases_->BeginRun(context_);
  TimedPhase("OpenDatabase", [&] { owner_.OpenDatabase(); });
  TimedPhase("PrepareSchema", [&] { phases_->PrepareSchema(context_); });
  TimedPhase("ResolveGroups", [&] { phases_->ResolveGroups(context_); });
  TimedPhase("FetchCards", [&] { FetchCards(); });
  TimedPhase("RunSync", [&] { RunSync(); });
}

void TSyncEngine::CloseRun() noexcept {
  // The full sync the flag asked for has happened only when its fetch succeeded; until then
  // the next run tries it again.
  if (fetched_) full_sync_ = false;
  // The countdown advances only when the record list holds cards, even on a failed run.
  if (!records_.empty()) --full_sync_countdown_;
  // The context pointer is cleared before the transaction it points to is destroyed.
  context_.Transaction = nullptr;
  run_transaction_.reset();
  phases_->EndRun();
  // A failure here must not turn a committed run into a failed one.
  try {
    FreeQueries("Sync");
  } catch (const std::exception& e) {
    DebugLog(std::string("Sync run: releasing its statements failed: ") + e.what());
  }
  try {
    CloseDBSettings(false);
  } catch (const std::exception& e) {
    DebugLog(std::string("Sync run: closing the settings reader failed: ") + e.what());
  }
}

void TSyncEngine::FetchCards() {
  const std::uint32_t start = GetTickCount();
  TCardsArray fetched;
  // A full sync passes no watermark, so the registry returns every active card. GetSchoolCards
  // moves this local copy to the latest change time it saw.
  std::optional<TDateTime> watermark = full_sync_ ? std::nullopt : watermark_;
  std::exception_ptr failure;
  try {
    owner_.GetSchoolCards(context_.Setup().School, watermark, fetched);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!watermark) DebugLog("no server time received, fallback to local time");
  context_.Counters.RegistryQueryTime = TicksSince(start);
  if (failure) {
    // The watermark, the full-sync flag and the record list stay as they were, so the next run
    // asks for the same cards again.
    RaiseWithMessage(failure, fmt::sprintf("Viga kirjete laadimisel TAV liidesest: %s",
                                           FailureMessage(failure)));
  }
  // A fetch that saw no change time keeps the watermark it had: a local clock ahead of the
  // registry's would skip the cards changed in between.
  if (watermark) watermark_ = watermark;

  const std::size_t fetched_count = fetched.size();
  if (full_sync_) {
    records_ = std::move(fetched);
  } else {
    // Maps each card id to the first index holding it. try_emplace keeps the earliest entry, so
    // only that one is replaced when the id already occurs more than once.
    std::unordered_map<std::int32_t, std::size_t> first_by_card_id;
    first_by_card_id.reserve(records_.size() + fetched.size());
    for (std::size_t i = 0; i < records_.size(); ++i) first_by_card_id.try_emplace(records_[i].CardId, i);
    for (TCardInfo& record : fetched) {
      // Example: ids [7, 9] and a fetch of [9, 12, 12'] give [7, new 9, 12']. The first 12 is
      // appended and registered, and 12' then replaces it in place.
      const auto [it, added] = first_by_card_id.try_emplace(record.CardId, records_.size());
      if (added) {
        records_.push_back(std::move(record));
      } else {
        records_[it->second] = std::move(record);
      }
    }
  }
  // Set only after the merge, so CloseRun clears the full-sync flag only when a fetch actually
  // succeeded.
  fetched_ = true;
  DebugLog(fmt::format("FetchCards: {} records fetched in {} ms, {} in the record list",
                       fetched_count, context_.Counters.RegistryQueryTime, records_.size()));
}

void TSyncEngine::RunSync() {
  // The lock stays held for the whole database part, including the commit below.
  TSyncLockGuard guard(SyncLock(), "RunSync");
  std::exception_ptr failure;
  try {
    // Cleared first, so the owner sees true only after this run's commit succeeds.
    changes_committed_ = false;
    // Statements of the earlier phases may have started the run transaction already.
    if (!run_transaction_->Active()) run_transaction_->StartTransaction();
    const TSetupValues& values = context_.Setup();
    if (values.ReportOnly) {
      // Report-only runs write no summary lines and do not add to the total of changes.
      TimedPhase("ReportTakeovers", [&] { phases_->ReportTakeovers(context_); });
    } else {
      if (values.TakeOverByCardNumber) {
        TimedPhase("TakeOverUsers", [&] { phases_->TakeOverUsers(context_); });
      }
      const std::uint32_t start = GetTickCount();
      TimedPhase("ApplyRecords", [&] { phases_->ApplyRecords(context_); });
      const std::int32_t sync_time = TicksSince(start);
      TRunCounters& counters = context_.Counters;
      counters.ChangesInLastCycle =
          counters.UsersInserted + counters.UsersUpdated + counters.UsersDeleted;
      // Wraps instead of overflowing after two thousand million changes.
      total_changes_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(total_changes_) +
                                                 static_cast<std::uint32_t>(counters.ChangesInLastCycle));
      TRunLog& log = context_.Log;
      log.AddSummaryLine("TAV liidesest laetud kirjete arv: %d", static_cast<std::int32_t>(records_.size()));
      log.AddSummaryLine("Kasutajate arv andmebaasis: %d", counters.UsersInDatabase);
      log.AddSummaryLine("Kokku muudatusi: %d", total_changes_);
      log.AddSummaryLine("Muudatusi viimases tsüklis: %d", counters.ChangesInLastCycle);
      log.AddSummaryLine("TAV liidese päringu aeg: %d", counters.RegistryQueryTime);
      log.AddSummaryLine("Sünkroniseerimise aeg: %d", sync_time);
      // The guard's summary line is added only when the apply pass held deletions back.
      if (context_.Guard.Held) log.AddSummaryText(DeletionGuardSummaryLine(context_.Guard));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing is rolled back: what was written before a failure stays.
  try {
    if (run_transaction_->Active()) {
      run_transaction_->Commit();
      changes_committed_ = true;
    }
  } catch (...) {
    // A commit failure is reported only when no earlier failure exists. Otherwise the phase's
    // failure is the one raised.
    if (!failure) failure = std::current_exception();
  }
  if (failure) {
    RaiseWithMessage(failure,
                     fmt::sprintf("Viga sünkroniseerimisel: %s", FailureMessage(failure)));
  }
}

void TSyncEngine::WriteErrorFile() noexcept {
  std::string path;
  try {
    const std::string folder =
        debug_log_folder_.empty() ? ExecutableDirectory() + "/DebugLogs" : debug_log_folder_;
    std::error_code ignored;
    // An error creating the folder is ignored; a folder that cannot be used shows up as a stream
    // failure below.
    std::filesystem::create_directories(folder, ignored);
    // The name uses the outcome's end time, the same moment the status line shows.
    path = folder + "/" + ErrorFileName(last_outcome_.EndedAtUnix);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << ErrorFileText(context_.Log.ErrorText());
    file.flush();
    if (!file) throw std::runtime_error("cannot be written");
  } catch (const std::exception& e) {
    // The run is committed and answered; the troubleshooting copy is not worth failing it.
    LogWarning(fmt::format("The sync run's error file {} could not be written: {}", path, e.what()));
  }
}

}  // namespace nuvsec
