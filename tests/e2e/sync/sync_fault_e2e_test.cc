// Sync runs under faults, end to end: the service executable against a real Firebird server
// (reached through a TCP proxy the test controls) and the card registry stand-in, driven by
// nuvsec-core. Each scenario ends with a normal run whose rows and change journal are compared
// with those of a clean run on the same data in an installation of its own: nothing may be
// lost, duplicated or left half-written.
//
// One process runs the whole matrix (the clean run is made once); pages of 10 cards keep the
// school small while the registry still answers several pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_source.h"
#include "config/memory_console.h"
#include "config/registry_store.h"
#include "config/service_install_control.h"
#include "config/setup.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "support/control_port.h"
#include "support/process.h"
#include "support/tcp_proxy.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

constexpr int kSystemId = 9;
constexpr int kCards = 40;
constexpr int kPageLimit = 10;
const char kKey[] = "[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV";

std::string Dword(long long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return std::string("dword:") + text;
}

// The text of the string member `key` of one of nuvsec-core's JSON lines ("" when absent).
std::string JsonField(const std::string& line, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  std::size_t i = line.find(open);
  if (i == std::string::npos) return "";
  std::string value;
  for (i += open.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      value += line[i];
      continue;
    }
    const char c = line[++i];
    if (c == 'u') {
      value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      value += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
  }
  return value;
}

struct Change {
  long long subject = 0, actor = 0, target = 0;
  int code = 0;
  std::string text;  // Params[1]
};

// What nuvsec-core reported for one session.
struct Session {
  int exit_code = -1;
  int status = -1;  // of the SyncData reply; -1 when there was none
  std::string message;
  int errors = -1;
  std::string report;
  std::string summary;
  bool got_changes = false;
  std::vector<Change> changes;
  std::string out;
};

Session Parse(const test::ProcessResult& r) {
  Session s;
  s.exit_code = r.exit_code;
  s.out = r.out + r.err;
  const std::regex record(
      R"re(\{"SubjectId":(-?\d+),"LogTime":[^,]*,"ActorUserId":(-?\d+),"TargetUserId":(-?\d+),.*?"EventCode":(\d+),"AuxByte":\d+,"Params":\["(?:[^"\\]|\\.)*","((?:[^"\\]|\\.)*)")re");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string step = JsonField(line, "step");
    if (step == "reply" && JsonField(line, "name") == "SyncData") {
      s.status = std::stoi(JsonField(line, "status"));
      s.message = JsonField(line, "message");
    } else if (step == "sync-result") {
      s.errors = std::stoi(JsonField(line, "errors"));
      s.report = JsonField(line, "report");
      s.summary = JsonField(line, "summary");
    } else if (step == "changes") {
      s.got_changes = true;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), record);
           it != std::sregex_iterator(); ++it) {
        s.changes.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3]),
                             std::stoi((*it)[4]), (*it)[5]});
      }
    }
  }
  return s;
}

// One installation: its own database behind a proxy, the registry stand-in, the service and
// its settings, in a folder of its own.
class Installation {
 public:
  Installation() {
    EXPECT_TRUE(database_.ok()) << database_.error();
    const test::TestServer& server = database_.server();
    proxy_ = std::make_unique<test::TcpProxy>(server.host,
                                              static_cast<std::uint16_t>(std::stoi(server.port)));
    port_ = test::FreeTcpPort();
  }
  ~Installation() {
    if (service_) StopService();
    if (stub_) StopStub();
  }

  bool ok() const { return database_.ok(); }
  test::TcpProxy& proxy() { return *proxy_; }
  const test::TempDir& dir() const { return dir_; }
  test::Process* service() { return service_.get(); }

