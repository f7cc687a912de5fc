#include "sync/returning_writes.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <set>
#include <string_view>

#include "db/db_utils.h"
#include "db/query.h"
#include "db/transaction.h"

namespace nuvsec {
namespace {

// The triggers of both tables and their computed columns, with what a computed column depends
// on beyond its own table's columns (character sets aside).
constexpr const char* kTableRulesSql =
    "SELECT 'T', T.RDB$RELATION_NAME, T.RDB$TRIGGER_NAME, T.RDB$TRIGGER_TYPE, "
    "COALESCE(T.RDB$SYSTEM_FLAG, 0), T.RDB$TRIGGER_SOURCE, 0 FROM RDB$TRIGGERS T "
    "WHERE T.RDB$RELATION_NAME IN ('USERS', 'ACCESS_CARDS') "
    "AND COALESCE(T.RDB$TRIGGER_INACTIVE, 0) = 0 "
    "UNION ALL "
    "SELECT 'C', RF.RDB$RELATION_NAME, RF.RDB$FIELD_NAME, 0, 0, F.RDB$COMPUTED_SOURCE, "
    "(SELECT COUNT(*) FROM RDB$DEPENDENCIES D WHERE D.RDB$DEPENDENT_NAME = F.RDB$FIELD_NAME "
    "AND D.RDB$DEPENDENT_TYPE = 3 AND D.RDB$DEPENDED_ON_TYPE <> 17 "
    "AND (D.RDB$DEPENDED_ON_TYPE <> 0 OR D.RDB$DEPENDED_ON_NAME <> RF.RDB$RELATION_NAME)) "
    "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
    "WHERE RF.RDB$RELATION_NAME IN ('USERS', 'ACCESS_CARDS') AND F.RDB$COMPUTED_BLR IS NOT NULL";

// The columns the returning statements read from each table (CLASS for the re-read's
// condition).
const std::set<std::string_view> kUsersReturned = {
    "ID",          "LAST_NAME",        "FIRST_NAME", "FULLNAME",      "EMAIL",
    "PHONE_NUMBER", "PICTURE",         "OCCUPATION", "SYNC_SYSTEM",   "SYNC_ID",
    "USR_SYNC_ID_CARD", "DELETED",     "VALID",      "DEPARTMENT_ID", "USR_PERSON_CODE",
    "USR_TIME_ACTIVATION", "USR_TIME_DEACTIVATION", "CLASS"};
const std::set<std::string_view> kCardsReturned = {
    "ID",          "USERID",  "CARD_NUMBER", "CARD_CODE", "ACCESS_MODE",
    "SYNC_SYSTEM", "SYNC_ID", "NOTES",       "INCEPTION", "EXPIRATION"};

// The users re-read's columns, and whether the re-read would find the row: its condition is
// CLASS <> 'GROUP', which a null CLASS fails as well.
constexpr std::string_view kUsersReturning =
    " RETURNING ID, LAST_NAME, FIRST_NAME, FULLNAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
    "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, DELETED, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION, IIF(CLASS <> 'GROUP', 1, 0) AS ROW_FOUND";

// The cards re-read's columns: the card's own and, as its join gives them, its owner's; the
// re-read finds the card when the owner exists. `row` names the written row (the table after
// an insert, NEW after an update).
std::string CardsReturning(std::string_view row) {
  const auto owner = [&](std::string_view column, std::string_view alias) {
    return fmt::format("(SELECT U.{} FROM USERS U WHERE U.ID = {}.USERID) AS {}", column, row,
                       alias);
  };
  return fmt::format(
      " RETURNING ID, USERID, {}, CARD_NUMBER, CARD_CODE, ACCESS_MODE, SYNC_SYSTEM, SYNC_ID, "
      "NOTES, INCEPTION, EXPIRATION, {}, {}, {}, (SELECT 1 FROM USERS U WHERE U.ID = {}.USERID) "
      "AS ROW_FOUND",
      owner("SYNC_ID", "USER_SYNC_ID"), owner("FULLNAME", "FULLNAME"),
      owner("USR_SYNC_ID_CARD", "USR_SYNC_ID_CARD"), owner("USR_PERSON_CODE", "USR_PERSON_CODE"),
      row);
}

// How each link mode finds a card's owner.
constexpr std::array<std::string_view, kLinkModeCount> kCardOwner = {
    "(SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM AND SYNC_ID = "
    ":USER_SYNC_ID)",
    "(SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM AND SYNC_ID = "
    ":USER_SYNC_ID AND USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD)",
    "(SELECT FIRST 1 ID FROM USERS WHERE DELETED = 0 AND USR_PERSON_CODE = :USR_PERSON_CODE)"};

TReturningStatements MakeStatements() {
  TReturningStatements s;
  s.UsersInsert = std::string(
      "INSERT INTO USERS( ID, LAST_NAME, FIRST_NAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
      "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
      "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION ) VALUES( GEN_ID(GEN_USERS_ID, 1), :LAST_NAME, "
      ":FIRST_NAME, :EMAIL, :PHONE_NUMBER, :PICTURE, :OCCUPATION, :SYNC_SYSTEM, :SYNC_ID, "
      ":USR_SYNC_ID_CARD, :VALID, :DEPARTMENT_ID, :USR_PERSON_CODE, :USR_TIME_ACTIVATION, "
      ":USR_TIME_DEACTIVATION )") + std::string(kUsersReturning);
  s.UsersUpdate = std::string(
      "UPDATE USERS SET LAST_NAME = :LAST_NAME, FIRST_NAME = :FIRST_NAME, EMAIL = :EMAIL, "
      "PHONE_NUMBER = :PHONE_NUMBER, PICTURE = :PICTURE, OCCUPATION = :OCCUPATION, SYNC_SYSTEM = "
      ":SYNC_SYSTEM, SYNC_ID = :SYNC_ID, USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD, DELETED = "
      ":DELETED, VALID = :VALID, DEPARTMENT_ID = :DEPARTMENT_ID, USR_PERSON_CODE = "
      ":USR_PERSON_CODE, USR_TIME_ACTIVATION = :USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION = "
      ":USR_TIME_DEACTIVATION WHERE ID = :OLD_ID") + std::string(kUsersReturning);
  s.UsersDelete =
      "UPDATE USERS SET DELETED = 1 WHERE ID = :OLD_ID" + std::string(kUsersReturning);
  for (std::size_t mode = 0; mode < kCardOwner.size(); ++mode) {
    s.CardsInsert[mode] = fmt::format(
        "INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     "
        "ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) "
        "VALUES(     GEN_ID(GEN_ACCESS_CARDS_ID, 1),     {},     :CARD_NUMBER,     :CARD_CODE, "
        "    :ACCESS_MODE,     :SYNC_SYSTEM,     :SYNC_ID,     :NOTES,     :INCEPTION,     "
        ":EXPIRATION ){}",
        kCardOwner[mode], CardsReturning("ACCESS_CARDS"));
    s.CardsUpdate[mode] = fmt::format(
        "UPDATE ACCESS_CARDS SET     USERID = {},     CARD_NUMBER = :CARD_NUMBER,     CARD_CODE "
        "= :CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     NOTES = :NOTES,     INCEPTION = "
        ":INCEPTION,     EXPIRATION = :EXPIRATION WHERE     ID = :OLD_ID{}",
        kCardOwner[mode], CardsReturning("NEW"));
  }
  return s;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// Upper case, white space collapsed to one blank between two names and dropped elsewhere, so
// texts that differ only in layout compare equal.
std::string Normalized(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      blank = true;
      continue;
    }
    if (blank && !out.empty() && IsNameChar(out.back()) && IsNameChar(c)) out += ' ';
    blank = false;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool ContainsWord(const std::string& text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t after = at + word.size();
    if ((at == 0 || !IsNameChar(text[at - 1])) && (after >= text.size() || !IsNameChar(text[after])))
      return true;
  }
  return false;
}

// A trigger that can change neither a row these writes write nor anything they return.
bool IsInertTrigger(const TTableRuleFacts& trigger) {
  // The engine's own triggers check values (CHECK) or carry out a foreign key's action when a
  // referenced key changes, which these writes never change.
  if (trigger.system_flag != 0) return true;
  // A before-trigger (odd types below 8192) whose whole body is a key default.
  return trigger.trigger_type < 8192 && trigger.trigger_type % 2 == 1 && trigger.has_source &&
         IsKeyDefaultTrigger(trigger.source);
}

bool IsRowLocal(const TTableRuleFacts& column) {
  return column.has_source && column.other_dependencies == 0 &&
         !ContainsWord(Normalized(column.source), "SELECT");
}

}  // namespace

const TReturningStatements& ReturningStatements() {
  static const TReturningStatements statements = MakeStatements();
  return statements;
}

bool IsKeyDefaultTrigger(const std::string& source) {
  const std::string text = Normalized(source);
  constexpr std::string_view kHead = "AS BEGIN IF(NEW.ID IS NULL)THEN NEW.ID=";
  constexpr std::string_view kTail = ";END";
  if (text.size() <= kHead.size() + kTail.size() || !text.starts_with(kHead) ||
      !text.ends_with(kTail)) {
    return false;
  }
  // One assignment: the expression holds no further statement.
  const std::string_view expression =
      std::string_view(text).substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  return !expression.empty() && expression.find(';') == std::string_view::npos;
}

TReturningWrites DecideReturningWrites(const std::vector<TTableRuleFacts>& facts) {
  TReturningWrites result{true, true};
  for (const TTableRuleFacts& fact : facts) {
    const bool users = fact.table == "USERS";
    const bool cards = fact.table == "ACCESS_CARDS";
    if (fact.kind == TTableRuleFacts::Kind::kTrigger) {
      if (IsInertTrigger(fact)) continue;
      if (users) result.Users = false;
      if (cards) result.Cards = false;
    } else if (!IsRowLocal(fact)) {
      // The card writes return their owner's columns as well.
      if (users && kUsersReturned.contains(fact.name)) result.Users = result.Cards = false;
      if (cards && kCardsReturned.contains(fact.name)) result.Cards = false;
    }
  }
  return result;
}

TReturningWrites ReadReturningWrites(TTransaction& transaction) {
  const std::unique_ptr<TQuery> query = NewQuery(kTableRulesSql, &transaction);
  std::vector<TTableRuleFacts> facts;
  for (query->ExecQuery(); !query->Eof(); query->Next()) {
    TTableRuleFacts& fact = facts.emplace_back();
    fact.kind = query->Field(0).AsString() == "T" ? TTableRuleFacts::Kind::kTrigger
                                                  : TTableRuleFacts::Kind::kComputed;
    fact.table = query->Field(1).AsString();
    fact.name = query->Field(2).AsString();
    fact.trigger_type = static_cast<int>(query->Field(3).AsInt64());
    fact.system_flag = static_cast<int>(query->Field(4).AsInt64());
    fact.has_source = !query->Field(5).IsNull();
    if (fact.has_source) fact.source = query->Field(5).AsString();
    fact.other_dependencies = static_cast<int>(query->Field(6).AsInt64());
  }
  query->Close();
  return DecideReturningWrites(facts);
}

}  // namespace nuvsec
