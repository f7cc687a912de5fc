// The sync run's orchestration against a real database: the engine with scripted registry
// answers and recording phases, so the run's sequence, state and answer can be checked without
// the whole engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "protocol/buffer_protocol.h"
#include "base/errors.h"
#include "base/sync_lock.h"
#include "registry/registry_errors.h"
#include "support/process.h"
#include "sync/sync_engine.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

// Builds a registry card whose person ID is the card ID plus 1000, so Card(2) belongs to person
// 1002; only the IDs and names are set because the recording phases read nothing else.
TCardInfo Card(std::int32_t card_id, std::string first_name = "Mari") {
  TCardInfo card;
  card.CardId = card_id;
  card.UserId = card_id + 1000;
  card.FirstName = std::move(first_name);
  card.LastName = "Tamm";
  return card;
}

// Reduces a record list to its card IDs in order, so tests can check both which records are kept
// and where replacements land.
std::vector<std::int32_t> CardIds(const TCardsArray& records) {
  std::vector<std::int32_t> ids;
  for (const TCardInfo& r : records) ids.push_back(r.CardId);
  return ids;
}

// One scripted registry answer: the cards, the change time it reports (none: the watermark
// stays as asked), or a failure.
struct Answer {
  // An answer whose fetch throws ETAVError before anything is written back, so its cards and
  // change time are never used.
  static Answer Failure() {
    Answer a;
    a.fail = true;
    return a;
  }
  TCardsArray cards;
  // When set, it overwrites the watermark the engine passed in; when empty, the engine's watermark
  // comes back exactly as asked.
  std::optional<TDateTime> latest;
  bool fail = false;
};

// What one GetSchoolCards call received; an empty watermark is how the tests recognise a full
// fetch.
struct FetchCall {
  std::string school;
  std::optional<TDateTime> watermark;
};

// Phases that record their calls and do what the test asks.
class RecordingPhases : public ISyncPhases {
 public:
  // Points at the fixture's calls_, which the owner callbacks also fill, so phases and owner calls
  // form one ordered list; it is dereferenced unconditionally and must be set before a run.
  std::vector<std::string>* calls = nullptr;
  std::string fail_in;  // the phase that raises
  std::function<void(TSyncContext&)> on_apply;
  std::function<void(TSyncContext&)> on_resolve;

  // BeginRun and EndRun record themselves and never throw, so even a failed run's list ends with
  // "EndRun".
  void BeginRun(TSyncContext&) override { calls->push_back("BeginRun"); }
  void PrepareSchema(TSyncContext&) override { Call("PrepareSchema"); }
  void ResolveGroups(TSyncContext& context) override {
    Call("ResolveGroups");
    if (on_resolve) on_resolve(context);
  }
  void ReportTakeovers(TSyncContext& context) override {
    Call("ReportTakeovers");
    // These two lines are all the summary a report-only run answers with; the report-only test
    // expects them joined by CRLF.
    context.Log.AddSummaryLine("Järgnevad kasutajad võetakse liidese kontrollialla:");
    context.Log.AddSummaryLine("ID\tVALID");
  }
  void TakeOverUsers(TSyncContext&) override { Call("TakeOverUsers"); }
  // on_apply runs before the failure check, so its writes and counters exist when the phase
  // throws; the std::runtime_error gets the engine's "Viga sünkroniseerimisel: " prefix, while
  // EDisplayError messages from the other phases pass through unchanged.
  void ApplyRecords(TSyncContext& context) override {
    calls->push_back("ApplyRecords");
    if (on_apply) on_apply(context);
    if (fail_in == "ApplyRecords") throw std::runtime_error("apply failed");
  }
  void EndRun() noexcept override { calls->push_back("EndRun"); }

 private:
  // Records the call before throwing, so a failing phase still appears in the call list.
  void Call(const std::string& name) {
    calls->push_back(name);
    if (fail_in == name) throw EDisplayError(name + " failed");
  }
};

