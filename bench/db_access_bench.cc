// bench_db_access: the database access layer under the sync's heaviest loads, one step per
// call so a statement log (NUVSEC_STATEMENT_LOG) can record each step alone for
// statement_floor to replay.
//
// usage: bench_db_access --database NAME STEP [N]
//   setup           registers the custom columns the sync's statements use (USR_*)
//   insert N        N users and their N cards inserted in one write transaction, through
//                   TQuery with kept prepared statements and parameters bound by name
//   update N        the same N users and cards updated with unchanged values
//   returning N     N users updated with RETURNING and N events logged by EXECUTE PROCEDURE
//   post N          N new users posted through the users dataset (key from the generator,
//                   insert, re-read), then each edited and posted again
//   locate N        the users dataset opened and ordered as the apply pass does, then every
//                   one of N users located by SYNC_SYSTEM and SYNC_ID (in a shuffled order),
//                   and by personal code, searching on from the row found
// User and password come from ISC_USER and ISC_PASSWORD. Each step prints one line of
// key=value figures: wall_s, cpu_s, round_trips (TCP data segments sent; 0 embedded).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/dataset.h"
#include "db/db_utils.h"
#include "db/query.h"
#include "db/transaction.h"
#include "round_trips.h"

namespace {

using nuvsec::TDatabase;
using nuvsec::TDataSet;
using nuvsec::TDateTime;
using nuvsec::TQuery;
using nuvsec::TTransaction;
using nuvsec::TVariant;

// Sync system id written to every user and card. Post uses the next id, kSyncSystem + 1, so its
// rows never pass the filter of the dataset that Locate opens.
constexpr int kSyncSystem = 7;

// The sync's own statement texts.
constexpr const char* kUsersInsert =
    "INSERT INTO USERS( ID, LAST_NAME, FIRST_NAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
    "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION ) VALUES( :ID, :LAST_NAME, :FIRST_NAME, :EMAIL, "
    ":PHONE_NUMBER, :PICTURE, :OCCUPATION, :SYNC_SYSTEM, :SYNC_ID, :USR_SYNC_ID_CARD, :VALID, "
    ":DEPARTMENT_ID, :USR_PERSON_CODE, :USR_TIME_ACTIVATION, :USR_TIME_DEACTIVATION )";
// Matches the row by :OLD_ID and also sets DELETED, which the insert leaves out, so Update binds
// OLD_ID and DELETED itself before BindUser fills the remaining columns.
constexpr const char* kUsersUpdate =
    "UPDATE USERS SET LAST_NAME = :LAST_NAME, FIRST_NAME = :FIRST_NAME, EMAIL = :EMAIL, "
    "PHONE_NUMBER = :PHONE_NUMBER, PICTURE = :PICTURE, OCCUPATION = :OCCUPATION, SYNC_SYSTEM = "
    ":SYNC_SYSTEM, SYNC_ID = :SYNC_ID, USR_SYNC_ID_CARD = :USR_SYNC_ID_CARD, DELETED = :DELETED, "
    "VALID = :VALID, DEPARTMENT_ID = :DEPARTMENT_ID, USR_PERSON_CODE = :USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION = :USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION = :USR_TIME_DEACTIVATION "
    "WHERE ID = :OLD_ID";
// The card's USERID comes from a subquery on the user's SYNC_SYSTEM and SYNC_ID, so the matching
// user must already exist in the same transaction; this is why Insert executes the user statement
// before the card statement in each round.
constexpr const char* kCardsInsert =
    "INSERT INTO ACCESS_CARDS(     ID,     USERID,     CARD_NUMBER,     CARD_CODE,     "
    "ACCESS_MODE,     SYNC_SYSTEM,     SYNC_ID,     NOTES,     INCEPTION,     EXPIRATION ) "
    "VALUES(     :ID,     (SELECT ID FROM USERS WHERE DELETED = 0 AND SYNC_SYSTEM = :SYNC_SYSTEM "
    "AND SYNC_ID = :USER_SYNC_ID),     :CARD_NUMBER,     :CARD_CODE,     :ACCESS_MODE,     "
    ":SYNC_SYSTEM,     :SYNC_ID,     :NOTES,     :INCEPTION,     :EXPIRATION )";
// Unlike the insert, this statement has no :SYNC_ID, so Update binds only OLD_ID on top of
// BindCard.
constexpr const char* kCardsUpdate =
    "UPDATE ACCESS_CARDS SET     USERID = (SELECT ID FROM USERS WHERE DELETED = 0 AND "
    "SYNC_SYSTEM = :SYNC_SYSTEM AND SYNC_ID = :USER_SYNC_ID),     CARD_NUMBER = :CARD_NUMBER,     "
    "CARD_CODE = :CARD_CODE,     ACCESS_MODE = :ACCESS_MODE,     NOTES = :NOTES,     INCEPTION = "
    ":INCEPTION,     EXPIRATION = :EXPIRATION WHERE     ID = :OLD_ID";
// RETURNING makes this UPDATE yield one row per matched user, which Returning reads through Eof
// and Field(0) before closing the query.
constexpr const char* kUsersTouch =
    "UPDATE USERS SET VALID = :VALID WHERE ID = :ID RETURNING ID, FULLNAME, DEPARTMENT_ID";
// The eighth argument is a literal NULL and takes no parameter; the other thirteen are all bound
// by name in Returning.
constexpr const char* kLogEvent =
    "EXECUTE PROCEDURE PR_LOG_EVENT(   :COMPONENT_ID,   :USER_ID,   :TARGET_USER_ID,   "
    ":LOG_TIME,   :PRIORITY,   :EVENT_CODE,   :OBJECT_ID,   NULL,   :PARAM1,   :PARAM2,   "
    ":PARAM3,   :PARAM4,   :PARAM5,   :ALARMS)";
// With MATCH_ANY bound to 0, only rows of the bound SYNC_SYSTEM pass the filter; a value of 1
// would admit every user that is not a group.
constexpr const char* kUsersDataset =
    "SELECT ID, LAST_NAME, FIRST_NAME, FULLNAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
    "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, DELETED, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
    "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION FROM USERS WHERE ((SYNC_SYSTEM = :SYNC_SYSTEM) OR "
    "(CAST(:MATCH_ANY AS SMALLINT) = 1)) AND CLASS <> 'GROUP' ORDER BY SYNC_SYSTEM, SYNC_ID, "
    "USR_SYNC_ID_CARD, VALID";

// BindUser and Post pick the last name by i % 7 and the first name by (i / 7) % 7, so user 9 is
// Mänd Jaan and the pair of names repeats every 49 users.
const char* const kFirstNames[] = {"Mari", "Jaan", "Õie", "Kalev", "Liis", "Peeter", "Ülle"};
const char* const kLastNames[] = {"Tamm", "Kask", "Mänd", "Saar", "Sepp", "Põder", "Kuusk"};

std::int64_t UserId(int i) { return 10'000'000 + i; }  // clear of the generators' keys
// Cards use the same offset in their own table, so user i and card i both get the id 10,000,000 +
// i.
std::int64_t CardId(int i) { return 10'000'000 + i; }
// User and card sync ids have different bases: user 3 has SYNC_ID 500003 and its card 100003,
// which is also stored on the user as USR_SYNC_ID_CARD.
std::int64_t UserSyncId(int i) { return 500000 + i; }
std::int64_t CardSyncId(int i) { return 100000 + i; }
// Two users in a hundred share a personal code, as persons with two cards in link mode 2 do.
std::string PersonCode(int i) { return std::to_string(39001010000LL + (i % 50 == 1 ? i - 1 : i)); }

// Binds every user column except the key (ID or OLD_ID) and DELETED, which the callers set, so one
// binding serves both the insert and the update. Every tenth user is a teacher; PICTURE and
// USR_TIME_DEACTIVATION get an empty TVariant.
void BindUser(TQuery& q, int i) {
  q.SetParamByName("LAST_NAME", kLastNames[i % 7]);
  q.SetParamByName("FIRST_NAME", kFirstNames[(i / 7) % 7]);
  q.SetParamByName("EMAIL", "opilane" + std::to_string(i) + "@kool.edu.ee");
  q.SetParamByName("PHONE_NUMBER", "+3725" + std::to_string(1000000 + i));
  q.SetParamByName("PICTURE", TVariant());
  q.SetParamByName("OCCUPATION", i % 10 == 0 ? "teacher" : "student");
  q.SetParamByName("SYNC_SYSTEM", kSyncSystem);
  q.SetParamByName("SYNC_ID", UserSyncId(i));
  q.SetParamByName("USR_SYNC_ID_CARD", CardSyncId(i));
  q.SetParamByName("VALID", 1);
  q.SetParamByName("DEPARTMENT_ID", 10);
  q.SetParamByName("USR_PERSON_CODE", PersonCode(i));
  q.SetParamByName("USR_TIME_ACTIVATION", TDateTime{45170.0});
  q.SetParamByName("USR_TIME_DEACTIVATION", TVariant());
}

// Binds the card columns that insert and update share; ID and SYNC_ID (insert) or OLD_ID (update)
// are left to the callers. USER_SYNC_ID ties the card to user i through the statements' subquery.
void BindCard(TQuery& q, int i) {
  q.SetParamByName("SYNC_SYSTEM", kSyncSystem);
  q.SetParamByName("USER_SYNC_ID", UserSyncId(i));
  q.SetParamByName("CARD_NUMBER", "S372" + std::to_string(100000000 + i));
  q.SetParamByName("CARD_CODE", 8642);
  q.SetParamByName("ACCESS_MODE", 4);
  q.SetParamByName("NOTES", TVariant());
  q.SetParamByName("INCEPTION", TDateTime{45170.0});
  q.SetParamByName("EXPIRATION", TDateTime{46630.0});
}

// Adds user and system time; seconds and microseconds are summed apart, so 3 s 600000 µs user plus
// 0 s 600000 µs system give 3 + 1.2 = 4.2.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `work` and prints its figures.
void Measure(const std::string& step, int n, const std::function<void()>& work) {
  // Both counters are read before work and subtracted after it, so the printed figures cover only
  // this step; the default port 0 counts segments on every TCP connection of the process.
  const std::int64_t segments = nuvsec::bench::TcpSegmentsSent();
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s n=%d wall_s=%.3f cpu_s=%.3f round_trips=%lld\n", step.c_str(), n, wall,
              CpuSeconds() - cpu,
              static_cast<long long>(nuvsec::bench::TcpSegmentsSent() - segments));
}

