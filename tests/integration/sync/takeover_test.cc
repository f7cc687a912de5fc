// Taking hand-made users over, and the takeover report, against a real installation database:
// users and cards entered by hand before the first run, then the takeover pass (alone, or as a
// whole sync run with the real phases and scripted registry answers).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/db_error.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "protocol/buffer_protocol.h"
#include "sync/apply_pass.h"
#include "sync/groups.h"
#include "sync/record_rules.h"
#include "sync/schema.h"
#include "sync/sync_engine.h"
#include "sync/takeover.h"

namespace nuvsec {
namespace {

// The sync system ID both the pass and the engine run with; the SQL in the tests uses the literal
// 7, so the two must match.
constexpr std::int32_t kSystem = 7;
constexpr const char* kEventText = "Kasutajakirje liidese kontrolliall";
// The report's tab-separated column header, expected as the second report line.
constexpr const char* kHeader =
    "ID\tVALID\tFULLNAME\tTAV_NAME\tDEPARTMENT_ID\tDEPARTMENT_NAME\tOCCUPATION\tPERSON_CODE\t"
    "TAV_ISIKUKOOD\tISIC_NUMBER\tTAV_ISIC_NUMBER\tNOTES\tSYNC_SYSTEM\tSYNC_ID";

// A valid teacher's record of person `person` with card `card`.
TCardInfo Record(std::int32_t card, std::int32_t person) {
  // For card 1001 of person 100 this gives person code "38001010100", name "Registri Isik100" and
  // card number "T372000001001A", the values the report test expects.
  TCardInfo r;
  r.CardId = card;
  r.UserId = person;
  r.PersonCode = fmt::format("3800101{:04d}", person);
  r.FirstName = "Registri";
  r.LastName = fmt::format("Isik{}", person);
  r.CardNumber = fmt::format("T37200{:07d}A", card);
  r.ChipNumber = fmt::format("{:08X}", 0x10000 + card);
  r.CardActive = true;
  return r;
}

// One LogEvent call; the defaulted == lets whole event lists be compared.
struct Event {
  std::int32_t code;
  std::int64_t target;
  std::int64_t user;
  std::string text;
  friend bool operator==(const Event&, const Event&) = default;
};

class TakeoverTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database, connected and registered as the default one.
  void SetUp() override {
    database_ = std::make_unique<test::TestDatabase>();
    ASSERT_TRUE(database_->ok()) << database_->error();
    database_->Configure(db_);
    ASSERT_NO_THROW(db_.Connect());
    SetDefaultDatabase(&db_);
  }

  // The engine, built on db_, is destroyed before the queries are freed and the database
  // disconnected.
  void TearDown() override {
    engine_.reset();
    FreeQueries();
    CloseDBSettings(false);
    SetDefaultDatabase(nullptr);
    db_.Disconnect();
  }

  // The local card number of `record` in the installation's format.
  std::string LocalNumber(const TCardInfo& record) {
    // A throwaway context only to reach TRecordRules' card-number format, so hand-made cards carry
    // exactly the number the takeover looks for.
    TLogRecords journal;
    TSyncContext context(journal);
    return TRecordRules(context).CardNumberOf(record);
  }

  // Each statement commits in a transaction of its own, so the pass and the run see it.
  void Exec(const std::string& sql) { test::ExecCommitted(db_, sql); }

  std::vector<std::vector<TVariant>> Select(const std::string& sql) {
    std::vector<std::vector<TVariant>> rows;
    // No transaction is passed; the query runs on db_ and is freed before returning.
    auto query = NewQuery(sql, nullptr, &db_);
    query->ExecQuery();
    for (; !query->Eof(); query->Next()) rows.push_back(query->Row());
    FreeQuery(query, true);
    return rows;
  }
  TVariant Scalar(const std::string& sql) {
    const auto rows = Select(sql);
    // An empty result gives an empty TVariant rather than an error.
    return rows.empty() ? TVariant() : rows.front().front();
  }
  std::string Text(const std::string& sql) {
    std::string text;
    for (const auto& row : Select(sql)) {
      // Each value is followed by "|" and each row by a newline, so whole tables compare as one
      // string.
      for (const TVariant& v : row) text += v.AsString() + "|";
      text += "\n";
    }
    return text;
  }

