// Sync runs end to end: the service executable against a real Firebird server and the card
// registry stand-in, driven by nuvsec-core as the core service would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "card_source.h"
#include "db/db_utils.h"
#include "integration/db/db_fixture.h"
#include "support/control_port.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

const char kKey[] = "[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV";
const char kChangedAt[] = "2025-01-15 12:00:00 +0200";

// Formats a value as a registry-file dword: the cast keeps the low 32 bits and "%08x" pads to
// eight lowercase hex digits. For example, 2 gives "dword:00000002" and 8080 gives
// "dword:00001f90". The 16-byte buffer fits the eight digits and the terminator.
std::string Dword(long long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return std::string("dword:") + text;
}

std::string UrlDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The card objects of a data file, one JSON object per element, edited with text replacements.
class Cards {
 public:
  // Splits the generator's JSON array into object texts. It assumes the objects are separated by
  // exactly ",\n" and that the text is wrapped in one pair of brackets. If the generator yields
  // "[]", lines_ holds one empty string, and Write turns that back into "[]".
  Cards(int count, std::uint64_t seed) {
    std::string json = stub::GenerateCardsJson(count, seed);
    // Drops the first and last characters, the array brackets, so only the object texts and their
    // separators remain.
    json = json.substr(1, json.size() - 2);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = json.find(",\n", start);
      // When no separator is left, substr with npos takes the rest of the text as the last object.
      lines_.push_back(json.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }

  std::size_t size() const { return lines_.size(); }
  // Returns a reference, so Set edits the stored object in place. A bad index throws
  // std::out_of_range.
  std::string& at(std::size_t i) { return lines_.at(i); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }

  // Reads the first value of `key`: either a quoted string with no inner quote, or an unquoted run
  // up to the next comma or brace. Surrounding quotes are stripped. For example,
  // `"card_active":true` gives "true" and `"person_name_first":"Uus"` gives "Uus". A missing key
  // gives "". The key goes into the regex unescaped, so it must be a plain word.
  static std::string Value(const std::string& line, const std::string& key) {
    std::smatch m;
    const std::regex re("\"" + key + "\":(\"[^\"]*\"|[^,}]*)");
    if (!std::regex_search(line, m, re)) return "";
    std::string v = m[1];
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  // Writes `json_value` verbatim, so the caller supplies the JSON quoting: "\"Uuenime\"" for a
  // string, but false for a boolean. Every occurrence of the key is replaced. A line without the
  // key is left unchanged, so Set cannot add a field.
  static void Set(std::string& line, const std::string& key, const std::string& json_value) {
    const std::regex re("\"" + key + "\":(\"[^\"]*\"|[^,}]*)");
    line = std::regex_replace(line, re, "\"" + key + "\":" + json_value);
  }
  // Only the literal true counts. A missing key reads as "", so the card counts as inactive.
  static bool Active(const std::string& line) { return Value(line, "card_active") == "true"; }

  std::size_t ActiveCount() const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += Active(l);
    return n;
  }
  // Active persons as person_id texts. A person with several active cards is counted once, which
  // is why this can be smaller than ActiveCount.
  std::set<std::string> ActivePersons() const {
    std::set<std::string> persons;
    for (const auto& l : lines_) {
      if (Active(l)) persons.insert(Value(l, "person_id"));
    }
    return persons;
  }
  // Indexes of active cards whose person holds no other card, from `from` on.
  std::vector<std::size_t> SingleCardPersons(std::size_t from) const {
    // Counts every card, active or not. A person who also holds an inactive card is therefore not
    // a single-card person.
    std::map<std::string, int> cards_of;
    for (const auto& l : lines_) ++cards_of[Value(l, "person_id")];
    std::vector<std::size_t> found;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (Active(lines_[i]) && cards_of[Value(lines_[i], "person_id")] == 1) found.push_back(i);
    }
    return found;
  }

  // The inverse of the constructor: the objects are joined again with ",\n" inside brackets.
  void Write(const std::string& path) const {
    std::string json = "[";
    for (std::size_t i = 0; i < lines_.size(); ++i) json += (i ? ",\n" : "") + lines_[i];
    test::WriteFile(path, json + "]");
  }

 private:
  // One object text per array element, in the order of the data file.
  std::vector<std::string> lines_;
};

