// tav-stub: a stand-in for the card registry's REST API, for tests and demonstrations.
//
// Serves GET <any base path>/school-cards with the query keys school, updated_at (inclusive),
// limit, offset and card_active, checks the bearer token, counts requests and connections
// (GET /_stats), changes cards on request while it runs (POST /_change), and injects faults.
#include <httplib.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_source.h"

namespace nuvsec::stub {
namespace {

// Printed by --help. The port line and the counters it describes are what scripts read.
constexpr const char* kUsage = R"(Usage: tav-stub [options]
A stand-in for the card registry: serves GET <base>/school-cards over HTTP or HTTPS.

  --port P               port to listen on; 0 picks a free one (default 0)
  --host ADDR            address to listen on (default 127.0.0.1)
  --token T              require "Authorization: Bearer T" (default: no check)
  --school S             serve cards only for this school (default: any school)
  --data FILE            cards from a JSON array of card objects
  --generate N           N generated cards (default 0 when --data is not given)
  --seed S               seed of the generated cards (default 1)
  --every-prefix         generated card numbers use every prefix of the default settings
                         (students S E H A, teachers T, staff Z P, guests K)
  --invalid N            N more generated cards that a sync rejects with an error (no first
                         name, a card number without the ISIC form, a bad chip number)
  --tls-cert FILE        server certificate chain (PEM); with --tls-key serves HTTPS
  --tls-key FILE         server private key (PEM)
  --keep-alive-timeout S seconds an idle connection stays open (default 5)
  --page-size N          serve at most N cards per page whatever the limit asks (a registry
                         that answers short pages; default: the limit)
  --fault SPEC[@N]       inject a fault into every card request, or only the Nth (from 1);
                         repeatable. SPEC is one of:
                           status:CODE   answer with that status and a JSON error body
                           malformed     a body that is not JSON
                           truncated     the page cut in half (Content-Length matches)
                           empty         a 200 answer with an empty body
                           delay:MS      wait MS milliseconds before answering
                           drop          close the connection half-way through the body
  --quiet                no line per request on stdout
  --help                 this text

Prints "listening on port N" once ready; a port already in use is refused (exit 1). GET /_stats
answers the counters as JSON; they are also printed when the stand-in ends (SIGINT or SIGTERM).

POST /_change?count=N&deactivate=M changes N active cards (phone number and expiration date)
and deactivates M more, all with updated_at = now, so the next incremental fetch returns
exactly them; it answers {"changed":[card ids],"deactivated":[card ids]}.
)";

// Parsed from one --fault option. `request` is compared with the 1-based number that Stats::Count
// returns.
struct Fault {
  std::string kind;  // status, malformed, truncated, empty, delay, drop
  // Holds the status code for status or the milliseconds for delay; every other kind leaves it 0.
  int argument = 0;
  int request = 0;  // 0 = every card request
};

struct Options {
  int port = 0;
  std::string host = "127.0.0.1";
  std::optional<std::string> token;
  std::optional<std::string> school;
  std::optional<std::string> data;
  // -1 means --generate was not given, so even an explicit --generate 0 conflicts with --data.
  int generate = -1;
  std::uint64_t seed = 1;
  bool every_prefix = false;
  int invalid = 0;
  std::string tls_cert, tls_key;
  int keep_alive_timeout = 5;
  // When unset, a page holds as many cards as the client's limit asks for.
  std::optional<int> page_size;
  std::vector<Fault> faults;
  bool quiet = false;
};

// Command-line errors exit with 2, kept apart from the 1 used for runtime failures.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "tav-stub: " << message << "\nTry 'tav-stub --help'.\n";
  std::exit(2);
}

// Accepts only a whole-string number from 0 to 2,000,000,000, so the cast to int cannot overflow.
// "12x", "-1" and non-numbers all end in Fail, because the thrown out_of_range is caught below.
int ToInt(const std::string& text, const std::string& option) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size() || value < 0 || value > 2'000'000'000) throw std::out_of_range(text);
    return static_cast<int>(value);
  } catch (const std::exception&) {
    Fail(fmt::format("{} needs a non-negative number, not \"{}\"", option, text));
  }
}