  // A user entered by hand, with the card of `record` (by local card number); returns its ID.
  std::int64_t HandMadeUser(const TCardInfo& record, const std::string& first_name = "Käsitsi",
                            const std::string& department = "NULL") {
    // The ID comes from the generator before the insert, so the caller knows it; `first_name` and
    // `department` go into the SQL as written, so `department` must be NULL or a number.
    const std::int64_t id = Scalar("SELECT GEN_ID(GEN_USERS_ID, 1) FROM RDB$DATABASE").AsInt64();
    Exec(fmt::format("INSERT INTO USERS (ID, CLASS, FIRST_NAME, LAST_NAME, DEPARTMENT_ID) "
                     "VALUES ({}, 'USER', '{}', 'Tehtud', {})",
                     id, first_name, department));
    GiveCard(id, record);
    return id;
  }
  void GiveCard(std::int64_t user, const TCardInfo& record) {
    // The card has no sync columns set, so it is unclaimed; the "käsitsi" note reappears in the
    // report's NOTES column.
    Exec(fmt::format("INSERT INTO ACCESS_CARDS (USERID, CARD_NUMBER, NOTES) VALUES ({}, '{}', "
                     "'käsitsi')",
                     user, LocalNumber(record)));
  }

  TVariant UserColumn(std::int64_t id, const std::string& column) {
    return Scalar(fmt::format("SELECT {} FROM USERS WHERE ID = {}", column, id));
  }
  TVariant CardColumn(const TCardInfo& record, const std::string& column) {
    return Scalar(fmt::format("SELECT {} FROM ACCESS_CARDS WHERE CARD_NUMBER = '{}'", column,
                              LocalNumber(record)));
  }

  // The takeover pass alone (after the schema preparation a run does first), committed; with
  // `apply` the apply pass follows in the same transaction, as in a sync run.
  void TakeOver(const TSetupValues& setup, bool apply = false) {
    // A context set up as a run would set it: system 7, the shared records_ list, and events
    // captured into events_.
    TSyncContext context(journal_);
    context.setup = std::make_shared<const TSetupValues>(setup);
    context.SyncSystemId = kSystem;
    context.Database = &db_;
    auto transaction = NewWriteTransaction(&db_);
    context.Transaction = transaction.get();
    context.Records = &records_;
    context.LogEvent = [this](std::int32_t code, const TVariant& target, std::int64_t user,
                              const std::string& text) {
      events_.push_back({code, target.AsInt64(), user, text});
    };
    {
      // The schema is prepared before the takeover, which writes the custom USR_SYNC_ID_CARD
      // column, and groups are resolved before the rules and passes use them.
      PrepareSchema(context);
      TGroups groups(context);
      groups.ResolveGroups();
      TRecordRules rules(context);
      TakeOverUsers(context, rules);
      if (apply) TApplyPass(context, rules, groups).ApplyRecords();
      // The takeover, and the apply pass when asked, commit together.
      CommitIfActive(transaction.get());
    }
    FreeQueries("Sync");
    // Kept for the tests after the context goes away.
    errors_ = context.Log.ErrorText();
  }

  // A whole sync run with the real phases; the registry answers with records_.
  std::string SyncRun(const TSetupValues& setup) {
    // Built once per test, so the engine's state carries over between calls; the registry returns
    // records_ every time with a fixed change time.
    if (!engine_) {
      TSyncOwner owner;
      owner.OpenDatabase = [] {};
      owner.GetSchoolCards = [this](std::string_view, std::optional<TDateTime>& watermark,
                                    TCardsArray& cards) {
        cards = records_;
        watermark = TDateTime{45000.0};
      };
      owner.LogEvent = [this](std::int32_t code, const TVariant& target, std::int64_t user,
                              const std::string& text) {
        events_.push_back({code, target.AsInt64(), user, text});
      };
      engine_ = std::make_unique<TSyncEngine>(journal_, db_, committed_, std::move(owner),
                                              MakeEnginePhases());
    }
    TBufferProtocol response(32);
    engine_->SyncData(std::make_shared<const TSetupValues>(setup), kSystem, response);
    response.SetPosition(0);
    // Error count and error text are skipped; only the summary, or "" when absent, is returned.
    response.ReadInteger();
    response.ReadString();
    return response.Position() < response.GetSize() ? response.ReadString() : "";
  }

