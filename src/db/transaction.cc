/*
 * Wraps one Firebird transaction on a TDatabase that it registers with for its whole life.
 * StartTransaction turns params_ into a parameter block, starts the server transaction and, when
 * the statement log is on, records a B record under a fresh id. Commit and Rollback end it, and
 * LogEnd writes the matching C or R record and clears that id. OnConnectionClosed, also run by the
 * destructor, closes the attached queries' cursors and rolls back or drops the handle. Server
 * errors arrive as FbException and are passed to database_.RaiseStatus.
 */
#include "db/transaction.h"

#include <map>
#include <string_view>

#include "base/errors.h"
#include "db/database.h"
#include "db/fb_status.h"
#include "db/query.h"
#include "db/statement_log.h"

namespace nuvsec {

using Firebird::FbException;

TTransaction::TTransaction(TDatabase& database) : database_(database) {
  database_.Register(this);
}

TTransaction::~TTransaction() {
  // Passing true rolls back on the server when the transaction is active and the connection is up;
  // it does nothing when inactive and never throws.
  OnConnectionClosed(true);
  // The loop runs over a copy, so a query that calls DetachQuery from OnTransactionDestroyed
  // cannot invalidate it.
  const std::set<TQuery*> queries = queries_;
  for (TQuery* query : queries) query->OnTransactionDestroyed(this);
  database_.Unregister(this);
}

std::vector<unsigned char> BuildTpb(const std::vector<std::string>& params) {
  static const std::map<std::string_view, unsigned char> kItems = {
      {"read", isc_tpb_read},
      {"write", isc_tpb_write},
      {"nowait", isc_tpb_nowait},
      {"wait", isc_tpb_wait},
      {"rec_version", isc_tpb_rec_version},
      {"no_rec_version", isc_tpb_no_rec_version},
      {"read_committed", isc_tpb_read_committed},
      {"concurrency", isc_tpb_concurrency},
      {"consistency", isc_tpb_consistency},
  };
  // The block is the version byte followed by one item per name, in order: {"read", "nowait"}
  // gives {isc_tpb_version3, isc_tpb_read, isc_tpb_nowait}. An empty list gives the version byte
  // alone, and a repeated name is pushed twice.
  std::vector<unsigned char> tpb{isc_tpb_version3};
  for (const std::string& param : params) {
    auto it = kItems.find(param);
    if (it == kItems.end()) throw EBugCheckError("Unknown transaction parameter \"" + param + "\"");
    tpb.push_back(it->second);
  }
  return tpb;
}

void TTransaction::StartTransaction() {
  if (Active()) throw EDatabaseError(ComposeStatusLine("Transaction already active"), 0);
  const std::vector<unsigned char> tpb = BuildTpb(params_);
  Firebird::IAttachment* attachment = database_.attachment();
  FbStatus status(database_.master());
  try {
    // handle_ is set only when startTransaction returns; on FbException it stays null, so the
    // transaction remains inactive.
    handle_ = attachment->startTransaction(status.get(), static_cast<unsigned>(tpb.size()),
                                           tpb.data());
    // The id is taken only after the server start succeeded, so a failed start leaves no B record.
    if (TStatementLog* log = TStatementLog::Active()) {
      log_id_ = log->NewId();
      log->Begin(log_id_, database_.LogId(), params_);
    }
  } catch (const FbException& e) {
    database_.RaiseStatus(e);
  }
}

void TTransaction::Commit() {
  if (!Active()) throw EDatabaseError(ComposeStatusLine("Transaction not active"), 0);
  FbStatus status(database_.master());
  try {
    handle_->commit(status.get());  // releases the interface on success
    // The handle is cleared and the end logged only after commit succeeds; on failure handle_ is
    // kept, so the transaction is still active and can be rolled back.
    handle_ = nullptr;
    LogEnd(true);
  } catch (const FbException& e) {
    database_.RaiseStatus(e);
  }
}

void TTransaction::Rollback() {
  if (!Active()) throw EDatabaseError(ComposeStatusLine("Transaction not active"), 0);
  // Cursors of this transaction end with it.
  for (TQuery* query : queries_) query->Close();
  FbStatus status(database_.master());
  try {
    handle_->rollback(status.get());
    handle_ = nullptr;
    LogEnd(false);
  } catch (const FbException& e) {
    database_.RaiseStatus(e);
  }
}

void TTransaction::LogEnd(bool committed) noexcept {
  // Zero means no B record was written for this transaction, so no C or R record is written
  // either.
  if (log_id_ == 0) return;
  if (TStatementLog* log = TStatementLog::Active()) {
    if (committed) {
      log->Commit(log_id_);
    } else {
      log->Rollback(log_id_);
    }
  }
  // Reset so a later call for the same transaction writes nothing.
  log_id_ = 0;
}

void TTransaction::OnConnectionClosed(bool graceful) noexcept {
  if (handle_ == nullptr) return;
  for (TQuery* query : queries_) query->Close();
  // Logged as a rollback whether or not the server rollback below succeeds.
  LogEnd(false);
  // The server rollback is tried only when graceful and still connected; every other case ends in
  // release below.
  if (graceful && database_.Connected()) {
    FbStatus status(database_.master());
    try {
      handle_->rollback(status.get());
      handle_ = nullptr;
      return;
    } catch (const FbException&) {
      // Dropped below; the server ends it with the connection.
    }
  }
  handle_->release();
  handle_ = nullptr;
}

}  // namespace nuvsec
