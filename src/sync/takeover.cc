/*
 * Runs the takeover pass and its report as parameterised UPDATE and SELECT statements over USERS
 * and ACCESS_CARDS, each matched through the local card number that TRecordRules derives from a
 * valid record. TakeOverUsers prepares its three statements once per pass through TPassStatement.
 * For each record it first claims the user, setting the user's sync identity or, in lmByPersonCode
 * mode, only the card link. It then claims that user's card and logs an event when the card row
 * changes. A unique-key clash on UNQ_USERS_1 sends the record to moving its card instead.
 * ReportTakeovers runs a SELECT with the full takeover's filters and writes each match as a
 * tab-separated summary line.
 */
#include "sync/takeover.h"

#include <fmt/printf.h>

#include <memory>

#include "db/db_error.h"
#include "db/db_utils.h"
#include "db/query.h"
#include "base/helpers.h"
#include "sync/record_rules.h"

namespace nuvsec {
namespace {

// Matches the user through the card whose CARD_NUMBER equals the local card number, only for ID
// above 1 and CLASS 'USER', and only when SYNC_SYSTEM differs null-safely, so a user already under
// this system returns no row. Parameters are bound by position, one place per occurrence, which is
// why :DEPARTMENTS_LIST and :DEPARTMENTS_EXCL each take two values in Run. A null list makes its
// CAST ... IS NULL test true and switches that department filter off.
constexpr const char* kTakeOverUserSql =
    "UPDATE USERS U SET   U.SYNC_SYSTEM = :SYSTEM,   U.SYNC_ID = :SYNC_ID,   "
    "U.USR_SYNC_ID_CARD = :SYNC_ID_CARD WHERE   U.ID > 1 AND   U.CLASS = 'USER' AND   "
    "U.ID = (SELECT AC.USERID FROM ACCESS_CARDS AC WHERE AC.CARD_NUMBER = :CARD_NUMBER) AND   "
    "((CAST(:DEPARTMENTS_LIST AS VARCHAR(128)) IS NULL) OR (EXISTS(SELECT * FROM "
    "PR_LIST_ID(:DEPARTMENTS_LIST) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   "
    "((CAST(:DEPARTMENTS_EXCL AS VARCHAR(128)) IS NULL) OR (NOT EXISTS(SELECT * FROM "
    "PR_LIST_ID(:DEPARTMENTS_EXCL) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   "
    "U.SYNC_SYSTEM IS DISTINCT FROM :SYNC_SYSTEM RETURNING   U.ID,   U.FULLNAME,   "
    "U.DEPARTMENT_ID";

// The link-mode form sets only USR_SYNC_ID_CARD and has no sync-system test, so the same user
// matches and returns a row on every run; the card statement's own tests keep the event from
// repeating.
constexpr const char* kLinkUserCardSql =
    "UPDATE USERS U SET   U.USR_SYNC_ID_CARD = :SYNC_ID_CARD WHERE   U.ID > 1 AND   "
    "U.CLASS = 'USER' AND   U.ID = (SELECT AC.USERID FROM ACCESS_CARDS AC WHERE "
    "AC.CARD_NUMBER = :CARD_NUMBER) AND   ((CAST(:DEPARTMENTS_LIST AS VARCHAR(128)) IS NULL) OR "
    "(EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_LIST) PL WHERE PL.OP_ID = "
    "U.DEPARTMENT_ID))) AND   ((CAST(:DEPARTMENTS_EXCL AS VARCHAR(128)) IS NULL) OR (NOT "
    "EXISTS(SELECT * FROM PR_LIST_ID(:DEPARTMENTS_EXCL) PL WHERE PL.OP_ID = "
    "U.DEPARTMENT_ID))) RETURNING   U.ID,   U.FULLNAME,   U.DEPARTMENT_ID";

// Touches the card only when both its SYNC_SYSTEM and its SYNC_ID differ from the new ones; a
// RowsAffected of 0 means there is nothing to log.
constexpr const char* kTakeOverCardSql =
    "UPDATE ACCESS_CARDS AC SET   AC.SYNC_SYSTEM = :SYSTEM,   AC.SYNC_ID = :SYNC_ID WHERE   "
    "AC.USERID = :USER_ID AND   AC.CARD_NUMBER = :CARD_NUMBER AND   AC.SYNC_SYSTEM IS "
    "DISTINCT FROM :SYSTEM AND   AC.SYNC_ID IS DISTINCT FROM :SYNC_ID";

// Gives the card this system's identity and hands it to the user whose SYNC_SYSTEM and SYNC_ID are
// this system and the record's user id, matching the card by number alone, whoever owns it now.
constexpr const char* kMoveAdditionalCardSql =
    "UPDATE ACCESS_CARDS AC SET   AC.SYNC_SYSTEM = :SYNC_SYSTEM,   AC.SYNC_ID = :CARD_SYNC_ID,   "
    "AC.USERID = (SELECT U.ID FROM USERS U WHERE U.SYNC_SYSTEM = :SYNC_SYSTEM AND U.SYNC_ID = "
    ":USER_SYNC_ID) WHERE   AC.CARD_NUMBER = :CARD_NUMBER";

// Reads the users the full takeover statement would claim, with the same card, class, department
// and sync-system tests, plus the department name; nothing is written.
constexpr const char* kReportSql =
    "SELECT   U.ID,   U.VALID,   U.FULLNAME,   U.DEPARTMENT_ID,   VD.NAME AS DEPARTMENT_NAME,   "
    "U.OCCUPATION,   U.USR_PERSON_CODE,   U.NOTES,   U.SYNC_SYSTEM,   U.SYNC_ID FROM   "
    "USERS U   JOIN ACCESS_CARDS AC ON U.ID = AC.USERID   LEFT JOIN VW_DEPARTMENTS VD ON "
    "U.DEPARTMENT_ID = VD.ID WHERE   U.ID > 1 AND   U.CLASS = 'USER' AND   AC.CARD_NUMBER = "
    ":CARD_NUMBER AND   ((CAST(:DEPARTMENTS_LIST AS VARCHAR(128)) IS NULL) OR (EXISTS(SELECT * "
    "FROM PR_LIST_ID(:DEPARTMENTS_LIST) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   "
    "((CAST(:DEPARTMENTS_EXCL AS VARCHAR(128)) IS NULL) OR (NOT EXISTS(SELECT * FROM "
    "PR_LIST_ID(:DEPARTMENTS_EXCL) PL WHERE PL.OP_ID = U.DEPARTMENT_ID))) AND   "
    "U.SYNC_SYSTEM IS DISTINCT FROM :SYNC_SYSTEM";

constexpr const char* kTakenOverEventText = "Kasutajakirje liidese kontrolliall";
constexpr std::int32_t kTakenOverEventCode = 11;

// The report's column names. The line carries the matched local card number under
// ISIC_NUMBER: it is the local form of the registry's number (TAV_ISIC_NUMBER) and equals the
// CARD_NUMBER of the local card the statement matched.
constexpr const char* kReportHeader =
    "ID\tVALID\tFULLNAME\tTAV_NAME\tDEPARTMENT_ID\tDEPARTMENT_NAME\tOCCUPATION\tPERSON_CODE\t"
    "TAV_ISIKUKOOD\tISIC_NUMBER\tTAV_ISIC_NUMBER\tNOTES\tSYNC_SYSTEM\tSYNC_ID";

// A statement prepared on the run transaction for one pass and released after it.
class TPassStatement {
 public:
  TPassStatement(TSyncContext& context, const char* sql)
      : query_(NewQuery(sql, context.Transaction, context.Database)) {
    // The prepared statement is kept after each execute, so every record of the pass reuses it
    // until the destructor frees it.
    query_->SetReleaseStatementAfterExecute(false);
  }
  ~TPassStatement() { FreeQuery(query_, false); }
  TPassStatement(const TPassStatement&) = delete;
  TPassStatement& operator=(const TPassStatement&) = delete;