// The '@' part is split off first. For example, "status:503@2" gives request 2, kind "status" and
// argument 503.
Fault ParseFault(std::string spec) {
  Fault fault;
  if (const auto at = spec.find('@'); at != std::string::npos) {
    fault.request = ToInt(spec.substr(at + 1), "--fault @N");
    if (fault.request == 0) Fail("--fault @N counts from 1");
    spec.resize(at);
  }
  const auto colon = spec.find(':');
  fault.kind = spec.substr(0, colon);
  const bool takes_argument = fault.kind == "status" || fault.kind == "delay";
  // Only status and delay take ":value", so "delay" alone or "drop:5" is refused.
  if (takes_argument != (colon != std::string::npos)) Fail("bad --fault " + spec);
  if (takes_argument) fault.argument = ToInt(spec.substr(colon + 1), "--fault " + fault.kind);
  if (fault.kind == "status" && (fault.argument < 100 || fault.argument > 599)) {
    Fail("--fault status needs a code from 100 to 599");
  }
  if (!takes_argument && fault.kind != "malformed" && fault.kind != "truncated" &&
      fault.kind != "empty" && fault.kind != "drop") {
    Fail("unknown fault \"" + fault.kind + "\"");
  }
  return fault;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument and advances i, so an option's value is never read as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--port") {
      o.port = ToInt(value(), arg);
      // ToInt has already ruled out negative numbers.
      if (o.port > 65535) Fail("--port must be below 65536");
    } else if (arg == "--host") {
      o.host = value();
    } else if (arg == "--token") {
      o.token = value();
    } else if (arg == "--school") {
      o.school = value();
    } else if (arg == "--data") {
      o.data = value();
    } else if (arg == "--generate") {
      o.generate = ToInt(value(), arg);
    } else if (arg == "--seed") {
      o.seed = static_cast<std::uint64_t>(ToInt(value(), arg));
    } else if (arg == "--every-prefix") {
      o.every_prefix = true;
    } else if (arg == "--invalid") {
      o.invalid = ToInt(value(), arg);
    } else if (arg == "--tls-cert") {
      o.tls_cert = value();
    } else if (arg == "--tls-key") {
      o.tls_key = value();
    } else if (arg == "--keep-alive-timeout") {
      o.keep_alive_timeout = ToInt(value(), arg);
    } else if (arg == "--page-size") {
      o.page_size = ToInt(value(), arg);
    } else if (arg == "--fault") {
      o.faults.push_back(ParseFault(value()));
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      Fail("unknown option " + arg);
    }
  }
  // These checks run after the loop, so the order of options does not matter.
  if (o.data && o.generate >= 0) Fail("--data and --generate exclude each other");
  if (o.data && (o.every_prefix || o.invalid > 0)) {
    Fail("--every-prefix and --invalid go with --generate");
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) Fail("--tls-cert and --tls-key go together");
  return o;
}

// Counters, shared by the server's threads.
class Stats {
 public:
  // Counts the request and its connection; returns the 1-based number of card requests.
  int Count(const httplib::Request& request, bool card_request) {
    // One lock covers every counter because the server's handler threads call this concurrently.
    // Connections are distinct (address, port) pairs, so a kept-alive connection counts once.
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    connections_.insert({request.remote_addr, request.remote_port});
    if (!card_request) return 0;
    // Only card requests update these, so polling /_stats does not overwrite the last query seen.
    last_query_ = request.target;
    last_authorization_ = request.get_header_value("Authorization");
    return ++card_requests_;
  }

  std::string Json() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fmt::format(
        "{{\"requests\":{},\"card_requests\":{},\"connections\":{},\"last_target\":\"{}\","
        "\"last_authorization\":\"{}\"}}",
        requests_, card_requests_, connections_.size(), Escape(last_query_),
        Escape(last_authorization_));
  }

 private:
  // Escapes '"' and '\\' and drops bytes below 0x20, keeping the hand-built JSON well-formed.
  static std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out;
  }

  std::mutex mutex_;
  int requests_ = 0;
  int card_requests_ = 0;
  std::set<std::pair<std::string, int>> connections_;
  std::string last_query_;
  std::string last_authorization_;
};