// Receives what the service sends to systemd through a NOTIFY_SOCKET of the test's own, on a
// thread of its own, as systemd would: a sender never waits for a full socket.
class NotifySocket {
 public:
  // The socket is bound before the service is started, so the service's first datagrams are not
  // lost. A failed bind is recorded as a test failure, but construction continues.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The 50 ms receive time-out makes recv return regularly, so the reader can notice stop_ even
    // when nothing arrives.
    timeval timeout{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Each datagram is stored as one string. Time-outs and errors (n <= 0) only loop back to the
    // stop_ check.
    reader_ = std::thread([this] {
      while (!stop_) {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        got_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // stop_ is set before the join, so the reader ends within one receive time-out. The socket is
  // closed only after the join, so the reader never uses a closed descriptor. unlink removes the
  // socket file, so the path can be bound again.
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  // True when a datagram that satisfies `match` arrives within the time-out.
  template <typename Match>
  bool Received(Match match) {
    // Scans every datagram received so far, so a datagram from an earlier run also satisfies
    // `match`.
    return test::Eventually([&] {
      std::lock_guard lock(mutex_);
      for (const std::string& d : got_) {
        if (match(d)) return true;
      }
      return false;
    });
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> got_;  // guarded by mutex_
};

// What nuvsec-core reported for one "sync changes" session.
struct Session {
  // Stays -1 when the output holds no SyncData reply line, for example when the client could not
  // connect.
  int status = -1;  // of the SyncData reply
  std::string message;
  // Stays -1 when no sync-result line was printed.
  std::int32_t errors = -1;
  std::string report;
  std::string summary;
  // The journal entries in output order, each as (event code, target user).
  std::vector<std::pair<int, std::int64_t>> changes;  // EventCode, TargetUserId
  // The client's raw output, printed by assertions when a run goes wrong.
  std::string out;

  // The number in the summary line that starts with `label`; -1 when there is none.
  long long Line(const std::string& label) const {
    const std::size_t at = summary.find(label + ": ");
    if (at == std::string::npos) return -1;
    return std::stoll(summary.substr(at + label.size() + 2));
  }
  // The number of journal entries with event code `code`, whatever their target.
  int Count(int code) const {
    int n = 0;
    for (const auto& [c, target] : changes) n += c == code;
    return n;
  }
};

// Each test sets its own system_id_, so the SYNC_SYSTEM filters of Owned and the counting queries
// see only what that test's service wrote.
class SyncE2E : public test::FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // A fresh control port for the service, taken only when the database setup did not fail
    // fatally.
    port_ = test::FreeTcpPort();
  }

  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      const test::ProcessResult result = service_->Wait(30s);
      EXPECT_FALSE(result.timed_out) << result.out << result.err
                                     << test::ReadFile(dir_.File("eventlog.txt"));
    }
    if (stub_) StopStub();
    // Every failure of these runs is an expected one: none is crash-reported.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("crash")) &&
                 !std::filesystem::is_empty(dir_.File("crash")));
  }

