// TTransaction: one Firebird transaction on a TDatabase, with an explicit parameter list.
//
// Created inactive; started by StartTransaction or by the first statement that runs in it.
// The parameter names are those of the Firebird transaction parameter buffer ("read", "write",
// "nowait", "wait", "rec_version", "no_rec_version", "read_committed", "concurrency",
// "consistency"); an unknown name is a programming error (EBugCheckError).
// The database must outlive the transaction. Queries that use the transaction are told when it
// is destroyed, so they never keep a dangling pointer. Not thread-safe (sync lock).
#pragma once

#include <firebird/Interface.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace nuvsec {

class TDatabase;
class TQuery;

// The transaction parameter block for parameter names ("read", "write", "nowait", "wait",
// "rec_version", "no_rec_version", "read_committed", "concurrency", "consistency"); an unknown
// name raises EBugCheckError.
std::vector<unsigned char> BuildTpb(const std::vector<std::string>& params);

class TTransaction {
 public:
  explicit TTransaction(TDatabase& database);
  ~TTransaction();  // rolls back when active; never throws
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  TDatabase& database() const { return database_; }

  void SetParams(std::vector<std::string> params) { params_ = std::move(params); }
  const std::vector<std::string>& Params() const { return params_; }

  bool Active() const { return handle_ != nullptr; }
  void StartTransaction();  // throws EDatabaseError; "Transaction already active." when active
  void Commit();            // throws EDatabaseError; "Transaction not active." when inactive
  void Rollback();          // as Commit

  Firebird::ITransaction* handle() const { return handle_; }
  // The active transaction's id in the statement log (0 when the log is off).
  std::uint64_t LogId() const { return log_id_; }

  // --- for TQuery and TDatabase ---
  void AttachQuery(TQuery* query) { queries_.insert(query); }
  void DetachQuery(TQuery* query) { queries_.erase(query); }
  // The connection closes: roll back (when `graceful`) and drop the handle.
  void OnConnectionClosed(bool graceful) noexcept;

 private:
  void LogEnd(bool committed) noexcept;

  TDatabase& database_;
  std::vector<std::string> params_;
  Firebird::ITransaction* handle_ = nullptr;
  std::set<TQuery*> queries_;
  std::uint64_t log_id_ = 0;  // in the statement log, while active
};

}  // namespace nuvsec
