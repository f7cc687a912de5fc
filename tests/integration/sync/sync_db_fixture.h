// Integration-test support for the sync engine: a fresh installation database per suite and,
// per test, a run context with its own journal and a run transaction that is rolled back after
// the test (nothing a test writes through it is kept).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/db_utils.h"
#include "db/transaction.h"
#include "integration/db/db_fixture.h"
#include "protocol/log_records.h"
#include "sync/sync_context.h"

namespace nuvsec::test {

class SyncDatabaseTest : public ConnectedDatabaseTest {
 protected:
  void SetUp() override {
    ConnectedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    context_.Database = &db_;
    run_ = NewWriteTransaction(&db_);
    context_.Transaction = run_.get();
  }

  void TearDown() override {
    FreeQueries();
    context_.Transaction = nullptr;
    run_.reset();
    ConnectedDatabaseTest::TearDown();
  }

  // Replaces the context's settings snapshot with the defaults changed by `change`.
  void Settings(const std::function<void(TSetupValues&)>& change) {
    TSetupValues setup;
    change(setup);
    context_.setup = std::make_shared<const TSetupValues>(setup);
  }

  // One value of a one-row query on `transaction` (the run transaction when none is given).
  TVariant Scalar(const std::string& sql, TTransaction* transaction = nullptr) {
    auto query = NewQuery(sql, transaction != nullptr ? transaction : run_.get());
    query->ExecQuery();
    TVariant value = query->Eof() ? TVariant() : query->Field(0);
    query->Close();
    return value;
  }

  // Runs `sql` in a write transaction of its own and commits it.
  void Committed(const std::string& sql) { ExecCommitted(db_, sql); }

  // The change records posted so far.
  std::vector<TLogRecord> Journal() {
    std::vector<TLogRecord> records;
    journal_.SetPosition(0);
    while (journal_.Position() < journal_.GetSize()) records.push_back(TLogRecord::Decode(journal_));
    return records;
  }

  TLogRecords journal_;
  TSyncContext context_{journal_};
  std::unique_ptr<TTransaction> run_;
};

}  // namespace nuvsec::test