  void StartStub(const Cards& cards, std::vector<std::string> extra = {}) {
    cards.Write(dir_.File("cards.json"));
    test::ProcessOptions options;
    options.args = {"--data", dir_.File("cards.json"), "--port", std::to_string(stub_port_)};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    stub_ = std::make_unique<test::Process>(test::BinDir() + "/tav-stub", options);
    ASSERT_TRUE(stub_->WaitForOutput("listening on port ", 10s)) << stub_->err();
    const std::string& out = stub_->out();
    // The port is parsed after the last "listening on port " message; 18 is the length of that
    // text.
    stub_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.rfind("listening on port ") + 18)));
  }

  // The request targets the stand-in has logged, in order, across its restarts.
  std::vector<std::string> Requests(std::size_t at_least) {
    if (stub_ && at_least > 0) {
      stub_->WaitForOutput("request " + std::to_string(at_least) + " ", 5s);
    } else if (stub_) {
      stub_->WaitForOutput("\n\n", 200ms);  // takes in what has arrived
    }
    std::vector<std::string> targets = earlier_requests_;
    // Matches log lines of the form "request <n> <word> GET <target> -> " and captures the target.
    const std::regex re("request \\d+ \\S+ GET (\\S+) -> ");
    const std::string out = stub_ ? stub_->out() : "";
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it) {
      targets.push_back(UrlDecoded((*it)[1]));
    }
    return targets;
  }

  // The first request of every fetch (offset 0), in order: a full fetch also asks once after
  // its last short page, to make sure the registry has nothing more.
  std::vector<std::string> Fetches() {
    std::vector<std::string> fetches;
    for (const std::string& target : Requests(0)) {
      // Page requests at later offsets, including the extra request after a short page, are left
      // out. This leaves exactly one entry per fetch.
      if (target.ends_with("&offset=0")) fetches.push_back(target);
    }
    return fetches;
  }

  void StopStub() {
    stub_->Signal(SIGTERM);
    stub_->Wait(10s);
    earlier_requests_ = Requests(0);
    stub_.reset();
  }

  // The stand-in again, on the same port, with other data.
  void RestartStub(const Cards& cards) {
    StopStub();
    StartStub(cards);
  }

  // Writes the registry-format settings file that StartService points the service at. It needs
  // stub_port_ to be set already. The map values are written verbatim, so callers pass Dword(...)
  // or quoted strings. The database section comes from the fixture's server. The Server section's
  // port is port_, which the client connects to.
  void WriteSettings(const std::map<std::string, std::string>& extra_muu = {},
                     const std::string& student_group = "Õpilased",
                     const std::map<std::string, std::string>& takeover = {}) {
    const test::TestServer& server = fixture_->server();
    // Each section header is kKey plus a section suffix plus the closing bracket, with a blank
    // line after each section.
    std::string text = std::string(kKey) + "]\n\"Version\"=dword:00000001\n\n";
    text += std::string(kKey) + "\\Server]\n\"Port\"=" + Dword(port_) + "\n\n";
    text += std::string(kKey) + "\\Andmebaas]\n\"Serveri aadress\"=\"" + server.host +
            "\"\n\"Pordinumber\"=" + Dword(std::stoi(server.port)) +
            "\n\"Andmebaasi nimetus\"=\"" + fixture_->path() + "\"\n\"Kasutajatunnus\"=\"" +
            server.user + "\"\n\"Parool\"=\"" + server.password + "\"\n\n";
    text += std::string(kKey) + "\\TAV Server]\n\"URL\"=\"http://127.0.0.1:" +
            std::to_string(stub_port_) + "/api/v1/\"\n\"Kool\"=\"Kool\"\n\n";
    // Naming a group that does not exist in the database makes the service reject the run, as
    // MissingGroupIsReportedBeforeAnyRegistryRequest checks.
    text += std::string(kKey) + "\\Grupid]\n\"Õpilased\"=\"" + student_group + "\"\n\n";
    text += std::string(kKey) + "\\Ülevõtmine]\n";
    for (const auto& [name, value] : takeover) text += "\"" + name + "\"=" + value + "\n";
    text += "\n" + std::string(kKey) + "\\Muu]\n";
    for (const auto& [name, value] : extra_muu) text += "\"" + name + "\"=" + value + "\n";
    test::WriteFile(dir_.File("registry.reg"), text);
  }

  // The service in service mode, reporting to the test's notify socket (or in debug mode).
  void StartService(bool debug_mode = false) {
    test::ProcessOptions options;
    options.args = debug_mode ? std::vector<std::string>{"/SVC", "/DEBUG"}
                              : std::vector<std::string>{"/SVC"};
    // All files the service writes go into the test's temporary directory. TZ=UTC makes the
    // service's local time UTC, which FirstRunLoadsTheSchoolThenOnlyTheRegistryChangesAreMade
    // relies on when it checks the watermark.
    options.env = {{"NUVSEC_REGISTRY", dir_.File("registry.reg")},
                   {"NUVSEC_EVENTLOG", dir_.File("eventlog.txt")},
                   {"NUVSEC_CRASH_DIR", dir_.File("crash")},
                   {"NUVSEC_DEBUG_PIPE_DIR", dir_.path()},
                   {"NUVSEC_DEBUG_LOG_DIR", dir_.File("debuglogs")},
                   {"TZ", "UTC"}};
    // Debug mode removes NOTIFY_SOCKET from the environment. In that mode notify_ stays null, so
    // tests run in debug mode must not call notify_->Received.
    if (debug_mode) {
      options.unset_env = {"NOTIFY_SOCKET"};
    } else {
      notify_ = std::make_unique<NotifySocket>(dir_.File("notify"));
      options.env["NOTIFY_SOCKET"] = dir_.File("notify");
    }
    service_ = std::make_unique<test::Process>(test::BinDir() + "/NuvSyncTav", options);
    // Start-up counts as complete only when the online line appears in the event log, polled for
    // up to 20 s.
    ASSERT_TRUE(test::Eventually([&] { return Logged("Nuvsec TAV sync service is now online!"); },
                                 20s));
  }

  // Re-reads the whole event log on each call and matches by substring. An empty `type` matches
  // entries of any type.
  bool Logged(const std::string& part, const std::string& type = "") const {
    for (const auto& e : test::ReadEventLog(dir_.File("eventlog.txt"))) {
      if ((type.empty() || e.type == type) && e.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // nuvsec-core: a handshake with `system_id_`, then `commands`.
  test::ProcessResult Core(std::vector<std::string> commands) {
    // Every call is a new client process that performs its own handshake with system_id_ and
    // prints one JSON object per line. The whole run is limited to 90 s.
    std::vector<std::string> args = {"--port", std::to_string(port_), "--system-id",
                                     std::to_string(system_id_), "--timeout", "60000", "--json"};
    args.insert(args.end(), commands.begin(), commands.end());
    test::ProcessOptions options;
    options.args = args;
    return test::Run(test::BinDir() + "/nuvsec-core", options, 90s);
  }

  // One sync run and the change journal it left; `allow_mass_delete` confirms the deletions
  // the mass-deletion guard would hold back.
  Session Sync(bool allow_mass_delete = false) {
    // With --allow-mass-delete, deletions that the guard would hold back are carried out in this
    // run only; the next plain Sync is guarded again.
    const test::ProcessResult r =
        allow_mass_delete ? Core({"sync", "--allow-mass-delete", "changes", "quit"})
                          : Core({"sync", "changes", "quit"});
    Session s;
    s.out = r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Sorts the client's output lines by their "step" field. Lines of other steps are ignored.
      const std::string step = JsonField(line, "step");
      if (step == "reply" && JsonField(line, "name") == "SyncData") {
        s.status = std::stoi(JsonField(line, "status"));
        s.message = JsonField(line, "message");
      } else if (step == "sync-result") {
        s.errors = std::stoi(JsonField(line, "errors"));
        s.report = JsonField(line, "report");
        s.summary = JsonField(line, "summary");
      } else if (step == "changes") {
        // Each journal record must list SubjectId, LogTime, ActorUserId and TargetUserId in that
        // order. The lazy .*? then takes the nearest EventCode after them.
        const std::regex record(R"(\{"SubjectId":[^,]*,"LogTime":[^,]*,"ActorUserId":[^,]*,)"
                                R"("TargetUserId":(-?\d+),.*?"EventCode":(\d+))");
        for (auto it = std::sregex_iterator(line.begin(), line.end(), record);
             it != std::sregex_iterator(); ++it) {
          // The pair is stored as (code, target), so group 2 comes before group 1.
          s.changes.emplace_back(std::stoi((*it)[2]), std::stoll((*it)[1]));
        }
      }
    }
    return s;
  }

  // The text of the string member `key` of nuvsec-core's one-line JSON object ("" when absent).
  static std::string JsonField(const std::string& line, const std::string& key) {
    // Reads only string members: the opening pattern requires a quote after the colon, so a
    // numeric member gives "". The first occurrence of the key anywhere in the line is used.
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

  // All rows of `sql` as text, one line per row.
  std::string Rows(const std::string& sql) {
    // Opens a connection of its own for each call, so it sees only what the service has committed.
    TDatabase db;
    fixture_->Configure(db);
    db.Connect();
    auto query = NewQuery(sql, nullptr, &db);
    query->ExecQuery();
    std::string rows;
    for (; !query->Eof(); query->Next()) {
      // Each field ends with '|' and each row ends with a newline. A single count therefore reads
      // as "42|\n".
      for (int i = 0; i < query->FieldCount(); ++i) rows += query->Field(i).AsString() + "|";
      rows += "\n";
    }
    FreeQuery(query, true);
    db.Disconnect();
    return rows;
  }
  // stoll parses the first field of the first row: "42|\n" gives 42. An empty result throws.
  long long Number(const std::string& sql) { return std::stoll(Rows(sql)); }

  // Runs a statement in a transaction of its own and commits it.
  void Exec(const std::string& sql) {
    TDatabase db;
    fixture_->Configure(db);
    db.Connect();
    auto transaction = NewWriteTransaction(&db);
    auto query = NewQuery(sql, transaction.get(), &db);
    query->ExecQuery();
    FreeQuery(query, false);
    transaction->Commit();
    transaction.reset();
    db.Disconnect();
  }

  // Replaces "Name=old" by "Name=new" in the service's settings, through the Config command.
  void ChangeSetting(const std::string& from, const std::string& to) {
    // The settings go through the core service's config-get and config-set commands. This
    // exercises the same path an operator uses, instead of editing the registry file.
    ASSERT_EQ(Core({"config-get", dir_.File("settings.txt"), "quit"}).exit_code, 0);
    std::string settings = test::ReadFile(dir_.File("settings.txt"));
    // Only a whole line equal to `from` and preceded by a newline is replaced, and only its first
    // occurrence. For example, "DebugMode=0" becomes "DebugMode=1". A missing line stops the test
    // with the settings text printed.
    const std::size_t at = settings.find("\n" + from + "\n");
    ASSERT_NE(at, std::string::npos) << settings;
    settings.replace(at + 1, from.size(), to);
    test::WriteFile(dir_.File("settings.txt"), settings);
    ASSERT_EQ(Core({"config-set", dir_.File("settings.txt"), "quit"}).exit_code, 0);
  }

  // Everything this sync client owns in the database.
  std::string Owned() {
    // A snapshot of users, cards and group memberships for one system id. Comparing two snapshots
    // shows whether a run changed anything.
    const std::string system = std::to_string(system_id_);
    return Rows("SELECT * FROM USERS WHERE SYNC_SYSTEM = " + system + " ORDER BY ID") +
           Rows("SELECT * FROM ACCESS_CARDS WHERE SYNC_SYSTEM = " + system + " ORDER BY ID") +
           Rows("SELECT UG.* FROM USER_GROUPS UG JOIN USERS U ON U.ID = UG.USER_ID WHERE "
                "U.SYNC_SYSTEM = " + system + " ORDER BY 1, 2");
  }

  // The names of the troubleshooting error files in debuglogs, or an empty list when the directory
  // was never created.
  std::vector<std::string> ErrorFiles() {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir_.File("debuglogs"))) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("debuglogs"))) {
      const std::string name = e.path().filename().string();
      if (name.find("tav_local_errors.txt") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Holds the settings, data file, event log, notify socket, crash directory and debug logs of one
  // test.
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  // 0 until the first StartStub, then kept, so that restarts reuse the port.
  std::uint16_t stub_port_ = 0;
  // Sent in each handshake and used as SYNC_SYSTEM in the queries. Tests change it before starting
  // the service.
  std::int32_t system_id_ = 1;
  std::unique_ptr<test::Process> stub_;
  std::vector<std::string> earlier_requests_;
  std::unique_ptr<NotifySocket> notify_;
  // Null until StartService. TearDown stops the service only when it was started.
  std::unique_ptr<test::Process> service_;
};

TEST_F(SyncE2E, FirstRunLoadsTheSchoolThenOnlyTheRegistryChangesAreMade) {
  // 300 generated cards with a fixed seed, so every run of the test sees the same data.
  Cards cards(300, 11);
  // The latest change time of the registry, on an active card.
  std::size_t latest = 0;
  while (!Cards::Active(cards.at(latest))) ++latest;
  Cards::Set(cards.at(latest), "updated_at", "\"2024-12-31 23:00:00 +0200\"");
  StartStub(cards);
  WriteSettings();
  StartService();

  // The first run is a full load: every active person gets a user and every active card a card
  // row.
  const Session first = Sync();
  ASSERT_EQ(first.status, 1) << first.out;
  EXPECT_EQ(first.errors, 0) << first.report;
  // Distinct active person ids: the expected number of users.
  const long long persons = static_cast<long long>(cards.ActivePersons().size());
  EXPECT_EQ(first.Line("TAV liidesest laetud kirjete arv"), static_cast<long long>(cards.ActiveCount()));
  EXPECT_EQ(first.Line("Kasutajate arv andmebaasis"), persons);
  // The summary's change counts are expected to equal the journal entries with codes 28, 29 and 30
  // combined.
  const long long changes = first.Count(28) + first.Count(29) + first.Count(30);
  // Code 28 is expected once for each person loaded.
  EXPECT_EQ(first.Count(28), persons);
  EXPECT_EQ(first.Line("Muudatusi viimases tsüklis"), changes);
  EXPECT_EQ(first.Line("Kokku muudatusi"), changes);
  EXPECT_GE(first.Line("TAV liidese päringu aeg"), 0);
  EXPECT_GE(first.Line("Sünkroniseerimise aeg"), 0);
  // Code 280 is expected once for each active card.
  EXPECT_EQ(first.Count(280), static_cast<int>(cards.ActiveCount()));
  // The database holds the users, their cards and memberships in the groups of every prefix.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM USERS WHERE SYNC_SYSTEM = 1 AND DELETED = 0"), persons);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM ACCESS_CARDS WHERE SYNC_SYSTEM = 1"),
            static_cast<long long>(cards.ActiveCount()));
  EXPECT_EQ(Number("SELECT COUNT(*) FROM USERS U WHERE U.SYNC_SYSTEM = 1 AND NOT EXISTS("
                   "SELECT * FROM USER_GROUPS UG WHERE UG.USER_ID = U.ID)"),
            0);
  EXPECT_EQ(Number("SELECT COUNT(DISTINCT UG.GROUP_ID) FROM USER_GROUPS UG JOIN USERS U ON "
                   "U.ID = UG.USER_ID WHERE U.SYNC_SYSTEM = 1"),
            4);
  // The operator sees the run in the status line and the service log.
  const std::string counts = ": " + std::to_string(cards.ActiveCount()) + " cards loaded, " +
                             std::to_string(changes) + " changes, 0 errors";
  // The status datagram must start with "STATUS=Last sync " and contain the counts followed by a
  // newline.
  EXPECT_TRUE(notify_->Received([&](const std::string& d) {
    return d.rfind("STATUS=Last sync ", 0) == 0 && d.find(counts + "\n") != std::string::npos;
  }));
  EXPECT_TRUE(Logged(counts, "information"));

  // No registry change: nothing to do, nothing written, fetched from the watermark.
  const std::string owned = Owned();
  // Nothing changed in the registry, so this run must write nothing: the totals stay the same and
  // the ownership snapshot matches.
  const Session second = Sync();
  ASSERT_EQ(second.status, 1) << second.out;
  EXPECT_EQ(second.Line("Muudatusi viimases tsüklis"), 0);
  EXPECT_EQ(second.Line("Kokku muudatusi"), changes);
  EXPECT_TRUE(second.changes.empty()) << second.out;
  EXPECT_EQ(Owned(), owned);

  // A renamed person, a deactivated card and a new card.
  const std::vector<std::size_t> singles = cards.SingleCardPersons(latest + 1);
  ASSERT_GE(singles.size(), 2u);
  std::string& renamed = cards.at(singles[0]);
  std::string& deactivated = cards.at(singles[1]);
  Cards::Set(renamed, "person_name_first", "\"Uuenime\"");
  Cards::Set(renamed, "updated_at", std::string("\"") + kChangedAt + "\"");
  Cards::Set(deactivated, "card_active", "false");
  Cards::Set(deactivated, "deactivation_date", "\"2025-01-15\"");
  Cards::Set(deactivated, "updated_at", std::string("\"") + kChangedAt + "\"");
  // A person id not present in the generated data, so the run must create a new user (code 28) and
  // a new card (code 280).
  cards.Add(std::string("{\"card_id\":199999,\"person_id\":99999,\"person_code\":\"39001010000\",") +
            "\"person_name_first\":\"Uus\",\"person_name_last\":\"Õpetaja\",\"card_number\":"
            "\"T372000000001X\",\"card_chip_number\":\"DEADBEEF\",\"card_active\":true,"
            "\"person_status\":\"teacher\",\"activation_date\":\"2025-01-15\",\"updated_at\":\"" +
            kChangedAt + "\"}");
  RestartStub(cards);
  const Session third = Sync();
  ASSERT_EQ(third.status, 1) << third.out;
  EXPECT_EQ(third.errors, 0) << third.report;
  auto user_of = [&](const std::string& line) {
    return Number("SELECT ID FROM USERS WHERE SYNC_SYSTEM = 1 AND SYNC_ID = " +
                  Cards::Value(line, "person_id"));
  };
  const std::int64_t new_user = Number("SELECT ID FROM USERS WHERE SYNC_SYSTEM = 1 AND SYNC_ID = 99999");
  std::multiset<std::pair<int, std::int64_t>> made;
  for (const auto& change : third.changes) {
    // Entries with code 38 are left out of the comparison. Every other entry must match exactly,
    // with no duplicates.
    if (change.first != 38) made.insert(change);
  }
  EXPECT_EQ(made, (std::multiset<std::pair<int, std::int64_t>>{
                      {29, user_of(renamed)},
                      {30, user_of(deactivated)},
                      {281, user_of(deactivated)},
                      {28, new_user},
                      {280, new_user}}))
      << third.out;
  // One change per affected person: the rename (29), the deactivation (30) and the new user (28).
  EXPECT_EQ(third.Line("Muudatusi viimases tsüklis"), 3);
  EXPECT_EQ(Rows("SELECT FIRST_NAME FROM USERS WHERE ID = " + std::to_string(user_of(renamed))),
            "Uuenime|\n");
  // Runs 2 and 3 fetched from the watermark: the latest change time of run 1, in local time.
  const std::vector<std::string> requests = Fetches();
  // One fetch per run, since each of the three runs starts at offset 0 once.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find("updated_at=2020-01-01 00:00:00 GMT"), std::string::npos);
  EXPECT_NE(requests[0].find("card_active=1"), std::string::npos);
  for (std::size_t i : {1, 2}) {
    // The watermark carries the +0200 offset, so 23:00 becomes 21:00 in the service's UTC. The "&"
    // checks that the value ends right there. These runs drop the card_active filter, so
    // deactivated cards are returned.
    EXPECT_NE(requests[i].find("updated_at=2024-12-31 21:00:00&"), std::string::npos)
        << requests[i];
    EXPECT_EQ(requests[i].find("card_active"), std::string::npos) << requests[i];
  }
}