// Builds the answer body and sets `status`. A missing school gives 400. An unreadable or negative
// limit or offset gives 422. Otherwise it returns a JSON array with status 200.
std::string Page(const std::vector<StubCard>& cards, const Options& options,
                 const httplib::Request& request, int& status) {
  if (!request.has_param("school")) {
    status = 400;
    return R"({"message":"The school field is required."})";
  }
  const std::string school = request.get_param_value("school");
  // Used when the query gives no limit.
  int limit = 2000;
  long long offset = 0;
  try {
    if (request.has_param("limit")) limit = std::stoi(request.get_param_value("limit"));
    if (request.has_param("offset")) offset = std::stoll(request.get_param_value("offset"));
  } catch (const std::exception&) {
    status = 422;
    return R"({"message":"limit and offset must be numbers."})";
  }
  if (limit < 0 || offset < 0) {
    status = 422;
    return R"({"message":"limit and offset must not be negative."})";
  }
  // --page-size caps the client's limit, producing short pages.
  if (options.page_size) limit = std::min(limit, *options.page_size);
  std::optional<std::int64_t> since;
  if (request.has_param("updated_at")) {
    since = QueryTimeToUtcMs(request.get_param_value("updated_at"));
  }
  const bool only_active =
      request.has_param("card_active") && request.get_param_value("card_active") == "1";

  std::string body = "[";
  long long matched = 0;
  int served = 0;
  // A school that differs from --school gets an empty array with status 200, not an error.
  if (!options.school || *options.school == school) {
    for (const StubCard& card : cards) {
      // The updated_at filter is inclusive: a card whose updated_ms equals `since` is served.
      if (since && card.updated_ms < *since) continue;
      if (only_active && !card.active) continue;
      // Offset counts cards that passed the filters. With 4500 matches, offset 2000 and limit
      // 2000, matches 2001–4000 are served. A limit of 0 breaks at the first match and gives "[]".
      if (matched++ < offset) continue;
      if (served == limit) break;
      if (served++ > 0) body += ',';
      body += card.json;
    }
  }
  status = 200;
  return body + "]";
}

