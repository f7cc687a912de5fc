// TDatabase: one Firebird connection (attachment) with its connection parameters.
//
// Owns the attachment. Transactions and queries made on it register themselves while they
// live; closing the connection (Disconnect, or a lost connection) first runs the
// before-disconnect handlers, then frees every statement, rolls back every active transaction
// and detaches, so no handle outlives the connection. Errors from the server pass through
// RaiseStatus, the one place that maps a status vector; when it shows the connection is lost,
// the lost-connection handler runs and the connection is closed before the error is thrown.
//
// Not thread-safe by itself: the service uses a connection only under the sync lock. The
// connected flag may be read from any thread.
#pragma once

#include <firebird/Interface.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "db/db_error.h"
#include "db/fb_client.h"

namespace nuvsec {

class TQuery;
class TTransaction;

inline constexpr const char* kDefaultClientLibrary = "libfbclient.so.2";

class TDatabase {
 public:
  // Called when an operation finds the connection lost; the connection is closed after it
  // returns. Exceptions from it are swallowed.
  using LostConnectHandler = std::function<void(TDatabase& database, const EDatabaseError& error)>;
  using BeforeDisconnectHandler = std::function<void()>;

  TDatabase() = default;
  ~TDatabase();  // closes the connection; never throws
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  // Connection parameters, used by the next Connect. DatabaseName is "host/port:path" for a
  // server, or a plain path for the embedded engine.
  void SetDatabaseName(std::string name) { database_name_ = std::move(name); }
  const std::string& DatabaseName() const { return database_name_; }
  void SetUserName(std::string user) { user_name_ = std::move(user); }
  void SetPassword(std::string password) { password_ = std::move(password); }
  void SetLibraryName(std::string path) { library_name_ = std::move(path); }
  const std::string& LibraryName() const { return library_name_; }
  void SetSQLDialect(int dialect) { sql_dialect_ = dialect; }
  int SQLDialect() const { return sql_dialect_; }
  void SetCharSet(std::string charset) { charset_ = std::move(charset); }

  // Opens the connection (nothing when open). Throws EDatabaseError.
  void Connect();
  // Runs the before-disconnect handlers (their exceptions swallowed), frees every statement,
  // rolls back every active transaction and detaches. Never throws.
  void Disconnect();
  bool Connected() const { return attachment_.load() != nullptr; }

  // Before-disconnect handlers, by the id Add returns.
  int AddBeforeDisconnect(BeforeDisconnectHandler handler);
  void RemoveBeforeDisconnect(int id);
  void SetOnLostConnect(LostConnectHandler handler) { on_lost_connect_ = std::move(handler); }

  // --- for transactions and queries of this connection ---
  // The attachment; throws EDatabaseError "Database not connected." when closed.
  Firebird::IAttachment* attachment();
  const TFbClient& client() const { return *client_; }
  Firebird::IMaster* master() const { return client_->master; }
  // Maps the status to EDatabaseError and throws it; a lost connection is handled first.
  [[noreturn]] void RaiseStatus(const Firebird::IStatus* status);
  [[noreturn]] void RaiseStatus(const Firebird::FbException& e) { RaiseStatus(e.getStatus()); }

  // The connection's id in the statement log (0 when the log is off).
  std::uint64_t LogId() const { return log_id_; }

  void Register(TTransaction* transaction) { transactions_.insert(transaction); }
  void Unregister(TTransaction* transaction) { transactions_.erase(transaction); }
  void Register(TQuery* query) { queries_.insert(query); }
  void Unregister(TQuery* query) { queries_.erase(query); }

 private:
  // Frees statements and transactions on this side; `graceful` asks the server too.
  void CloseHandles(bool graceful);
  void LogDetach();

  std::string database_name_;
  std::string user_name_;
  std::string password_;
  std::string library_name_ = kDefaultClientLibrary;
  std::string charset_ = "UTF8";
  int sql_dialect_ = 3;

  const TFbClient* client_ = nullptr;
  std::atomic<Firebird::IAttachment*> attachment_{nullptr};
  std::set<TTransaction*> transactions_;
  std::set<TQuery*> queries_;
  std::map<int, BeforeDisconnectHandler> before_disconnect_;
  int next_handler_id_ = 1;
  LostConnectHandler on_lost_connect_;
  bool handling_lost_ = false;
  std::uint64_t log_id_ = 0;
};

}  // namespace nuvsec