  // The stand-in serving `cards_json`, with `extra` options (faults); on the port it had before.
  void StartStub(const std::string& cards_json, const std::vector<std::string>& extra = {}) {
    if (stub_) StopStub();
    test::WriteFile(dir_.File("cards.json"), cards_json);
    test::ProcessOptions options;
    options.args = {"--data", dir_.File("cards.json"), "--port", std::to_string(stub_port_)};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    stub_ = std::make_unique<test::Process>(test::BinDir() + "/tav-stub", options);
    ASSERT_TRUE(stub_->WaitForOutput("listening on port ", 10s)) << stub_->err();
    const std::string& out = stub_->out();
    stub_port_ = static_cast<std::uint16_t>(
        std::stoi(out.substr(out.rfind("listening on port ") + 18)));
  }
  void StopStub() {
    // Killed: a stand-in told to stop would wait for the service's idle keep-alive connection.
    stub_->Signal(SIGKILL);
    stub_->Wait(10s);
    stub_.reset();
  }
  // The card requests the stand-in served since it started.
  int StubRequests() {
    if (!stub_) return 0;
    stub_->WaitForOutput("\n\n", 100ms);  // takes in what has arrived
    const std::string& out = stub_->out();
    const std::regex line("request \\d+ ");
    return static_cast<int>(
        std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()));
  }

  // Every run a full sync, the database through the proxy, the registry at the stand-in.
  void WriteSettings() {
    const test::TestServer& server = database_.server();
    std::string text = std::string(kKey) + "]\n\"Version\"=dword:00000001\n\n";
    text += std::string(kKey) + "\\Server]\n\"Port\"=" + Dword(port_) + "\n\n";
    text += std::string(kKey) + "\\Andmebaas]\n\"Serveri aadress\"=\"127.0.0.1\"\n" +
            "\"Pordinumber\"=" + Dword(proxy_->port()) + "\n\"Andmebaasi nimetus\"=\"" +
            database_.path() + "\"\n\"Kasutajatunnus\"=\"" + server.user + "\"\n\"Parool\"=\"" +
            server.password + "\"\n\n";
    text += std::string(kKey) + "\\TAV Server]\n\"URL\"=\"http://127.0.0.1:" +
            std::to_string(stub_port_) + "/api/v1/\"\n\"Kool\"=\"Kool\"\n\n";
    text += std::string(kKey) + "\\Muu]\n\"Täieliku sünki intervall\"=" + Dword(0) + "\n";
    test::WriteFile(dir_.File("registry.reg"), text);
  }

  void StartService() {
    test::ProcessOptions options;
    options.args = {"/SVC"};
    options.env = {{"NUVSEC_REGISTRY", dir_.File("registry.reg")},
                   {"NUVSEC_EVENTLOG", dir_.File("eventlog.txt")},
                   {"NUVSEC_CRASH_DIR", dir_.File("crash")},
                   {"NUVSEC_DEBUG_PIPE_DIR", dir_.path()},
                   {"NUVSEC_DEBUG_LOG_DIR", dir_.File("debuglogs")},
                   {"NUVSEC_TAV_PAGE_LIMIT", std::to_string(kPageLimit)},
                   {"TZ", "UTC"}};
    options.unset_env = {"NOTIFY_SOCKET"};
    online_before_ = Count("Nuvsec TAV sync service is now online!");
    service_ = std::make_unique<test::Process>(test::BinDir() + "/NuvSyncTav", options);
    ASSERT_TRUE(test::Eventually(
        [&] { return Count("Nuvsec TAV sync service is now online!") > online_before_; }, 20s))
        << test::ReadFile(dir_.File("eventlog.txt"));
  }
  test::ProcessResult StopService() {
    service_->Signal(SIGTERM);
    test::ProcessResult result = service_->Wait(30s);
    EXPECT_FALSE(result.timed_out) << test::ReadFile(dir_.File("eventlog.txt"));
    // A sanitizer's report ends the program with a failure status.
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    service_.reset();
    return result;
  }

  // Entries of the service log that contain `part`.
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& e : test::ReadEventLog(dir_.File("eventlog.txt")))
      n += e.text.find(part) != std::string::npos;
    return n;
  }
  // The crash reports written, one after the other.
  std::string CrashReports() const {
    std::string reports;
    if (!std::filesystem::exists(dir_.File("crash"))) return reports;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("crash")))
      reports += test::ReadFile(e.path().string());
    return reports;
  }

  // nuvsec-core with `commands`, waiting at most `timeout_ms` for each reply.
  Session Core(std::vector<std::string> commands, int timeout_ms = 60000) {
    std::vector<std::string> args = {"--port", std::to_string(port_), "--system-id",
                                     std::to_string(kSystemId), "--timeout",
                                     std::to_string(timeout_ms), "--json"};
    args.insert(args.end(), commands.begin(), commands.end());
    test::ProcessOptions options;
    options.args = args;
    const test::ProcessResult result = test::Run(test::BinDir() + "/nuvsec-core", options, 90s);
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
    return Parse(result);
  }
  Session Sync() { return Core({"sync", "changes", "quit"}); }

  // This client's users and cards, counted: what there is before the first run has prepared
  // the schema.
  std::string Counts() {
    const std::string system = std::to_string(kSystemId);
    return Rows("SELECT COUNT(*) FROM USERS WHERE SYNC_SYSTEM = " + system) +
           Rows("SELECT COUNT(*) FROM ACCESS_CARDS WHERE SYNC_SYSTEM = " + system);
  }

  // All rows of `sql` as text, one line per row, read straight from the database.
  std::string Rows(const std::string& sql) {
    TDatabase db;
    database_.Configure(db);
    db.Connect();
    auto query = NewQuery(sql, nullptr, &db);
    query->ExecQuery();
    std::string rows;
    for (; !query->Eof(); query->Next()) {
      for (int i = 0; i < query->FieldCount(); ++i) rows += query->Field(i).AsString() + "|";
      rows += "\n";
    }
    FreeQuery(query, true);
    db.Disconnect();
    return rows;
  }

  // This client's users, cards, group memberships and card groups, told by their registry
  // identities rather than the installation's generated ids.
  std::string State() {
    const std::string system = std::to_string(kSystemId);
    return Rows("SELECT SYNC_ID, USR_SYNC_ID_CARD, FIRST_NAME, LAST_NAME, EMAIL, PHONE_NUMBER, "
                "OCCUPATION, USR_PERSON_CODE, DELETED, VALID, DEPARTMENT_ID, "
                "USR_TIME_ACTIVATION, USR_TIME_DEACTIVATION FROM USERS WHERE SYNC_SYSTEM = " +
                system + " ORDER BY SYNC_ID, USR_SYNC_ID_CARD") +
           "--\n" +
           Rows("SELECT AC.SYNC_ID, U.SYNC_ID, AC.CARD_NUMBER, AC.CARD_CODE, AC.ACCESS_MODE, "
                "AC.NOTES, AC.INCEPTION, AC.EXPIRATION FROM ACCESS_CARDS AC JOIN USERS U ON "
                "U.ID = AC.USERID WHERE AC.SYNC_SYSTEM = " + system + " ORDER BY AC.SYNC_ID") +
           "--\n" +
           Rows("SELECT U.SYNC_ID, UG.GROUP_ID FROM USER_GROUPS UG JOIN USERS U ON U.ID = "
                "UG.USER_ID WHERE U.SYNC_SYSTEM = " + system + " ORDER BY 1, 2") +
           "--\n" +
           Rows("SELECT AC.SYNC_ID, COUNT(*) FROM ACCESS_CARD_GROUPS ACG JOIN ACCESS_CARDS AC "
                "ON AC.ID = ACG.CARD_ID WHERE AC.SYNC_SYSTEM = " + system +
                " GROUP BY AC.SYNC_ID ORDER BY 1");
  }

  // The change records of `sessions`, each with its user told by registry person id, sorted.
  std::vector<std::string> Journal(const std::vector<Session>& sessions) {
    std::map<long long, std::string> person;
    std::istringstream rows(Rows("SELECT ID, SYNC_ID FROM USERS WHERE SYNC_SYSTEM = " +
                                 std::to_string(kSystemId)));
    for (std::string row; std::getline(rows, row);) {
      const std::size_t bar = row.find('|');
      person[std::stoll(row.substr(0, bar))] = row.substr(bar + 1, row.size() - bar - 2);
    }
    std::vector<std::string> out;
    for (const Session& s : sessions) {
      for (const Change& c : s.changes) {
        const std::string who = c.target == 0             ? "-"
                                : person.count(c.target)  ? person[c.target]
                                                          : "?" + std::to_string(c.target);
        out.push_back(std::to_string(c.code) + "|" + who + "|" + std::to_string(c.subject) + "|" +
                      std::to_string(c.actor) + "|" + c.text);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  test::TestDatabase database_;
  test::TempDir dir_;
  std::unique_ptr<test::TcpProxy> proxy_;
  std::uint16_t port_ = 0;
  std::uint16_t stub_port_ = 0;
  int online_before_ = 0;
  std::unique_ptr<test::Process> stub_;
  std::unique_ptr<test::Process> service_;
};

// The school's cards: every active one served on a full sync, in three pages and a short one.
std::string SchoolJson() { return stub::GenerateCardsJson(kCards, 21); }

class SyncFaultE2E : public ::testing::Test {
 protected:
  // The clean run: a fresh installation, one full sync of the school, no fault.
  static void SetUpTestSuite() {
    clean_ = new Clean();
    Installation clean;
    if (!clean.ok()) return;
    clean.StartStub(SchoolJson());
    clean.WriteSettings();
    clean.StartService();
    const std::uint64_t before = clean.proxy().ClientBytes();
    const Session first = clean.Sync();
    clean_->bytes = clean.proxy().ClientBytes() - before;
    const Session second = clean.Sync();
    if (first.status != 1 || first.errors != 0 || second.status != 1) {
      clean_->failure = first.out + second.out;
      return;
    }
    clean_->state = clean.State();
    clean_->journal = clean.Journal({first});
    clean_->second_journal = clean.Journal({second});
  }
  static void TearDownTestSuite() {
    delete clean_;
    clean_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(clean_->failure.empty()) << "the clean run failed: " << clean_->failure;
    ASSERT_FALSE(clean_->state.empty()) << "no clean run (is a Firebird test server set?)";
    ASSERT_TRUE(at_.ok());
  }
  void TearDown() override {
    // Every fault here is an expected one: none is crash-reported.
    EXPECT_EQ(at_.CrashReports(), "");
  }

  void Start(const std::vector<std::string>& stub_extra = {}) {
    at_.StartStub(SchoolJson(), stub_extra);
    at_.WriteSettings();
    at_.StartService();
  }

  // A normal run, after the fault, brings the installation to the clean run's rows; its
  // journal, with those of `earlier` committed runs, is the clean run's.
  void ExpectCleanAfterNormalRun(const std::vector<Session>& earlier = {}) {
    const Session normal = at_.Sync();
    ASSERT_EQ(normal.status, 1) << normal.out;
    EXPECT_EQ(normal.errors, 0) << normal.report;
    EXPECT_EQ(at_.State(), clean_->state);
    std::vector<Session> sessions = earlier;
    sessions.push_back(normal);
    EXPECT_EQ(at_.Journal(sessions), clean_->journal);
  }

  static constexpr const char* kNothing = "0|\n0|\n";

  // A run has sent something to the database since the proxy counted `idle` bytes (the
  // service is idle between runs): it is in progress, before its registry fetch, which the
  // tests make slow.
  bool RunStarted(std::uint64_t idle) {
    return test::Eventually([&] { return at_.proxy().ClientBytes() > idle; }, 10s);
  }

  struct Clean {
    std::string failure;
    std::uint64_t bytes = 0;  // sent to the database during the clean first run
    std::string state;
    std::vector<std::string> journal;
    std::vector<std::string> second_journal;
  };
  static Clean* clean_;
  Installation at_;
};

SyncFaultE2E::Clean* SyncFaultE2E::clean_ = nullptr;

TEST_F(SyncFaultE2E, DatabaseDownAtTheStartOfARun) {
  Start();
  at_.proxy().SetDown(true);
  const Session down = at_.Sync();
  EXPECT_EQ(down.status, 3) << down.out;
  EXPECT_EQ(down.message.rfind("Viga andmebaasi ühenduse loomisel: ", 0), 0u) << down.message;
  EXPECT_EQ(at_.StubRequests(), 0);  // the registry is not asked
  at_.proxy().SetDown(false);
  EXPECT_EQ(at_.Counts(), kNothing);
  ExpectCleanAfterNormalRun();
}

// The connection goes halfway through what the clean run sent: inside the apply pass, whose
// writes are most of it. The run's transaction dies with the connection, so nothing of it stays.
TEST_F(SyncFaultE2E, DatabaseLostInTheApplyPassAndBack) {
  Start();
  ASSERT_GT(clean_->bytes, 0u);
  at_.proxy().CutAfterClientBytes(clean_->bytes / 2);
  const Session cut = at_.Sync();
  EXPECT_EQ(cut.status, 3) << cut.out;
  EXPECT_EQ(cut.message.rfind("Viga sünkroniseerimisel: ", 0), 0u) << cut.message;
  EXPECT_EQ(at_.proxy().Cuts(), 1);
  EXPECT_TRUE(cut.changes.empty()) << cut.out;  // a run that did not commit reports nothing
  EXPECT_EQ(at_.Counts(), kNothing);
  EXPECT_GE(at_.Count("Andmebaasi ühendus katkenud!"), 1);

  at_.proxy().SetDown(false);
  ExpectCleanAfterNormalRun();
}

// Registry faults, one after the other on one installation: a failed fetch writes nothing and
// keeps the record list, and the next normal run finds the school as a clean run leaves it.
TEST_F(SyncFaultE2E, RegistryFaultsLeaveTheSchoolAsItWas) {
  struct Row {
    const char* name;
    std::vector<std::string> stub;
    std::string message;  // the failure's message starts with it; empty: the run succeeds
  };
  const std::string fetch = "Viga kirjete laadimisel TAV liidesest: ";
  const Row rows[] = {
      {"401", {"--token", "secret"}, fetch + "HTTP/1.1 401 Unauthorized\r\n"},
      {"404", {"--fault", "status:404@1"}, fetch + "HTTP/1.1 404 Not Found\r\n"},
      {"500", {"--fault", "status:500@1"}, fetch + "HTTP/1.1 500 Internal Server Error\r\n"},
      {"not JSON", {"--fault", "malformed@1"}, fetch + "Vigane JSON andmestruktuur vastuses!"},
      {"truncated body", {"--fault", "truncated@1"}, fetch + "Vigane JSON andmestruktuur vastuses!"},
      {"connection dropped on page 2 of 3", {"--fault", "drop@2"}, fetch},
      {"pages shorter than the limit", {"--page-size", "7"}, fetch + "TAV liidese vastus on poolik: "},
      {"slow", {"--fault", "delay:1500@1"}, ""},
  };
  Start();
  bool loaded = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = loaded ? at_.State() : at_.Counts();
    at_.StartStub(SchoolJson(), row.stub);
    const Session faulty = at_.Sync();
    if (row.message.empty()) {
      ASSERT_EQ(faulty.status, 1) << faulty.out;
      EXPECT_EQ(faulty.errors, 0) << faulty.report;
      EXPECT_EQ(at_.State(), clean_->state);
      EXPECT_EQ(at_.Journal({faulty}), loaded ? clean_->second_journal : clean_->journal);
      loaded = true;
      continue;
    }
    EXPECT_EQ(faulty.status, 3) << faulty.out;
    EXPECT_EQ(faulty.message.rfind(row.message, 0), 0u) << faulty.message;
    EXPECT_TRUE(faulty.changes.empty()) << faulty.out;
    EXPECT_EQ(loaded ? at_.State() : at_.Counts(), before);

    at_.StartStub(SchoolJson());
    const Session normal = at_.Sync();
    ASSERT_EQ(normal.status, 1) << normal.out;
    EXPECT_EQ(normal.errors, 0) << normal.report;
    EXPECT_EQ(at_.State(), clean_->state);
    EXPECT_EQ(at_.Journal({normal}), loaded ? clean_->second_journal : clean_->journal);
    loaded = true;
  }
}

// The core service goes away while its run waits for a slow registry: the run goes on and
// commits, and its change journal waits for the core service's next GetChangeInfo.
TEST_F(SyncFaultE2E, CoreServiceDisconnectsInTheMiddleOfARun) {
  Start({"--fault", "delay:2000@1"});
  const Session gone = at_.Core({"sync", "quit"}, /*timeout_ms=*/500);
  EXPECT_EQ(gone.status, -1) << gone.out;  // no answer: it left
  EXPECT_NE(gone.exit_code, 0);
  // The run ends, commits, and the service serves the next connection.
  ASSERT_TRUE(test::Eventually([&] { return at_.Count("Last sync ") == 1; }, 20s));
  const Session collected = at_.Core({"changes", "quit"});
  ASSERT_TRUE(collected.got_changes) << collected.out;
  EXPECT_EQ(at_.State(), clean_->state);
  EXPECT_EQ(at_.Journal({collected}), clean_->journal);

  const Session normal = at_.Sync();
  ASSERT_EQ(normal.status, 1) << normal.out;
  EXPECT_EQ(at_.State(), clean_->state);
  EXPECT_EQ(at_.Journal({normal}), clean_->second_journal);
}

// A stop request while a run waits for the registry: the run finishes and commits, and the
// service stops well within its stop time-out.
TEST_F(SyncFaultE2E, StopRequestDuringARun) {
  Start({"--fault", "delay:1500@1"});
  const std::uint64_t idle = at_.proxy().ClientBytes();
  std::thread core([&] { at_.Core({"sync", "quit"}); });
  EXPECT_TRUE(RunStarted(idle));
  const auto asked = std::chrono::steady_clock::now();
  const test::ProcessResult stopped = at_.StopService();
  const auto took = std::chrono::steady_clock::now() - asked;
  core.join();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_LT(took, 20s);
  EXPECT_EQ(at_.Count("Last sync "), 1);
  EXPECT_EQ(at_.State(), clean_->state);

  // Started again: a full sync that finds nothing to do.
  at_.StartService();
  const Session normal = at_.Sync();
  ASSERT_EQ(normal.status, 1) << normal.out;
  EXPECT_EQ(normal.errors, 0) << normal.report;
  EXPECT_EQ(at_.State(), clean_->state);
  EXPECT_EQ(at_.Journal({normal}), clean_->second_journal);
}

class NoServiceControl : public ServiceInstallControl {
 public:
  std::string ServiceName() const override { return "NuvSyncTav"; }
  std::string DisplayName() const override { return "Nuvsec Sync Client (TAV)"; }
  bool IsServiceInstalled(const std::string&) override { return true; }
  void InstallServices(bool) override {}
};

// The settings menu saves the store while a run is in progress: the run keeps the settings it
// started with and completes, the store holds the menu's change and every other value.
TEST_F(SyncFaultE2E, SettingsStoreEditedByTheMenuDuringARun) {
  Start({"--fault", "delay:1500@1"});
  const std::string store = at_.dir().File("registry.reg");
  Session during;
  const std::uint64_t idle = at_.proxy().ClientBytes();
  std::thread core([&] { during = at_.Sync(); });
  EXPECT_TRUE(RunStarted(idle));

  // "Tõrketuvastusreziim" is the 35th setting: switch it on, then "Salvesta ja sulge".
  TSetup setup("Nuvsec TAV liidese seaded", false, true, TRegistryStore(store));
  setup.Load();
  MemoryConsole console(120, 80);
  for (int i = 0; i < 34; ++i) console.Extended(80);
  console.Key(13).Extended(81).Extended(72).Key(13);
  NoServiceControl control;
  setup.ShowMenu(control, console);
  core.join();

  ASSERT_EQ(during.status, 1) << during.out;
  EXPECT_EQ(during.errors, 0) << during.report;
  EXPECT_EQ(at_.State(), clean_->state);
  EXPECT_EQ(at_.Journal({during}), clean_->journal);
  TSetup reread("Nuvsec TAV liidese seaded", false, true, TRegistryStore(store));
  reread.Load();
  TSetupValues expected = *setup.Values();
  EXPECT_TRUE(expected.DebugMode);
  EXPECT_EQ(*reread.Values(), expected);
  EXPECT_EQ(reread.Values()->FullSyncInterval, 0);

  const Session normal = at_.Sync();
  ASSERT_EQ(normal.status, 1) << normal.out;
  EXPECT_EQ(at_.State(), clean_->state);
  EXPECT_EQ(at_.Journal({normal}), clean_->second_journal);
}

}  // namespace
}  // namespace nuvsec