  // Every row the takeover may touch, as text (the columns that exist before the schema
  // preparation adds the custom ones).
  std::string Tables() {
    // Taken before and after a report-only run to show that it changed no row.
    return Text("SELECT ID, CLASS, FIRST_NAME, LAST_NAME, OCCUPATION, SYNC_SYSTEM, SYNC_ID, "
                "DELETED, VALID, DEPARTMENT_ID FROM USERS ORDER BY ID") +
           Text("SELECT * FROM ACCESS_CARDS ORDER BY ID");
  }

  std::unique_ptr<test::TestDatabase> database_;
  TDatabase db_;
  TLogRecords journal_;
  TCardsArray records_;
  std::vector<Event> events_;
  std::string errors_;
  std::atomic<bool> committed_{false};
  std::unique_ptr<TSyncEngine> engine_;
};

TEST_F(TakeoverTest, UserTakenOverKeepsItsIdAndTheApplyPassUpdatesIt) {
  records_ = {Record(501, 50)};
  // The user entered by hand carries the record's card, which is how the takeover finds it.
  const std::int64_t user = HandMadeUser(records_[0]);
  TakeOver(TSetupValues{});
  // Taken over: the user gets system 7, the person ID as SYNC_ID and the card ID in
  // USR_SYNC_ID_CARD, and the card is claimed with its own ID.
  EXPECT_EQ(UserColumn(user, "SYNC_SYSTEM").AsInt64(), kSystem);
  EXPECT_EQ(UserColumn(user, "SYNC_ID").AsInt64(), 50);
  EXPECT_EQ(UserColumn(user, "USR_SYNC_ID_CARD").AsInt64(), 501);
  EXPECT_EQ(CardColumn(records_[0], "SYNC_SYSTEM").AsInt64(), kSystem);
  EXPECT_EQ(CardColumn(records_[0], "SYNC_ID").AsInt64(), 501);
  EXPECT_EQ(events_, (std::vector<Event>{{11, user, -1, kEventText}}));

  // Again: nothing left to take, no second event; the apply pass updates the same user.
  TakeOver(TSetupValues{}, /*apply=*/true);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM USERS WHERE SYNC_SYSTEM = 7").AsInt64(), 1);
  EXPECT_EQ(UserColumn(user, "FIRST_NAME").AsString(), "Registri");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ACCESS_CARDS WHERE SYNC_SYSTEM = 7").AsInt64(), 1);
  EXPECT_EQ(errors_, "");
}

TEST_F(TakeoverTest, UsersThatAreNeverTaken) {
  struct Row {
    const char* name;
    std::int64_t owner;  // 0: a hand-made user of `department`
    const char* department;
    const char* included;
    const char* excluded;
    bool taken;
  };
  // owner 0 makes a hand-made user in `department`, -1 one already linked to this sync client, and
  // any other value gives the card to that existing row; the department lists appear with either
  // ";" or ", " between items.
  const Row rows[] = {
      {"user 1", 1, "NULL", "", "", false},
      {"a group row", 3, "NULL", "", "", false},
      {"a user of this sync client", -1, "NULL", "", "", false},
      {"department not included", 0, "11", "10", "", false},
      {"department excluded", 0, "10", "", "12, 10", false},
      {"department included", 0, "10", "10;12", "11", true},
      {"no department, no filters", 0, "NULL", "", "", true},
  };
  // Each row uses a new card and person, e.g. card 601 for person 6010, so earlier rows do not
  // interfere.
  std::int32_t card = 600;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++card;
    records_ = {Record(card, card * 10)};
    std::int64_t owner = row.owner;
    if (owner == 0) {
      owner = HandMadeUser(records_[0], "Käsitsi", row.department);
    } else if (owner == -1) {
      owner = HandMadeUser(records_[0]);
      // Marks the hand-made user as already belonging to this sync system.
      Exec(fmt::format("UPDATE USERS SET SYNC_SYSTEM = 7, SYNC_ID = 999 WHERE ID = {}", owner));
    } else {
      GiveCard(owner, records_[0]);
    }
    const TVariant system_before = UserColumn(owner, "SYNC_SYSTEM");
    events_.clear();
    TSetupValues setup;
    setup.IncludedDepartments = row.included;
    setup.ExcludedDepartments = row.excluded;
    TakeOver(setup);
    EXPECT_EQ(!events_.empty(), row.taken);
    if (row.taken) {
      EXPECT_EQ(UserColumn(owner, "SYNC_ID").AsInt64(), card * 10);
    } else {
      // When not taken, the user's system is unchanged and the card stays unclaimed.
      EXPECT_EQ(UserColumn(owner, "SYNC_SYSTEM"), system_before);
      EXPECT_TRUE(CardColumn(records_[0], "SYNC_SYSTEM").IsNull());
    }
  }
}

