// The card writes of the apply pass: a card row is inserted from a record, rewritten when the
// record's data, its owner or its access state differ from it, and deleted by the delete
// settings. The card's owner is found again by the database from the owner's sync identity on
// every write, so a card follows its user.
#include "db/dataset.h"
#include "base/helpers.h"
#include "sync/apply_pass.h"
#include "sync/apply_values.h"
#include "sync/groups.h"
#include "sync/record_index.h"
#include "sync/record_rules.h"

namespace nuvsec {
namespace {

// Access mode 1 is active, 0 inactive.
TVariant AccessModeOf(bool active) { return TVariant(active ? 1 : 0); }

}  // namespace

// For a new card, keep-newest-active makes it active only when the record is active and is the
// person's last valid record. Keep-local ignores the record and takes the configured new-card
// state. Other modes copy the record's flag.
TVariant TApplyPass::NewAccessMode(const TCardInfo& record, std::size_t index) const {
  switch (context_.Setup().StateChangeMode) {
    case scKeepNewestActive:
      return AccessModeOf(record.CardActive && index_->IsLastValidRecordOfPerson(index));
    case scKeepLocal:
      return AccessModeOf(context_.Setup().NewCardState == ncValid);
    default:
      return AccessModeOf(record.CardActive);
  }
}

// For an existing card, keep-newest-active turns it off when the person has a later valid record.
// Keep-local keeps the card's present column value, so a state changed locally survives.
TVariant TApplyPass::UpdatedAccessMode(const TCardInfo& record, std::size_t index) const {
  switch (context_.Setup().StateChangeMode) {
    case scKeepNewestActive:
      return AccessModeOf(record.CardActive && !index_->HasLaterValidRecordOfPerson(index));
    case scKeepLocal:
      return cards_->FieldByName("ACCESS_MODE");
    default:
      return AccessModeOf(record.CardActive);
  }
}

bool TApplyPass::CardUnchanged(const TCardInfo& record, bool owner_changed,
                               const TVariant& access_mode) const {
  if (owner_changed) return false;
  // USER_SYNC_ID is compared only outside link mode 2, where UpdateCard does not set it.
  if (LinkMode() != lmByPersonCode &&
      !SameValue(cards_->FieldByName("USER_SYNC_ID"), TVariant(record.UserId)))
    return false;
  if (cards_->FieldByName("CARD_NUMBER").AsString() != rules_.CardNumberOf(record)) return false;
  // Dates compare by stored day only, so a change in time of day alone does not rewrite the card.
  // NOTES holds the record's card number text as given, while CARD_NUMBER holds the rules' form of
  // it.
  return SameDay(cards_->FieldByName("INCEPTION"), record.DateActivation) &&
         SameDay(cards_->FieldByName("EXPIRATION"), record.DateExpiration) &&
         SameValue(cards_->FieldByName("ACCESS_MODE"), access_mode) &&
         SameValue(cards_->FieldByName("NOTES"), OptionalText(record.CardNumber));
}

bool TApplyPass::InsertCard(TCardInfo& record, std::size_t index) {
  bool written = false;
  try {
    cards_->Insert();
    cards_->SetFieldByName("USER_SYNC_ID", TVariant(record.UserId));
    cards_->SetFieldByName("CARD_NUMBER", StrToVarNull(rules_.CardNumberOf(record)));
    // DecimalToInt raises EConvertError for a code that is not a decimal integer; the catch below
    // logs it like a failed write.
    cards_->SetFieldByName("CARD_CODE", TVariant(DecimalToInt(CardCodeOf(record))));
    cards_->SetFieldByName("ACCESS_MODE", NewAccessMode(record, index));
    cards_->SetFieldByName("SYNC_SYSTEM", TVariant(context_.SyncSystemId));
    cards_->SetFieldByName("SYNC_ID", TVariant(record.CardId));
    // USR_PERSON_CODE and USR_SYNC_ID_CARD feed the owner subselects of the mode 2 and mode 1
    // insert statements.
    cards_->SetFieldByName("USR_PERSON_CODE", OptionalText(record.PersonCode));
    cards_->SetFieldByName("USR_SYNC_ID_CARD", TVariant(record.CardId));
    cards_->SetFieldByName("NOTES", OptionalText(record.CardNumber));
    cards_->SetFieldByName("INCEPTION", OptionalDate(record.DateActivation));
    cards_->SetFieldByName("EXPIRATION", OptionalDate(record.DateExpiration));
    cards_->Post();
    // Set right after Post, so a failure in the log entry or the group activation still reports
    // the row as written.
    written = true;
    PostChange(kEventCardAdded, IdOrZero(cards_->FieldByName("USERID")));
    groups_.ActivateCardGroups(cards_->FieldByName("ID").AsInt64());
  } catch (const std::exception& e) {
    RethrowIfConnectionLost(e);
    // IsValid set here marks the record's failed write.
    record.IsValid = true;
    cards_->Cancel();
    context_.Log.AddError(
        "Viga kaardi lisamisel (Kasutaja id: %d; kaardi id: %d; nimi: %s; kaardinr: %s). %s",
        record.UserId, record.CardId, FullNameOf(record), rules_.CardNumberOf(record),
        DbErrorText(e));
  }
  return written;
}

void TApplyPass::UpdateCard(TCardInfo& record, std::size_t index) {
  // Computed before Edit, since keep-local reads the card's present ACCESS_MODE.
  const TVariant access_mode = UpdatedAccessMode(record, index);
  // Compares the owner the cards dataset holds with the user located for this record; a difference
  // means the card moved.
  const bool owner_changed = !SameValue(cards_->FieldByName("USERID"), users_->FieldByName("ID"));
  if (!CardUnchanged(record, owner_changed, access_mode)) {
    try {
      cards_->Edit();
      // In link mode 2 the owner is found by personal code, so USER_SYNC_ID is left as it is.
      if (LinkMode() != lmByPersonCode)
        cards_->SetFieldByName("USER_SYNC_ID", TVariant(record.UserId));
      cards_->SetFieldByName("USR_PERSON_CODE", OptionalText(record.PersonCode));
      cards_->SetFieldByName("USR_SYNC_ID_CARD", TVariant(record.CardId));
      cards_->SetFieldByName("CARD_NUMBER", StrToVarNull(rules_.CardNumberOf(record)));
      cards_->SetFieldByName("ACCESS_MODE", access_mode);
      cards_->SetFieldByName("NOTES", OptionalText(record.CardNumber));
      cards_->SetFieldByName("INCEPTION", OptionalDate(record.DateActivation));
      cards_->SetFieldByName("EXPIRATION", OptionalDate(record.DateExpiration));
      cards_->Post();
      PostChange(kEventCardChanged, IdOrZero(cards_->FieldByName("USERID")));
    } catch (const std::exception& e) {
      RethrowIfConnectionLost(e);
      record.IsValid = true;
      cards_->Cancel();
      context_.Log.AddError(
          "Viga kaardi muutmisel (Kasutaja id: %d; kaardi id: %d; nimi: %s; kaardinr: %s). %s",
          record.UserId, record.CardId, FullNameOf(record), rules_.CardNumberOf(record),
          DbErrorText(e));
    }
  }
  // A card that moved to another user is activated in its new owner's groups.
  if (owner_changed && !record.IsValid) {
    try {
      groups_.ActivateCardGroups(cards_->FieldByName("ID").AsInt64());
    } catch (const std::exception& e) {
      RethrowIfConnectionLost(e);
      context_.Log.AddError(
          "Viga kasutajagrupi määramisel (Kasutaja id: %d; kaardi id: %d; nimi: %s). %s",
          record.UserId, record.CardId, FullNameOf(record), DbErrorText(e));
    }
  }
}

bool TApplyPass::DeleteCard(std::optional<std::size_t> index) {
  // Held back by the mass-deletion guard, the card stays until the deletion is confirmed.
  if (!CardDeleteAllowed(index) || context_.Guard.Held) return false;
  try {
    // The owner id is read before Delete, since the row leaves the dataset with it.
    const std::int64_t owner_id = IdOrZero(cards_->FieldByName("USERID"));
    cards_->Delete();
    PostChange(kEventCardDeleted, owner_id);
    return true;
  } catch (const std::exception& e) {
    RethrowIfConnectionLost(e);
    cards_->Cancel();
    // The message is built from the row as it stands after Cancel.
    context_.Log.AddError("Viga kaardi kustutamisel (Kaardi id: %d; nimi: %s; kaardinr: %s). %s",
                          IdOrZero(cards_->FieldByName("SYNC_ID")),
                          cards_->FieldByName("FULLNAME").AsString(),
                          cards_->FieldByName("CARD_NUMBER").AsString(), TrimmedMessage(e));
    return false;
  }
}

}  // namespace nuvsec
