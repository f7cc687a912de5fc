// The state the parts of the sync engine share during one sync run.
//
// TRunLog collects the run's error entries and summary lines and posts the change records of
// the run into the change journal. TSyncContext bundles what every part reads: the settings
// snapshot taken when the run starts (a Config command during the run cannot change it), the
// identity of this sync client, the database and the run transaction, the values resolved at
// the start of the run (group ids, students' department, card number format), the counters,
// the record list and the run log.
//
// Owned by TSyncEngine, which resets the per-run parts at the start of every run. Runs never
// overlap (they run on the single control-channel connection), so nothing here is locked; the
// database work itself happens under the sync lock.
#pragma once

#include <fmt/printf.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/setup_values.h"
#include "protocol/log_records.h"
#include "base/variant.h"
#include "registry/card_info.h"

namespace nuvsec {

class TDatabase;
class TTransaction;

// The four user categories, in the order in which prefixes and groups are looked up.
enum TGroupCategory : int { gcStudents = 0, gcTeachers = 1, gcStaff = 2, gcGuests = 3 };
inline constexpr int kGroupCategoryCount = 4;

// Error entries, summary lines and change records of one run.
class TRunLog {
 public:
  explicit TRunLog(TLogRecords& journal) : journal_(journal) {}
  TRunLog(const TRunLog&) = delete;
  TRunLog& operator=(const TRunLog&) = delete;

  // Empties the error text and the summary text and sets the error count to 0.
  void Reset();

  // Formats the message printf-style and adds it as an error entry (AddErrorText).
  template <typename... Args>
  void AddError(const char* format, const Args&... args) {
    AddErrorText(fmt::sprintf(format, args...));
  }
  // Appends `message` as it is to the error text (entries separated by CR LF CR LF), counts
  // it, and posts a change record with event code 304 and the message in Params[1].
  void AddErrorText(const std::string& message);

  template <typename... Args>
  void AddSummaryLine(const char* format, const Args&... args) {
    AddSummaryText(fmt::sprintf(format, args...));
  }
  // Appends `line` to the summary text, lines separated by CR LF.
  void AddSummaryText(std::string_view line);

  std::int32_t ErrorCount() const { return error_count_; }
  const std::string& ErrorText() const { return error_text_; }
  const std::string& SummaryText() const { return summary_text_; }

  // The journal's pending record (defaults, ObjectId, ComponentId), posted by PostRecord.
  TLogRecord& NewRecord() { return journal_.NewRecord(); }
  void PostRecord() { journal_.PostRecord(); }
  TLogRecords& Journal() { return journal_; }

 private:
  TLogRecords& journal_;  // not owned; outlives the log
  std::int32_t error_count_ = 0;
  std::string error_text_;
  std::string summary_text_;
};

// What ResolveGroups finds at the start of every run.
struct TResolvedValues {
  // USERS.ID of each category's group, or none (empty name setting or not resolved yet).
  std::array<std::optional<std::int64_t>, kGroupCategoryCount> GroupIds;
  // Object id of the students' department, or none.
  std::optional<std::int32_t> StudentDepartmentId;
  // The installation's card number format (0 or 1; anything else gives no local number).
  std::int32_t CardFormat = 0;
};

// Counters of one run (users inserted, updated and deleted are counted by the user writes).
struct TRunCounters {
  std::int32_t UsersInserted = 0;
  std::int32_t UsersUpdated = 0;
  std::int32_t UsersDeleted = 0;
  std::int32_t ChangesInLastCycle = 0;
  std::int32_t UsersInDatabase = 0;
  std::int32_t RegistryQueryTime = 0;  // milliseconds
};

// The mass-deletion guard of one run: whether the core service confirmed mass deletions for it,
// and what the apply pass counted and decided (see deletion_guard.h).
struct TDeletionGuardState {
  bool Confirmed = false;        // the SyncData request allowed mass deletions
  bool Held = false;             // the pass held its deletions back
  std::int32_t Users = 0;        // users the pass would soft-delete
  std::int32_t ActiveUsers = 0;  // this client's users not marked deleted
  std::int32_t Cards = 0;        // cards the pass would delete
  std::int32_t ActiveCards = 0;  // this client's cards
};

// Queues one event for the installation's event log (PR_LOG_EVENT): event code, target user
// id (or null), acting user id, text.
using TLogEventFn = std::function<void(std::int32_t event_code, const TVariant& target_user_id,
                                       std::int64_t user_id, const std::string& text)>;

struct TSyncContext {
  explicit TSyncContext(TLogRecords& journal) : Log(journal) {}
  TSyncContext(const TSyncContext&) = delete;
  TSyncContext& operator=(const TSyncContext&) = delete;

  const TSetupValues& Setup() const { return *setup; }

  // The settings of this run; never null while a run is in progress.
  std::shared_ptr<const TSetupValues> setup = std::make_shared<const TSetupValues>();
  std::int32_t SyncSystemId = 0;
  TDatabase* Database = nullptr;        // not owned
  TTransaction* Transaction = nullptr;  // the run transaction; not owned
  TCardsArray* Records = nullptr;       // the record list; not owned
  TLogEventFn LogEvent;
  // The troubleshooting folder for the run's error file; empty when not in troubleshooting mode.
  std::string DebugLogFolder;

  TResolvedValues Resolved;
  TRunCounters Counters;
  TDeletionGuardState Guard;
  TRunLog Log;
};

}  // namespace nuvsec
