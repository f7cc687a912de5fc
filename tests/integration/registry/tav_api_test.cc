// The registry client against the tav-stub stand-in over HTTPS with a private CA made at test
// time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "registry/date_rule.h"
#include "registry/registry_errors.h"
#include "registry/tav_api.h"
#include "support/expect_throw.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using test::Process;
using test::ProcessOptions;

// A CA, a server certificate for 127.0.0.1 and localhost signed by it, and a self-signed
// certificate that nothing trusts.
struct Pki {
  // Every path in the struct points into this directory, so the Pki must outlive any stub that
  // reads its certificate or key files.
  test::TempDir dir;
  // These hold file paths, not PEM contents. The server pair chains to ca, while the stranger pair
  // is self-signed for the same names, so only the trust check can tell the two apart.
  std::string ca, cert, key, stranger_cert, stranger_key;
};

// Runs the system openssl with args and fails the current test if it exits nonzero, printing its
// stderr. ASSERT_EQ in a void helper returns only from this function, so MakePki carries on after
// a failed step.
void Openssl(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = args;
  const auto result = test::Run("/usr/bin/openssl", options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// Builds the chain in order: CA, then the server key and request, then the server certificate
// signed by the CA, then the stranger. The caller owns the returned object.
Pki* MakePki() {
  auto* pki = new Pki;
  // f maps a bare file name to a path in the Pki's directory. Intermediate files such as ca.key,
  // server.csr and server.ext live there but are not kept in the struct.
  const auto f = [&](const char* name) { return pki->dir.File(name); };
  pki->ca = f("ca.pem");
  pki->cert = f("server.pem");
  pki->key = f("server.key");
  pki->stranger_cert = f("stranger.pem");
  pki->stranger_key = f("stranger.key");
  // Extension file for the signing step. It marks the server certificate as not a CA and gives it
  // names for both the loopback IP and localhost, because the client connects by IP.
  test::WriteFile(f("server.ext"),
                  "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // Options shared by the three key-making req calls: a fresh P-256 key written without a
  // passphrase (-nodes), so the stub can load the key without a prompt.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  // Splices ec in right after the subcommand, so {"req","-x509",...} becomes
  // {"req","-newkey","ec",...,"-nodes","-x509",...}.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, ec.begin(), ec.end());
    return args;
  };
  // Self-signed CA whose two-day validity covers a test run.
  Openssl(with({"req", "-x509", "-keyout", f("ca.key"), "-out", pki->ca, "-days", "2", "-subj",
                "/CN=Registry Test CA"}));
  // Without -x509, req writes a signing request for the server key rather than a certificate.
  Openssl(with({"req", "-keyout", pki->key, "-out", f("server.csr"), "-subj", "/CN=localhost"}));
  // Signs the request with the CA key, and -extfile applies the server extensions. This call is
  // not wrapped by with because it makes no key. -CAcreateserial writes a serial file beside the
  // CA.
  Openssl({"x509", "-req", "-in", f("server.csr"), "-CA", pki->ca, "-CAkey", f("ca.key"),
           "-CAcreateserial", "-out", pki->cert, "-days", "2", "-extfile", f("server.ext")});
  // Same subject and alternative names as the server certificate but self-signed, so the only
  // difference the client can see is an issuer missing from its CA file.
  Openssl(with({"req", "-x509", "-keyout", pki->stranger_key, "-out", pki->stranger_cert, "-days",
                "2", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=IP:127.0.0.1,DNS:localhost"}));
  return pki;
}

// One card request as the stand-in reported it.
struct Served {
  // Taken from the stub's log line. Requests that share a client port came over one kept-alive
  // connection.
  int client_port;
  // The request target as the client sent it: path plus percent-encoded query.
  std::string target;
  int status;
};

class Stub {
 public:
  // Starts tav-stub and waits up to 20 s for its listening line. With --port 0 the OS picks the
  // port, which is parsed from stdout. If the line never comes, the test fails but construction
  // goes on with port_ left at 0.
  explicit Stub(std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    process_ = std::make_unique<Process>(test::BinDir() + "/tav-stub", options);
    EXPECT_TRUE(process_->WaitForOutput("listening on port", std::chrono::seconds(20)))
        << process_->err();
    std::smatch m;
    const std::string out = process_->out();
    if (std::regex_search(out, m, std::regex("listening on port (\\d+)"))) port_ = std::stoi(m[1]);
  }

  int port() const { return port_; }

  // The card requests served so far, once `count` of them have been reported.
  std::vector<Served> Requests(int count) {
    // The trailing space keeps "request 1 " from matching inside "request 10 ".
    EXPECT_TRUE(process_->WaitForOutput("request " + std::to_string(count) + " ",
                                        std::chrono::seconds(10)));
    // Wait for the rest of that line.
    test::Eventually([&] {
      // Each round lets a short wait pull in further output, then recounts. The loop ends once
      // count complete lines are present.
      process_->WaitForOutput("\x01", std::chrono::milliseconds(20));  // only reads more
      // Only lines that reached their status count, so a half-written last line is not taken as a
      // served request.
      return CountLines() >= count;
    });
    std::vector<Served> served;
    // Groups: client port after the peer's colon, GET target, status. For example "request 3
    // host:51234 GET /x -> 200" yields {51234, "/x", 200}.
    const std::regex line("request \\d+ [^:]+:(\\d+) GET (\\S+) -> (\\d+)");
    const std::string out = process_->out();
    // Returns every served line seen so far, which can be more than count.
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      served.push_back({std::stoi((*it)[1]), (*it)[2], std::stoi((*it)[3])});
    }
    return served;
  }

  // Distinct client ports, i.e. TCP connections used; a result of 1 means every request shared one
  // connection.
  static std::size_t Connections(const std::vector<Served>& served) {
    std::set<int> ports;
    for (const auto& s : served) ports.insert(s.client_port);
    return ports.size();
  }

 private:
  // Same line shape as Requests uses but looser in the middle; it only counts matches.
  int CountLines() {
    const std::string out = process_->out();
    const std::regex line("request \\d+ .* -> \\d+");
    return static_cast<int>(std::distance(std::sregex_iterator(out.begin(), out.end(), line),
                                          std::sregex_iterator()));
  }

  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// `count` active cards; card i was updated at 2024-05-02 10:00:00 +0200 plus i seconds.
std::string CardsJson(int count) {
  // The array is built by hand; a count of 0 gives "[]".
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) json += ',';
    char updated[64];
    // Splits i seconds past 10:00:00 into fields. For example, i=3999 gives hour 11, minute
    // 66%60=6 and second 39.
    std::snprintf(updated, sizeof updated, "2024-05-02 %02d:%02d:%02d +0200", 10 + i / 3600,
                  i / 60 % 60, i % 60);
    // For i=0 this gives card_id 1 and "S 372 100000000 A". Every card is active and has first
    // name MARI.
    json += "{\"card_id\":" + std::to_string(i + 1) + ",\"person_name_first\":\"MARI\"," +
            "\"card_number\":\"S 372 " + std::to_string(100000000 + i) +
            " A\",\"card_active\":true,\"updated_at\":\"" + updated + "\"}";
  }
  return json + "]";
}

// Builds a TDateTime from calendar parts, with milliseconds fixed at zero.
TDateTime At(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

class RegistryClientTest : public ::testing::Test {
 protected:
  // One PKI serves the whole suite. The client finds the CA through NUVSEC_CA_FILE, which is set
  // with overwrite before any test builds a client.
  static void SetUpTestSuite() {
    pki_ = MakePki();
    setenv("NUVSEC_CA_FILE", pki_->ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A stand-in over HTTPS with the given cards and extra options.
  std::unique_ptr<Stub> StartStub(int cards, std::vector<std::string> extra = {}) {
    const std::string data = dir_.File("cards.json");
    test::WriteFile(data, CardsJson(cards));
    std::vector<std::string> args = {"--port", "0", "--data", data, "--token", "secret",
                                     "--tls-cert", pki_->cert, "--tls-key", pki_->key};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Stub>(args);
  }

  // Targets the loopback IP, which the server certificate's IP name covers, and uses the token
  // StartStub gives the stub.
  std::unique_ptr<TTAVApi> Client(const Stub& stub) {
    auto api = std::make_unique<TTAVApi>();
    api->BaseURL = "https://127.0.0.1:" + std::to_string(stub.port()) + "/api/v1";
    api->Token = "secret";
    return api;
  }

  // Static so the openssl runs happen once per suite instead of once per test.
  static Pki* pki_;
  test::TempDir dir_;
};

Pki* RegistryClientTest::pki_ = nullptr;

// With 4000 cards and a page limit of 2000, the client fetches offsets 0 and 2000, then offset
// 4000 comes back empty and ends paging.
TEST_F(RegistryClientTest, TwoFullPagesThenAnEmptyOneOnOneConnection) {
  auto stub = StartStub(4000);
  auto api = Client(*stub);
  // An empty watermark makes the first request ask from the floor timestamp, as the query below
  // shows.
  std::optional<TDateTime> watermark;
  TCardsArray cards;
  api->GetSchoolCards("Kool 1", watermark, cards);

  ASSERT_EQ(cards.size(), 4000u);
  EXPECT_EQ(cards[0].CardId, 1);
  EXPECT_EQ(cards[3999].CardId, 4000);
  EXPECT_EQ(cards[0].CardNumber, "S372100000000A");
  EXPECT_EQ(cards[0].FirstName, "Mari");
  // The latest updated_at: card 4000 at 10:66:39 +0200 = 11:06:39 local = 09:06:39 UTC.
  EXPECT_EQ(watermark, At(2024, 5, 2, 9, 6, 39));

  // Two full pages plus the empty one that stops the loop.
  auto served = stub->Requests(3);
  ASSERT_EQ(served.size(), 3u);
  // The space in the school name becomes %20 and colons become %3A. card_active=1 appears only on
  // this first, full fetch.
  const std::string query =
      "/api/v1/school-cards?school=Kool%201&updated_at=2020-01-01%2000%3A00%3A00%20GMT"
      "&limit=2000&card_active=1&offset=";
  EXPECT_EQ(served[0].target, query + "0");
  EXPECT_EQ(served[1].target, query + "2000");
  EXPECT_EQ(served[2].target, query + "4000");
  EXPECT_EQ(Stub::Connections(served), 1u);

  // The next run goes on the same connection, asks from the watermark on, and the inclusive
  // filter hands back the newest card without moving the watermark backwards.
  const auto before = watermark;
  api->GetSchoolCards("Kool 1", watermark, cards);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].CardId, 4000);
  EXPECT_EQ(watermark, before);
  served = stub->Requests(4);
  ASSERT_EQ(served.size(), 4u);
  // The incremental fetch leaves out card_active, so it also returns inactive cards.
  EXPECT_EQ(served[3].target.find("card_active"), std::string::npos);
  EXPECT_EQ(Stub::Connections(served), 1u);
}

// 1999 cards is fewer than the 2000 limit, so the first page is short and no second request is
// made. The preset watermark makes this an incremental fetch.
TEST_F(RegistryClientTest, ShortPageEndsPaging) {
  auto stub = StartStub(1999);
  auto api = Client(*stub);
  std::optional<TDateTime> watermark = At(2024, 1, 1, 0);
  TCardsArray cards;
  api->GetSchoolCards("K", watermark, cards);
  EXPECT_EQ(cards.size(), 1999u);
  EXPECT_EQ(stub->Requests(1).size(), 1u);
}

// Prefilling cards shows that the output is cleared rather than appended to. With no cards found,
// the watermark becomes the floor the query started from.
TEST_F(RegistryClientTest, EmptyAnswerSetsWatermarkToFloor) {
  auto stub = StartStub(0);
  auto api = Client(*stub);
  std::optional<TDateTime> watermark;
  TCardsArray cards = {TCardInfo{}};
  api->GetSchoolCards("K", watermark, cards);
  EXPECT_TRUE(cards.empty());
  EXPECT_EQ(watermark, At(2020, 1, 1, 0));
}

// A full fetch replaces the sync's record list, so every way its pages can end short fails the
// whole fetch: no cards are handed over and the watermark stays. Pages of 10 cards, 25 cards.
TEST_F(RegistryClientTest, FullFetchThatEndsShortHandsOverNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> extra;
    const char* failure;  // the failure's class: "registry" (ETAVError) or "transport"
    std::string message;  // what() starts with it
  };
  // With 25 cards and PageLimit 10, each row breaks a different page. page-size 7 makes the stub
  // send 7 of the 10 asked for, so more cards remain at offset 7. "@2" hits the second card
  // request, and "@4" hits the check request after pages of 10, 10 and 5.
  const Row rows[] = {
      {"a short page with more cards after it", {"--page-size", "7"}, "registry",
       "TAV liidese vastus on poolik: 7 kirjega lehekülje järel (päringu piir 10) oli nihkel 7 "
       "veel kirjeid"},
      {"status 500 on page 2", {"--fault", "status:500@2"}, "registry",
       "HTTP/1.1 500 Internal Server Error\r\n"},
      {"not JSON on page 2", {"--fault", "malformed@2"}, "registry", kInvalidJsonMessage},
      {"page 2 cut short", {"--fault", "truncated@2"}, "registry", kInvalidJsonMessage},
      {"page 2 empty", {"--fault", "empty@2"}, "registry", kInvalidJsonMessage},
      {"connection dropped on page 2", {"--fault", "drop@2"}, "transport", ""},
      {"the check after the last page fails", {"--fault", "status:503@4"}, "registry",
       "HTTP/1.1 503 Service Unavailable\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stub = StartStub(25, row.extra);
    auto api = Client(*stub);
    api->PageLimit = 10;
    std::optional<TDateTime> watermark;
    // Prefilled so that emptiness afterwards proves a failed fetch clears the list.
    TCardsArray cards = {TCardInfo{}};
    std::string failure, message;
    try {
      api->GetSchoolCards("K", watermark, cards);
    } catch (const ETAVError& e) {
      failure = "registry";
      message = e.what();
    } catch (const EHttpTransportError& e) {
      failure = "transport";
      message = e.what();
    }
    EXPECT_EQ(failure, row.failure);
    // rfind(prefix, 0) == 0 tests for a prefix. The empty transport message accepts any text, so
    // only the class is checked for that row.
    EXPECT_EQ(message.rfind(row.message, 0), 0u) << message;
    EXPECT_TRUE(cards.empty());
    EXPECT_FALSE(watermark.has_value());
  }

  // Pages of 10, 10 and 5, then the check after them finds nothing more: all 25 cards.
  auto stub = StartStub(25);
  auto api = Client(*stub);
  api->PageLimit = 10;
  std::optional<TDateTime> watermark;
  TCardsArray cards;
  api->GetSchoolCards("K", watermark, cards);
  EXPECT_EQ(cards.size(), 25u);
  const auto served = stub->Requests(4);
  ASSERT_EQ(served.size(), 4u);
  // The limit follows PageLimit, and card_active=1 marks a full fetch.
  EXPECT_NE(served[0].target.find("&limit=10&card_active=1&offset=0"), std::string::npos);
  // Offset 25 is the check after the short third page.
  EXPECT_NE(served[3].target.find("&offset=25"), std::string::npos);
  // An incremental fetch merges into the list instead of replacing it: no check after a short
  // page.
  api->GetSchoolCards("K", watermark, cards);
  // The watermark is now set, so this fetch is incremental: one short page, no check, five
  // requests in all.
  EXPECT_EQ(stub->Requests(5).size(), 5u);
}

TEST_F(RegistryClientTest, StatusErrorsCarryStatusLineAndBodyAndDropTheConnection) {
  struct Row {
    const char* name;
    std::vector<std::string> extra;
    std::string token;
    std::string message;
    int requests;  // card requests including the one after the failure
  };
  // 401 comes from a wrong token on the first request and 404 is injected there. 500 hits the
  // second page, which exists because 2500 cards exceed one 2000-card page.
  const Row rows[] = {
      {"401", {}, "wrong", "HTTP/1.1 401 Unauthorized\r\n{\"message\":\"Unauthenticated.\"}", 2},
      {"404", {"--fault", "status:404@1"}, "secret",
       "HTTP/1.1 404 Not Found\r\n{\"message\":\"Injected failure 404.\"}", 2},
      {"500 on the second page", {"--fault", "status:500@2"}, "secret",
       "HTTP/1.1 500 Internal Server Error\r\n{\"message\":\"Injected failure 500.\"}", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stub = StartStub(2500, row.extra);
    auto api = Client(*stub);
    api->Token = row.token;
    const std::optional<TDateTime> start = At(2023, 1, 1, 0);
    std::optional<TDateTime> watermark = start;
    TCardsArray cards = {TCardInfo{}};
    EXPECT_THROW_MSG(api->GetSchoolCards("K", watermark, cards), ETAVError, row.message);
    EXPECT_TRUE(cards.empty());
    EXPECT_EQ(watermark, start);

    // The failed connection was closed: the next request comes on a new one.
    api->Token = "secret";
    TJsonDocument answer;
    // A request past the end of the data, used only so the stub logs it with its client port.
    api->SendCommand(nullptr, "school-cards", "school-cards?school=K&offset=2500", false, answer);
    const auto served = stub->Requests(row.requests);
    ASSERT_EQ(served.size(), static_cast<std::size_t>(row.requests));
    // The failed request and this follow-up must use different client ports.
    EXPECT_NE(served.back().client_port, served[served.size() - 2].client_port);
  }
}

// A body that is not JSON still completes the HTTP exchange, so after kInvalidJsonMessage the same
// connection serves the retry.
TEST_F(RegistryClientTest, BodiesThatAreNotJsonKeepTheConnection) {
  for (const char* fault : {"malformed@1", "empty@1", "truncated@1"}) {
    SCOPED_TRACE(fault);
    auto stub = StartStub(10, {"--fault", fault});
    auto api = Client(*stub);
    TJsonDocument answer;
    EXPECT_THROW_MSG(api->SendCommand(nullptr, "school-cards", "school-cards?school=K", false, answer),
                     ETAVError, kInvalidJsonMessage);
    api->SendCommand(nullptr, "school-cards", "school-cards?school=K", false, answer);
    // A second call on the same client gets all ten cards.
    EXPECT_EQ(answer.Count(), 10u);
    const auto served = stub->Requests(2);
    EXPECT_EQ(Stub::Connections(served), 1u);
  }
}

// drop@1 makes the stub cut the first response mid-body. That surfaces as EHttpTransportError, and
// the next call still succeeds.
TEST_F(RegistryClientTest, ConnectionDroppedMidBodyIsATransportError) {
  auto stub = StartStub(10, {"--fault", "drop@1"});
  auto api = Client(*stub);
  TJsonDocument answer;
  if (const auto e = EXPECT_THROW_AS(
          api->SendCommand(nullptr, "school-cards", "school-cards?school=K", false, answer),
          EHttpTransportError)) {
    EXPECT_NE(std::string(e->what()), "");
  }
  api->SendCommand(nullptr, "school-cards", "school-cards?school=K", false, answer);
  EXPECT_EQ(answer.Count(), 10u);
}

TEST_F(RegistryClientTest, UntrustedServerIsRefused) {
  // The stub serves the self-signed stranger certificate with generated data. Its names match, so
  // any refusal comes from the chain check against the CA file.
  Stub stub({"--port", "0", "--generate", "3", "--tls-cert", pki_->stranger_cert, "--tls-key",
             pki_->stranger_key});
  auto api = Client(stub);
  TJsonDocument answer;
  if (const auto e = EXPECT_THROW_AS(
          api->SendCommand(nullptr, "school-cards", "school-cards?school=K", false, answer),
          EHttpTransportError)) {
    EXPECT_EQ(e->code(), 60) << e->what();  // the peer's certificate could not be verified
  }
}

TEST_F(RegistryClientTest, DebugDumpFilesAndLogLines) {
  // Request 1 is normal, request 2 gets a body that is not JSON and request 3 gets a 404. The rows
  // share this stub in that order, so each row meets its intended fault.
  auto stub = StartStub(2, {"--fault", "malformed@2", "--fault", "status:404@3"});
  auto api = Client(*stub);
  std::vector<std::string> log;
  // A string_view is not kept, so each line is copied into log.
  api->OnLog = [&](std::string_view line) { log.emplace_back(line); };
  const std::string url = "https://127.0.0.1:" + std::to_string(stub->port()) +
                          "/api/v1/school-cards?school=K";

  struct Row {
    const char* name;
    std::set<std::string> suffixes;
  };
  // A good answer dumps the URL, the raw body and pretty JSON. A body that is not JSON stops after
  // the raw body, and a status error writes the request and error text only.
  const Row rows[] = {
      {"answer", {"_rq_get.txt", "_rsp_raw.txt", "_rsp.json"}},
      {"not JSON", {"_rq_get.txt", "_rsp_raw.txt"}},
      {"status error", {"_rq_get.txt", "_error.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory per row keeps the suffix sets apart.
    test::TempDir logs;
    // A fresh client per row: SetDebug computes the folder once.
    auto client = Client(*stub);
    // Sharing the collector means log gathers lines from all three clients in order.
    client->OnLog = api->OnLog;
    client->SetDebugLogsRoot(logs.path() + "/DebugLogs");
    client->SetDebug(true);
    // Enabling debug creates the folder, even before any request is sent.
    ASSERT_TRUE(std::filesystem::is_directory(logs.path() + "/DebugLogs"));
    TJsonDocument answer;
    // ETAVError is swallowed because two rows are meant to fail; the dumped files are checked
    // either way.
    try {
      client->SendCommand(nullptr, "school-cards", "school-cards?school=K", false, answer);
    } catch (const ETAVError&) {
    }
    std::set<std::string> suffixes;
    std::map<std::string, std::string> content;
    // Names are a timestamp, then the command, then a suffix that group 1 captures with its
    // underscore.
    const std::regex name("\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_school-cards(_.*)");
    for (const auto& entry : std::filesystem::directory_iterator(logs.path() + "/DebugLogs")) {
      std::smatch m;
      const std::string file = entry.path().filename().string();
      ASSERT_TRUE(std::regex_match(file, m, name)) << file;
      suffixes.insert(m[1]);
      content[m[1]] = test::ReadFile(entry.path().string());
    }
    EXPECT_EQ(suffixes, row.suffixes);
    EXPECT_EQ(content["_rq_get.txt"], url);
    if (suffixes.count("_rsp_raw.txt")) {
      // Three suffixes only occur for the good row, whose raw body is a JSON array. Otherwise the
      // raw body is the malformed answer, which begins with <html>.
      EXPECT_TRUE(content["_rsp_raw.txt"].starts_with(row.suffixes.size() == 3 ? "[{" : "<html>"));
    }
    if (suffixes.count("_rsp.json")) {
      // The pretty form uses two-space indentation.
      EXPECT_TRUE(content["_rsp.json"].starts_with("[\n  {\n    \"card_id\": 1,\n"))
          << content["_rsp.json"];
    }
    if (suffixes.count("_error.txt")) {
      EXPECT_EQ(content["_error.txt"],
                "Exception in SendCommand (school-cards): EHttpProtocolError: HTTP/1.1 404 Not "
                "Found\r\n{\"message\":\"Injected failure 404.\"}");
    }
  }
  // Only the first four lines are checked: the good row's command, its connection, its HTTP status
  // and its JSON parse, in that order.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "SendCommand: school-cards");
  EXPECT_EQ(log[1], "Connected to https://127.0.0.1:" + std::to_string(stub->port()) + "/api/v1");
  EXPECT_EQ(log[2], "HTTP OK");
  EXPECT_EQ(log[3], "JSON OK");
}

// POST to the stand-in over plain HTTP; the answer's body.
std::string PostToStub(int port, const std::string& target) {
  // Sends a raw POST with Connection: close and reads until the server closes. Returns what
  // follows the blank line after the headers, or the whole reply if there is none.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n";
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  // Stops at end of stream or on a read error.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(fd);
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? answer : answer.substr(body + 4);
}

// Collects every digit run as an id, so "12,7,12" gives {7, 12} and an empty list gives an empty
// set.
std::set<std::int32_t> Ids(const std::string& list) {
  std::set<std::int32_t> ids;
  const std::regex number("\\d+");
  for (std::sregex_iterator it(list.begin(), list.end(), number), end; it != end; ++it) {
    ids.insert(std::stoi(it->str()));
  }
  return ids;
}

// The stand-in changes cards while it runs, and the next incremental fetch returns exactly
// them (and the newest card of before, which the inclusive filter repeats); a second stand-in
// on the same port is refused.
TEST_F(RegistryClientTest, StandInChangesCardsAtRunTimeAndRefusesAPortInUse) {
  // A plain HTTP stub on an OS-chosen port with 300 generated cards, options for every prefix, and
  // three invalid records.
  Stub stub({"--port", "0", "--generate", "300", "--every-prefix", "--invalid", "3", "--token",
             "secret"});
  ProcessOptions second_options;
  // A second stub on the taken port must exit 1 with exactly this stderr line.
  second_options.args = {"--port", std::to_string(stub.port()), "--generate", "1"};
  const auto second = test::Run(test::BinDir() + "/tav-stub", second_options);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "tav-stub: cannot listen on 127.0.0.1:" + std::to_string(stub.port()) +
                            "\n");

  // Built by hand because this stub speaks plain http rather than TLS.
  auto api = std::make_unique<TTAVApi>();
  api->BaseURL = "http://127.0.0.1:" + std::to_string(stub.port()) + "/api/v1";
  api->Token = "secret";
  std::optional<TDateTime> watermark;
  TCardsArray all;
  api->GetSchoolCards("K", watermark, all);
  ASSERT_GT(all.size(), 250u);
  std::set<char> prefixes;
  for (const TCardInfo& card : all) {
    if (card.CardNumber && !card.CardNumber->empty()) prefixes.insert((*card.CardNumber)[0]);
  }
  // Across all card numbers the first letters are exactly these eight.
  EXPECT_EQ(prefixes, (std::set<char>{'S', 'E', 'H', 'A', 'T', 'Z', 'P', 'K'}));
  EXPECT_EQ(all.back().CardId, 100302);  // the invalid records come last

  // Asks the stub to change 4 cards and deactivate 2. The reply lists the ids of each set.
  const std::string answer = PostToStub(stub.port(), "/_change?count=4&deactivate=2");
  std::smatch m;
  // The whole body must match. Each group is a comma-separated id list that may be empty.
  ASSERT_TRUE(std::regex_match(answer, m,
                               std::regex(R"(\{"changed":\[([0-9,]*)\],"deactivated":\[([0-9,]*)\]\})")))
      << answer;
  const std::set<std::int32_t> changed = Ids(m[1]), deactivated = Ids(m[2]);
  EXPECT_EQ(changed.size(), 4u);
  EXPECT_EQ(deactivated.size(), 2u);

  const std::optional<TDateTime> before = watermark;
  TCardsArray fetched;
  api->GetSchoolCards("K", watermark, fetched);
  std::set<std::int32_t> got;
  for (const TCardInfo& card : fetched) {
    got.insert(card.CardId);
    // Besides the changed cards only unchanged ones (generated in 2024) from the last change
    // time on come again: the filter is inclusive, and an incremental fetch takes inactive
    // cards too.
    if (!changed.contains(card.CardId) && !deactivated.contains(card.CardId)) {
      ASSERT_TRUE(card.DateUpdated.has_value());
      // Only the days fields are compared, so time of day is ignored.
      EXPECT_GE(card.DateUpdated->days, before->days) << card.CardId;
      EXPECT_LT(card.DateUpdated->days, At(2025, 1, 1, 0).days) << card.CardId;
    }
    if (deactivated.contains(card.CardId)) {
      EXPECT_FALSE(card.CardActive);
    }
    if (changed.contains(card.CardId)) {
      EXPECT_TRUE(card.CardActive);
    }
  }
  std::set<std::int32_t> expected = changed;
  expected.insert(deactivated.begin(), deactivated.end());
  // Every changed and deactivated id came back in the incremental fetch.
  for (const std::int32_t id : expected) EXPECT_TRUE(got.contains(id)) << id;

  // A non-numeric count is rejected with an error message in the body.
  EXPECT_NE(PostToStub(stub.port(), "/_change?count=x").find("must be numbers"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvsec
