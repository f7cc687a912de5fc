#include "db/database.h"

#include <vector>

#include "base/debug_pipe.h"
#include "db/fb_status.h"
#include "db/query.h"
#include "db/statement_log.h"
#include "db/transaction.h"

namespace nuvsec {

using Firebird::FbException;
using Firebird::IXpbBuilder;

TDatabase::~TDatabase() { Disconnect(); }

void TDatabase::Connect() {
  if (Connected()) return;
  client_ = &LoadFbClient(library_name_);
  FbStatus status(client_->master);
  IXpbBuilder* dpb = nullptr;
  Firebird::IProvider* provider = nullptr;
  try {
    dpb = client_->master->getUtilInterface()->getXpbBuilder(status.get(), IXpbBuilder::DPB,
                                                             nullptr, 0);
    if (!user_name_.empty()) dpb->insertString(status.get(), isc_dpb_user_name, user_name_.c_str());
    if (!password_.empty()) dpb->insertString(status.get(), isc_dpb_password, password_.c_str());
    dpb->insertString(status.get(), isc_dpb_lc_ctype, charset_.c_str());
    dpb->insertInt(status.get(), isc_dpb_sql_dialect, sql_dialect_);
    provider = client_->master->getDispatcher();
    Firebird::IAttachment* attachment = provider->attachDatabase(
        status.get(), database_name_.c_str(), dpb->getBufferLength(status.get()),
        dpb->getBuffer(status.get()));
    attachment_.store(attachment);
    if (TStatementLog* log = TStatementLog::Active()) {
      log_id_ = log->NewId();
      log->Attach(log_id_);
    }
  } catch (const FbException& e) {
    if (dpb != nullptr) dpb->dispose();
    if (provider != nullptr) provider->release();
    // Not connected yet, so this is never taken for a lost connection.
    throw MapStatusVector(e.getStatus()->getErrors(), client_->interpret);
  }
  dpb->dispose();
  provider->release();
}

void TDatabase::Disconnect() {
  if (!Connected()) return;
  // Copy first: a handler may remove itself.
  std::vector<BeforeDisconnectHandler> handlers;
  for (const auto& [id, handler] : before_disconnect_) handlers.push_back(handler);
  for (const auto& handler : handlers) {
    try {
      handler();
    } catch (...) {
      // A failing handler must not keep the connection open.
    }
  }
  if (!Connected()) return;  // a handler's failure may have closed it as lost
  CloseHandles(true);
  LogDetach();
  Firebird::IAttachment* attachment = attachment_.exchange(nullptr);
  FbStatus status(client_->master);
  try {
    attachment->detach(status.get());  // releases the interface on success
  } catch (const FbException& e) {
    DebugLog("Detach failed: " +
             std::string(MapStatusVector(e.getStatus()->getErrors(), client_->interpret).what()));
    attachment->release();
  }
}

int TDatabase::AddBeforeDisconnect(BeforeDisconnectHandler handler) {
  const int id = next_handler_id_++;
  before_disconnect_.emplace(id, std::move(handler));
  return id;
}

void TDatabase::RemoveBeforeDisconnect(int id) { before_disconnect_.erase(id); }

Firebird::IAttachment* TDatabase::attachment() {
  Firebird::IAttachment* attachment = attachment_.load();
  if (attachment == nullptr) throw EDatabaseNotConnected();
  return attachment;
}

void TDatabase::RaiseStatus(const Firebird::IStatus* status) {
  EDatabaseError error =
      MapStatusVector(status->getErrors(), client_ != nullptr ? client_->interpret : nullptr);
  if (!error.IsLostConnection() && Connected() && !handling_lost_) {
    // Some failures on a dead connection report a client-side state error first (e.g. a
    // cursor whose close never reached the server); ask the server whether it is still there.
    FbStatus ping(client_->master);
    try {
      attachment_.load()->ping(ping.get());
    } catch (const FbException& e) {
      EDatabaseError ping_error = MapStatusVector(e.getStatus()->getErrors(), client_->interpret);
      if (ping_error.IsLostConnection()) error = std::move(ping_error);
    }
  }
  if (error.IsLostConnection() && Connected() && !handling_lost_) {
    handling_lost_ = true;
    if (on_lost_connect_) {
      try {
        on_lost_connect_(*this, error);
      } catch (...) {
        // The connection is closed below whatever the handler did.
      }
    }
    if (Connected()) {
      CloseHandles(false);
      LogDetach();
      Firebird::IAttachment* attachment = attachment_.exchange(nullptr);
      attachment->release();
    }
    handling_lost_ = false;
  }
  throw error;
}

void TDatabase::LogDetach() {
  if (log_id_ == 0) return;
  if (TStatementLog* log = TStatementLog::Active()) log->Detach(log_id_);
  log_id_ = 0;
}

void TDatabase::CloseHandles(bool graceful) {
  // Copies: the objects unregister while being closed.
  const std::vector<TQuery*> queries(queries_.begin(), queries_.end());
  for (TQuery* query : queries) query->OnConnectionClosed(graceful);
  const std::vector<TTransaction*> transactions(transactions_.begin(), transactions_.end());
  for (TTransaction* transaction : transactions) transaction->OnConnectionClosed(graceful);
}

}  // namespace nuvsec
