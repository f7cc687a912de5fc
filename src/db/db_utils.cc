/*
 * Keeps the process-wide database state: the default connection with its SYS_PROPERTIES reader,
 * factories for read and write transactions and queries, and a slot-indexed cache of prepared
 * queries. GetCachedQuery creates the cache lazily and registers a before-disconnect hook on the
 * default database that runs FreeQueries, so cached statements are dropped before the connection
 * closes. Slot numbers live in callers' variables; the cache stores a pointer to each and zeroes
 * it when the entry is freed. Cache and settings calls take the re-entrant sync lock themselves.
 */
#include "db/db_utils.h"

#include <sys/stat.h>

#include <exception>
#include <vector>

#include "base/errors.h"
#include "base/sync_lock.h"
#include "config/registry_store.h"

namespace nuvsec {
namespace {

// One cached query: `slot` points at the caller's slot variable so freeing can reset it, and
// `name` groups entries for FreeQueries(name).
struct CacheEntry {
  int* slot = nullptr;
  std::string name;
  std::unique_ptr<TQuery> query;
};

// Process-wide state; used under the sync lock.
TDatabase* g_default_database = nullptr;
std::unique_ptr<TDBSettings> g_settings;
std::unique_ptr<std::vector<std::unique_ptr<CacheEntry>>> g_cache;
TDatabase* g_hook_database = nullptr;
int g_hook_id = 0;

// Slots are 1-based; a slot of 0 or below, one past the vector's end, or an empty gap left by
// resize never counts as cached.
bool HasCachedQuery(int slot) {
  return g_cache != nullptr && slot > 0 && static_cast<std::size_t>(slot) <= g_cache->size() &&
         (*g_cache)[slot - 1] != nullptr;
}

// Rolls back the query's active transaction and frees the query (and a transaction it owns).
void DisposeQuery(std::unique_ptr<TQuery> query, bool free_transaction) {
  if (query == nullptr) return;
  // Only an active transaction is rolled back, and only when asked; the query is freed either way.
  if (free_transaction && query->transaction() != nullptr && query->transaction()->Active()) {
    query->transaction()->Rollback();
  }
  query.reset();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // Only regular files count; stat follows symbolic links, so a link to a library file is
  // accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TDBSettings::TDBSettings(TDatabase& database) : database_(database) {}

TDBSettings::~TDBSettings() {
  try {
    // Passes false so the write query's open work is rolled back, not committed.
    Close(false);
  } catch (...) {
    // Freeing the queries still happened; nothing more can be done here.
  }
}

bool TDBSettings::Locate(std::string_view name) {
  // The select is prepared once on its own read transaction and keeps its statement; later calls
  // only rebind the parameters.
  if (select_query_ == nullptr) {
    auto query = std::make_unique<TQuery>(database_, nullptr);
    query->AdoptTransaction(NewTransaction(&database_));
    query->SetSQL("SELECT   VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT, VAL_TS FROM " +
                  table_name_ + " " + "WHERE " + "  COMPONENT = :COMPONENT " + "  AND VAR = :VAR");
    query->SetStartTransactionOnExecute(true);
    query->SetReleaseStatementAfterExecute(false);
    query->Prepare();
    select_query_ = std::move(query);
  }
  select_query_->SetParamByName("COMPONENT", static_cast<std::int64_t>(component_));
  select_query_->SetParamByName("VAR", std::string(name));
  select_query_->ExecQuery();
  const bool found = !select_query_->Eof();
  located_value_ = found ? select_query_->FieldByName("VAL_INT") : TVariant();
  select_query_->Close();
  // Each lookup ends its own transaction; the next ExecQuery starts a new one.
  select_query_->transaction()->Commit();
  return found;
}

std::int32_t TDBSettings::ReadInteger(std::string_view name, std::int32_t default_value) {
  if (Locate(name) && !located_value_.IsNull())
    return static_cast<std::int32_t>(located_value_.AsInt64());
  return default_value;
}

void TDBSettings::Close(bool commit) {
  if (commit && write_query_ != nullptr && write_query_->transaction() != nullptr &&
      write_query_->transaction()->Active()) {
    write_query_->transaction()->Commit();
  }
  FreeQuery(select_query_, true);
  FreeQuery(write_query_, true);
}

void SetDefaultDatabase(TDatabase* database) {
  // Re-assigning the same database keeps the reader and its prepared statement.
  if (database == g_default_database) return;
  g_default_database = database;
  // The old reader is freed first, also when the new database is null.
  g_settings.reset();
  if (database != nullptr) g_settings = std::make_unique<TDBSettings>(*database);
}

TDatabase* DefaultDatabase() { return g_default_database; }

std::unique_ptr<TTransaction> NewTransaction(TDatabase* database) {
  if (database == nullptr) database = g_default_database;
  if (database == nullptr) throw EBugCheckError("NewTransaction: DefaultDatabase not assigned!");
  auto transaction = std::make_unique<TTransaction>(*database);
  transaction->SetParams({"read", "nowait", "rec_version", "read_committed"});
  return transaction;
}

std::unique_ptr<TTransaction> NewWriteTransaction(TDatabase* database) {
  auto transaction = NewTransaction(database);
  transaction->SetParams({"write", "nowait", "read_committed", "rec_version"});
  return transaction;
}

std::unique_ptr<TQuery> NewQuery(TTransaction* transaction, TDatabase* database) {
  std::unique_ptr<TQuery> query;
  if (transaction == nullptr) {
    auto own = NewTransaction(database);
    // The query is built on the new transaction's database and then takes ownership of that
    // transaction.
    query = std::make_unique<TQuery>(own->database(), nullptr);
    query->AdoptTransaction(std::move(own));
  } else {
    query = std::make_unique<TQuery>(transaction->database(), transaction);
  }
  query->SetStartTransactionOnExecute(true);
  query->SetReleaseStatementAfterExecute(true);
  return query;
}

std::unique_ptr<TQuery> NewQuery(std::string_view sql, TTransaction* transaction,
                                 TDatabase* database) {
  // On failure the unique_ptr frees the query and the transaction it owns.
  std::unique_ptr<TQuery> query = NewQuery(transaction, database);
  query->SetSQL(sql);
  query->Prepare();
  return query;
}

void FreeQuery(std::unique_ptr<TQuery>& query, bool free_transaction) {
  if (query == nullptr) return;
  // Moving out first leaves the caller's pointer null even when the rollback throws.
  std::unique_ptr<TQuery> doomed = std::move(query);
  DisposeQuery(std::move(doomed), free_transaction);
}

void CommitIfActive(TTransaction* transaction) {
  if (transaction != nullptr && transaction->Active()) transaction->Commit();
}

TQuery* GetCachedQuery(int& slot, std::string_view sql, std::string_view name,
                       TTransaction* transaction) {
  TSyncLockGuard guard(SyncLock(), "GetCachedQuery");
  std::unique_ptr<TTransaction> created;
  // A write transaction is created only for a new entry without a caller transaction; a cache hit
  // never creates one.
  if (transaction == nullptr && !HasCachedQuery(slot)) created = NewWriteTransaction(nullptr);

  if (g_cache == nullptr) {
    g_cache = std::make_unique<std::vector<std::unique_ptr<CacheEntry>>>();
    // The disconnect hook is registered only when the cache is first created; a cache made while
    // there is no default database gets no hook until FreeQueries() resets it.
    if (g_default_database != nullptr) {
      g_hook_database = g_default_database;
      g_hook_id = g_default_database->AddBeforeDisconnect([] {
        try {
          FreeQueries();
        } catch (...) {
          // The connection closes anyway.
        }
      });
    }
  }

  if (HasCachedQuery(slot)) {
    TQuery* query = (*g_cache)[slot - 1]->query.get();
    // A cached query that has lost its transaction gets the caller's, or a new read transaction
    // that it owns.
    if (query->transaction() == nullptr) {
      if (transaction != nullptr) {
        query->SetTransaction(transaction);
      } else {
        query->AdoptTransaction(NewTransaction(nullptr));
      }
    }
    return query;
  }

  std::unique_ptr<TQuery> query =
      NewQuery(sql, created != nullptr ? created.get() : transaction, nullptr);
  // Keep the prepared statement between executions; the options do not touch the statement
  // itself, so it needs no second prepare.
  query->SetStartTransactionOnExecute(true);
  query->SetReleaseStatementAfterExecute(false);
  // The created transaction is adopted only after NewQuery succeeded; if preparing throws,
  // `created` still frees it.
  if (created != nullptr) query->AdoptTransaction(std::move(created));

  auto entry = std::make_unique<CacheEntry>();
  entry->slot = &slot;
  entry->name = std::string(name);
  entry->query = std::move(query);
  TQuery* result = entry->query.get();
  // A slot of 0 appends: with three entries the new one gets slot 4. A positive, uncached slot is
  // filled in place, growing the vector with empty gaps; slot 6 on three entries resizes the
  // vector to six.
  if (slot <= 0) {
    g_cache->push_back(std::move(entry));
    slot = static_cast<int>(g_cache->size());
  } else {
    if (g_cache->size() < static_cast<std::size_t>(slot)) g_cache->resize(slot);
    (*g_cache)[slot - 1] = std::move(entry);
  }
  return result;
}

void FreeQueries(std::optional<std::string_view> name) {
  if (g_cache == nullptr) return;
  TSyncLockGuard guard(SyncLock(), "FreeQueries");
  if (g_cache == nullptr) return;
  // Take the entries out first: freeing one may run this function again (a lost connection
  // found during a rollback), which must not see them.
  std::vector<std::unique_ptr<CacheEntry>> doomed;
  // Walks from the end, so entries are taken out in reverse slot order; when a name is given, the
  // moved-from places stay as empty gaps.
  for (std::size_t i = g_cache->size(); i-- > 0;) {
    std::unique_ptr<CacheEntry>& entry = (*g_cache)[i];
    if (entry == nullptr || (name.has_value() && entry->name != *name)) continue;
    *entry->slot = 0;
    doomed.push_back(std::move(entry));
  }
  if (!name.has_value()) {
    g_cache.reset();
    if (g_hook_database != nullptr) g_hook_database->RemoveBeforeDisconnect(g_hook_id);
    g_hook_database = nullptr;
  }
  // Every query is disposed even if some throw; the first failure is rethrown at the end.
  std::exception_ptr failure;
  for (auto& entry : doomed) {
    try {
      const bool has_transaction = entry->query->transaction() != nullptr;
      DisposeQuery(std::move(entry->query), has_transaction);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::int32_t ReadDBSettingInt(std::uint8_t component, std::string_view name,
                              std::int32_t default_value) {
  // The check comes before the lock. Setting the component and reading under one lock keeps
  // another thread's component out of this read.
  if (g_settings == nullptr) throw EBugCheckError("ReadDBSettingInt: DefaultDatabase not assigned!");
  // The reader's statement and transaction live on the shared connection, which other threads
  // use under the sync lock.
  TSyncLockGuard guard(SyncLock(), "ReadDBSettingInt");
  g_settings->SetComponent(component);
  return g_settings->ReadInteger(name, default_value);
}

void CloseDBSettings(bool commit) {
  if (g_settings == nullptr) return;
  TSyncLockGuard guard(SyncLock(), "CloseDBSettings");
  g_settings->Close(commit);
}

std::string FindClientLibrary(const RegistryTree& tree) {
  const std::string bare = kDefaultClientLibrary;
  const RegistryKey* key = tree.FindKey(kFirebirdInstancesKey);
  // Without the instances key, the bare name is left to the library search path.
  if (key == nullptr) return bare;
  std::string dir;
  const RegistryValue* value = key->FindValue("DefaultInstance");
  if (value != nullptr &&
      (value->kind == RegistryKind::kString || value->kind == RegistryKind::kExpandString)) {
    // Only string values give a folder; otherwise `dir` stays empty and "bin/<name>" and "<name>"
    // are tried relative to the working directory. With "/opt/firebird/" the first candidate is
    // "/opt/firebird/bin/" followed by the bare name.
    dir = value->text;
  }
  if (const std::string in_bin = dir + "bin/" + bare; FileExists(in_bin)) return in_bin;
  if (const std::string in_dir = dir + bare; FileExists(in_dir)) return in_dir;
  return bare;
}

std::string FindClientLibrary() {
  try {
    return FindClientLibrary(TRegistryStore().Read());
  } catch (const std::exception&) {
    return kDefaultClientLibrary;
  }
}

}  // namespace nuvsec