TEST_F(TakeoverTest, TwoCardsOfOnePersonOnTwoHandMadeUsersEndOnTheFirst) {
  // Two cards of person 70, each on its own hand-made user.
  records_ = {Record(701, 70), Record(702, 70)};
  const std::int64_t first = HandMadeUser(records_[0], "Esimene");
  const std::int64_t second = HandMadeUser(records_[1], "Teine");
  TakeOver(TSetupValues{});
  EXPECT_EQ(errors_, "");
  // Both cards end on the first user; the second card is claimed with its own ID, while the second
  // user stays unlinked and gets no event.
  EXPECT_EQ(CardColumn(records_[0], "USERID").AsInt64(), first);
  EXPECT_EQ(CardColumn(records_[1], "USERID").AsInt64(), first);
  EXPECT_EQ(CardColumn(records_[1], "SYNC_SYSTEM").AsInt64(), kSystem);
  EXPECT_EQ(CardColumn(records_[1], "SYNC_ID").AsInt64(), 702);
  EXPECT_EQ(UserColumn(first, "SYNC_ID").AsInt64(), 70);
  EXPECT_TRUE(UserColumn(second, "SYNC_SYSTEM").IsNull());
  EXPECT_EQ(events_, (std::vector<Event>{{11, first, -1, kEventText}}));
}

TEST_F(TakeoverTest, FailedCardMoveIsAnErrorEntryAndThePassGoesOn) {
  records_ = {Record(801, 80), Record(802, 80), Record(803, 81)};
  const std::int64_t first = HandMadeUser(records_[0]);
  HandMadeUser(records_[1]);
  const std::int64_t third = HandMadeUser(records_[2]);
  // The installation refuses to move the second card.
  Exec("CREATE EXCEPTION E_TEST_BLOCKED 'Card move blocked'");
  // The trigger rejects the update only when the second card's row is about to be claimed with
  // SYNC_ID 802.
  Exec(fmt::format("CREATE TRIGGER TEST_BLOCK_MOVE FOR ACCESS_CARDS BEFORE UPDATE AS BEGIN IF "
                   "(NEW.CARD_NUMBER = '{}' AND NEW.SYNC_ID = 802) THEN EXCEPTION "
                   "E_TEST_BLOCKED; END",
                   LocalNumber(records_[1])));
  TakeOver(TSetupValues{});
  const std::string prefix = fmt::format(
      "Viga kasutaja \"Registri Isik80\" lisakaardi \"{}\" kontrollialla võtmisel: ",
      LocalNumber(records_[1]));
  // The error names the user and the card that could not be moved and carries the database
  // message.
  EXPECT_EQ(errors_.rfind(prefix, 0), 0u) << errors_;
  EXPECT_NE(errors_.find("Card move blocked"), std::string::npos) << errors_;
  // The third user, another person, is still taken after the failure, so the pass goes on.
  EXPECT_EQ(events_, (std::vector<Event>{{11, first, -1, kEventText}, {11, third, -1, kEventText}}));
}

TEST_F(TakeoverTest, LinkModeTwoLinksTheCardOnly) {
  records_ = {Record(901, 90)};
  const std::int64_t user = HandMadeUser(records_[0]);
  TSetupValues setup;
  setup.LinkMode = lmByPersonCode;
  TakeOver(setup);
  // In link mode lmByPersonCode the user keeps no SYNC_SYSTEM or SYNC_ID, yet gets the card ID and
  // the card is claimed; the event is still raised.
  EXPECT_TRUE(UserColumn(user, "SYNC_SYSTEM").IsNull());
  EXPECT_TRUE(UserColumn(user, "SYNC_ID").IsNull());
  EXPECT_EQ(UserColumn(user, "USR_SYNC_ID_CARD").AsInt64(), 901);
  EXPECT_EQ(CardColumn(records_[0], "SYNC_SYSTEM").AsInt64(), kSystem);
  EXPECT_EQ(events_, (std::vector<Event>{{11, user, -1, kEventText}}));
}

