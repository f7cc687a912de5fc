/*
 * Counts the users and cards that the apply pass would delete, and decides whether those deletions
 * must wait for the operator's confirmation. CountDeletions repeats the pass's delete decisions
 * through UserDeleteAllowed and CardDeleteAllowed, and stores the totals in the run's guard state.
 * DeletionsNeedConfirmation then compares each total with the setup limits through
 * BeyondDeletionLimit. When a run is unconfirmed and over a limit, the guard is marked held and
 * one error entry and one warning are written. DeletionGuardErrorText and DeletionGuardSummaryLine
 * turn the same counts into text.
 */
#include "sync/deletion_guard.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <unordered_set>

#include "base/service_log.h"
#include "db/dataset.h"
#include "sync/apply_pass.h"
#include "sync/apply_values.h"
#include "sync/record_index.h"
#include "sync/record_rules.h"

namespace nuvsec {

// Both limits must be exceeded. For example, 30 deletions of 200 active rows at 10 percent with a
// minimum of 20 gives 30 > 20 and 3000 > 2000, so the result is true. The same 30 deletions at 20
// percent give 3000 > 4000, which is false.
bool BeyondDeletionLimit(std::int64_t deletions, std::int64_t active, int percent, int minimum) {
  // Clamping keeps a negative setting from making every deletion above the minimum count as beyond
  // the limit.
  percent = std::max(percent, 0);
  minimum = std::max(minimum, 0);
  return deletions > minimum && deletions * 100 > active * percent;
}

// Either count alone is enough. The users and the cards are tested against the same percent and
// minimum.
bool DeletionsNeedConfirmation(const TDeletionGuardState& guard, const TSetupValues& setup) {
  return BeyondDeletionLimit(guard.Users, guard.ActiveUsers, setup.MaxDeletePercent,
                             setup.MaxDeleteMinimum) ||
         BeyondDeletionLimit(guard.Cards, guard.ActiveCards, setup.MaxDeletePercent,
                             setup.MaxDeleteMinimum);
}

// The limits are clamped here as BeyondDeletionLimit clamps them, so the text shows the values the
// test actually used.
std::string DeletionGuardErrorText(const TDeletionGuardState& guard, const TSetupValues& setup) {
  return fmt::sprintf(
      "Kustutamise kaitse: sünkroniseerimine oleks kustutanud %d kasutajat %d aktiivsest ja %d "
      "kaarti %d-st, rohkem kui lubatud (%d%% ja üle %d kirje). Kustutamised jäeti tegemata, "
      "muud muudatused tehti. Kui muudatus on õige, kinnita see ühekordselt käsuga "
      "\"nuvsec-core sync --allow-mass-delete\" või sea kustutamise kaitse seade \"Suurim "
      "kustutatav osa (%%)\" väärtusele 100.",
      guard.Users, guard.ActiveUsers, guard.Cards, guard.ActiveCards,
      std::max(setup.MaxDeletePercent, 0), std::max(setup.MaxDeleteMinimum, 0));
}

std::string DeletionGuardSummaryLine(const TDeletionGuardState& guard) {
  return fmt::sprintf("Kustutamise kaitse: kustutamata jäeti %d kasutajat ja %d kaarti",
                      guard.Users, guard.Cards);
}

// A null record passes only in the delete-when-deactivated mode. Under the student rule it needs a
// record whose group equals the resolved students group.
bool TApplyPass::UserDeleteAllowed(const TCardInfo* record) const {
  const TSetupValues& setup = context_.Setup();
  // Linking by person code never deletes users, whatever the delete mode.
  if (LinkMode() == lmByPersonCode) return false;
  if (setup.UserDeleteMode == udDeleteWhenDeactivated) return true;
  const auto& students = context_.Resolved.GroupIds[gcStudents];
  return setup.DeleteStudentUsers && students.has_value() && record != nullptr &&
         rules_.GroupOfRecord(*record) == students;
}

// Without a record index, only the delete-when-deactivated mode allows the deletion.
bool TApplyPass::CardDeleteAllowed(std::optional<std::size_t> index) const {
  const TSetupValues& setup = context_.Setup();
  if (setup.CardDeleteMode == cdDeleteWhenDeactivated) return true;
  const auto& students = context_.Resolved.GroupIds[gcStudents];
  return setup.DeleteStudentCards && students.has_value() && index.has_value() &&
         rules_.GroupOfRecord((*context_.Records)[*index]) == students;
}

// A dry run of the pre-passes and the main loop's delete step over the open datasets: the
// same rows, records and decisions, nothing written and nothing reported.
void TApplyPass::CountDeletions() {
  const TSetupValues& setup = context_.Setup();
  const TCardsArray& records = *context_.Records;
  TDeletionGuardState& guard = context_.Guard;
  // ActiveCards is every row of the cards dataset, without the filters on deleted rows and on this
  // client that the users get.
  guard.Users = guard.Cards = guard.ActiveUsers = 0;
  guard.ActiveCards = cards_->RecordCount();

  // Users: those of this client not marked deleted, and which of them the pass would delete.
  std::unordered_set<std::int64_t> doomed;
  for (users_->First(); !users_->Eof(); users_->Next()) {
    // Deleted users and other clients' users are neither active nor deletable here.
    if (IsMarkedDeleted(users_->FieldByName("DELETED")) ||
        IdOrZero(users_->FieldByName("SYNC_SYSTEM")) != context_.SyncSystemId)
      continue;
    ++guard.ActiveUsers;
    // In person-code link mode these users still count as active but can never be deleted.
    if (LinkMode() == lmByPersonCode) continue;
    const std::int64_t card_id = IdOrZero(users_->FieldByName("USR_SYNC_ID_CARD"));
    const std::int64_t person_id = IdOrZero(users_->FieldByName("SYNC_ID"));
    // A valid record for this person, or for this person and card in per-card link mode, keeps the
    // user.
    if (index_->HasValidRecordFor(card_id, person_id)) continue;
    const std::optional<std::size_t> found = index_->FindRecordForUser(card_id, person_id);
    // The last record found, even an invalid one, is passed so that the student rule can read its
    // group. With no record, only the delete-when-deactivated mode dooms the user.
    if (UserDeleteAllowed(found.has_value() ? &records[*found] : nullptr))
      doomed.insert(IdOrZero(users_->FieldByName("ID")));
  }
  if (LinkMode() != lmByPersonCode) {
    // The main loop deletes a user its pre-pass kept when an earlier record of the person
    // decides otherwise (the students' rule reads the record's group).
    for (std::size_t i = 0; i < records.size(); ++i) {
      const TCardInfo& record = records[i];
      // LocateUser positions users_ on the record's user, so the fields read next belong to that
      // user.
      if (!LocateUser(record) || IsMarkedDeleted(users_->FieldByName("DELETED"))) continue;
      const std::int64_t id = IdOrZero(users_->FieldByName("ID"));
      // The set already holds the user, and it keeps a user found by both loops from being counted
      // twice.
      if (doomed.contains(id)) continue;
      const bool keep =
          index_->IsValid(i) || index_->HasValidRecordFor(record.CardId, record.UserId);
      if (!keep && UserDeleteAllowed(&record)) doomed.insert(id);
    }
  }
  guard.Users = static_cast<std::int32_t>(doomed.size());

  // When neither setting is on, CardDeleteAllowed would answer false for every card, so the scan
  // is skipped.
  if (setup.DeleteStudentCards || setup.CardDeleteMode == cdDeleteWhenDeactivated) {
    for (cards_->First(); !cards_->Eof(); cards_->Next()) {
      const std::optional<std::size_t> found =
          index_->FindRecordByCardId(IdOrZero(cards_->FieldByName("SYNC_ID")));
      // A card counts when no record carries its sync id, or when the first record carrying it is
      // invalid.
      if ((!found.has_value() || !index_->IsValid(*found)) && CardDeleteAllowed(found))
        ++guard.Cards;
    }
  }

  // A confirmed run, or one within both limits, leaves Held unchanged.
  if (guard.Confirmed || !DeletionsNeedConfirmation(guard, setup)) return;
  // Held is set before the error is logged. The totals stay in guard for the summary line.
  guard.Held = true;
  const std::string text = DeletionGuardErrorText(guard, setup);
  context_.Log.AddErrorText(text);
  LogWarning(fmt::format("Sync client {}: {}", context_.SyncSystemId, text));
}

}  // namespace nuvsec
