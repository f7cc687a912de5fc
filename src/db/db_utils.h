// Process-wide database helpers: the default database, the two transaction kinds, one-off
// queries, the cache of prepared queries reached through caller-kept slot numbers, the
// SYS_PROPERTIES reader and the lookup of the Firebird client library.
//
// Threading: the helpers are used under the sync lock (TDebugCriticalSection, re-entrant);
// every cache operation takes it itself. The default database must outlive its use here:
// SetDefaultDatabase(nullptr) before it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/registry_tree.h"
#include "db/database.h"
#include "db/query.h"
#include "db/transaction.h"

namespace nuvsec {

// Reads settings of one component from the installation's SYS_PROPERTIES table.
// The database must outlive the reader.
class TDBSettings {
 public:
  explicit TDBSettings(TDatabase& database);
  ~TDBSettings();  // Close(false); never throws
  TDBSettings(const TDBSettings&) = delete;
  TDBSettings& operator=(const TDBSettings&) = delete;

  void SetComponent(std::uint8_t component) { component_ = component; }
  std::uint8_t Component() const { return component_; }

  // True when a row of the component has VAR = name. Commits the read; a failure propagates
  // and leaves the transaction to the next Close.
  bool Locate(std::string_view name);
  // VAL_INT of the row, or `default_value` when there is no row or VAL_INT is NULL.
  std::int32_t ReadInteger(std::string_view name, std::int32_t default_value);
  // Commits the write query's transaction when asked and active, then frees both queries
  // (rolling back what is left active).
  void Close(bool commit);

 private:
  TDatabase& database_;
  std::unique_ptr<TQuery> write_query_;  // never created by this service; freed by Close
  std::unique_ptr<TQuery> select_query_;
  std::uint8_t component_ = 0;
  const std::string table_name_ = "SYS_PROPERTIES";
  TVariant located_value_;  // VAL_INT of the last row Locate found
};

// Makes `database` the default (nothing when it already is): frees the settings reader and,
// when a database is given, creates a new one for it.
void SetDefaultDatabase(TDatabase* database);
TDatabase* DefaultDatabase();

// A read transaction ("read", "nowait", "rec_version", "read_committed"), inactive, on
// `database` or the default. EBugCheckError "NewTransaction: DefaultDatabase not assigned!"
// when there is neither.
std::unique_ptr<TTransaction> NewTransaction(TDatabase* database = nullptr);
// The same with "write", "nowait", "read_committed", "rec_version".
std::unique_ptr<TTransaction> NewWriteTransaction(TDatabase* database = nullptr);

// A query on `transaction`, or on a new read transaction of its own on `database` (or the
// default) when none is given. It starts its transaction when executing and frees its server
// statement after each execution.
std::unique_ptr<TQuery> NewQuery(TTransaction* transaction, TDatabase* database = nullptr);
// The same with the text set and prepared; a failure frees what this call created.
std::unique_ptr<TQuery> NewQuery(std::string_view sql, TTransaction* transaction,
                                 TDatabase* database = nullptr);

// Frees a query made by NewQuery. With `free_transaction`, its transaction is rolled back
// when active, and freed when the query holds it as its own (a caller's transaction stays the
// caller's). Cached queries are freed by FreeQueries.
void FreeQuery(std::unique_ptr<TQuery>& query, bool free_transaction);

void CommitIfActive(TTransaction* transaction);

// The cached query of `slot`, or a new prepared one that keeps its statement between
// executions. `slot` is 0 while there is no cached query and the 1-based slot number after;
// the caller keeps it (it must outlive the cache entry). A new query without `transaction` gets
// a write transaction of its own on the default database. The cache owns its queries.
TQuery* GetCachedQuery(int& slot, std::string_view sql, std::string_view name,
                       TTransaction* transaction);
// Frees the cached queries of `name`, or all of them (and the cache) when no name is given;
// their slot variables become 0 and their transactions are rolled back when active.
void FreeQueries(std::optional<std::string_view> name = std::nullopt);

// ReadInteger of the default database's settings reader for `component`.
std::int32_t ReadDBSettingInt(std::uint8_t component, std::string_view name,
                              std::int32_t default_value);
void CloseDBSettings(bool commit);

// The client library named by the Firebird installation's key
// "SOFTWARE\Firebird Project\Firebird Server\Instances" (value "DefaultInstance", a folder
// ending in "/"): <folder>bin/libfbclient.so.2, else <folder>libfbclient.so.2, else the bare
// name "libfbclient.so.2" for the library search path.
std::string FindClientLibrary(const RegistryTree& tree);
// The same, read from the settings store; a store that cannot be read counts as no key.
std::string FindClientLibrary();

inline constexpr std::string_view kFirebirdInstancesKey =
    "SOFTWARE\\Firebird Project\\Firebird Server\\Instances";

}  // namespace nuvsec