TEST_F(SyncE2E, IntervalTwoMakesRunsOneFourAndSevenFull) {
  system_id_ = 2;
  StartStub(Cards(30, 12));
  // An interval of 2 leaves two runs that are not full between full runs. The first run is always
  // full.
  WriteSettings({{"Täieliku sünki intervall", Dword(2)}});
  StartService();
  for (int run = 1; run <= 7; ++run) {
    const Session s = Sync();
    ASSERT_EQ(s.status, 1) << s.out;
  }
  const std::vector<std::string> requests = Fetches();
  ASSERT_EQ(requests.size(), 7u);
  for (std::size_t run = 1; run <= 7; ++run) {
    SCOPED_TRACE(run);
    // A fetch counts as full only when it has both the active-only filter and the fixed start
    // time.
    const bool full = requests[run - 1].find("card_active=1") != std::string::npos &&
                      requests[run - 1].find("updated_at=2020-01-01 00:00:00 GMT") != std::string::npos;
    EXPECT_EQ(full, run == 1 || run == 4 || run == 7) << requests[run - 1];
  }
}

TEST_F(SyncE2E, RegistryFailureRepeatsTheSameFetchNextTime) {
  system_id_ = 3;
  const Cards cards(40, 13);
  // Run 1 is a full fetch of one page and the check after it; the second run's fetch fails.
  StartStub(cards, {"--fault", "status:500@3"});
  WriteSettings();
  StartService();
  const Session first = Sync();
  ASSERT_EQ(first.status, 1) << first.out;
  const Session failed = Sync();
  // Status 3 reports a failed run; 1 reports a run that finished.
  EXPECT_EQ(failed.status, 3) << failed.out;
  EXPECT_EQ(failed.message.rfind("Viga kirjete laadimisel TAV liidesest: ", 0), 0u) << failed.message;
  EXPECT_NE(failed.message.find("500"), std::string::npos);
  const Session back = Sync();
  ASSERT_EQ(back.status, 1) << back.out;
  EXPECT_EQ(back.errors, 0);
  // The record list is unchanged and the next fetch starts from the same watermark.
  EXPECT_EQ(back.Line("TAV liidesest laetud kirjete arv"), first.Line("TAV liidesest laetud kirjete arv"));
  EXPECT_EQ(back.Line("Muudatusi viimases tsüklis"), 0);
  const std::vector<std::string> requests = Fetches();
  // Fetch 0 is run 1's full fetch, fetch 1 is the failed one and fetch 2 is the retry. Their
  // equality shows the failure did not move the watermark.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], requests[2]);
  EXPECT_EQ(requests[1].find("card_active"), std::string::npos);
  EXPECT_TRUE(Logged("failed: Viga kirjete laadimisel TAV liidesest: ", "information"));
}