// Keeping the statement after execute lets a loop rebind parameters and run ExecQuery again
// without preparing the SQL anew.
std::unique_ptr<TQuery> Kept(TTransaction& transaction, const char* sql) {
  auto query = std::make_unique<TQuery>(transaction.database(), &transaction);
  query->SetSQL(sql);
  query->SetReleaseStatementAfterExecute(false);
  return query;
}

// Not wrapped in Measure, as it only prepares the schema. NAME fills both the column name and its
// label; all five columns go in one committed write transaction.
void Setup(TDatabase& db) {
  auto transaction = nuvsec::NewWriteTransaction(&db);
  auto insert = Kept(*transaction,
                     "INSERT INTO SYS_CUSTOM_COLUMNS (TABLE_NAME, NAME, FIELD_TYPE, LABEL, HIDDEN) "
                     "VALUES ('USERS', :NAME, :TYPE, :NAME, 0)");
  const std::pair<const char*, const char*> columns[] = {{"SYNC_ID_CARD", "BIGINT"},
                                                         {"ISIC_NUMBER", "VARCHAR(30)"},
                                                         {"TIME_ACTIVATION", "TIMESTAMP"},
                                                         {"TIME_DEACTIVATION", "TIMESTAMP"},
                                                         {"PERSON_CODE", "VARCHAR(30)"}};
  for (const auto& [name, type] : columns) {
    insert->SetParamByName("NAME", name);
    insert->SetParamByName("TYPE", type);
    insert->ExecQuery();
  }
  transaction->Commit();
}

