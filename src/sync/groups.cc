/*
 * Resolves the four category groups and the students' department by their names in the setup, and
 * stores the ids in the run context. After that it answers membership questions and performs
 * membership and card-activation writes. Repeated statements live in "Sync" query cache slots on
 * the run transaction. One-off reads use OneOffQuery so that they are freed even when an exception
 * is thrown. ResolveGroups has to run before the rest, because every other method reads the
 * resolved ids. LoadMemberships fills an in-memory set that AddUserToGroup keeps current. Every
 * added membership sets a category bit, and ReportGroupSizes turns these bits into log records.
 */
#include "sync/groups.h"

#include <fmt/printf.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "db/db_utils.h"
#include "db/query.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "protocol/log_records.h"

namespace nuvsec {
namespace {

// Groups are stored as USERS rows. ResolveGroups binds CLASS to "GROUP" and matches FIRST_NAME
// against the configured name.
constexpr const char* kGroupByNameSql =
    "SELECT ID FROM USERS WHERE FIRST_NAME = :NAME AND CLASS = :CLASS";
// The join with sys_departments restricts the name match to objects that are departments.
constexpr const char* kStudentDepartmentSql =
    "select   so.id from   sys_objects so   join sys_departments sd on so.id = sd.object_id "
    "where   so.object_name = :name";
constexpr const char* kUserInGroupSql =
    "select * from user_groups where user_id = :user_id and group_id = :group_id";
constexpr const char* kAddUserToGroupSql =
    "EXECUTE PROCEDURE PR_USER_GROUP_ADD2(:user_id, :group_id, :operator)";
// ActivateCardGroups binds force to 1 and treats any returned row as a failure.
constexpr const char* kActivateCardGroupsSql =
    "select   u.first_name, pr.out_component, pr.out_card_id, pr.out_object_id, "
    "pr.out_sqlstate, so.object_name, so.object_type from   "
    "pr_access_usergroup_add(null, null, :force, :card_id, null, 0) pr   "
    "left join users u on pr.out_group_id = u.id   "
    "left join sys_objects so on pr.out_object_id = so.id";
// Only members whose user row has deleted = 0 are counted.
constexpr const char* kGroupSizeSql =
    "select count(*) from user_groups ug join users u on ug.user_id = u.id "
    "where u.deleted = 0 and ug.group_id = :group_id";
// The memberships of up to four groups in one read; a null id matches nothing.
constexpr const char* kMembershipsSql =
    "SELECT USER_ID, GROUP_ID FROM USER_GROUPS "
    "WHERE GROUP_ID IN (:GROUP_1, :GROUP_2, :GROUP_3, :GROUP_4)";

// Messages for a missing group, by category.
constexpr std::array<const char*, kGroupCategoryCount> kMissingGroupFormats = {
    "Õpilaste gruppi \"%s\" ei leitud!", "Õpetajate gruppi \"%s\" ei leitud!",
    "Personali gruppi \"%s\" ei leitud!", "Külaliste gruppi \"%s\" ei leitud!"};

// The order must match the category indices used for GroupIds and for kMissingGroupFormats.
std::array<const std::string*, kGroupCategoryCount> GroupNames(const TSetupValues& setup) {
  return {&setup.StudentGroup, &setup.TeacherGroup, &setup.StaffGroup, &setup.GuestGroup};
}

// Frees a one-off query, also on the way out of an exception. With `own_transaction` its
// transaction (a read transaction of its own) is rolled back and freed with it; otherwise the
// transaction is the run's and stays as it is.
struct OneOffQuery {
  std::unique_ptr<TQuery> query;
  bool own_transaction = false;
  // A destructor may run while an exception is unwinding, so no exception may escape it.
  ~OneOffQuery() {
    try {
      FreeQuery(query, own_transaction);
    } catch (...) {
      // The query is freed in any case; a failed rollback leaves nothing to do here.
    }
  }
};

}  // namespace

TGroups::TGroups(TSyncContext& context) : context_(context) {}

// If nothing was ever cached, the "Sync" group is left alone. Otherwise FreeQueries frees the
// whole group, not only this object's statements.
TGroups::~TGroups() {
  if (group_by_name_slot_ == 0 && user_in_group_slot_ == 0 && add_to_group_slot_ == 0 &&
      activate_card_slot_ == 0) {
    return;
  }
  try {
    FreeQueries(kQueryGroup);
  } catch (...) {
    // Freeing rolls back; a failure there still leaves the entries removed.
  }
}

TTransaction* TGroups::RunTransaction() const {
  if (context_.Transaction == nullptr) throw EBugCheckError("TGroups: no run transaction");
  return context_.Transaction;
}

void TGroups::ResolveGroups() {
  const TSetupValues& setup = context_.Setup();
  const auto names = GroupNames(setup);
  // The cached memberships are keyed by group id, and the ids are about to be resolved again.
  memberships_loaded_ = false;
  members_.clear();

  std::string missing;
  for (int category = 0; category < kGroupCategoryCount; ++category) {
    std::optional<std::int64_t>& group_id = context_.Resolved.GroupIds[category];
    // The id is cleared first so that an empty name leaves the category unresolved instead of
    // keeping an earlier run's id.
    group_id.reset();
    const std::string& name = *names[category];
    // An empty name is allowed and is not reported as missing.
    if (name.empty()) continue;
    TQuery* query =
        GetCachedQuery(group_by_name_slot_, kGroupByNameSql, kQueryGroup, RunTransaction());
    query->SetParamByName("NAME", name);
    query->SetParamByName("CLASS", "GROUP");
    query->ExecQuery();
    // Every missing group is collected before the throw, so a single message names all of them.
    if (query->Eof()) {
      AddLine(missing, fmt::sprintf(kMissingGroupFormats[category], name), "\r\n");
    } else {
      group_id = query->Field(0).AsInt64();
    }
    query->Close();
  }
  if (!missing.empty()) {
    throw EDisplayError("Puuduvad kasutajagrupid: \r\n" + missing +
                        "\r\nVea parandamiseks korrigeeri gruppide nimesid teenuse seadetes või "
                        "loo puuduvad kasutajagrupid!");
  }

  // The setting is read with a default of 0.
  context_.Resolved.CardFormat = ReadDBSettingInt(1, "Card format", 0);

  context_.Resolved.StudentDepartmentId.reset();
  if (!setup.StudentDepartment.empty()) {
    // A null transaction together with own_transaction = true gives this read a transaction of its
    // own, which OneOffQuery rolls back and frees.
    OneOffQuery department{NewQuery(kStudentDepartmentSql, nullptr, context_.Database), true};
    department.query->SetParamByName("name", setup.StudentDepartment);
    department.query->ExecQuery();
    if (department.query->Eof()) {
      throw EDisplayError("Õpilaste osakonda \"%s\" ei leitud!", setup.StudentDepartment);
    }
    // The id is narrowed to 32 bits for the context field.
    context_.Resolved.StudentDepartmentId =
        static_cast<std::int32_t>(department.query->Field(0).AsInt64());
  }
}

std::string TGroups::GetGroupName(std::int64_t group_id) const {
  const auto names = GroupNames(context_.Setup());
  for (int category = 0; category < kGroupCategoryCount; ++category) {
    // An unresolved category never equals an id. If two categories share an id, the first in
    // category order wins.
    if (context_.Resolved.GroupIds[category] == group_id) return *names[category];
  }
  throw std::runtime_error(
      fmt::sprintf("GetGroupName: failed to get group name for id %d!", group_id));
}

void TGroups::LoadMemberships() {
  memberships_loaded_ = false;
  members_.clear();
  OneOffQuery read{NewQuery(kMembershipsSql, RunTransaction())};
  for (int category = 0; category < kGroupCategoryCount; ++category) {
    const std::optional<std::int64_t>& group_id = context_.Resolved.GroupIds[category];
    // The parameters are positional and follow category order. Null is bound for an unresolved
    // group, which matches no row.
    read.query->SetParam(category, group_id ? TVariant(*group_id) : TVariant::Null());
    if (group_id) members_[*group_id];  // read below, so an empty group is covered too
  }
  read.query->ExecQuery();
  for (; !read.query->Eof(); read.query->Next()) {
    // Field 1 is GROUP_ID and field 0 is USER_ID, following the select list.
    members_[read.query->Field(1).AsInt64()].insert(read.query->Field(0).AsInt64());
  }
  read.query->Close();
  // The flag is set only after a complete read. If the read throws partway, the flag stays false
  // and IsUserInGroup goes to the database.
  memberships_loaded_ = true;
}

bool TGroups::IsUserInGroup(std::int64_t user_id, std::int64_t group_id) const {
  // A group the read did not cover, such as an id of no resolved category, falls through to the
  // query.
  if (memberships_loaded_) {
    const auto group = members_.find(group_id);
    if (group != members_.end()) return group->second.contains(user_id);
  }
  // The slot is mutable, so this const method can still cache its statement.
  TQuery* query =
      GetCachedQuery(user_in_group_slot_, kUserInGroupSql, kQueryGroup, RunTransaction());
  query->SetParamByName("user_id", user_id);
  query->SetParamByName("group_id", group_id);
  query->ExecQuery();
  const bool member = !query->Eof();
  query->Close();
  return member;
}

void TGroups::AddUserToGroup(std::int64_t user_id, std::int64_t group_id) {
  TQuery* query =
      GetCachedQuery(add_to_group_slot_, kAddUserToGroupSql, kQueryGroup, RunTransaction());
  query->SetParamByName("user_id", user_id);
  query->SetParamByName("group_id", group_id);
  query->SetParamByName("operator", -1);
  query->ExecQuery();
  query->Close();
  // Updates the cached set so that later IsUserInGroup answers include this write without another
  // read.
  if (memberships_loaded_) {
    const auto group = members_.find(group_id);
    if (group != members_.end()) group->second.insert(user_id);
  }
  MarkGroupChanged(group_id);
}

void TGroups::ActivateCardGroups(std::int64_t card_id) {
  TQuery* query = GetCachedQuery(activate_card_slot_, kActivateCardGroupsSql, kQueryGroup,
                                 RunTransaction());
  query->SetParamByName("force", 1);
  query->SetParamByName("card_id", card_id);
  query->ExecQuery();
  // No row means success.
  if (query->Eof()) {
    query->Close();
    return;
  }
  // Only the first failure row is reported. The statement is closed before the throw so that the
  // cached query can be run again.
  const std::string message =
      fmt::sprintf("Viga kasutajagrupi \"%s\" aktiveerimisel; Objekt: \"%s\"; viga: \"%s\"; "
                   "kaardi id: %d",
                   query->FieldByName("FIRST_NAME").AsString(),
                   query->FieldByName("OBJECT_NAME").AsString(),
                   query->FieldByName("OUT_SQLSTATE").AsString(), card_id);
  query->Close();
  throw std::runtime_error(message);
}

void TGroups::MarkGroupChanged(std::int64_t group_id) {
  for (int category = 0; category < kGroupCategoryCount; ++category) {
    // An unresolved group reads as id 0.
    if (context_.Resolved.GroupIds[category].value_or(0) == group_id) {
      // For example, if students and staff resolved to the same id, adding a member to it sets 1 |
      // 4 = 5.
      change_marks_ |= 1u << category;
    }
  }
}

void TGroups::ReportGroupSizes() {
  // Without marks, no query is created. The marks are not cleared here; ClearChangeMarks does
  // that.
  if (change_marks_ == 0) return;
  OneOffQuery size{NewQuery(kGroupSizeSql, RunTransaction())};
  for (int category = 0; category < kGroupCategoryCount; ++category) {
    const std::optional<std::int64_t>& group_id = context_.Resolved.GroupIds[category];
    // Categories that are unresolved or unchanged are skipped. The same query is re-executed for
    // each marked group.
    if (!group_id || (change_marks_ & (1u << category)) == 0) continue;
    size.query->SetParamByName("group_id", *group_id);
    size.query->ExecQuery();
    const std::int64_t count = size.query->Field(0).AsInt64();
    size.query->Close();
    TLogRecord& record = context_.Log.NewRecord();
    record.EventCode = kEventUserGroup;
    record.SubjectId = *group_id;
    // The member count is carried in the ActorUserId field of the record.
    record.ActorUserId = count;
    context_.Log.PostRecord();
  }
}

}  // namespace nuvsec