TEST_F(SyncE2E, MissingGroupIsReportedBeforeAnyRegistryRequest) {
  system_id_ = 4;
  StartStub(Cards(10, 14));
  // The group setting names a group that is not in the database.
  WriteSettings({}, "Puuduv grupp");
  StartService();
  const Session s = Sync();
  EXPECT_EQ(s.status, 3) << s.out;
  EXPECT_EQ(s.message,
            "Puuduvad kasutajagrupid: \r\nÕpilaste gruppi \"Puuduv grupp\" ei leitud!\r\n"
            "Vea parandamiseks korrigeeri gruppide nimesid teenuse seadetes või loo puuduvad "
            "kasutajagrupid!");
  EXPECT_TRUE(Requests(0).empty());
}

TEST_F(SyncE2E, ErrorFileOnlyInTroubleshootingMode) {
  system_id_ = 5;
  Cards cards(20, 15);
  // Two people's cards with one chip: the second card cannot be added, in every run.
  std::vector<std::size_t> singles = cards.SingleCardPersons(0);
  ASSERT_GE(singles.size(), 2u);
  Cards::Set(cards.at(singles[1]), "card_chip_number",
             "\"" + Cards::Value(cards.at(singles[0]), "card_chip_number") + "\"");
  StartStub(cards);
  // Troubleshooting starts switched off, so the first run must leave no error file even though it
  // has errors.
  WriteSettings({{"Tõrketuvastusreziim", Dword(0)}});
  StartService();
  const Session off = Sync();
  ASSERT_EQ(off.status, 1) << off.out;
  EXPECT_GE(off.errors, 1);
  EXPECT_NE(off.report.find("Sama numbriga kaart on juba olemas!"), std::string::npos) << off.report;
  EXPECT_TRUE(ErrorFiles().empty());

  // Troubleshooting switched on through the core service's Config command.
  ChangeSetting("DebugMode=0", "DebugMode=1");

  const Session on = Sync();
  ASSERT_EQ(on.status, 1) << on.out;
  EXPECT_GE(on.errors, 1);
  const std::vector<std::string> files = ErrorFiles();
  ASSERT_EQ(files.size(), 1u);
  // The file name is a timestamp prefix followed by a fixed suffix.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\dtav_local_errors\.txt)")))
      << files[0];
  std::string expected;
  std::string text = on.report;
  // The expected file is the report with every line ended by CRLF, the last line included. For
  // example, the report "a\r\nb" gives "a\r\nb\r\n".
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\r\n", start);
    expected += text.substr(start, end == std::string::npos ? end : end - start) + "\r\n";
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(test::ReadFile(dir_.File("debuglogs/" + files[0])), expected);
}

