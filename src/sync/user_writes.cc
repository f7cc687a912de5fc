// The user writes of the apply pass: a user row is inserted from a record, rewritten when the
// record's data differ from it (or restored when it was deleted), and soft-deleted by the
// delete settings. Group membership and the students' department follow the record's group.
#include "db/dataset.h"
#include "base/utf8_text.h"
#include "sync/apply_pass.h"
#include "sync/apply_values.h"
#include "sync/groups.h"
#include "sync/record_index.h"
#include "sync/record_rules.h"

namespace nuvsec {
namespace {

// Column lengths that record texts are cut to.
constexpr std::size_t kNameLength = 30;
constexpr std::size_t kEmailLength = 60;
constexpr std::size_t kPhoneLength = 25;
constexpr std::size_t kOccupationLength = 100;
constexpr std::size_t kPersonCodeLength = 30;

}  // namespace

// Sets DEPARTMENT_ID on the row being inserted or edited, so it must run between Insert or Edit
// and Post. It acts only when a student department and a student group are resolved and the
// record's group equals the student group. A record with no group compares unequal to the engaged
// optional and leaves the department as it is.
void TApplyPass::ApplyStudentDepartment(std::optional<std::int64_t> group) {
  const TResolvedValues& resolved = context_.Resolved;
  const auto& students = resolved.GroupIds[gcStudents];
  if (resolved.StudentDepartmentId.has_value() && students.has_value() && group == students)
    users_->SetFieldByName("DEPARTMENT_ID", TVariant(*resolved.StudentDepartmentId));
}

// The event with the group's name is posted only after AddUserToGroup returns; a throw from it
// posts no event.
void TApplyPass::AddToGroup(std::int64_t user_id, std::int64_t group) {
  groups_.AddUserToGroup(user_id, group);
  PostChange(kEventUserGroup, user_id, groups_.GetGroupName(group));
}

// Returns false only when the user row could not be written. A failed group assignment after the
// row exists is logged, and the function still returns true.
bool TApplyPass::InsertUser(TCardInfo& record) {
  const std::optional<std::int64_t> group = rules_.GroupOfRecord(record);
  std::int64_t user_id = 0;
  try {
    users_->Insert();
    users_->SetFieldByName("VALID", TVariant(1));
    users_->SetFieldByName("LAST_NAME", CutText(record.LastName, kNameLength));
    users_->SetFieldByName("FIRST_NAME", CutText(record.FirstName, kNameLength));
    users_->SetFieldByName("PHONE_NUMBER", CutText(record.Phone, kPhoneLength));
    users_->SetFieldByName("EMAIL", CutText(record.Email, kEmailLength));
    users_->SetFieldByName("SYNC_SYSTEM", TVariant(context_.SyncSystemId));
    users_->SetFieldByName("SYNC_ID", TVariant(record.UserId));
    users_->SetFieldByName("USR_SYNC_ID_CARD", TVariant(record.CardId));
    users_->SetFieldByName("USR_PERSON_CODE", CutText(record.PersonCode, kPersonCodeLength));
    users_->SetFieldByName("OCCUPATION", CutText(record.PersonStatus, kOccupationLength));
    users_->SetFieldByName("USR_TIME_ACTIVATION", OptionalDate(record.DateActivation));
    // The deactivation time starts null; DeleteUser later writes it from the record.
    users_->SetFieldByName("USR_TIME_DEACTIVATION", TVariant());
    ApplyStudentDepartment(group);
    users_->Post();
    // The ID is read back after Post, so the event and the group step use the stored row's ID.
    user_id = users_->FieldByName("ID").AsInt64();
    ++context_.Counters.UsersInserted;
    PostChange(kEventUserAdded, user_id);
  } catch (const std::exception& e) {
    // RethrowIfConnectionLost sees each caught exception first; what it rethrows leaves the pass
    // unlogged, while anything else sets the record's IsValid to true and is logged.
    RethrowIfConnectionLost(e);
    record.IsValid = true;
    // Cancel drops the half-filled insert so the dataset is not left in insert state.
    users_->Cancel();
    context_.Log.AddError("Viga kasutaja lisamisel (Kasutaja id: %d; kaardi id: %d; Name: %s). %s",
                          record.UserId, record.CardId, FullNameOf(record), TrimmedMessage(e));
    return false;
  }
  if (group.has_value()) {
    try {
      AddToGroup(user_id, *group);
    } catch (const std::exception& e) {
      RethrowIfConnectionLost(e);
      record.IsValid = true;
      context_.Log.AddError(
          "Viga kasutajagrupi määramisel (Kasutaja id: %d; kaardi id: %d; nimi: %s). %s",
          record.UserId, record.CardId, FullNameOf(record), TrimmedMessage(e));
    }
  }
  return true;
}

// The stored texts were cut to the column lengths, so the record's values are cut the same way
// before comparing. A last name longer than kNameLength is therefore compared in its cut form and
// does not differ on every run. A row marked deleted always counts as changed, so it is restored.
bool TApplyPass::UserUnchanged(const TCardInfo& record) const {
  if (IsMarkedDeleted(users_->FieldByName("DELETED"))) return false;
  if (users_->FieldByName("LAST_NAME").AsString() !=
      CutText(record.LastName, kNameLength).AsString())
    return false;
  if (users_->FieldByName("FIRST_NAME").AsString() !=
      CutText(record.FirstName, kNameLength).AsString())
    return false;
  // Phone, email, occupation and person code go through SameValue rather than string equality;
  // activation dates and the group are not compared here.
  return SameValue(users_->FieldByName("PHONE_NUMBER"), CutText(record.Phone, kPhoneLength)) &&
         SameValue(users_->FieldByName("EMAIL"), CutText(record.Email, kEmailLength)) &&
         SameValue(users_->FieldByName("OCCUPATION"),
                   CutText(record.PersonStatus, kOccupationLength)) &&
         SameValue(users_->FieldByName("USR_PERSON_CODE"),
                   CutText(record.PersonCode, kPersonCodeLength));
}

void TApplyPass::UpdateUser(TCardInfo& record, std::size_t index) {
  const int mode = LinkMode();
  // Link mode 2 links to users kept by hand: their data are never rewritten.
  const bool unchanged = mode == lmByPersonCode || UserUnchanged(record);
  const std::optional<std::int64_t> group = rules_.GroupOfRecord(record);
  const std::int64_t user_id = IdOrZero(users_->FieldByName("ID"));
  // The group need is decided before any edit. It holds only for a record the index marks valid,
  // with ForceUserGroup set, a group found for the record and the user not yet in it.
  const bool need_group = index_->IsValid(index) && context_.Setup().ForceUserGroup &&
                          group.has_value() && !groups_.IsUserInGroup(user_id, *group);
  if (!unchanged) {
    try {
      users_->Edit();
      // Read after Edit but before DELETED is cleared, this tells a restore from an ordinary
      // change.
      const bool was_deleted = IsMarkedDeleted(users_->FieldByName("DELETED"));
      users_->SetFieldByName("LAST_NAME", CutText(record.LastName, kNameLength));
      users_->SetFieldByName("FIRST_NAME", CutText(record.FirstName, kNameLength));
      users_->SetFieldByName("PHONE_NUMBER", CutText(record.Phone, kPhoneLength));
      users_->SetFieldByName("EMAIL", CutText(record.Email, kEmailLength));
      users_->SetFieldByName("DELETED", TVariant(0));
      users_->SetFieldByName("OCCUPATION", CutText(record.PersonStatus, kOccupationLength));
      users_->SetFieldByName("USR_PERSON_CODE", CutText(record.PersonCode, kPersonCodeLength));
      // Only a restored user gets VALID 1 and the student department; any other user keeps both as
      // they are.
      if (was_deleted) {
        users_->SetFieldByName("VALID", TVariant(1));
        ApplyStudentDepartment(group);
      }
      users_->Post();
      ++context_.Counters.UsersUpdated;
      // A deleted user whose record returns is counted in UsersUpdated but posts kEventUserAdded.
      PostChange(was_deleted ? kEventUserAdded : kEventUserChanged, user_id);
    } catch (const std::exception& e) {
      RethrowIfConnectionLost(e);
      record.IsValid = true;
      users_->Cancel();
      context_.Log.AddError(
          "Viga kasutaja muutmisel (Kasutaja id: %d; kaardi id: %d; nimi: %s). %s", record.UserId,
          record.CardId, FullNameOf(record), TrimmedMessage(e));
      // A failed row write skips the group step for this record.
      return;
    }
  }
  if (need_group) {
    try {
      AddToGroup(user_id, *group);
    } catch (const std::exception& e) {
      RethrowIfConnectionLost(e);
      record.IsValid = true;
      context_.Log.AddError(
          "Viga kasutajagrupi määramisel (Kasutaja id: %d; kaardi id: %d; nimi: %s). %s",
          record.UserId, record.CardId, FullNameOf(record), DbErrorText(e));
    }
  }
}

// Returns true only when the row was deleted. Link mode 2 never deletes, and keep-all without
// student deletion returns before any lookup.
bool TApplyPass::DeleteUser(std::optional<std::size_t> index) {
  const TSetupValues& setup = context_.Setup();
  if (LinkMode() == lmByPersonCode) return false;
  if (setup.UserDeleteMode == udKeepAll && !setup.DeleteStudentUsers) return false;
  // Without an index from the caller, the record is looked up by the row's USR_SYNC_ID_CARD and
  // SYNC_ID. When nothing matches, record stays null, no deactivation time is written and
  // UserDeleteAllowed receives null.
  if (!index.has_value()) {
    index = index_->FindRecordForUser(IdOrZero(users_->FieldByName("USR_SYNC_ID_CARD")),
                                      IdOrZero(users_->FieldByName("SYNC_ID")));
  }
  TCardInfo* record = index.has_value() ? &(*context_.Records)[*index] : nullptr;
  try {
    // The ID and the card number are taken before Delete, so the event and the group mark refer to
    // the deleted user.
    const std::int64_t user_id = IdOrZero(users_->FieldByName("ID"));
    const std::optional<std::string> card_number =
        record != nullptr ? record->CardNumber : std::nullopt;
    // The deactivation time is kept up to date even for a user the settings keep.
    if (record != nullptr && record->DateDeactivation.has_value() &&
        !SameMillisecond(users_->FieldByName("USR_TIME_DEACTIVATION"), record->DateDeactivation)) {
      users_->Edit();
      users_->SetFieldByName("USR_TIME_DEACTIVATION", TVariant(*record->DateDeactivation));
      users_->Post();
    }
    // Held back by the mass-deletion guard, the user stays until the deletion is confirmed.
    if (!UserDeleteAllowed(record) || context_.Guard.Held) return false;
    users_->Delete();
    ++context_.Counters.UsersDeleted;
    PostChange(kEventUserDeleted, user_id);
    // An empty card number is skipped, since the group is chosen by its first code point; the
    // group found is marked changed.
    if (card_number.has_value() && !card_number->empty()) {
      if (const auto group = rules_.GroupForPrefix(FirstCodePoint(*card_number)); group.has_value())
        groups_.MarkGroupChanged(*group);
    }
    return true;
  } catch (const std::exception& e) {
    RethrowIfConnectionLost(e);
    if (record != nullptr) record->IsValid = true;
    users_->Cancel();
    // The error names the row by its SYNC_ID and FULLNAME, since the record may be null.
    context_.Log.AddError("Viga kasutaja kustutamisel (Kasutaja id: %d; nimi: %s). %s",
                          IdOrZero(users_->FieldByName("SYNC_ID")),
                          users_->FieldByName("FULLNAME").AsString(), TrimmedMessage(e));
    return false;
  }
}

}  // namespace nuvsec