// All n users and cards share one write transaction committed once at the end; an exception from
// any statement reaches main's catch, which prints it and returns 1.
void Insert(TDatabase& db, int n) {
  auto transaction = nuvsec::NewWriteTransaction(&db);
  auto users = Kept(*transaction, kUsersInsert);
  auto cards = Kept(*transaction, kCardsInsert);
  for (int i = 0; i < n; ++i) {
    users->SetParamByName("ID", UserId(i));
    BindUser(*users, i);
    users->ExecQuery();
    cards->SetParamByName("ID", CardId(i));
    cards->SetParamByName("SYNC_ID", CardSyncId(i));
    BindCard(*cards, i);
    cards->ExecQuery();
  }
  transaction->Commit();
}

// Rewrites, with identical values, the rows that an earlier insert step with at least this n
// created; both statements find their row by OLD_ID.
void Update(TDatabase& db, int n) {
  auto transaction = nuvsec::NewWriteTransaction(&db);
  auto users = Kept(*transaction, kUsersUpdate);
  auto cards = Kept(*transaction, kCardsUpdate);
  for (int i = 0; i < n; ++i) {
    users->SetParamByName("OLD_ID", UserId(i));
    users->SetParamByName("DELETED", 0);
    BindUser(*users, i);
    users->ExecQuery();
    cards->SetParamByName("OLD_ID", CardId(i));
    BindCard(*cards, i);
    cards->ExecQuery();
  }
  transaction->Commit();
}