TEST_F(SyncE2E, HandMadeUserIsReportedThenTakenOver) {
  system_id_ = 7;
  Cards cards(20, 17);
  // The chip 01020304 is the local card number 102700513.
  cards.Add("{\"card_id\":188888,\"person_id\":88888,\"person_code\":\"48001010000\","
            "\"person_name_first\":\"Registri\",\"person_name_last\":\"Nimi\",\"card_number\":"
            "\"S372000000042A\",\"card_chip_number\":\"01020304\",\"card_active\":true,"
            "\"updated_at\":\"2024-06-01 10:00:00 +0200\"}");
  // A user made by hand, without SYNC_SYSTEM or SYNC_ID, owning the local card number that the
  // registry's chip maps to.
  Exec("INSERT INTO USERS (ID, CLASS, FIRST_NAME, LAST_NAME, DEPARTMENT_ID) VALUES (500, 'USER', "
       "'Käsitsi', 'Lisatud', 10)");
  Exec("INSERT INTO ACCESS_CARDS (USERID, CARD_NUMBER) VALUES (500, '102700513')");
  StartStub(cards);
  // Takeover by card number is switched on, together with report-only mode.
  WriteSettings({}, "Õpilased",
                {{"Kasutajate ülevõtmine kaardinumbri järgi", Dword(1)},
                 {"Genereeri ainult raport", Dword(1)}});
  StartService();

  // The report, as an operator reads it.
  // (The run adds the service's custom columns to USERS: the columns of a hand-made user.)
  auto rows = [&] {
    return Rows("SELECT ID, CLASS, FIRST_NAME, LAST_NAME, SYNC_SYSTEM, SYNC_ID, DELETED, "
                "DEPARTMENT_ID FROM USERS ORDER BY ID") +
           Rows("SELECT * FROM ACCESS_CARDS ORDER BY ID");
  };
  const std::string before = rows();
  test::ProcessOptions options;
  // Without --json the client prints plain text, so the output is searched directly instead of
  // being parsed by Sync.
  options.args = {"--port", std::to_string(port_), "--system-id", "7", "sync", "quit"};
  const test::ProcessResult report = test::Run(test::BinDir() + "/nuvsec-core", options, 90s);
  EXPECT_NE(report.out.find("takeover report: Järgnevad kasutajad võetakse liidese kontrollialla:\n"),
            std::string::npos)
      << report.out;
  // The report row lists the user id, the old and new names, the department and the group.
  EXPECT_TRUE(std::regex_search(report.out, std::regex("\n  500 +1 +Käsitsi Lisatud +Registri Nimi +10 +Õpilased ")))
      << report.out;
  EXPECT_NE(report.out.find("(1 users)"), std::string::npos);
  // In report-only mode the run changes none of these columns or card rows.
  EXPECT_EQ(rows(), before);

  // Switching report-only off through the Config command lets the next run perform the takeover.
  ChangeSetting("ReportOnly=1", "ReportOnly=0");
  const Session taken = Sync();
  ASSERT_EQ(taken.status, 1) << taken.out;
  EXPECT_EQ(taken.errors, 0) << taken.report;
  // The hand-made user now carries this system's id and the registry's person and card ids, and
  // has taken the registry's first name.
  EXPECT_EQ(Rows("SELECT SYNC_SYSTEM, SYNC_ID, USR_SYNC_ID_CARD, FIRST_NAME FROM USERS WHERE ID = 500"),
            "7|88888|188888|Registri|\n");
  EXPECT_EQ(Rows("SELECT USERID, SYNC_SYSTEM, SYNC_ID FROM ACCESS_CARDS WHERE CARD_NUMBER = '102700513'"),
            "500|7|188888|\n");
  // Exactly one user holds the registry person, so the takeover did not also create a new user.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM USERS WHERE SYNC_ID = 88888"), 1);
  // The takeover's event reaches the installation's event table with the next event batch.
  std::string events;
  // The event is written to the event table asynchronously, so the check polls for up to 15 s.
  EXPECT_TRUE(test::Eventually(
      [&] {
        events = Rows("SELECT EVENT_CODE, USER_ID, OBJECT_ID, PARAM1 FROM EVENT_LOG WHERE "
                      "TARGET_USER_ID = 500");
        return events == "11|-1|7|Kasutajakirje liidese kontrolliall|\n";
      },
      15s))
      << events << test::ReadFile(dir_.File("eventlog.txt"));
}