TEST_F(TakeoverTest, ReportListsExactlyWhatTheTakeoverClaimsAndChangesNothing) {
  records_ = {Record(1001, 100), Record(1002, 101), Record(1003, 102), Record(1004, 103),
              Record(1005, 104)};
  // The fifth record is invalid, so its hand-made user is never listed.
  records_[4].CardActive = false;  // an invalid record is skipped
  const std::int64_t quoted = HandMadeUser(records_[0], "Mari \"Mutt\"", "10");
  const std::int64_t plain = HandMadeUser(records_[1]);
  // User 1 holds the third card and is never listed.
  GiveCard(1, records_[2]);  // user 1 is never listed
  HandMadeUser(records_[4]);
  const std::string number = LocalNumber(records_[0]);
  Exec(fmt::format("UPDATE USERS SET OCCUPATION = 'Õpetaja' WHERE ID = {}", quoted));

  TSetupValues report_only;
  report_only.ReportOnly = true;
  const std::string before = Tables();
  const std::string report = SyncRun(report_only);
  // The report-only run leaves every row as it was and logs no event.
  EXPECT_EQ(Tables(), before);
  EXPECT_TRUE(events_.empty());
  // Text values are double-quoted with inner quotes doubled; SYNC_SYSTEM and SYNC_ID are 0 for
  // users not yet linked.
  const std::string quoted_line = fmt::format(
      "{}\t1\t\"Mari \"\"Mutt\"\" Tehtud\"\t\"Registri Isik100\"\t10\t\"Õpilased\"\t\"Õpetaja\"\t"
      "\"\"\t\"38001010100\"\t\"{}\"\t\"T372000001001A\"\t\"käsitsi\"\t0\t0",
      quoted, number);
  // A user without a department shows 0 and an empty name.
  EXPECT_EQ(report, std::string("Järgnevad kasutajad võetakse liidese kontrollialla:\r\n") +
                        kHeader + "\r\n" + quoted_line + "\r\n" +
                        fmt::format("{}\t1\t\"Käsitsi Tehtud\"\t\"Registri Isik101\"\t0\t\"\"\t"
                                    "\"\"\t\"\"\t\"38001010101\"\t\"{}\"\t\"T372000001002A\"\t"
                                    "\"käsitsi\"\t0\t0",
                                    plain, LocalNumber(records_[1])));

  // The takeover with the same run data claims exactly those users.
  TSetupValues takeover;
  // A real takeover on the same data raises events for exactly the two users the report listed.
  takeover.TakeOverByCardNumber = true;
  SyncRun(takeover);
  std::set<std::int64_t> claimed;
  for (const Event& e : events_) claimed.insert(e.target);
  EXPECT_EQ(claimed, (std::set<std::int64_t>{quoted, plain}));

  // Nothing left to claim: the two header lines only; in link mode 2 the heading names cards.
  EXPECT_EQ(SyncRun(report_only),
            std::string("Järgnevad kasutajad võetakse liidese kontrollialla:\r\n") + kHeader);
  // With nothing left, the report is only the heading and header; lmByPersonCode changes the
  // heading.
  report_only.LinkMode = lmByPersonCode;
  report_only.PersonCodeRequired = true;
  EXPECT_EQ(SyncRun(report_only),
            std::string("Järgnevad kasutajate kaardid võetakse liidese kontrollialla:\r\n") +
                kHeader);
}

TEST_F(TakeoverTest, AnyOtherFailureEndsTheRun) {
  records_ = {Record(1101, 110)};
  HandMadeUser(records_[0]);
  TSetupValues setup;
  setup.TakeOverByCardNumber = true;
  setup.IncludedDepartments = "abc";  // not a list the database accepts
  try {
    SyncRun(setup);
    ADD_FAILURE() << "the run did not fail";
  } catch (const EDatabaseError& e) {
    // The failure is an EDatabaseError with the run's prefix and carries the rejected list.
    EXPECT_EQ(std::string(e.what()).rfind("Viga sünkroniseerimisel: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos) << e.what();
  }
  // Even a run that fails this way still commits.
  EXPECT_TRUE(committed_);
}

}  // namespace
}  // namespace nuvsec
