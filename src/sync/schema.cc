/*
 * Prepares the database while holding the sync lock. First it registers any missing USERS custom
 * columns in SYS_CUSTOM_COLUMNS, then it adds or drops the two USERS uniqueness constraints as the
 * link mode wants. Each change commits on its own, so a later failure leaves the earlier changes
 * in place. A failed constraint change is rolled back and logged, and the run goes on. Any other
 * failure commits what is pending and is rethrown to the caller.
 */
#include "sync/schema.h"

#include <memory>

#include "db/db_utils.h"
#include "db/query.h"
#include "db/transaction.h"
#include "base/exception_class_name.h"
#include "base/helpers.h"
#include "base/sync_lock.h"

namespace nuvsec {
namespace {

// A non-zero count means the column is already registered for that table, and it is skipped.
constexpr const char* kColumnExistsSql =
    "SELECT COUNT(*) FROM SYS_CUSTOM_COLUMNS SCC WHERE SCC.TABLE_NAME = :TABLE AND SCC.NAME = "
    ":FIELD";
constexpr const char* kRegisterColumnSql =
    "INSERT INTO SYS_CUSTOM_COLUMNS (   TABLE_NAME,   NAME,   FIELD_TYPE,   LABEL,   "
    "DESCRIPTION,   REQUIRED,   DEFAULT_VALUE,   VISIBLE,   CLASS_READ,   CLASS_WRITE,   "
    "CHECK_CONDITION,   CHECK_MESSAGE,   PROPERTIES,   EDITOR,   REQUIRE_UNIQUE,   HIDDEN,   "
    "AUDIT ) VALUES (   :TABLE_NAME,   :NAME,   :FIELD_TYPE,   :LABEL,   :DESCRIPTION,   "
    ":REQUIRED,   :DEFAULT_VALUE,   :VISIBLE,   :CLASS_READ,   :CLASS_WRITE,   "
    ":CHECK_CONDITION,   :CHECK_MESSAGE,   :PROPERTIES,   :EDITOR,   :REQUIRE_UNIQUE,   "
    ":HIDDEN,   :AUDIT )";
// Looks the constraint up as an index of the same name on the relation. The join yields one row
// per indexed column, so only "more than zero" is used.
constexpr const char* kConstraintExistsSql =
    "SELECT   COUNT(*) FROM   RDB$INDICES RI   JOIN RDB$INDEX_SEGMENTS RIS ON "
    "RI.RDB$INDEX_NAME = RIS.RDB$INDEX_NAME WHERE   RI.RDB$RELATION_NAME = :RELATION_NAME   "
    "AND RI.RDB$INDEX_NAME = :INDEX_NAME";

// A custom column of USERS that the engine registers (it appears as USR_<name>).
struct CustomColumn {
  const char* name;
  const char* field_type;
  const char* label;
  const char* description;
  const char* editor;
  const char* properties;  // null for none
  bool hidden;
};

constexpr CustomColumn kCustomColumns[] = {
    {"SYNC_ID_CARD", "BIGINT", "TAV kaardi id", "TAV kaardi id", "TextEdit", nullptr, true},
    {"ISIC_NUMBER", "VARCHAR(30)", "ISIC number", "TAV ISIC number", "TextEdit", nullptr, false},
    {"TIME_ACTIVATION", "TIMESTAMP", "Aktiveerimise aeg", "TAV aktiveerimise aeg", "DateEdit",
     "c,c", false},
    {"TIME_DEACTIVATION", "TIMESTAMP", "Deaktiveerimise aeg", "TAV deaktiveerimise aeg",
     "DateEdit", "c,c", false},
    {"PERSON_CODE", "VARCHAR(30)", "Isikukood", "TAV isikukood", "TextEdit", nullptr, false},
};

// kUntouched leaves a constraint as it is, whether or not it exists.
enum class TWanted { kAdded, kDropped, kUntouched };

// A uniqueness constraint on USERS and what each link mode wants of it.
struct UniqueConstraint {
  const char* name;
  const char* columns;
  const char* add_sql;
  const char* drop_sql;
  TWanted same_user;      // link mode 0
  TWanted user_per_card;  // link mode 1
};

// Link mode 0 wants UNQ_USERS_1 and not UNQ_USERS_TAV_CARD, and link mode 1 wants the reverse. Any
// other mode touches neither constraint.
constexpr UniqueConstraint kUniqueConstraints[] = {
    {"UNQ_USERS_1", "SYNC_SYSTEM, SYNC_ID",
     "ALTER TABLE USERS ADD CONSTRAINT UNQ_USERS_1 UNIQUE (SYNC_SYSTEM, SYNC_ID)",
     "ALTER TABLE USERS DROP CONSTRAINT UNQ_USERS_1", TWanted::kAdded, TWanted::kDropped},
    {"UNQ_USERS_TAV_CARD", "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD",
     "ALTER TABLE USERS ADD CONSTRAINT UNQ_USERS_TAV_CARD UNIQUE (SYNC_SYSTEM, SYNC_ID, "
     "USR_SYNC_ID_CARD)",
     "ALTER TABLE USERS DROP CONSTRAINT UNQ_USERS_TAV_CARD", TWanted::kDropped, TWanted::kAdded},
};

std::int64_t CountOf(TQuery& query) {
  query.ExecQuery();
  // A query that returns no row counts as zero. The query is closed before the count is returned.
  const std::int64_t count = query.Eof() ? 0 : query.Field(0).AsInt64();
  query.Close();
  return count;
}

// Each column is checked, inserted and committed on its own, so columns registered before a
// failure stay registered.
void RegisterCustomColumns(TTransaction& transaction) {
  for (const CustomColumn& column : kCustomColumns) {
    auto exists = NewQuery(kColumnExistsSql, &transaction);
    exists->SetParamByName("TABLE", "USERS");
    exists->SetParamByName("FIELD", column.name);
    // An existing registration is never inserted a second time, so repeated runs add nothing.
    if (CountOf(*exists) != 0) continue;

    auto insert = NewQuery(kRegisterColumnSql, &transaction);
    TQuery& q = *insert;
    q.SetParamByName("TABLE_NAME", "USERS");
    q.SetParamByName("NAME", column.name);
    q.SetParamByName("FIELD_TYPE", column.field_type);
    q.SetParamByName("LABEL", column.label);
    q.SetParamByName("DESCRIPTION", column.description);
    q.SetParamByName("REQUIRED", 0);
    q.SetParamByName("DEFAULT_VALUE", TVariant::Null());
    q.SetParamByName("VISIBLE", 0);
    q.SetParamByName("CLASS_READ", AccountClassToStr(1));
    q.SetParamByName("CLASS_WRITE", AccountClassToStr(3));
    q.SetParamByName("CHECK_CONDITION", TVariant::Null());
    q.SetParamByName("CHECK_MESSAGE", TVariant::Null());
    // A column without properties stores null rather than an empty text.
    q.SetParamByName("PROPERTIES",
                     column.properties != nullptr ? TVariant(column.properties) : TVariant::Null());
    q.SetParamByName("EDITOR", column.editor);
    q.SetParamByName("REQUIRE_UNIQUE", 0);
    q.SetParamByName("HIDDEN", column.hidden ? 1 : 0);
    q.SetParamByName("AUDIT", 1);
    q.ExecQuery();
    // The query is released before the commit ends the transaction it runs on.
    insert.reset();
    transaction.Commit();
  }
}

bool ConstraintExists(TTransaction& transaction, const char* name) {
  auto exists = NewQuery(kConstraintExistsSql, &transaction);
  exists->SetParamByName("RELATION_NAME", "USERS");
  exists->SetParamByName("INDEX_NAME", name);
  return CountOf(*exists) > 0;
}

// An add runs only when the constraint is wanted and missing. A drop runs only when it is unwanted
// and present. Every other case does nothing.
void MatchConstraint(TSyncContext& context, TTransaction& transaction,
                     const UniqueConstraint& constraint, TWanted wanted) {
  if (wanted == TWanted::kUntouched) return;
  const bool existed = ConstraintExists(transaction, constraint.name);
  const char* sql = nullptr;
  if (wanted == TWanted::kAdded && !existed) sql = constraint.add_sql;
  if (wanted == TWanted::kDropped && existed) sql = constraint.drop_sql;
  if (sql == nullptr) return;
  try {
    auto change = NewQuery(sql, &transaction);
    change->ExecQuery();
    change.reset();
    transaction.Commit();
  } catch (const std::exception& e) {
    // A table change fails at the latest when it is committed (e.g. data that violates the
    // new constraint); the failed commit leaves it pending, and it must not be committed with
    // the next step or at the end.
    try {
      if (transaction.Active()) transaction.Rollback();
    } catch (...) {
      // A transaction that cannot be rolled back is gone with its connection.
    }
    // `existed` tells which statement failed: the drop when the constraint was there, otherwise
    // the add.
    if (existed) {
      context.Log.AddError("Unikaalsust tagava indeksi %s eemaldamine tulpadelt %s ebaõnnestus! %s: %s",
                           constraint.name, constraint.columns, ExceptionClassName(e), e.what());
    } else {
      context.Log.AddError("Unikaalsust tagava indeksi %s loomine tulpadele %s ebaõnnestus! %s: %s",
                           constraint.name, constraint.columns, ExceptionClassName(e), e.what());
    }
  }
}

}  // namespace

void PrepareSchema(TSyncContext& context) {
  // The lock is held for the whole preparation, and the guard releases it on return or throw.
  TSyncLockGuard guard(SyncLock(), "PrepareSchema");
  std::unique_ptr<TTransaction> transaction = NewWriteTransaction(context.Database);
  try {
    RegisterCustomColumns(*transaction);
    const int link_mode = context.Setup().LinkMode;
    for (const UniqueConstraint& constraint : kUniqueConstraints) {
      // Modes other than lmSameUser and lmUserPerCard leave both constraints untouched.
      const TWanted wanted = link_mode == lmSameUser      ? constraint.same_user
                             : link_mode == lmUserPerCard ? constraint.user_per_card
                                                          : TWanted::kUntouched;
      MatchConstraint(context, *transaction, constraint, wanted);
    }
  } catch (...) {
    // What was done before the failure stays committed; the failure itself is reported.
    try {
      CommitIfActive(transaction.get());
    } catch (...) {
      try {
        if (transaction->Active()) transaction->Rollback();
      } catch (...) {
        // The transaction goes with its connection.
      }
    }
    // The original exception is rethrown even when the commit or rollback itself failed.
    throw;
  }
  // Each step has already committed its own changes; this commits whatever is still open.
  CommitIfActive(transaction.get());
}

}  // namespace nuvsec