std::atomic<httplib::Server*> g_server{nullptr};

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // The cards, changed by POST /_change while card requests read them.
  std::shared_mutex cards_mutex;
  std::vector<StubCard> cards;
  std::size_t changeable = 0;  // the cards before the invalid ones
  try {
    if (options.data) {
      cards = LoadCards(*options.data);
    } else {
      GenerateOptions generate;
      generate.count = std::max(options.generate, 0);
      generate.seed = options.seed;
      generate.every_prefix = options.every_prefix;
      generate.invalid = options.invalid;
      cards = GenerateCards(generate);
    }
    // The invalid generated cards come last, so subtracting their number keeps them out of
    // /_change. Loaded files have none.
    changeable = cards.size() - static_cast<std::size_t>(options.data ? 0 : options.invalid);
  } catch (const std::exception& e) {
    std::cerr << "tav-stub: " << e.what() << "\n";
    return 1;
  }

  // The signal thread stops the server; every other thread keeps the signals blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the server creates any threads, which then inherit the mask. SIGINT and SIGTERM
  // therefore reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a client that has gone away, including one hit by the drop fault, then returns an
  // error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (!options.tls_cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(),
                                                    options.tls_key.c_str());
    if (!tls->is_valid()) {
      std::cerr << "tav-stub: the TLS certificate or key cannot be used\n";
      return 1;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Only SO_REUSEADDR: cpp-httplib's default adds SO_REUSEPORT, which would let a second
  // stand-in share a port that is already in use instead of refusing it.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // A very high per-connection request cap lets a client reuse one connection, which keeps the
  // connection count in /_stats meaningful.
  server->set_keep_alive_max_count(100000);
  server->set_keep_alive_timeout(options.keep_alive_timeout);
  // An answer goes out as two writes (head, then body): without TCP_NODELAY a small body waits
  // for the client's delayed acknowledgement of the head on a kept-alive connection, about
  // 40 ms per short answer that a real registry does not add.
  server->set_tcp_nodelay(true);

  Stats stats;
  server->Get("/_stats", [&](const httplib::Request& request, httplib::Response& response) {
    stats.Count(request, false);
    response.set_content(stats.Json(), "application/json");
  });
  // Matches /school-cards under any base path, for example /api/v1/school-cards.
  server->Get(R"((/.*)?/school-cards)", [&](const httplib::Request& request,
                                            httplib::Response& response) {
    // Counted before the token check, so rejected requests also advance the number that @N faults
    // match.
    const int number = stats.Count(request, true);
    int status = 200;
    std::string body;
    const std::string expected = options.token ? "Bearer " + *options.token : "";
    if (options.token && request.get_header_value("Authorization") != expected) {
      status = 401;
      body = R"({"message":"Unauthenticated."})";
    } else {
      // A shared lock lets pages be built concurrently, while /_change takes the lock exclusively.
      std::shared_lock lock(cards_mutex);
      body = Page(cards, options, request, status);
    }
    bool drop = false;
    // Every matching fault applies, in command-line order. For example, status:503 followed by
    // truncated halves the injected error body.
    for (const Fault& fault : options.faults) {
      if (fault.request != 0 && fault.request != number) continue;
      if (fault.kind == "status") {
        status = fault.argument;
        body = fmt::format(R"({{"message":"Injected failure {}."}})", fault.argument);
      } else if (fault.kind == "malformed") {
        body = "<html><body>Service temporarily unavailable</body></html>";
      } else if (fault.kind == "truncated") {
        body.resize(body.size() / 2);
      } else if (fault.kind == "empty") {
        body.clear();
      } else if (fault.kind == "delay") {
        // Sleeps in this handler's thread while holding no lock, so other requests are still
        // served.
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.argument));
      } else if (fault.kind == "drop") {
        drop = true;
      }
    }
    if (!options.quiet) {
      std::cout << fmt::format("request {} {}:{} GET {} -> {}{}\n", number, request.remote_addr,
                               request.remote_port, request.target, status,
                               drop ? " (dropped)" : "")
                << std::flush;
    }
    response.status = status;
    if (drop) {
      // The body moves into a shared_ptr because the provider callable is stored in the response
      // and runs after this handler returns.
      auto shared = std::make_shared<std::string>(std::move(body));
      response.set_content_provider(
          shared->size(), "application/json",
          [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Content-Length announces the full size. The first call writes half, and the next
            // call (offset > 0) returns false, so the client gets a short body and a closed
            // connection. Bodies under 2 bytes fail at once.
            if (offset > 0 || shared->size() < 2) return false;  // closes the connection
            sink.write(shared->data(), shared->size() / 2);
            return true;
          });
      return;
    }
    response.set_content(body, "application/json");
  });

  server->Post("/_change", [&](const httplib::Request& request, httplib::Response& response) {
    stats.Count(request, false);
    int change = 0, deactivate = 0;
    try {
      if (request.has_param("count")) change = std::stoi(request.get_param_value("count"));
      if (request.has_param("deactivate")) {
        deactivate = std::stoi(request.get_param_value("deactivate"));
      }
    } catch (const std::exception&) {
      // A parse error is mapped to -1, so the single check below answers 422 for both unreadable
      // and negative values.
      change = deactivate = -1;
    }
    if (change < 0 || deactivate < 0) {
      response.status = 422;
      response.set_content(R"({"message":"count and deactivate must be numbers."})",
                           "application/json");
      return;
    }
    // Unix milliseconds plus 25569 days gives ms since 1899-12-30, the scale of updated_ms and
    // ChangeCards.
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() +
        25569LL * 86'400'000;
    CardChanges changes;
    {
      // Exclusive while ChangeCards rewrites card text, so no page copies a half-written card.
      std::unique_lock lock(cards_mutex);
      changes = ChangeCards(cards, changeable, change, deactivate, now_ms);
    }
    // Formats ids as a JSON array, for example 100003 and 100017 as "[100003,100017]".
    auto list = [](const std::vector<std::int64_t>& ids) {
      std::string out;
      for (const std::int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
      return "[" + out + "]";
    };
    if (!options.quiet) {
      std::cout << fmt::format("change: {} cards changed, {} deactivated\n",
                               changes.changed.size(), changes.deactivated.size())
                << std::flush;
    }
    response.set_content(fmt::format(R"({{"changed":{},"deactivated":{}}})",
                                     list(changes.changed), list(changes.deactivated)),
                         "application/json");
  });

  // Port 0 lets bind_to_any_port choose and return a free port. Otherwise a failed bind gives -1.
  // With only SO_REUSEADDR set, a port already in use fails here.
  const int port = options.port == 0 ? server->bind_to_any_port(options.host)
                                     : (server->bind_to_port(options.host, options.port)
                                            ? options.port
                                            : -1);
  if (port <= 0) {
    std::cerr << "tav-stub: cannot listen on " << options.host << ":" << options.port << "\n";
    return 1;
  }
  g_server = server.get();
  // Waits for SIGINT or SIGTERM, then stops the server so listen_after_bind returns.
  std::thread stopper([&] {
    int signo = 0;
    sigwait(&stop_signals, &signo);
    if (signo != 0) server->stop();
  });
  // std::endl flushes, so a script waiting for this line sees it while the server is starting to
  // listen.
  std::cout << "listening on port " << port << std::endl;
  server->listen_after_bind();
  // The listener ended on its own (not by a signal): wake the signal thread.
  pthread_kill(stopper.native_handle(), SIGTERM);
  // Must finish before Main returns, because the thread refers to `server` and `stop_signals` on
  // this stack.
  stopper.join();
  // The final counters, in the same form /_stats answers.
  std::cout << "stats " << stats.Json() << std::endl;
  return 0;
}

}  // namespace
}  // namespace nuvsec::stub

int main(int argc, char** argv) { return nuvsec::stub::Main(argc, argv); }