class SyncEngineTest : public test::ConnectedDatabaseTest {
 protected:
  void SetUp() override {
    ConnectedDatabaseTest::SetUp();
    // A failed connection leaves no engine to build.
    if (HasFatalFailure()) return;
    MakeEngine();
  }

  // The engine as at a service start.
  void MakeEngine() {
    // Dropping the old engine first gives every call a fresh record list, watermark, counters and
    // full-sync countdown; the countdown table relies on this for each of its rows.
    engine_.reset();
    auto phases = std::make_unique<RecordingPhases>();
    phases->calls = &calls_;
    // Non-owning pointer into the phases the engine owns; it is valid only while engine_ lives.
    phases_ = phases.get();
    TSyncOwner owner;
    // Reads phases_->fail_in at call time, so a failure chosen after the engine is built still
    // takes effect.
    owner.OpenDatabase = [this] {
      calls_.push_back("OpenDatabase");
      if (phases_->fail_in == "OpenDatabase") {
        throw EDisplayError("Viga andmebaasi ühenduse loomisel: down");
      }
    };
    // Records the school and the incoming watermark, runs on_fetch_, then consumes the front
    // answer; with no answers left it delivers the default Answer: no cards and an unchanged
    // watermark.
    owner.GetSchoolCards = [this](std::string_view school, std::optional<TDateTime>& watermark,
                                  TCardsArray& cards) {
      calls_.push_back("GetSchoolCards");
      fetches_.push_back({std::string(school), watermark});
      if (on_fetch_) on_fetch_();
      const Answer answer = answers_.empty() ? Answer{} : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      // Throwing before cards and watermark are assigned leaves both outputs as the engine passed
      // them.
      if (answer.fail) throw ETAVError("HTTP/1.1 500 Internal Server Error\r\n{}");
      cards = answer.cards;
      if (answer.latest) watermark = answer.latest;
    };
    // Events are discarded; these tests check the journal and reply instead.
    owner.LogEvent = [](std::int32_t, const TVariant&, std::int64_t, const std::string&) {};
    // The engine shares journal_, db_ and committed_ with the fixture, which reads them after each
    // run.
    engine_ = std::make_unique<TSyncEngine>(journal_, db_, committed_, std::move(owner),
                                            std::move(phases));
    // The error-file test lists this temporary folder to find what a debug-mode run wrote.
    engine_->SetDebugLogFolder(dir_.path());
  }

  void TearDown() override {
    engine_.reset();
    ConnectedDatabaseTest::TearDown();
  }

  // The decoded reply; summary stays empty when the response ends after the error text.
  struct Reply {
    std::int32_t errors = 0;
    std::string error_text;
    std::optional<std::string> summary;
  };

  // One run; the reply as the core service decodes it.
  Reply Run(const std::function<void(TSetupValues&)>& change = {}) {
    // Each run starts from setup_ with School "Kool"; `change` is applied last, so it may override
    // either.
    TSetupValues values = setup_;
    values.School = "Kool";
    if (change) change(values);
    // Only calls_ is cleared per run; fetches_ and answers_ span runs, so fetches_.at(1) is the
    // second run's fetch.
    calls_.clear();
    TBufferProtocol response(32);
    engine_->SyncData(std::make_shared<const TSetupValues>(values), 7, response);
    response.SetPosition(0);
    Reply reply;
    // Decoded in wire order: error count, error text, then an optional summary string.
    reply.errors = response.ReadInteger();
    reply.error_text = response.ReadString();
    if (response.Position() < response.GetSize()) reply.summary = response.ReadString();
    // Fails the test if the response holds anything after the summary.
    EXPECT_EQ(response.Position(), response.GetSize());
    return reply;
  }