// Each round runs the RETURNING update, then logs an event for the same user; both queries are
// closed before their next execution. seen counts rows whose returned ID is positive, so a user
// without a row makes the step exit with 1 after the commit.
void Returning(TDatabase& db, int n) {
  auto transaction = nuvsec::NewWriteTransaction(&db);
  auto touch = Kept(*transaction, kUsersTouch);
  auto event = Kept(*transaction, kLogEvent);
  std::int64_t seen = 0;
  for (int i = 0; i < n; ++i) {
    touch->SetParamByName("VALID", 1);
    touch->SetParamByName("ID", UserId(i));
    touch->ExecQuery();
    if (!touch->Eof()) seen += touch->Field(0).AsInt64() > 0 ? 1 : 0;
    touch->Close();
    event->SetParamByName("COMPONENT_ID", 3);
    event->SetParamByName("USER_ID", -1);
    event->SetParamByName("TARGET_USER_ID", UserId(i));
    event->SetParamByName("LOG_TIME", TVariant());
    event->SetParamByName("PRIORITY", 1);
    event->SetParamByName("EVENT_CODE", 2001);
    event->SetParamByName("OBJECT_ID", TVariant());
    event->SetParamByName("PARAM1", "Kasutaja uuendatud");
    event->SetParamByName("PARAM2", TVariant());
    event->SetParamByName("PARAM3", TVariant());
    event->SetParamByName("PARAM4", TVariant());
    event->SetParamByName("PARAM5", TVariant());
    event->SetParamByName("ALARMS", 0);
    event->ExecQuery();
    event->Close();
  }
  transaction->Commit();
  if (seen != n) {
    std::fprintf(stderr, "bench_db_access: RETURNING gave %lld rows of %d\n",
                 static_cast<long long>(seen), n);
    std::exit(1);
  }
}

// The users dataset as the apply pass sets it up.
void SetUpUsers(TDataSet& users, TTransaction& transaction) {
  // Binds MATCH_ANY to 0 so only rows of SYNC_SYSTEM are selected; Post rebinds SYNC_SYSTEM
  // afterwards to a system of its own.
  users.SetTransaction(&transaction);
  users.SetSelectSQL(kUsersDataset);
  users.SetParam("SYNC_SYSTEM", kSyncSystem);
  users.SetParam("MATCH_ANY", 0);
}

// Opens the dataset on kSyncSystem + 1, which no other step writes, then appends n rows by Insert,
// fill and Post, with ID taken from GEN_USERS_ID and each row re-read by the refresh statement on
// OLD_ID. The second loop reaches each row by record number, edits OCCUPATION and posts it through
// the modify statement.
void Post(TDatabase& db, int n) {
  auto transaction = nuvsec::NewWriteTransaction(&db);
  TDataSet users(db);
  SetUpUsers(users, *transaction);
  users.SetParam("SYNC_SYSTEM", kSyncSystem + 1);  // a system with no users yet
  users.SetInsertSQL(kUsersInsert);
  users.SetModifySQL(kUsersUpdate);
  users.SetRefreshSQL(
      "SELECT ID, LAST_NAME, FIRST_NAME, FULLNAME, EMAIL, PHONE_NUMBER, PICTURE, OCCUPATION, "
      "SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, DELETED, VALID, DEPARTMENT_ID, USR_PERSON_CODE, "
      "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION FROM USERS WHERE USERS.ID = :OLD_ID AND "
      "CLASS <> 'GROUP'");
  users.SetGenerator("ID", "GEN_USERS_ID");
  users.Open();
  auto fill = [&](int i) {
    users.SetFieldByName("LAST_NAME", kLastNames[i % 7]);
    users.SetFieldByName("FIRST_NAME", kFirstNames[(i / 7) % 7]);
    users.SetFieldByName("EMAIL", "opilane" + std::to_string(i) + "@kool.edu.ee");
    users.SetFieldByName("SYNC_SYSTEM", kSyncSystem + 1);
    users.SetFieldByName("SYNC_ID", UserSyncId(i));
    users.SetFieldByName("USR_SYNC_ID_CARD", CardSyncId(i));
    users.SetFieldByName("VALID", 1);
    users.SetFieldByName("USR_PERSON_CODE", PersonCode(i));
  };
  for (int i = 0; i < n; ++i) {
    users.Insert();
    fill(i);
    users.Post();
  }
  for (int i = 0; i < n; ++i) {
    users.SetRecNo(i);
    users.Edit();
    users.SetFieldByName("OCCUPATION", "student");
    users.Post();
  }
  users.Close();
  transaction->Commit();
}