// A database of its own: a school of 500 users and more from its first generated ids on.
class SyncGuardE2E : public SyncE2E {};

// A full fetch answered with an empty list cannot empty a school: the run deletes nothing and
// says so; the operator confirms the deletions once, and the confirmed run deletes as the rules
// say. A deactivation of 5 % of the cards needs no confirmation.
TEST_F(SyncGuardE2E, EmptyAnswerCannotEmptyTheSchool) {
  system_id_ = 8;
  Cards cards(600, 18);
  StartStub(cards);
  // Interval 0 makes every run fetch the full list, so an empty answer looks like every card
  // disappeared.
  WriteSettings({{"Täieliku sünki intervall", Dword(0)}});  // every run a full sync
  StartService();
  const std::string active_users = "SELECT COUNT(*) FROM USERS WHERE SYNC_SYSTEM = 8 AND DELETED = 0";
  const std::string card_rows = "SELECT COUNT(*) FROM ACCESS_CARDS WHERE SYNC_SYSTEM = 8";
  const Session first = Sync();
  ASSERT_EQ(first.status, 1) << first.out;
  ASSERT_EQ(first.errors, 0) << first.report;
  const long long users = Number(active_users);
  const long long card_count = Number(card_rows);
  ASSERT_GE(users, 500);

  // 5 % of the cards deactivated, each its person's only card.
  const std::vector<std::size_t> singles = cards.SingleCardPersons(0);
  // Five percent rounded down, of the card rows in the database: 590 rows would give 29.
  const std::size_t five = static_cast<std::size_t>(card_count * 5 / 100);
  ASSERT_GE(singles.size(), five);
  for (std::size_t i = 0; i < five; ++i) {
    Cards::Set(cards.at(singles[i]), "card_active", "false");
    Cards::Set(cards.at(singles[i]), "deactivation_date", "\"2025-01-15\"");
    Cards::Set(cards.at(singles[i]), "updated_at", std::string("\"") + kChangedAt + "\"");
  }
  RestartStub(cards);
  const Session deactivated = Sync();
  ASSERT_EQ(deactivated.status, 1) << deactivated.out;
  EXPECT_EQ(deactivated.errors, 0) << deactivated.report;
  // Each deactivated card was its person's only card, so each one removes one user (30) and one
  // card (281).
  EXPECT_EQ(deactivated.Count(30), static_cast<int>(five));
  EXPECT_EQ(deactivated.Count(281), static_cast<int>(five));
  // A deactivation this small is not held back, so the summary carries no guard line.
  EXPECT_EQ(deactivated.summary.find("Kustutamise kaitse"), std::string::npos) << deactivated.summary;
  const long long users_left = users - static_cast<long long>(five);
  const long long cards_left = card_count - static_cast<long long>(five);
  ASSERT_EQ(Number(active_users), users_left);

  RestartStub(Cards(0, 1));
  const Session held = Sync();
  ASSERT_EQ(held.status, 1) << held.out;
  EXPECT_EQ(held.errors, 1);
  // The held counts equal the totals: all of the remaining users and cards would have been
  // deleted.
  const std::string counts = std::to_string(users_left) + " kasutajat " +
                             std::to_string(users_left) + " aktiivsest ja " +
                             std::to_string(cards_left) + " kaarti " + std::to_string(cards_left) +
                             "-st";
  EXPECT_EQ(held.report.rfind("Kustutamise kaitse: sünkroniseerimine oleks kustutanud " + counts, 0),
            0u)
      << held.report;
  EXPECT_NE(held.report.find("nuvsec-core sync --allow-mass-delete"), std::string::npos);
  EXPECT_EQ(held.Line("TAV liidesest laetud kirjete arv"), 0);
  EXPECT_EQ(held.Line("Muudatusi viimases tsüklis"), 0);
  EXPECT_NE(held.summary.find("\r\nKustutamise kaitse: kustutamata jäeti " +
                              std::to_string(users_left) + " kasutajat ja " +
                              std::to_string(cards_left) + " kaarti"),
            std::string::npos)
      << held.summary;
  // The held run journals a single entry, code 304 with target 0, and no deletions.
  EXPECT_EQ(held.changes, (std::vector<std::pair<int, std::int64_t>>{{304, 0}})) << held.out;
  EXPECT_EQ(Number(active_users), users_left);
  EXPECT_EQ(Number(card_rows), cards_left);
  EXPECT_TRUE(Logged("Kustutamise kaitse: ", "warning"));

  // The confirmation applies to this run only, and it deletes everything the empty answer calls
  // for.
  const Session confirmed = Sync(/*allow_mass_delete=*/true);
  ASSERT_EQ(confirmed.status, 1) << confirmed.out;
  EXPECT_EQ(confirmed.errors, 0) << confirmed.report;
  EXPECT_EQ(confirmed.Count(30), users_left);
  EXPECT_EQ(confirmed.Count(281), cards_left);
  EXPECT_EQ(confirmed.summary.find("Kustutamise kaitse"), std::string::npos);
  // Users are expected to be marked deleted, while their card rows are expected to be gone.
  EXPECT_EQ(Number(active_users), 0);
  EXPECT_EQ(Number(card_rows), 0);
}