  // Binds `values` to the parameter places in order and runs the statement.
  TQuery& Run(std::initializer_list<TVariant> values) {
    // Closes the cursor left by the previous run before new values are bound; the returned TQuery
    // reference shows only the latest run's result.
    query_->Close();
    int place = 0;
    for (const TVariant& value : values) query_->SetParam(place++, value);
    query_->ExecQuery();
    return *query_;
  }

 private:
  std::unique_ptr<TQuery> query_;
};

// Only a unique-key violation whose message names UNQ_USERS_1 counts; TakeOverUsers rethrows any
// other database error.
bool IsLinkedElsewhere(const EDatabaseError& e) {
  return e.error_code() == kFbUniqueKeyViolation &&
         std::string_view(e.what()).find("UNQ_USERS_1") != std::string_view::npos;
}

// Uses 0 as VarToInt64Def's default and narrows the result to 32 bits for the report's %d columns.
std::int32_t Int32OrZero(const TVariant& value) {
  return static_cast<std::int32_t>(VarToInt64Def(value, 0));
}

}  // namespace

// Copies each character and doubles each double quote: a"b becomes "a""b", and empty text becomes
// a pair of quotes.
std::string TsvQuoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

void TakeOverUsers(TSyncContext& context, const TRecordRules& rules) {
  const TSetupValues& setup = context.Setup();
  // lmByPersonCode picks the card-link statement, which binds six values instead of nine.
  const bool link_card_only = setup.LinkMode == lmByPersonCode;
  const TVariant system = context.SyncSystemId;
  const TVariant included = StrToVarNull(setup.IncludedDepartments);
  const TVariant excluded = StrToVarNull(setup.ExcludedDepartments);
  // All three statements are prepared before the loop and freed when the function returns, also
  // when an exception leaves it.
  TPassStatement take_user(context, link_card_only ? kLinkUserCardSql : kTakeOverUserSql);
  TPassStatement take_card(context, kTakeOverCardSql);
  TPassStatement move_card(context, kMoveAdditionalCardSql);

  for (const TCardInfo& record : *context.Records) {
    if (!rules.IsValidRecord(record, false)) continue;
    const std::string card_number = rules.CardNumberOf(record);
    try {
      std::int64_t user_id = 0;
      TQuery& user = link_card_only
                         ? take_user.Run({record.CardId, card_number, included, included,
                                          excluded, excluded})
                         : take_user.Run({system, record.UserId, record.CardId, card_number,
                                          included, included, excluded, excluded, system});
      // The user's ID comes from the RETURNING row; it stays 0 when no user matched, the user was
      // filtered out or it already belongs to this system, and then the card step is skipped.
      if (user.RowsAffected() > 0 && !user.Eof()) user_id = user.Field(0).AsInt64();
      if (user_id != 0) {
        TQuery& card = take_card.Run({system, record.CardId, user_id, card_number, system,
                                      record.CardId});
        // LogEvent may be unset; the card is then taken over without an event.
        if (card.RowsAffected() > 0 && context.LogEvent) {
          context.LogEvent(kTakenOverEventCode, TVariant(user_id), -1, kTakenOverEventText);
        }
      }
    } catch (const EDatabaseError& e) {
      // Any database error other than the UNQ_USERS_1 clash ends the pass.
      if (!IsLinkedElsewhere(e)) throw;
      // The person is linked to another local user already: this card is an additional card
      // of theirs, and moves to that user.
      try {
        move_card.Run({system, record.CardId, system, record.UserId, card_number});
      } catch (const EDatabaseError& move_error) {
        // A failed move is logged for this record, and the loop goes on with the next one.
        context.Log.AddError("Viga kasutaja \"%s %s\" lisakaardi \"%s\" kontrollialla võtmisel: %s",
                             record.FirstName, record.LastName, card_number,
                             DbErrorText(move_error));
      }
    }
  }
}

void ReportTakeovers(TSyncContext& context, const TRecordRules& rules) {
  const TSetupValues& setup = context.Setup();
  // The heading follows the link mode, while the rows come from kReportSql in both modes.
  context.Log.AddSummaryText(setup.LinkMode == lmByPersonCode
                                 ? "Järgnevad kasutajate kaardid võetakse liidese kontrollialla:"
                                 : "Järgnevad kasutajad võetakse liidese kontrollialla:");
  context.Log.AddSummaryText(kReportHeader);
  const TVariant included = StrToVarNull(setup.IncludedDepartments);
  const TVariant excluded = StrToVarNull(setup.ExcludedDepartments);
  TPassStatement report(context, kReportSql);
  for (const TCardInfo& record : *context.Records) {
    if (!rules.IsValidRecord(record, false)) continue;
    const std::string card_number = rules.CardNumberOf(record);
    TQuery& row = report.Run(
        {card_number, included, included, excluded, excluded, context.SyncSystemId});
    // A record whose card matches no claimable user adds no line; only the first matching row is
    // printed per record.
    if (row.Eof()) continue;
    // Columns follow kReportHeader, with database values interleaved with the record's name,
    // person code and card numbers. Texts are quoted with TsvQuoted, and DEPARTMENT_ID,
    // SYNC_SYSTEM and SYNC_ID go through Int32OrZero.
    context.Log.AddSummaryLine(
        "%d\t%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%d",
        row.FieldByName("ID").AsInt64(), row.FieldByName("VALID").AsString(),
        TsvQuoted(row.FieldByName("FULLNAME").AsString()), TsvQuoted(FullNameOf(record)),
        Int32OrZero(row.FieldByName("DEPARTMENT_ID")),
        TsvQuoted(row.FieldByName("DEPARTMENT_NAME").AsString()),
        TsvQuoted(row.FieldByName("OCCUPATION").AsString()),
        TsvQuoted(row.FieldByName("USR_PERSON_CODE").AsString()),
        TsvQuoted(record.PersonCode.value_or("")), TsvQuoted(card_number),
        TsvQuoted(record.CardNumber.value_or("")), TsvQuoted(row.FieldByName("NOTES").AsString()),
        Int32OrZero(row.FieldByName("SYNC_SYSTEM")), Int32OrZero(row.FieldByName("SYNC_ID")));
  }
}

}  // namespace nuvsec
