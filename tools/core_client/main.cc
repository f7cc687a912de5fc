// nuvsec-core: a command-line client of the control channel, standing in for the core service.
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/core_client/change_digest.h"
#include "tools/core_client/core_client.h"

namespace nuvsec {
namespace {

// Printed as-is for --help or -h, and nothing else happens: Main returns 0 before any connection
// is made.
constexpr char kUsage[] = R"(Usage: nuvsec-core [options] [command ...]

Connects to the sync service's control channel, reads the version words, sends the password,
the sync system id and the INI settings text, then runs the commands in order on the same
connection.

Options:
  --host HOST          service address (default 127.0.0.1)
  --port PORT          service port (default 4702)
  --password TEXT      control-channel password (default: $NUVSEC_CORE_PASSWORD, else Tidewell)
  --system-id N        SyncSystemId sent in the handshake (default 1)
  --ini FILE           INI settings text sent in the handshake (default: empty)
  --no-handshake       only read the version words (and whatever else arrives), then close
  --timeout MS         how long to wait for each reply (default 10000)
  --json               machine-readable output: one JSON object per line
  --brief              readable output without the bytes received
  --help               this text

Commands:
  sync [--allow-mass-delete]     SyncData: error count, error report and summary (a
                                 takeover report is shown as a table; --json keeps it raw);
                                 --allow-mass-delete confirms, for this run, deletions that
                                 the service's mass-deletion guard would hold back
  changes                        GetChangeInfo: the change records, decoded field by field
  changes-summary [N]            GetChangeInfo as a digest: records per kind, the first N
                                 records and the first N errors (default 5)
  config-get FILE                Config read; writes the settings as a readable file ("-":
                                 standard output, which then carries nothing else)
  config-set FILE                Config replace from such a file
  quit                           Quit
  send NAME KIND ID HEX          any command name, Kind, RequestId and body (hex; "-" for none);
                                 Kind 1 is a message and gets no reply
  bytes HEX                      raw bytes, then wait for a reply or the close
  sleep MS                       keep the connection open for MS milliseconds
  expect-close                   wait until the service closes the connection

Every step shows the bytes it received ("rx", hex; not with --brief); the steps go to standard
error instead when "config-get -" writes the settings to standard output. The service ends the
connection after a command that failed, so the commands after it do not run. End with quit, as
the core service does: a connection closed without it is logged as a disconnect with an error.

Exit status: 0 when every command succeeded, 1 when the password was rejected, a step failed
or the service answered a command with a failure, 2 for bad usage.
)";

// Recognised only as the word directly after "sync". Before the first command, Main rejects it as
// an unknown option. Anywhere else among the commands it reaches the unknown-command error.
constexpr char kAllowMassDelete[] = "--allow-mass-delete";

// Filled by Main. `commands` holds every argument from the first non-option on, the commands' own
// arguments included, so option-like words after the first command are never parsed as options.
struct Options {
  std::string host = "127.0.0.1";
  int port = 4702;
  std::string password;
  std::int32_t system_id = 1;
  std::string ini_text;
  bool handshake = true;
  int timeout_ms = 10000;
  bool json = false;
  bool brief = false;
  std::vector<std::string> commands;
};

// Wraps `s` in double quotes for the JSON output. Bytes of 0x80 and above pass through unchanged,
// so the result is UTF-8 only when the input was.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// One step of the output: readable "key: value" pairs or a JSON object.
class Output {
 public:
  // Main passes standard error as `stream` when "config-get -" keeps standard output for the
  // settings text.
  Output(bool json, bool brief, std::ostream& stream)
      : json_(json), brief_(brief), stream_(stream) {}
  // The strings in `raw_json_fields` are inserted verbatim, so each must already be a complete
  // "key":value fragment. The readable branch ignores them.
  void Step(const std::string& step, const std::vector<std::pair<std::string, std::string>>& fields,
            const std::vector<std::string>& raw_json_fields = {}) {
    if (json_) {
      std::string line = "{\"step\":" + JsonString(step);
      for (const auto& [k, v] : fields) line += "," + JsonString(k) + ":" + JsonString(v);
      for (const auto& f : raw_json_fields) line += "," + f;
      stream_ << line << "}\n";
    } else {
      stream_ << step;
      for (const auto& [k, v] : fields) {
        // --brief drops only the "rx" field; every other field is still shown.
        if (!(brief_ && k == "rx")) stream_ << "  " << k << ": " << v;
      }
      stream_ << "\n";
    }
    // Flushed after every step, so finished steps are visible while a later step blocks on the
    // socket.
    stream_.flush();
  }
  // Free text between the steps (readable output only).
  void Text(const std::string& text) { stream_ << text << std::flush; }
  bool json() const { return json_; }

