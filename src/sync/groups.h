// TGroups: the user groups of the four categories (students, teachers, staff, guests) and the
// students' department, resolved by name at the start of every run, and the group membership
// operations of the user and card writes.
//
// It owns the "Sync" query cache slots of its repeated statements (the cache keeps their
// addresses: destroying a TGroups that still has cached statements frees the "Sync" group),
// the memberships read once per apply pass and the changed-group marks. Resolved ids go into
// the run context. Used on the thread of the sync run; no locking of its own (the database
// work of a run happens under the sync lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flat_hash_map.h"
#include "sync/sync_context.h"

namespace nuvsec {

class TGroups {
 public:
  // The query cache group of the sync engine's repeated statements.
  static constexpr std::string_view kQueryGroup = "Sync";

  explicit TGroups(TSyncContext& context);
  ~TGroups();
  TGroups(const TGroups&) = delete;
  TGroups& operator=(const TGroups&) = delete;

  // Looks up the four groups by their name settings on the run transaction, reads the card
  // number format, and looks up the students' department on a read transaction of its own.
  // A missing group or department raises EDisplayError with the operator's message.
  void ResolveGroups();
  // The name setting of the first category whose group has this id; raises when none has.
  std::string GetGroupName(std::int64_t group_id) const;

  // Reads the memberships of the resolved groups once, on the run transaction.
  void LoadMemberships();
  // Answered from LoadMemberships' read for the groups it covered, else by a query.
  bool IsUserInGroup(std::int64_t user_id, std::int64_t group_id) const;
  // Makes the user a member (PR_USER_GROUP_ADD2), records it for IsUserInGroup and marks the
  // group changed.
  void AddUserToGroup(std::int64_t user_id, std::int64_t group_id);
  // Activates the card in its owner's groups; the first failure row raises its error text.
  void ActivateCardGroups(std::int64_t card_id);

  // Marks every category whose group has this id.
  void MarkGroupChanged(std::int64_t group_id);
  void ClearChangeMarks() { change_marks_ = 0; }
  unsigned ChangeMarks() const { return change_marks_; }
  // One change record (event 38) per marked category with its group's member count.
  void ReportGroupSizes();

 private:
  TTransaction* RunTransaction() const;

  // Const after construction.
  TSyncContext& context_;  // not owned; outlives this object

  // Query cache slots ("Sync" group); 0 while the statement is not cached.
  int group_by_name_slot_ = 0;
  mutable int user_in_group_slot_ = 0;
  int add_to_group_slot_ = 0;
  int activate_card_slot_ = 0;

  // Members per group, for the groups LoadMemberships read.
  bool memberships_loaded_ = false;
  std::unordered_map<std::int64_t, TFlatHashSet<std::int64_t>> members_;  // user ids per group id

  // One bit per category: 1 students, 2 teachers, 4 staff, 8 guests.
  unsigned change_marks_ = 0;
};

}  // namespace nuvsec
