// The apply pass over N generated registry records against a fresh installation database on
// the test Firebird server (scripts/firebird.sh): the first sync into an empty database, a run
// with nothing changed and a run with 1% of the cards changed. Each is reported as time per
// record, which stays flat as N grows when the pass is linear.
//
// Needs NUVSEC_TEST_FB_HOST/PORT and ISC_USER/ISC_PASSWORD, as the integration tests do:
//   eval "$(scripts/firebird.sh env)" && build/bin/bench_apply_pass
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/database.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "sync/apply_pass.h"
#include "sync/groups.h"
#include "sync/record_rules.h"
#include "sync/schema.h"
#include "sync/sync_context.h"

namespace nuvsec {
namespace {

constexpr std::int32_t kSyncSystem = 7;
constexpr char kPrefixes[] = "SSSSSSTTZK";  // mostly students, some teachers, staff, guests

// N valid records; one person in four has two cards, the second later in the list.
TCardsArray GenerateRecords(int count) {
  TCardsArray records;
  records.reserve(count);
  for (int i = 0; i < count; ++i) {
    TCardInfo r;
    r.CardId = 100000 + i;
    r.UserId = 1 + i * 4 / 5;
    const char prefix = kPrefixes[r.UserId % 10];
    r.PersonCode = fmt::format("{}{:010d}", 3 + r.UserId % 4, r.UserId);
    r.FirstName = fmt::format("Eesnimi{}", r.UserId);
    r.LastName = fmt::format("Perekonnanimi{}", r.UserId);
    r.CardNumber = fmt::format("{}37200{:07d}A", prefix, r.CardId);
    r.ChipNumber = fmt::format("{:08X}", r.CardId);
    r.Phone = fmt::format("+372 5{:07d}", r.UserId);
    r.Email = fmt::format("isik{}@kool.ee", r.UserId);
    r.CardActive = true;
    r.PersonStatus = prefix == 'S' ? "õpilane" : "töötaja";
    r.DateActivation = TDateTime{45536.0 + i % 300};
    r.DateExpiration = TDateTime{46266.0 + i % 300};
    records.push_back(std::move(r));
  }
  return records;
}

class ApplyPassBench {
 public:
  explicit ApplyPassBench(int count) : records_(GenerateRecords(count)) {}
  ~ApplyPassBench() {
    FreeQueries();
    CloseDBSettings(false);
    SetDefaultDatabase(nullptr);
    db_.Disconnect();
  }

  bool Open(std::string& why) {
    if (!database_.ok()) {
      why = database_.error();
      return false;
    }
    database_.Configure(db_);
    db_.Connect();
    SetDefaultDatabase(&db_);
    TLogRecords journal;
    TSyncContext context(journal);
    auto transaction = NewWriteTransaction(&db_);
    context.Database = &db_;
    context.Transaction = transaction.get();
    context.SyncSystemId = kSyncSystem;
    PrepareSchema(context);
    CommitIfActive(transaction.get());
    return true;
  }

  // One committed apply pass; returns its seconds and fills the run's error count and number
  // of change records.
  double Run(std::int32_t& errors, std::int32_t& changes) {
    TLogRecords journal;
    TSyncContext context(journal);
    context.SyncSystemId = kSyncSystem;
    context.Database = &db_;
    auto transaction = NewWriteTransaction(&db_);
    context.Transaction = transaction.get();
    context.Records = &records_;
    TGroups groups(context);
    groups.ResolveGroups();
    TRecordRules rules(context);
    TApplyPass pass(context, rules, groups);
    const auto start = std::chrono::steady_clock::now();
    pass.ApplyRecords();
    transaction->Commit();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    FreeQueries("Sync");
    CloseDBSettings(false);
    errors = context.Log.ErrorCount();
    changes = 0;
    journal.SetPosition(0);
    for (; journal.Position() < journal.GetSize(); ++changes) TLogRecord::Decode(journal);
    return elapsed.count();
  }

  // Changes the expiration date and the phone number of every hundredth record (each the
  // last card of its person, so the person's user is updated too).
  void ChangeOnePercent() {
    for (std::size_t i = 1; i < records_.size(); i += 100) {
      records_[i].DateExpiration = TDateTime{records_[i].DateExpiration->days + 1};
      records_[i].Phone = "+372 5000 0000";
    }
  }

 private:
  test::TestDatabase database_;
  TDatabase db_;
  TCardsArray records_;
};

void BM_ApplyPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ApplyPassBench bench(count);
    std::string why;
    if (!bench.Open(why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::int32_t errors = 0, changes = 0;
    const double first = bench.Run(errors, changes);
    state.counters["first_errors"] = errors;
    state.counters["first_changes"] = changes;
    const double unchanged = bench.Run(errors, changes);
    state.counters["unchanged_changes"] = changes;
    bench.ChangeOnePercent();
    const double changed = bench.Run(errors, changes);
    state.counters["changed_changes"] = changes;
    state.counters["first_us_per_record"] = first * 1e6 / count;
    state.counters["unchanged_us_per_record"] = unchanged * 1e6 / count;
    state.counters["changed_us_per_record"] = changed * 1e6 / count;
    state.SetIterationTime(first + unchanged + changed);
  }
}

BENCHMARK(BM_ApplyPass)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nuvsec

BENCHMARK_MAIN();
