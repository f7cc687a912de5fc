// TTAVApi: the client of the card registry's REST API.
//
// It owns one libcurl easy handle and one multi handle for its whole life; the multi handle
// holds the connection cache, so one persistent HTTP/1.1 connection is reused across requests
// and sync runs, and dropping it (after a status that is not a success) closes it at once.
// TLS is fixed to 1.2; the server's certificate and host name are verified against the system
// CA store, or against the bundle that NUVSEC_CA_FILE names instead. Redirects are not followed;
// a transfer slower than 1 byte/s for 55 s fails as a read time-out.
//
// Answers are bounded: a body above MaxBodyBytes fails (ETAVError) without being held whole, an
// error status quotes at most the first kErrorBodyQuoteBytes of its body, and a request that has
// not completed after RequestDeadline fails however steadily its bytes trickle in. Only http and
// https URLs are fetched. Debug dumps are created 0600 in a 0700 folder, and the dumps of one
// card fetch together stay below DumpBudgetBytes (later ones are skipped, with one warning).
//
// Not thread-safe: one thread uses an instance at a time. Copies are deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/variant.h"
#include "registry/card_info.h"
#include "registry/card_mapping.h"
#include "registry/json_document.h"

namespace nuvsec {

// The registry API base URL used until the settings replace it.
inline constexpr const char* kDefaultTAVBaseURL = "https://tav.example.invalid/api/v1";

// The executable's folder + "/DebugLogs".
std::string DefaultDebugLogsDir();

// Limits of the registry's answers.
inline constexpr std::size_t kMaxRegistryBodyBytes = 64u << 20;
inline constexpr std::size_t kErrorBodyQuoteBytes = 4096;
inline constexpr std::chrono::milliseconds kRegistryRequestDeadline = std::chrono::minutes(5);
inline constexpr std::uint64_t kDebugDumpBudgetBytes = 256ull << 20;

// What a registry URL's scheme allows: https, http (token and cards in clear) or nothing.
enum class TRegistryUrlKind { kHttps, kHttp, kUnsupported };
TRegistryUrlKind ClassifyRegistryUrl(std::string_view url);

class TTAVApi {
 public:
  using LogSink = std::function<void(std::string_view line)>;

  TTAVApi();
  ~TTAVApi();  // disconnects; never throws
  TTAVApi(const TTAVApi&) = delete;
  TTAVApi& operator=(const TTAVApi&) = delete;

  // Base of every request URL, without a trailing "/".
  std::string BaseURL = kDefaultTAVBaseURL;
  // Bearer token sent with every request.
  std::string Token;
  // Receives the client's log lines while Debug is on; empty means no sink.
  LogSink OnLog;
  // The limits above; tests lower them.
  std::size_t MaxBodyBytes = kMaxRegistryBodyBytes;
  std::chrono::milliseconds RequestDeadline = kRegistryRequestDeadline;
  std::uint64_t DumpBudgetBytes = kDebugDumpBudgetBytes;
  // Cards asked for per page (the query's limit); tests make it small to page small schools.
  int PageLimit = kCardsPageSize;

  bool Debug() const { return debug_; }
  // Switching on sets DebugLogsDir (the override given to SetDebugLogsRoot, else
  // DefaultDebugLogsDir()) and creates the folder; a failure to create it does not raise here:
  // it is kept in DebugLogsError for the owner to judge. Setting the current value does nothing.
  void SetDebug(bool value);
  const std::string& DebugLogsDir() const { return debug_logs_dir_; }
  // Why the folder could not be created when Debug was last switched on (empty when it was).
  const std::error_code& DebugLogsError() const { return debug_logs_error_; }
  // The folder SetDebug(true) uses instead of the executable's DebugLogs folder.
  void SetDebugLogsRoot(std::string folder) { debug_logs_root_ = std::move(folder); }

  // Sends one request to BaseURL + "/" + path and parses the answer into `result`.
  // Raises ETAVError for a status that is not a success (status line + "\r\n" + body; the
  // connection is dropped) and for a body that is not well-formed JSON; EHttpTransportError
  // when the transfer fails; EFCreateError when a debug dump cannot be written.
  void SendCommand(const TJsonDocument* body, std::string_view name, std::string_view path,
                   bool is_post, TJsonDocument& result);

  // Fetches the school's cards changed since `watermark` (all active cards when it is null),
  // page by page, into `cards`, and moves `watermark` to the latest updated_at seen (never
  // backwards). On failure `cards` is empty and `watermark` keeps its value. A full fetch
  // (no watermark) whose last page is shorter than the limit asks once more after it: a
  // registry that still has cards there answered short, and the fetch fails rather than
  // hand over a list that misses cards.
  void GetSchoolCards(std::string_view school, std::optional<TDateTime>& watermark,
                      TCardsArray& cards);

  // Closes the open connection, if any.
  void Disconnect();

 private:
  struct Transfer;
  struct CurlHandles;

  void Log(std::string_view text) const;
  // Writes one debug dump unless it would take the fetch's dumps past DumpBudgetBytes.
  void Dump(const std::string& path, std::string_view content);
  void Configure();
  void Perform(const std::string& url, const std::string* post_body, Transfer& transfer);

  // Const after construction.
  std::unique_ptr<CurlHandles> curl_;
  std::string ca_file_;

  // Reused for every answer; documents own their parsed form.
  simdjson::dom::parser parser_;

  bool debug_ = false;
  std::string debug_logs_dir_;
  std::error_code debug_logs_error_;
  std::string debug_logs_root_;
  std::uint64_t dump_bytes_ = 0;  // written by the current card fetch
  bool dump_budget_warned_ = false;
};

}  // namespace nuvsec