// Only reads, so it uses a plain transaction and rolls it back at the end. It measures three
// phases itself (open, locate, locate_by_code) and exits with 1 if any search misses or the
// visited count differs from n.
void Locate(TDatabase& db, int n) {
  auto transaction = nuvsec::NewTransaction(&db);
  TDataSet users(db);
  SetUpUsers(users, *transaction);
  Measure("open", n, [&] {
    users.Open();
    users.SortBy({"SYNC_SYSTEM", "SYNC_ID", "USR_SYNC_ID_CARD"});
  });
  // Needs at least n users of kSyncSystem, as left by an insert step with the same or a larger n.
  if (users.RecordCount() < n) {
    std::fprintf(stderr, "bench_db_access: %d users in the database, %d wanted\n",
                 users.RecordCount(), n);
    std::exit(1);
  }
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  // A fixed seed gives the same shuffled order on every run, so runs can be compared.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  int wrong = 0;
  Measure("locate", n, [&] {
    for (int i : order) {
      // A search counts as right only when the row found carries user i's ID.
      if (!users.Locate({"SYNC_SYSTEM", "SYNC_ID"}, {kSyncSystem, UserSyncId(i)}) ||
          users.FieldByName("ID").AsInt64() != UserId(i)) {
        ++wrong;
      }
    }
  });
  // Sorting by person code puts the rows that share a code next to each other for LocateNext.
  users.SortBy({"USR_PERSON_CODE"});
  int visited = 0;
  Measure("locate_by_code", n, [&] {
    for (int i : order) {
      // User 51 shares user 50's code 39001010050, so while handling 50, Locate finds one row and
      // LocateNext the other, adding 2 to visited; skipping 51 keeps visited equal to n.
      if (i % 50 == 1) continue;  // its code is the one before it
      const std::string code = PersonCode(i);
      if (!users.Locate({"USR_PERSON_CODE", "DELETED"}, {code, 0})) {
        ++wrong;
        continue;
      }
      ++visited;
      while (users.LocateNext({"USR_PERSON_CODE", "DELETED"}, {code, 0})) ++visited;
    }
  });
  users.Close();
  transaction->Rollback();
  if (wrong != 0 || visited != n) {
    std::fprintf(stderr, "bench_db_access: %d searches went wrong, %d of %d rows visited\n", wrong,
                 visited, n);
    std::exit(1);
  }
}

}  // namespace

// Apart from --database NAME, arguments are kept in order: the first names the step, the second,
// if given, is N, which defaults to 50,000; atoi turns a non-numeric N into 0.
int main(int argc, char** argv) {
  std::string database;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--database" && i + 1 < argc) {
      database = argv[++i];
    } else {
      rest.push_back(arg);
    }
  }
  if (database.empty() || rest.empty()) {
    std::fprintf(
        stderr,
        "usage: bench_db_access --database NAME setup|insert|update|returning|post|locate [N]\n");
    return 2;
  }
  const std::string step = rest[0];
  const int n = rest.size() > 1 ? std::atoi(rest[1].c_str()) : 50'000;
  TDatabase db;
  db.SetDatabaseName(database);
  // Credentials are set only when the variables exist.
  if (const char* user = std::getenv("ISC_USER")) db.SetUserName(user);
  if (const char* password = std::getenv("ISC_PASSWORD")) db.SetPassword(password);
  // A std::exception from connecting or from any step is printed and ends the program with 1; an
  // unknown step returns 2, like a usage error.
  try {
    db.Connect();
    if (step == "setup") {
      Setup(db);
    } else if (step == "insert") {
      Measure(step, n, [&] { Insert(db, n); });
    } else if (step == "update") {
      Measure(step, n, [&] { Update(db, n); });
    } else if (step == "returning") {
      Measure(step, n, [&] { Returning(db, n); });
    } else if (step == "post") {
      Measure(step, n, [&] { Post(db, n); });
    } else if (step == "locate") {
      // Not wrapped in Measure, since Locate prints its three phases itself.
      Locate(db, n);
    } else {
      std::fprintf(stderr, "bench_db_access: unknown step %s\n", step.c_str());
      return 2;
    }
    db.Disconnect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_db_access: %s\n", e.what());
    return 1;
  }
  return 0;
}
