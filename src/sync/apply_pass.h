// TApplyPass: brings this sync client's local users and cards in line with the record list.
//
// One pass first soft-deletes users and deletes cards whose record is gone or no longer valid,
// then walks the record list once and, per record, inserts, updates or deletes the record's
// user and inserts or updates its card. Users and cards are written through two row-cache
// datasets opened on the run transaction; a person's records are found through an index of the
// record list built once per pass, and the datasets answer their searches from their own
// indexes, so the pass costs time linear in the length of the record list.
//
// Before anything is deleted the pass counts what it would delete; when the mass-deletion
// guard holds the deletions back (deletion_guard.h) the pass runs as ever, every write but the
// deletions themselves.
//
// A failed write of one record adds an error entry, drops the pending row change and leaves
// the pass going; a failure that is not the record's (opening a dataset, a lost connection)
// ends the pass.
//
// Owns the two datasets (rows only during a pass; the prepared statements are kept between
// passes). Runs on the thread of the sync run, under the sync lock; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "registry/card_info.h"
#include "sync/sync_context.h"

namespace nuvsec {

class TDataSet;
class TGroups;
class TRecordIndex;
class TRecordRules;

class TApplyPass {
 public:
  TApplyPass(TSyncContext& context, const TRecordRules& rules, TGroups& groups);
  ~TApplyPass();
  TApplyPass(const TApplyPass&) = delete;
  TApplyPass& operator=(const TApplyPass&) = delete;

  // The whole pass over context.Records on context.Transaction, ending with the group size
  // report; sets Counters.UsersInDatabase. Raises only what ends the pass.
  void ApplyRecords();

 private:
  // apply_pass.cc
  void PrepareDataSets();
  void RunPass();
  void UserPrePass();
  void CardPrePass();
  void ApplyRecord(std::size_t index);
  bool LocateUser(const TCardInfo& record);
  bool LocateCard(const TCardInfo& record);
  bool CheckRecord(std::size_t index);
  void CloseDataSets() noexcept;

  // deletion_guard.cc: counts what the pass would delete and holds the deletions back when
  // they go beyond the guard's limits (context.Guard).
  void CountDeletions();
  // DeleteUser's and DeleteCard's decisions whether a row goes, shared with the count.
  bool UserDeleteAllowed(const TCardInfo* record) const;
  bool CardDeleteAllowed(std::optional<std::size_t> index) const;

  // user_writes.cc
  bool InsertUser(TCardInfo& record);
  void UpdateUser(TCardInfo& record, std::size_t index);
  bool DeleteUser(std::optional<std::size_t> index);
  void SetUserColumns(const TCardInfo& record);
  void ApplyStudentDepartment(std::optional<std::int64_t> group);
  bool UserUnchanged(const TCardInfo& record) const;
  void AddToGroup(std::int64_t user_id, std::int64_t group);

  // card_writes.cc; InsertCard is true when the card row was written.
  bool InsertCard(TCardInfo& record, std::size_t index);
  void UpdateCard(TCardInfo& record, std::size_t index);
  bool DeleteCard(std::optional<std::size_t> index);
  TVariant NewAccessMode(const TCardInfo& record, std::size_t index) const;
  TVariant UpdatedAccessMode(const TCardInfo& record, std::size_t index) const;
  bool CardUnchanged(const TCardInfo& record, bool owner_changed,
                     const TVariant& access_mode) const;

  // Both files.
  void PostChange(std::uint16_t event_code, std::int64_t target_user_id,
                  const std::string& text = {});
  int LinkMode() const;

  // Const after construction.
  TSyncContext& context_;
  const TRecordRules& rules_;
  TGroups& groups_;

  // Guarded by the sync lock (used only during a pass).
  TDatabase* datasets_database_ = nullptr;  // the database the datasets were made for
  std::unique_ptr<TDataSet> users_;
  std::unique_ptr<TDataSet> cards_;
  std::unique_ptr<TRecordIndex> index_;  // of context.Records, during a pass
};

}  // namespace nuvsec