 private:
  bool json_;
  bool brief_;  // readable output without the received bytes
  std::ostream& stream_;
};

// The whole of `text` as a number from `low` to `high`; anything else is an error naming `what`.
long long ParseNumber(const std::string& what, const std::string& text, long long low,
                      long long high) {
  // strtoll sets errno only on overflow, so a stale value left by an earlier call would otherwise
  // reject valid input.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Rejects empty text, trailing characters ("12x" leaves `end` on 'x'), overflow (ERANGE) and
  // values outside low..high. strtoll still accepts leading blanks and a sign, so " +7" is read as
  // 7.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw EClientError(
        fmt::format("{}: \"{}\" is not a number from {} to {}", what, text, low, high));
  }
  return value;
}

// "-" reads all of standard input. This serves both --ini - and config-set -.
std::string ReadWholeFile(const std::string& path) {
  if (path == "-") {
    std::stringstream s;
    s << std::cin.rdbuf();
    return s.str();
  }
  // Binary mode keeps the bytes unchanged. Only a failure to open is reported.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EClientError("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// AuxData goes out as a hex string. Params becomes a JSON array of every element in the record.
std::string RecordJson(const TLogRecord& r) {
  std::string params;
  for (const std::string& p : r.Params) params += (params.empty() ? "" : ",") + JsonString(p);
  return fmt::format(
      "{{\"SubjectId\":{},\"LogTime\":{},\"ActorUserId\":{},\"TargetUserId\":{},\"AuxText1\":{},"
      "\"AuxText2\":{},\"Priority\":{},\"EventCode\":{},\"AuxByte\":{},\"Params\":[{}],"
      "\"ObjectId\":{},\"AuxInt1\":{},\"ComponentId\":{},\"AuxInt2\":{},\"AuxData\":{},"
      "\"Alarms\":{}}}",
      r.SubjectId, r.LogTime, r.ActorUserId, r.TargetUserId, JsonString(r.AuxText1),
      JsonString(r.AuxText2), r.Priority, r.EventCode, r.AuxByte, params, r.ObjectId, r.AuxInt1,
      r.ComponentId, r.AuxInt2, JsonString(ToHex(r.AuxData)), r.Alarms ? "true" : "false");
}

// The readable form prints only the first six Params, and shows Alarms as 1 or 0 where the JSON
// form uses true or false.
std::string RecordText(const TLogRecord& r) {
  return fmt::format(
      "  EventCode={} SubjectId={} LogTime={} ActorUserId={} TargetUserId={} AuxText1=\"{}\" "
      "AuxText2=\"{}\" Priority={} AuxByte={} Params=[\"{}\",\"{}\",\"{}\",\"{}\",\"{}\",\"{}\"] "
      "ObjectId={} AuxInt1={} ComponentId={} AuxInt2={} AuxData={} Alarms={}",
      r.EventCode, r.SubjectId, r.LogTime, r.ActorUserId, r.TargetUserId, r.AuxText1, r.AuxText2,
      r.Priority, r.AuxByte, r.Params[0], r.Params[1], r.Params[2], r.Params[3], r.Params[4],
      r.Params[5], r.ObjectId, r.AuxInt1, r.ComponentId, r.AuxInt2, ToHex(r.AuxData),
      r.Alarms ? 1 : 0);
}

// Drives one connection: version words, password, identity, then the commands in order. Request
// ids come from `next_id`, and ShowReply records each reply's status in `last_status_` and
// `failed_`, which decide when the run stops.
class Session {
 public:
  Session(const Options& options, Output& out)
      : options_(options), out_(out), client_(options.timeout_ms) {}

  // Returns the exit status. A failure to connect throws out of Run and reaches Main's handler,
  // which gives exit status 1.
  int Run() {
    client_.Connect(options_.host, static_cast<std::uint16_t>(options_.port));
    try {
      const TServiceVersion v = client_.ReadVersion();
      out_.Step("version", {{"rx", ToHex(client_.TakeReceived())},
                            {"major", std::to_string(v.major)},
                            {"minor", std::to_string(v.minor)},
                            {"build", std::to_string(v.build)}});
    } catch (const EClientClosed&) {
      out_.Step("closed", {{"rx", ToHex(client_.TakeReceived())}});
      return 1;
    }
    // With --no-handshake it waits at most 500 ms (less if --timeout is lower) to see whether the
    // service closes on its own. The exit status is 0 either way.
    if (!options_.handshake) {
      const bool closed = client_.WaitClosed(std::min(options_.timeout_ms, 500));
      out_.Step(closed ? "closed" : "open", {{"rx", ToHex(client_.TakeReceived())}});
      return 0;
    }
    std::string rejection;
    const bool accepted = client_.SendPassword(options_.password, &rejection);
    const std::string rx = client_.TakeReceived();
    if (!accepted) {
      out_.Step("rejected", {{"rx", ToHex(rx)}, {"message", rejection}});
      // After a rejection the connection is not used further. The run only reports whether the
      // service closed it, then returns 1.
      const bool closed = client_.WaitClosed(options_.timeout_ms);
      out_.Step(closed ? "closed" : "open", {{"rx", ToHex(client_.TakeReceived())}});
      return 1;
    }
    out_.Step("accepted", {{"rx", ToHex(rx)}});
    // No reply is read for the identity. Any bytes it provokes end up in the next step's "rx".
    client_.SendIdentity(options_.system_id, options_.ini_text);

    const std::vector<std::string>& c = options_.commands;
    // One id per request command, counting from 1: "sync changes quit" sends 1, 2 and 3. Being a
    // uint8, it wraps from 255 to 0. "send" uses its own id and leaves this counter unchanged.
    std::uint8_t next_id = 1;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const std::string& command = c[i];
      try {
        if (command == "sync") {
          // The confirmation travels as one Boolean after the command; without it the request
          // is empty, as the core service sends it.
          const bool allow_mass_delete = i + 1 < c.size() && c[i + 1] == kAllowMassDelete;
          // Skips the flag so the loop does not run it as a command.
          if (allow_mass_delete) ++i;
          const TCommandReply reply =
              client_.Request("SyncData", 0, next_id++, allow_mass_delete ? "\x01" : "");
          ShowReply("SyncData", reply);
          // Only status 1 carries a body to decode. Statuses 0 and 3 end with the reply step
          // alone.
          if (reply.status == 1) {
            const TSyncReply sync = DecodeSyncReply(reply.body);
            if (out_.json()) {
              out_.Step("sync-result", {{"errors", std::to_string(sync.errors)},
                                        {"report", sync.report},
                                        {"summary", sync.summary.value_or("")}});
            } else {
              out_.Text("sync-result\n" + ReadableSyncReply(sync));
            }
          }
        } else if (command == "changes-summary") {
          // N is taken only when the next word is all digits, so "changes-summary quit" still runs
          // quit. "changes-summary 12" shows 12 records; a number above 1000000 raises an error.
          std::size_t first = 5;
          if (i + 1 < c.size() && !c[i + 1].empty() &&
              c[i + 1].find_first_not_of("0123456789") == std::string::npos) {
            first = static_cast<std::size_t>(ParseNumber("changes-summary N", Arg(i), 0, 1000000));
          }
          const TCommandReply reply = client_.Request("GetChangeInfo", 0, next_id++, "");
          ShowReply("GetChangeInfo", reply);
          if (reply.status == 1) {
            const TChangeInfo info = DecodeChangeInfo(reply.body);
            if (out_.json()) {
              // The JSON form ignores N and lists every record.
              ShowChanges(info);
            } else {
              out_.Text(ChangeDigest(info, first));
            }
          }
        } else if (command == "changes") {
          const TCommandReply reply = client_.Request("GetChangeInfo", 0, next_id++, "");
          ShowReply("GetChangeInfo", reply);
          if (reply.status == 1) ShowChanges(DecodeChangeInfo(reply.body));
        } else if (command == "config-get") {
          const std::string path = Arg(i);
          // A body of one zero byte asks for the settings; config-set sends 0x01 followed by the
          // block.
          const TCommandReply reply = client_.Request("Config", 0, next_id++, std::string(1, '\0'));
          ShowReply("Config", reply);
          if (reply.status == 1) {
            const std::string text = SettingsBlockToText(reply.body);
            // Main has already sent the steps to standard error in this case, so standard output
            // carries only the settings text.
            if (path == "-") {
              std::cout << text;
            } else {
              std::ofstream file(path, std::ios::binary | std::ios::trunc);
              file << text;
              // The flush result reports write failures that `file << text` alone would not raise.
              if (!file.flush()) throw EClientError("cannot write " + path);
            }
          }
        } else if (command == "config-set") {
          // The file (or standard input for "-") is turned back into a block before anything is
          // sent, so a malformed file fails before any request goes out.
          const std::string body = "\x01" + SettingsBlockFromText(ReadWholeFile(Arg(i)));
          ShowReply("Config", client_.Request("Config", 0, next_id++, body));
        } else if (command == "quit") {
          ShowReply("Quit", client_.Request("Quit", 0, next_id++, ""));
        } else if (command == "send") {
          // Consumes NAME, KIND, ID and HEX in that order. Each Arg call advances `i`, so the
          // error for a missing word names the word before it: "send Foo" reports "command Foo
          // needs more arguments".
          const std::string name = Arg(i);
          const auto kind = static_cast<int>(ParseNumber("send KIND", Arg(i), 0, 255));
          const auto id = static_cast<int>(ParseNumber("send ID", Arg(i), 0, 255));
          const std::string hex = Arg(i);
          const std::string body = hex == "-" ? "" : FromHex(hex);
          const TCommandReply reply =
              client_.Request(name, static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(id), body);
          // For Kind 1 the returned reply is not shown and `last_status_` keeps the previous
          // command's status.
          if (kind == 1) {
            out_.Step("message", {{"name", name}});
          } else {
            ShowReply(name, reply);
          }
        } else if (command == "bytes") {
          // After raw bytes it waits for a close. A close ends the run with status 0; if the
          // connection stays open, the next command runs.
          client_.SendRaw(FromHex(Arg(i)));
          const bool closed = client_.WaitClosed(options_.timeout_ms);
          out_.Step(closed ? "closed" : "open", {{"rx", ToHex(client_.TakeReceived())}});
          if (closed) return 0;
        } else if (command == "sleep") {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(ParseNumber("sleep MS", Arg(i), 0, INT32_MAX)));
          out_.Step("slept", {});
        } else if (command == "expect-close") {
          // Ends the run either way, so any commands after expect-close never run. The status is 1
          // when the connection stayed open.
          const bool closed = client_.WaitClosed(options_.timeout_ms);
          out_.Step(closed ? "closed" : "open", {{"rx", ToHex(client_.TakeReceived())}});
          if (!closed) return 1;
          return 0;
        } else {
          // EClientError is not caught in this loop. It reaches Main, which shows an "error" step
          // and exits 1.
          throw EClientError("unknown command " + command);
        }
      } catch (const EClientClosed&) {
        out_.Step("closed", {{"rx", ToHex(client_.TakeReceived())}});
        return 1;
      }
      if (last_status_ == 3 || command == "quit") {
        // The service closes the connection after a failure reply and after Quit.
        const bool closed = client_.WaitClosed(options_.timeout_ms);
        out_.Step(closed ? "closed" : "open", {{"rx", ToHex(client_.TakeReceived())}});
        // `failed_` can only have been set by this step's reply, since an earlier failure would
        // already have ended the run here.
        return failed_ ? 1 : 0;
      }
    }
    return failed_ ? 1 : 0;
  }

 private:
  // Advances the caller's `i`, so the consumed word is not later run as a command. The error names
  // the word at `i`, which is the latest word consumed.
  const std::string& Arg(std::size_t& i) {
    if (i + 1 >= options_.commands.size()) {
      throw EClientError("command " + options_.commands[i] + " needs more arguments");
    }
    return options_.commands[++i];
  }

  // The bytes captured since the last step become this reply's "rx", including any that arrived
  // unasked, for example after SendIdentity.
  void ShowReply(const std::string& name, const TCommandReply& reply) {
    last_status_ = reply.status;
    if (reply.status == 3) failed_ = true;
    std::vector<std::pair<std::string, std::string>> fields = {
        {"name", name},
        {"rx", ToHex(client_.TakeReceived())},
        {"request_id", std::to_string(reply.request_id)},
        {"status", std::to_string(reply.status)}};
    if (reply.status == 1) fields.push_back({"body_length", std::to_string(reply.body.size())});
    if (reply.status == 3) fields.push_back({"message", reply.message});
    out_.Step("reply", fields);
  }

  // In JSON, count and records are passed as raw fragments because JsonString would turn the
  // nested record objects into one quoted string.
  void ShowChanges(const TChangeInfo& info) {
    if (out_.json()) {
      std::string records;
      for (const TLogRecord& r : info.records) records += (records.empty() ? "" : ",") + RecordJson(r);
      out_.Step("changes", {{"flag", info.flag ? "1" : "0"}, {"trailer", std::to_string(info.trailer)}},
                {"\"count\":" + std::to_string(info.records.size()), "\"records\":[" + records + "]"});
      return;
    }
    out_.Step("changes", {{"flag", info.flag ? "1" : "0"},
                          {"count", std::to_string(info.records.size())},
                          {"trailer", std::to_string(info.trailer)}});
    for (const TLogRecord& r : info.records) out_.Text(RecordText(r) + "\n");
  }

  // A reference, so the Options must outlive the Session. Main keeps both in the same scope.
  const Options& options_;
  Output& out_;
  TCoreClient client_;
  int last_status_ = 0;
  bool failed_ = false;  // the service answered a command with a failure
};