  // The message of the failure a run raises (empty when it did not raise).
  std::string FailedRun(const std::function<void(TSetupValues&)>& change = {}) {
    // Run's own expectations are skipped when SyncData throws; only the message is returned.
    try {
      Run(change);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::vector<std::string> calls_;
  std::vector<FetchCall> fetches_;
  std::vector<Answer> answers_;
  std::function<void()> on_fetch_;
  RecordingPhases* phases_ = nullptr;
  TSetupValues setup_;
  TLogRecords journal_;
  std::atomic<bool> committed_{false};
  test::TempDir dir_;
  std::unique_ptr<TSyncEngine> engine_;
};

// The journal record posted before the run must be gone afterwards, showing that the run empties
// the journal when it starts.
TEST_F(SyncEngineTest, PhasesInOrderAndTheSixSummaryLines) {
  // The journal still holds a record of an earlier run.
  journal_.NewRecord();
  journal_.PostRecord();
  // One answer with three cards and a change time, so this first full run also sets the watermark.
  answers_ = {{{Card(1), Card(2), Card(3)}, TDateTime{45000.5}}};
  // Counters feed the summary: 2 inserted + 1 updated gives 3 total changes and 3 in the last
  // cycle.
  phases_->on_apply = [](TSyncContext& context) {
    context.Counters.UsersInserted = 2;
    context.Counters.UsersUpdated = 1;
    context.Counters.UsersInDatabase = 3;
  };
  const Reply reply = Run();
  EXPECT_EQ(calls_, (std::vector<std::string>{"BeginRun", "OpenDatabase", "PrepareSchema",
                                              "ResolveGroups", "GetSchoolCards", "ApplyRecords",
                                              "EndRun"}));
  EXPECT_EQ(reply.errors, 0);
  EXPECT_EQ(reply.error_text, "");
  ASSERT_TRUE(reply.summary);
  const std::string prefix =
      "TAV liidesest laetud kirjete arv: 3\r\nKasutajate arv andmebaasis: 3\r\n"
      "Kokku muudatusi: 3\r\nMuudatusi viimases tsüklis: 3\r\nTAV liidese päringu aeg: ";
  // Only the prefix is compared because the query time and sync time that follow vary between
  // runs.
  EXPECT_EQ(reply.summary->substr(0, prefix.size()), prefix) << *reply.summary;
  EXPECT_NE(reply.summary->find("\r\nSünkroniseerimise aeg: "), std::string::npos);
  EXPECT_EQ(fetches_.at(0).school, "Kool");
  EXPECT_TRUE(committed_);
  EXPECT_EQ(journal_.GetSize(), 0);  // emptied when the run started
  // After a successful first run the next run is incremental.
  EXPECT_FALSE(engine_->FullSync());

  // Total changes add up over runs; the last cycle counts only its own.
  phases_->on_apply = [](TSyncContext& context) { context.Counters.UsersDeleted = 4; };
  const Reply second = Run();
  EXPECT_NE(second.summary->find("Kokku muudatusi: 7\r\nMuudatusi viimases tsüklis: 4\r\n"),
            std::string::npos)
      << *second.summary;
  EXPECT_EQ(engine_->LastOutcome().Changes, 4);
  EXPECT_EQ(engine_->LastOutcome().Records, 3);
  EXPECT_FALSE(engine_->LastOutcome().Failed);
}

TEST_F(SyncEngineTest, FullSyncCountdownByInterval) {
  struct Row {
    const char* name;
    int interval;
    bool cards;  // the registry delivers cards (an empty record list never counts down)
    std::vector<bool> full;
  };
  // Each vector gives, run by run, whether the fetch is full; with interval 2 that is full,
  // incremental, incremental, full, and so on.
  const Row rows[] = {
      {"every third run", 2, true, {true, false, false, true, false, false, true, false}},
      {"every run", 0, true, {true, true, true, true}},
      {"only the first", -1, true, {true, false, false, false, false}},
      {"every second run", 1, true, {true, false, true, false, true}},
      {"empty list never counts down", 2, false, {true, false, false, false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh engine per row makes each row's first run full.
    MakeEngine();
    for (std::size_t run = 0; run < row.full.size(); ++run) {
      SCOPED_TRACE(run + 1);
      // Each run reports a later change time, so the watermark moves on every run.
      answers_ = {{row.cards ? TCardsArray{Card(1)} : TCardsArray{}, TDateTime{45000.0 + run}}};
      fetches_.clear();
      Run([&](TSetupValues& v) { v.FullSyncInterval = row.interval; });
      ASSERT_EQ(fetches_.size(), 1u);
      EXPECT_EQ(!fetches_[0].watermark.has_value(), row.full[run]);
    }
  }
}

// The first run loads cards 1, 2 and 3; the second, incremental answer replaces cards 2 and 1
// where they stand and appends card 4, whose two copies leave one entry.
TEST_F(SyncEngineTest, IncrementalFetchReplacesInPlaceAndAppends) {
  answers_ = {{{Card(1), Card(2), Card(3)}, TDateTime{45000.0}},
              {{Card(2, "Liis"), Card(4), Card(4, "Kadri"), Card(1, "Anu")}, TDateTime{45001.0}},
              {{Card(9)}, TDateTime{45002.0}}};
  Run();
  Run();
  // The incremental fetch asks from the change time the first fetch reported.
  EXPECT_EQ(fetches_.at(1).watermark, TDateTime{45000.0});
  EXPECT_EQ(CardIds(engine_->Records()), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(engine_->Records()[0].FirstName, "Anu");
  EXPECT_EQ(engine_->Records()[1].FirstName, "Liis");
  EXPECT_EQ(engine_->Records()[3].FirstName, "Kadri");  // the later of two in one answer
  // A full sync replaces the list with what it fetched.
  Run([](TSetupValues& v) { v.FullSyncInterval = 0; });
  EXPECT_FALSE(fetches_.at(2).watermark);
  EXPECT_EQ(CardIds(engine_->Records()), (std::vector<std::int32_t>{9}));
}

TEST_F(SyncEngineTest, FailedFetchLeavesListWatermarkAndFullSyncFlag) {
  // The first (full) fetch fails: the next run is full again.
  answers_ = {Answer::Failure(), {{Card(1), Card(2)}, TDateTime{45000.0}}, Answer::Failure(),
              {{Card(2, "Liis")}, std::nullopt}, {{Card(3)}, TDateTime{45003.0}}};
  // The first, full fetch fails with the scripted registry error.
  try {
    Run();
    ADD_FAILURE() << "the run did not fail";
  } catch (const ETAVError& e) {  // the registry's error keeps its class
    EXPECT_EQ(std::string(e.what()),
              "Viga kirjete laadimisel TAV liidesest: HTTP/1.1 500 Internal Server Error\r\n{}");
  }
  // Because the full fetch failed, the next run must be full again; EndRun still ran.
  EXPECT_TRUE(engine_->FullSync());
  EXPECT_EQ(calls_.back(), "EndRun");
  // The second run is full, loads cards 1 and 2 and sets the watermark to 45000.
  Run();
  EXPECT_FALSE(fetches_.at(1).watermark);
  EXPECT_EQ(engine_->Watermark(), TDateTime{45000.0});

  // An incremental fetch that fails: the same fetch is repeated next time.
  EXPECT_NE(FailedRun(), "");
  EXPECT_EQ(fetches_.at(2).watermark, TDateTime{45000.0});
  EXPECT_EQ(engine_->Watermark(), TDateTime{45000.0});
  EXPECT_EQ(CardIds(engine_->Records()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(engine_->LastOutcome().Failed);

  // A successful fetch that reports no change time keeps the watermark it had.
  Run();
  EXPECT_EQ(fetches_.at(3).watermark, TDateTime{45000.0});
  EXPECT_EQ(engine_->Watermark(), TDateTime{45000.0});
  EXPECT_EQ(engine_->Records()[1].FirstName, "Liis");
  // The fifth fetch again asks from 45000 and moves the watermark to the 45003 it reports.
  Run();
  EXPECT_EQ(fetches_.at(4).watermark, TDateTime{45000.0});
  EXPECT_EQ(engine_->Watermark(), TDateTime{45003.0});
}

TEST_F(SyncEngineTest, FailingPhaseEndsTheRun) {
  struct Row {
    const char* phase;
    const char* message;
    std::vector<std::string> calls;
  };
  // Each row lists the calls up to the failing phase, then only EndRun: later phases are skipped
  // but the run is still closed.
  const Row rows[] = {
      {"OpenDatabase", "Viga andmebaasi ühenduse loomisel: down",
       {"BeginRun", "OpenDatabase", "EndRun"}},
      {"PrepareSchema", "PrepareSchema failed", {"BeginRun", "OpenDatabase", "PrepareSchema", "EndRun"}},
      {"ResolveGroups", "ResolveGroups failed",
       {"BeginRun", "OpenDatabase", "PrepareSchema", "ResolveGroups", "EndRun"}},
      {"ApplyRecords", "Viga sünkroniseerimisel: apply failed",
       {"BeginRun", "OpenDatabase", "PrepareSchema", "ResolveGroups", "GetSchoolCards",
        "ApplyRecords", "EndRun"}},
  };
  // A successful run first, so there is a record list and a watermark to keep.
  answers_ = {{{Card(1)}, TDateTime{45000.0}}};
  // A successful run first, so every row fails against an existing list and watermark.
  Run();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    phases_->fail_in = row.phase;
    // Refilled per row because the rows that fail before the fetch leave the answer unconsumed.
    answers_ = {{{Card(1), Card(2)}, TDateTime{45001.0}}};
    const std::int32_t countdown = engine_->FullSyncCountdown();
    EXPECT_EQ(FailedRun(), row.message);
    EXPECT_EQ(calls_, row.calls);
    EXPECT_TRUE(engine_->LastOutcome().Failed);
    EXPECT_EQ(engine_->LastOutcome().Failure, row.message);
    // Every failed run still counts the full-sync countdown down by one, whichever phase failed.
    EXPECT_EQ(engine_->FullSyncCountdown(), countdown - 1);
  }
  phases_->fail_in.clear();
}

TEST_F(SyncEngineTest, ApplyFailureCommitsWhatWasWritten) {
  answers_ = {{{Card(1)}, TDateTime{45000.0}}};
  phases_->fail_in = "ApplyRecords";
  phases_->on_apply = [](TSyncContext& context) {
    // Writes through the run's own transaction and database, so the update belongs to the run's
    // work.
    auto query = NewQuery("UPDATE USERS SET OCCUPATION = 'written' WHERE ID = 1",
                          context.Transaction, context.Database);
    query->ExecQuery();
    FreeQuery(query, false);
  };
  // The apply failure ends the run, yet the run still commits: committed_ is set and a query
  // outside the run sees the written value.
  EXPECT_EQ(FailedRun(), "Viga sünkroniseerimisel: apply failed");
  EXPECT_TRUE(committed_);
  auto check = NewQuery("SELECT OCCUPATION FROM USERS WHERE ID = 1", nullptr, &db_);
  check->ExecQuery();
  EXPECT_EQ(check->FieldByName("OCCUPATION").AsString(), "written");
  FreeQuery(check, true);
}

TEST_F(SyncEngineTest, SyncLockHeldOnlyForTheDatabaseWork) {
  // Another thread tries the lock while a phase runs; it gets it only if the run does not hold
  // it. The attempt outlives the phase, so a held lock is released when the run ends.
  std::vector<std::future<void>> attempts;
  std::vector<std::string> free_in;
  // Starts a thread that takes the sync lock and waits up to 2 seconds; if the thread finishes,
  // the run did not hold the lock in that phase. The future is kept in `attempts` because a
  // discarded std::async future would block in its destructor until the lock was free, which would
  // stall the run.
  auto probe = [&](const std::string& where) {
    attempts.push_back(std::async(std::launch::async, [] {
      TSyncLockGuard guard(SyncLock(), "probe");
    }));
    if (attempts.back().wait_for(2s) == std::future_status::ready) free_in.push_back(where);
  };
  phases_->on_resolve = [&](TSyncContext&) { probe("ResolveGroups"); };
  on_fetch_ = [&] { probe("FetchCards"); };
  phases_->on_apply = [&](TSyncContext&) { probe("ApplyRecords"); };
  answers_ = {{{Card(1)}, TDateTime{45000.0}}};
  Run();
  // Lets the pending attempts take the lock after the run releases it, before the check.
  for (auto& attempt : attempts) attempt.wait();
  // The lock is free while groups are resolved and cards fetched, and held during the apply pass.
  EXPECT_EQ(free_in, (std::vector<std::string>{"ResolveGroups", "FetchCards"}));
}

TEST_F(SyncEngineTest, ReportOnlyRunsAreFullAndReportInsteadOfApplying) {
  // Two answers, one for each of the two report-only runs.
  answers_ = {{{Card(1)}, TDateTime{45000.0}}, {{Card(1)}, TDateTime{45001.0}}};
  auto report_only = [](TSetupValues& v) {
    v.ReportOnly = true;
    v.TakeOverByCardNumber = true;
  };
  Run(report_only);
  const Reply reply = Run(report_only);
  // The second report-only run still fetches without a watermark, so report-only runs are always
  // full.
  EXPECT_FALSE(fetches_.at(1).watermark);
  // ReportTakeovers takes the place of TakeOverUsers and ApplyRecords.
  EXPECT_EQ(calls_, (std::vector<std::string>{"BeginRun", "OpenDatabase", "PrepareSchema",
                                              "ResolveGroups", "GetSchoolCards",
                                              "ReportTakeovers", "EndRun"}));
  EXPECT_EQ(reply.summary, "Järgnevad kasutajad võetakse liidese kontrollialla:\r\nID\tVALID");
  EXPECT_TRUE(engine_->LastOutcome().ReportOnly);

  // Switched back, the takeover runs before the apply pass.
  answers_ = {{{Card(1)}, TDateTime{45002.0}}};
  // Without ReportOnly, TakeOverByCardNumber adds TakeOverUsers ahead of ApplyRecords.
  Run([](TSetupValues& v) { v.TakeOverByCardNumber = true; });
  EXPECT_EQ(calls_, (std::vector<std::string>{"BeginRun", "OpenDatabase", "PrepareSchema",
                                              "ResolveGroups", "GetSchoolCards",
                                              "TakeOverUsers", "ApplyRecords", "EndRun"}));
}

TEST_F(SyncEngineTest, ErrorsAnsweredJournalledAndFiledInDebugMode) {
  phases_->on_apply = [](TSyncContext& context) {
    // AddError formats like printf; the reply joins separate entries with an empty line between
    // them, as the expected text shows.
    context.Log.AddError("Kaart %s on vigane", "S1");
    context.Log.AddError("Rida üks\r\nRida kaks");
  };
  auto error_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  // One answer for each of the two runs below.
  answers_ = {{{Card(1)}, TDateTime{45000.0}}, {{Card(1)}, TDateTime{45000.0}}};
  const Reply off = Run();
  EXPECT_EQ(off.errors, 2);
  EXPECT_EQ(off.error_text, "Kaart S1 on vigane\r\n\r\nRida üks\r\nRida kaks");
  EXPECT_TRUE(off.summary);
  // Without DebugMode no error file is written.
  EXPECT_TRUE(error_files().empty());
  // Two error records in the journal (304, the text in Params[1]).
  journal_.SetPosition(0);
  const TLogRecord first = TLogRecord::Decode(journal_);
  EXPECT_EQ(first.EventCode, 304);
  EXPECT_EQ(first.Params[1], "Kaart S1 on vigane");

  // With DebugMode the same errors are also written to one file in the debug folder.
  Run([](TSetupValues& v) { v.DebugMode = true; });
  const auto files = error_files();
  ASSERT_EQ(files.size(), 1u);
  // "yyyy-mm-dd_hh-nn-ss" directly followed by the fixed part.
  EXPECT_EQ(files[0].size(), 19 + std::string("tav_local_errors.txt").size()) << files[0];
  EXPECT_EQ(files[0].substr(19), "tav_local_errors.txt");
  // The file holds the same joined error text plus a closing CRLF.
  EXPECT_EQ(test::ReadFile(dir_.File(files[0])),
            "Kaart S1 on vigane\r\n\r\nRida üks\r\nRida kaks\r\n");
}

}  // namespace
}  // namespace nuvsec