// A database of its own, moved away and back while the service runs.
class SyncDatabaseDownE2E : public SyncE2E {};

TEST_F(SyncDatabaseDownE2E, RunsFailUntilTheDatabaseIsBack) {
  system_id_ = 6;
  StartStub(Cards(10, 16));
  WriteSettings();
  const std::string path = fixture_->path();
  // The database file is moved away before the service starts, so the service's start-up
  // connection test fails.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
  // Debug mode runs without a notify socket, so notify_ stays null in this test.
  StartService(/*debug_mode=*/true);
  // The failed connection test is only a warning: the service still comes online.
  EXPECT_TRUE(Logged("Test connect to database failed: ", "warning"));
  const Session down = Sync();
  EXPECT_EQ(down.status, 3) << down.out;
  EXPECT_EQ(down.message.rfind("Viga andmebaasi ühenduse loomisel: ", 0), 0u) << down.message;
  EXPECT_TRUE(Requests(0).empty());

  // With the file back in place, the next run connects again without restarting the service.
  ASSERT_EQ(std::rename((path + ".away").c_str(), path.c_str()), 0);
  const Session back = Sync();
  ASSERT_EQ(back.status, 1) << back.out;
  EXPECT_EQ(back.errors, 0) << back.report;
  EXPECT_GT(back.Line("Kasutajate arv andmebaasis"), 0);
}

}  // namespace
}  // namespace nuvsec