// "config-get -" among the commands: standard output carries the settings text alone.
bool SettingsToStandardOutput(const std::vector<std::string>& commands) {
  // Checks each adjacent pair of words, so "config-get -" anywhere in the command list switches
  // the steps to standard error.
  for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
    if (commands[i] == "config-get" && commands[i + 1] == "-") return true;
  }
  return false;
}

// Usage errors return 2, including an unreadable --ini file, because ReadWholeFile runs inside
// this try block. Failures once the session starts return 1.
int Main(int argc, char** argv) {
  Options options;
  const char* env_password = std::getenv("NUVSEC_CORE_PASSWORD");
  // The environment variable is read first so that --password, parsed later, overrides it.
  options.password = env_password != nullptr ? env_password : "Tidewell";
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Consumes the option's value by advancing `i`. A missing value is reported with the
      // option's name.
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw EClientError(a + " needs a value");
        return args[++i];
      };
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (a == "--host") {
        options.host = value();
      } else if (a == "--port") {
        // The 1..65535 range makes the later cast to uint16_t exact.
        options.port = static_cast<int>(ParseNumber(a, value(), 1, 65535));
      } else if (a == "--password") {
        options.password = value();
      } else if (a == "--system-id") {
        options.system_id = static_cast<std::int32_t>(ParseNumber(a, value(), INT32_MIN, INT32_MAX));
      } else if (a == "--ini") {
        options.ini_text = ReadWholeFile(value());
      } else if (a == "--no-handshake") {
        options.handshake = false;
      } else if (a == "--timeout") {
        options.timeout_ms = static_cast<int>(ParseNumber(a, value(), 1, INT32_MAX));
      } else if (a == "--json") {
        options.json = true;
      } else if (a == "--brief") {
        options.brief = true;
      } else if (a.rfind("--", 0) == 0) {
        throw EClientError("unknown option " + a);
      } else {
        // The first non-option word starts the command list, and everything after it, options
        // included, belongs to the commands.
        options.commands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "nuvsec-core: " << e.what() << "\n" << "Try nuvsec-core --help\n";
    return 2;
  }
  Output out(options.json, options.brief,
             SettingsToStandardOutput(options.commands) ? std::cerr : std::cout);
  try {
    Session session(options, out);
    return session.Run();
  } catch (const std::exception& e) {
    // The failure is reported both as an "error" step on the chosen output and as a line on
    // standard error.
    out.Step("error", {{"message", e.what()}});
    std::cerr << "nuvsec-core: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace
}  // namespace nuvsec

int main(int argc, char** argv) { return nuvsec::Main(argc, argv); }
