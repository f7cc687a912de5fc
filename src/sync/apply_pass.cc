/*
 * Runs one apply pass. Two row-cache datasets over USERS and ACCESS_CARDS are prepared with
 * statements chosen per run. Pre-passes then delete users and cards that no valid record backs,
 * and each record of the list is applied in order. PrepareDataSets must run before RunPass; it
 * rebuilds the datasets only when the database changes, but rebinds statements, parameters and the
 * transaction every time. The record index built at the start of RunPass serves every decision of
 * the pass and is dropped at its end.
 */
#include "sync/apply_pass.h"

#include "db/dataset.h"
#include "base/errors.h"
#include "sync/apply_values.h"
#include "sync/groups.h"
#include "sync/record_index.h"
#include "sync/record_rules.h"
#include "sync/returning_writes.h"

namespace nuvsec {
namespace {

// MATCH_ANY set to 1 lifts the sync-system filter, so in link mode 2 users of every sync system
// can be matched by personal code. Group rows are never loaded.
constexpr const char* kUsersSelect =
    "SELECT ID, LAST_NAME, FIRST_NAME, FULLNAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
    "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, DELETED, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION FROM USERS WHERE ((SYNC_SYSTEM = :SYNC_SYSTEM) "
    "OR (CAST(:MATCH_ANY AS SMALLINT) = 1)) AND CLASS <> 'GROUP' ORDER BY SYNC_SYSTEM, SYNC_ID, "
    "USR_SYNC_ID_CARD, VALID";
constexpr const char* kUsersInsert =
    "INSERT INTO USERS( ID, LAST_NAME, FIRST_NAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
    "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION ) VALUES( :ID, :LAST_NAME, :FIRST_NAME, :EMAIL, "
    ":PHONE_NUMBER, :PICTURE, :OCCUPATION, :SYNC_SYSTEM, :SYNC_ID, :USR_SYNC_ID_CARD, :VALID, "
    ":DEPARTMENT_ID, :USR_PERSON_CODE, :USR_TIME_ACTIVATION, :USR_TIME_DEACTIVATION )";
constexpr const char* kUsersUpdate =
    "UPDATE USERS SET LAST_NAME = :LAST_NAME, FIRST_NAME = :FIRST_NAME, EMAIL = :EMAIL, "
    "PHONE_NUMBER = :PHONE_NUMBER, PICTURE = :PICTURE, OCCUPATION = :OCCUPATION, SYNC_SYSTEM = "
    ":SYNC_SYSTEM, SYNC_ID = :SYNC_ID, USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD, DELETED = :DELETED, "
    "VALID = :VALID, DEPARTMENT_ID = :DEPARTMENT_ID, USR_PERSON_CODE = :USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION = :USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION = :USR_TIME_DEACTIVATION "
    "WHERE ID = :OLD_ID";
// Users are only soft-deleted: the row stays and its DELETED flag is set, while card rows are
// removed outright.
constexpr const char* kUsersDelete = "UPDATE USERS SET DELETED = 1 WHERE ID = :OLD_ID";
constexpr const char* kUsersRefresh =
    "SELECT ID, LAST_NAME, FIRST_NAME, FULLNAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
    "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, DELETED, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION FROM USERS WHERE USERS.ID = :OLD_ID AND CLASS <> "
    "'GROUP'";

// Only this sync system's cards are loaded, each with its owner's sync id and personal code for
// the owner lookups of the card statements.
constexpr const char* kCardsSelect =
    "SELECT AC.ID, AC.USERID, U.SYNC_ID AS USER_SYNC_ID, AC.CARD_NUMBER, AC.CARD_CODE, "
    "AC.ACCESS_MODE, AC.SYNC_SYSTEM, AC.SYNC_ID, AC.NOTES, AC.INCEPTION, AC.EXPIRATION, "
    "U.FULLNAME, U.USR_SYNC_ID_CARD, U.USR_PERSON_CODE FROM ACCESS_CARDS AC JOIN USERS U ON "
    "AC.USERID = U.ID WHERE AC.SYNC_SYSTEM = :SYNC_SYSTEM ORDER BY AC.SYNC_SYSTEM, AC.SYNC_ID";
constexpr const char* kCardsDelete = "DELETE FROM ACCESS_CARDS WHERE ID = :OLD_ID";
constexpr const char* kCardsRefresh =
    "SELECT AC.ID, AC.USERID, U.SYNC_ID AS USER_SYNC_ID, AC.CARD_NUMBER, AC.CARD_CODE, "
    "AC.ACCESS_MODE, AC.SYNC_SYSTEM, AC.SYNC_ID, AC.NOTES, AC.INCEPTION, AC.EXPIRATION, "
    "U.FULLNAME, U.USR_SYNC_ID_CARD, U.USR_PERSON_CODE FROM ACCESS_CARDS AC JOIN USERS U ON "
    "AC.USERID = U.ID WHERE AC.ID = :OLD_ID";

// The owner of a card is found again from the owner's sync identity (link modes 0 and 1) or
// personal code (link mode 2) whenever the card is written.
constexpr const char* kCardsInsert[kLinkModeCount] = {
    "INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     "
    "ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) "
    "VALUES(     :ID,     (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM "
    "AND SYNC_ID = :USER_SYNC_ID),     :CARD_NUMBER,     :CARD_CODE,     :ACCESS_MODE,     "
    ":SYNC_SYSTEM,     :SYNC_ID,     :NOTES,     :INCEPTION,     :EXPIRATION )",
    "INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     "
    "ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) "
    "VALUES(     :ID,     (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM "
    "AND SYNC_ID = :USER_SYNC_ID AND USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD),     :CARD_NUMBER,     "
    ":CARD_CODE,     :ACCESS_MODE,     :SYNC_SYSTEM,     :SYNC_ID,     :NOTES,     :INCEPTION,     "
    ":EXPIRATION )",
    "INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     "
    "ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) "
    "VALUES(     :ID,     (SELECT FIRST 1 ID FROM USERS WHERE DELETED = 0 AND USR_PERSON_CODE = "
    ":USR_PERSON_CODE),     :CARD_NUMBER,     :CARD_CODE,     :ACCESS_MODE,     :SYNC_SYSTEM,     "
    ":SYNC_ID,     :NOTES,     :INCEPTION,     :EXPIRATION )"};
constexpr const char* kCardsUpdate[kLinkModeCount] = {
    "UPDATE ACCESS_CARDS SET     USERID = (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM "
    "= :SYNC_SYSTEM AND SYNC_ID = :USER_SYNC_ID),     CARD_NUMBER = :CARD_NUMBER,     CARD_CODE = "
    ":CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     NOTES = :NOTES,     INCEPTION = :INCEPTION,  "
    "   EXPIRATION = :EXPIRATION WHERE     ID = :OLD_ID",
    "UPDATE ACCESS_CARDS SET     USERID = (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM "
    "= :SYNC_SYSTEM AND SYNC_ID = :USER_SYNC_ID AND USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD),     "
    "CARD_NUMBER = :CARD_NUMBER,     CARD_CODE = :CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     "
    "NOTES = :NOTES,     INCEPTION = :INCEPTION,     EXPIRATION = :EXPIRATION WHERE     ID = "
    ":OLD_ID",
    "UPDATE ACCESS_CARDS SET     USERID = (SELECT FIRST 1 ID FROM USERS WHERE DELETED = 0 AND "
    "USR_PERSON_CODE = :USR_PERSON_CODE),     CARD_NUMBER = :CARD_NUMBER,     CARD_CODE = "
    ":CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     NOTES = :NOTES,     INCEPTION = :INCEPTION,  "
    "   EXPIRATION = :EXPIRATION WHERE     ID = :OLD_ID"};

const std::vector<std::string> kUserSyncKey = {"SYNC_SYSTEM", "SYNC_ID"};
const std::vector<std::string> kUserCardSyncKey = {"SYNC_SYSTEM", "SYNC_ID", "USR_SYNC_ID_CARD"};
// DELETED in this key lets Locate and LocateNext with 0 skip soft-deleted users.
const std::vector<std::string> kUserPersonKey = {"USR_PERSON_CODE", "DELETED"};
const std::vector<std::string> kCardSyncKey = {"SYNC_SYSTEM", "SYNC_ID"};

}  // namespace

TApplyPass::TApplyPass(TSyncContext& context, const TRecordRules& rules, TGroups& groups)
    : context_(context), rules_(rules), groups_(groups) {}

TApplyPass::~TApplyPass() = default;

// A stored mode outside lmSameUser..lmByPersonCode reads as lmSameUser. This keeps it a valid
// index into the statement arrays sized kLinkModeCount.
int TApplyPass::LinkMode() const {
  const int mode = context_.Setup().LinkMode;
  return mode >= lmSameUser && mode <= lmByPersonCode ? mode : lmSameUser;
}

void TApplyPass::PostChange(std::uint16_t event_code, std::int64_t target_user_id,
                            const std::string& text) {
  // The new record is filled in place and takes effect only with PostRecord; the text goes into
  // parameter 1.
  TLogRecord& record = context_.Log.NewRecord();
  record.EventCode = event_code;
  record.TargetUserId = target_user_id;
  record.Params[1] = text;
  context_.Log.PostRecord();
}

void TApplyPass::PrepareDataSets() {
  if (context_.Database == nullptr || context_.Transaction == nullptr ||
      context_.Records == nullptr)
    throw EBugCheckError("TApplyPass.ApplyRecords: database, transaction or records not set");
  // The datasets are made once per database and kept across passes. A changed database pointer
  // rebuilds them with the statements that never vary.
  if (users_ == nullptr || datasets_database_ != context_.Database) {
    users_ = std::make_unique<TDataSet>(*context_.Database);
    users_->SetSelectSQL(kUsersSelect);
    users_->SetRefreshSQL(kUsersRefresh);
    users_->SetRefreshFromWrites(kReturnedRowFound);

    cards_ = std::make_unique<TDataSet>(*context_.Database);
    cards_->SetSelectSQL(kCardsSelect);
    cards_->SetDeleteSQL(kCardsDelete);
    cards_->SetRefreshSQL(kCardsRefresh);
    cards_->SetRefreshFromWrites(kReturnedRowFound);
    datasets_database_ = context_.Database;
  }
  // Writes that return their re-read row where the installation's tables allow it (see
  // returning_writes.h), else a write followed by the re-read.
  const int mode = LinkMode();
  // Whether returning writes can be used is read on every pass through the run transaction. The
  // link mode can also change between passes, so the varying statements are set each time.
  const TReturningWrites returning = ReadReturningWrites(*context_.Transaction);
  const TReturningStatements& folded = ReturningStatements();
  // With returning writes the insert statement draws the key itself; otherwise the dataset draws
  // it from the generator when the row is inserted.
  const auto key_draw = [](bool by_insert) {
    return by_insert ? TDataSet::KeyDraw::kByInsertStatement : TDataSet::KeyDraw::kOnInsert;
  };
  users_->SetInsertSQL(returning.Users ? folded.UsersInsert : kUsersInsert);
  users_->SetModifySQL(returning.Users ? folded.UsersUpdate : kUsersUpdate);
  users_->SetDeleteSQL(returning.Users ? folded.UsersDelete : kUsersDelete);
  users_->SetGenerator("ID", "GEN_USERS_ID", key_draw(returning.Users));
  cards_->SetInsertSQL(returning.Cards ? folded.CardsInsert[mode] : kCardsInsert[mode]);
  cards_->SetModifySQL(returning.Cards ? folded.CardsUpdate[mode] : kCardsUpdate[mode]);
  cards_->SetGenerator("ID", "GEN_ACCESS_CARDS_ID", key_draw(returning.Cards));
  users_->SetParam("SYNC_SYSTEM", context_.SyncSystemId);
  // Must agree with LocateUser, which in mode 2 looks users up by personal code across sync
  // systems.
  users_->SetParam("MATCH_ANY", mode == lmByPersonCode ? 1 : 0);
  cards_->SetParam("SYNC_SYSTEM", context_.SyncSystemId);
  users_->SetTransaction(context_.Transaction);
  cards_->SetTransaction(context_.Transaction);
}

// Datasets are prepared and group change marks cleared before the pass. On any failure the
// datasets are closed and the index dropped before the exception goes on, so a later pass starts
// from closed datasets.
void TApplyPass::ApplyRecords() {
  PrepareDataSets();
  groups_.ClearChangeMarks();
  try {
    RunPass();
  } catch (...) {
    CloseDataSets();
    index_.reset();
    throw;
  }
  cards_->Close();
  // Read before the users dataset is closed, while its rows are still loaded.
  context_.Counters.UsersInDatabase = users_->RecordCount();
  users_->Close();
  index_.reset();
  groups_.ReportGroupSizes();
}

void TApplyPass::CloseDataSets() noexcept {
  if (cards_ != nullptr) cards_->Close();
  if (users_ != nullptr) users_->Close();
}

void TApplyPass::RunPass() {
  const TSetupValues& setup = context_.Setup();
  TCardsArray& records = *context_.Records;
  // The index is built for the current link mode and must exist before the pre-passes and
  // ApplyRecord query it.
  index_ = std::make_unique<TRecordIndex>(records, rules_, LinkMode());
  groups_.LoadMemberships();

  users_->Open();
  // The sort key matches the key LocateUser searches with in this link mode.
  users_->SortBy(LinkMode() == lmByPersonCode
                     ? std::vector<std::string>{"USR_PERSON_CODE"}
                     : std::vector<std::string>{"SYNC_SYSTEM", "SYNC_ID", "USR_SYNC_ID_CARD"});
  cards_->Open();
  cards_->SortBy(kCardSyncKey);
  // Deletions are counted before any row goes, so the guard's decision holds for both pre-passes
  // and for the record loop.
  CountDeletions();
  // In link mode 2 users are matched by personal code rather than by sync ids, so the sync-id
  // pre-pass is skipped.
  if (LinkMode() != lmByPersonCode) UserPrePass();
  if (setup.DeleteStudentCards || setup.CardDeleteMode == cdDeleteWhenDeactivated) CardPrePass();

  for (std::size_t i = 0; i < records.size(); ++i) ApplyRecord(i);
}

void TApplyPass::UserPrePass() {
  users_->First();
  while (!users_->Eof()) {
    const int position = users_->RecNo();
    const int count = users_->RecordCount();
    // A user not yet marked deleted goes when no valid record carries its USR_SYNC_ID_CARD and
    // SYNC_ID.
    if (!IsMarkedDeleted(users_->FieldByName("DELETED")) &&
        !index_->HasValidRecordFor(IdOrZero(users_->FieldByName("USR_SYNC_ID_CARD")),
                                   IdOrZero(users_->FieldByName("SYNC_ID")))) {
      DeleteUser(std::nullopt);
    }
    // A row the re-read no longer finds leaves the dataset; the next row then takes its place.
    users_->SetRecNo(position);
    // For example, at row 4 of 10, a deletion that drops the row leaves 9 rows, and row 4 is
    // already the next user, so Next is skipped. When 10 rows remain, the cursor moves on.
    if (users_->RecordCount() == count) users_->Next();
  }
}

void TApplyPass::CardPrePass() {
  TCardsArray& records = *context_.Records;
  const bool report = context_.Setup().DebugMode;
  cards_->First();
  while (!cards_->Eof()) {
    const int position = cards_->RecNo();
    const int count = cards_->RecordCount();
    const std::optional<std::size_t> found =
        index_->FindRecordByCardId(IdOrZero(cards_->FieldByName("SYNC_ID")));
    // A card is deleted when no record carries its SYNC_ID or its record fails the rules. In
    // troubleshooting mode the rules report why.
    if (!found.has_value() || !rules_.IsValidRecord(records[*found], report)) DeleteCard(found);
    // A deleted row leaves the dataset; the next row then takes its place.
    cards_->SetRecNo(position);
    if (cards_->RecordCount() == count) cards_->Next();
  }
}

bool TApplyPass::LocateUser(const TCardInfo& record) {
  switch (LinkMode()) {
    case lmUserPerCard:
      // Link mode 1 ties a user to one card, so the card id is part of the key.
      return users_->Locate(kUserCardSyncKey, {TVariant(context_.SyncSystemId),
                                               TVariant(record.UserId), TVariant(record.CardId)});
    case lmByPersonCode:
      // Linking is by personal code: a record without one links to nobody (rather than to
      // every local user who has no code).
      if (!record.PersonCode.has_value() || record.PersonCode->empty()) return false;
      return users_->Locate(kUserPersonKey, {TVariant(*record.PersonCode), TVariant(0)});
    default:
      // This key does not include DELETED, so a soft-deleted user can be found here. ApplyRecord
      // checks the flag before deleting again.
      return users_->Locate(kUserSyncKey,
                            {TVariant(context_.SyncSystemId), TVariant(record.UserId)});
  }
}

bool TApplyPass::LocateCard(const TCardInfo& record) {
  return cards_->Locate(kCardSyncKey, {TVariant(context_.SyncSystemId), TVariant(record.CardId)});
}

// IsValidRecord with the report flag of troubleshooting mode; without it the rules are silent
// and the index's answer, computed once, is the same.
bool TApplyPass::CheckRecord(std::size_t index) {
  if (context_.Setup().DebugMode) return rules_.IsValidRecord((*context_.Records)[index], true);
  return index_->IsValid(index);
}

void TApplyPass::ApplyRecord(std::size_t i) {
  const TSetupValues& setup = context_.Setup();
  const int mode = LinkMode();
  TCardInfo& record = (*context_.Records)[i];
  // Cleared for each record; the card writes set it again when a write of this record fails, and
  // UpdateCard reads it back.
  record.IsValid = false;

  const bool has_user = LocateUser(record);
  // In link mode 2 a record whose personal code matches no active user is skipped, so that mode
  // never creates users.
  if (mode == lmByPersonCode && !has_user) return;

  // Link mode 2 visits every active user with the record's personal code; the other modes
  // make one turn.
  for (;;) {
    const bool valid = CheckRecord(i);
    if (!has_user && !valid) return;
    // A user stays while any valid record still names its card or user id, even when this record
    // is invalid.
    const bool keep = valid || index_->HasValidRecordFor(record.CardId, record.UserId);
    if (has_user && !keep) {
      if (!IsMarkedDeleted(users_->FieldByName("DELETED"))) DeleteUser(i);
      return;
    }
    if (!valid) return;

    if (!has_user) {
      // In newest-activated add mode only the person's last valid record creates the user. A card
      // is inserted only when the user insert succeeds.
      if (setup.CardAddMode == caNewestActivated && !index_->IsLastValidRecordOfPerson(i)) return;
      if (InsertUser(record)) InsertCard(record, i);
      return;
    }

    if (mode == lmSameUser) {
      // In link mode 0 only a record with no later valid record of the person updates the shared
      // user, so the newest data wins.
      if (!index_->HasLaterValidRecordOfPerson(i)) UpdateUser(record, i);
    } else if (mode == lmUserPerCard) {
      UpdateUser(record, i);
    }

    bool has_card = LocateCard(record);
    if (has_card) {
      // In link mode 2 a card is updated only when it already belongs to the user found, so
      // another user with the same personal code does not take it over.
      if (mode != lmByPersonCode ||
          SameValue(cards_->FieldByName("USERID"), users_->FieldByName("ID"))) {
        UpdateCard(record, i);
      }
    } else if (setup.CardAddMode != caNewestActivated || index_->IsLastValidRecordOfPerson(i)) {
      has_card = InsertCard(record, i);
    }

    if (mode != lmByPersonCode) return;
    // In link mode 2 the user's data is rewritten only from a card of that user whose access mode
    // is not 0.
    if (has_card && SameValue(cards_->FieldByName("USERID"), users_->FieldByName("ID")) &&
        !SameValue(cards_->FieldByName("ACCESS_MODE"), TVariant(0))) {
      UpdateUser(record, i);
    }
    // Moves to the next active user with the same personal code; the loop ends when none is left.
    if (!users_->LocateNext(kUserPersonKey, {TVariant(*record.PersonCode), TVariant(0)})) return;
  }
}

}  // namespace nuvsec
