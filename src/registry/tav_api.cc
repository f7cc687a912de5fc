#include "registry/tav_api.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/log_limits.h"
#include "base/process_info.h"
#include "base/service_log.h"
#include "registry/card_mapping.h"
#include "registry/date_rule.h"
#include "registry/registry_errors.h"

namespace nuvsec {
namespace {

// Name under which a status that is not a success is logged.
constexpr const char* kProtocolErrorClass = "EHttpProtocolError";

// Every failure libcurl reports is turned into an exception here, and only here. The text is
// libcurl's own: the detailed error buffer when it says something, else the code's text.
EHttpTransportError MapCurlError(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return EHttpTransportError(static_cast<int>(code), text);
}

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Creates or overwrites `path` with exactly `content`, readable by the owner only (the dumps
// hold card data of real persons). A symbolic link at the path is not followed.
void WriteDumpFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw EFCreateError(fmt::format("Cannot create file \"{}\". {}", path, std::strerror(errno)));
  }
  bool written = ::fchmod(fd, 0600) == 0;
  int write_errno = written ? 0 : errno;
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      write_errno = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    throw EFCreateError(fmt::format("Cannot write file \"{}\". {}", path,
                                    std::strerror(written ? errno : write_errno)));
  }
}

// The status code of a status line ("HTTP/1.1 404 Not Found"), 0 when it has none.
long StatusOf(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < status_line.size() && i < space + 4; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return 0;
    code = code * 10 + (status_line[i] - '0');
  }
  return code;
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

TRegistryUrlKind ClassifyRegistryUrl(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return TRegistryUrlKind::kUnsupported;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return TRegistryUrlKind::kHttps;
  if (scheme == "http") return TRegistryUrlKind::kHttp;
  return TRegistryUrlKind::kUnsupported;
}

std::string DefaultDebugLogsDir() {
  return ExecutableDirectory() + "/DebugLogs";
}

struct TTAVApi::CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// One request's response as it arrives. The body is bounded: a success body above max_body
// ends the transfer (too_large); an error status keeps only the first kErrorBodyQuoteBytes and
// ends the transfer there (cut), since only that much is ever quoted.
struct TTAVApi::Transfer {
  std::string body;
  std::string status_line;
  long status = 0;
  std::size_t max_body = kMaxRegistryBodyBytes;
  bool too_large = false;
  bool cut = false;

  static size_t OnBody(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<Transfer*>(self_pointer);
    const size_t bytes = size * count;
    const long status = StatusOf(self->status_line);
    if (status != 0 && !IsSuccess(status)) {
      const size_t room = kErrorBodyQuoteBytes - std::min(kErrorBodyQuoteBytes, self->body.size());
      self->body.append(data, std::min(bytes, room));
      if (bytes <= room) return bytes;
      self->cut = true;
      return 0;  // the rest of an error body is not wanted
    }
    if (self->body.size() + bytes > self->max_body) {
      self->too_large = true;
      return 0;
    }
    self->body.append(data, bytes);
    return bytes;
  }

  // Keeps the last status line: an interim "100 Continue" is followed by the final one.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      static_cast<Transfer*>(self)->status_line = std::string(line);
    }
    return size * count;
  }
};

TTAVApi::TTAVApi() : curl_(std::make_unique<CurlHandles>()) {
  EnsureCurlGlobal();
  if (const char* ca = std::getenv("NUVSEC_CA_FILE"); ca != nullptr && ca[0] != '\0') {
    ca_file_ = ca;
  }
  curl_->easy = curl_easy_init();
  curl_->multi = curl_multi_init();
  if (curl_->easy == nullptr || curl_->multi == nullptr) {
    if (curl_->easy != nullptr) curl_easy_cleanup(curl_->easy);
    if (curl_->multi != nullptr) curl_multi_cleanup(curl_->multi);
    throw MapCurlError(CURLE_FAILED_INIT, nullptr);
  }
  Configure();
}

TTAVApi::~TTAVApi() {
  Disconnect();
  curl_multi_cleanup(curl_->multi);
  curl_easy_cleanup(curl_->easy);
}

void TTAVApi::Configure() {
  CURL* easy = curl_->easy;
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) {
    // The named bundle replaces the system store entirely, the CA folder included.
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // The read time-out: a transfer that moves nothing for 55 s fails.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 55L);
  // Never another scheme (file:// would put a local file into an error message), not even
  // through a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_->error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(
      easy, CURLOPT_CLOSESOCKETFUNCTION,
      +[](void* self, curl_socket_t socket) -> int {
        auto* api = static_cast<TTAVApi*>(self);
        api->Log(fmt::sprintf("Disconnected from %s", api->BaseURL));
        return ::close(socket);
      });
}

void TTAVApi::Log(std::string_view text) const {
  if (debug_ && OnLog) OnLog(text);
}

void TTAVApi::SetDebug(bool value) {
  if (value == debug_) return;
  debug_ = value;
  if (!value) return;
  debug_logs_dir_ = debug_logs_root_.empty() ? DefaultDebugLogsDir() : debug_logs_root_;
  std::filesystem::create_directories(debug_logs_dir_, debug_logs_error_);
  if (debug_logs_error_) return;
  // The dumps hold card data of real persons: only the owner may enter the folder.
  std::error_code ignored;
  std::filesystem::permissions(debug_logs_dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
}

void TTAVApi::Dump(const std::string& path, std::string_view content) {
  if (dump_bytes_ + content.size() > DumpBudgetBytes) {
    if (!dump_budget_warned_) {
      dump_budget_warned_ = true;
      LogWarning(fmt::format("Debug dumps of this card fetch stop at {} bytes; later ones are "
                             "not written",
                             DumpBudgetBytes));
    }
    return;
  }
  dump_bytes_ += content.size();
  WriteDumpFile(path, content);
}

void TTAVApi::Disconnect() {
  // The multi handle owns the connection cache; replacing it closes every cached connection.
  CURLM* fresh = curl_multi_init();
  if (fresh == nullptr) return;
  curl_multi_cleanup(curl_->multi);
  curl_->multi = fresh;
}

void TTAVApi::Perform(const std::string& url, const std::string* post_body, Transfer& transfer) {
  CURL* easy = curl_->easy;
  curl_->error[0] = '\0';

  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  const std::string authorization = "Authorization: Bearer " + Token;
  curl_slist* with_token = headers ? curl_slist_append(headers, authorization.c_str()) : nullptr;
  if (with_token == nullptr) {
    curl_slist_free_all(headers);
    throw MapCurlError(CURLE_OUT_OF_MEMORY, nullptr);
  }
  headers = with_token;

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (post_body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body->data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(RequestDeadline.count()));
  transfer.max_body = MaxBodyBytes;

  CURLcode result = CURLE_OK;
  CURLMcode added = curl_multi_add_handle(curl_->multi, easy);
  if (added != CURLM_OK) {
    result = CURLE_FAILED_INIT;
  } else {
    int running = 1;
    while (running > 0) {
      CURLMcode step = curl_multi_perform(curl_->multi, &running);
      if (step == CURLM_OK && running > 0) step = curl_multi_poll(curl_->multi, nullptr, 0, 1000, nullptr);
      if (step != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(curl_->multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
      }
    }
    curl_multi_remove_handle(curl_->multi, easy);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) Log(fmt::sprintf("Connected to %s", BaseURL));
  if (transfer.too_large) {
    // The rest of the body is still on the connection.
    Disconnect();
    throw ETAVError(fmt::format("Registry answer too large: more than {} bytes", MaxBodyBytes));
  }
  // An error body cut short ends the transfer on purpose; its status is what counts.
  if (result != CURLE_OK && !(transfer.cut && result == CURLE_WRITE_ERROR)) {
    throw MapCurlError(result, curl_->error);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.status);
}

void TTAVApi::SendCommand(const TJsonDocument* body, std::string_view name, std::string_view path,
                          bool is_post, TJsonDocument& result) {
  Log(fmt::sprintf("SendCommand: %s", std::string(name)));
  std::string dump_base;
  if (debug_) dump_base = debug_logs_dir_ + "/" + LocalTimeStamp() + "_" + std::string(name);

  std::string request_body;
  if (body != nullptr) request_body = body->ToText();
  const std::string url = BaseURL + "/" + std::string(path);
  if (ClassifyRegistryUrl(url) == TRegistryUrlKind::kUnsupported) {
    throw ETAVError("Registry URL not supported: only https:// and http:// URLs are fetched");
  }

  if (debug_) {
    if (is_post) {
      Dump(dump_base + "_rq_post.txt", url + "\r\n\r\nPost data:" + request_body);
    } else {
      Dump(dump_base + "_rq_get.txt", url);
    }
  }

  Transfer transfer;
  Perform(url, is_post ? &request_body : nullptr, transfer);

  if (!IsSuccess(transfer.status)) {
    const std::string text = transfer.status_line + "\r\n" +
                             (transfer.cut ? std::string(Utf8Prefix(transfer.body,
                                                                    kErrorBodyQuoteBytes)) +
                                                 "… [cut]"
                                           : transfer.body);
    const std::string line = fmt::sprintf("Exception in SendCommand (%s): %s: %s", std::string(name),
                                          kProtocolErrorClass, text);
    Log(line);
    std::exception_ptr dump_failure;
    if (debug_) {
      try {
        Dump(debug_logs_dir_ + "/" + LocalTimeStamp() + "_" + std::string(name) + "_error.txt",
             line);
      } catch (const EFCreateError&) {
        dump_failure = std::current_exception();
      }
    }
    // The next request starts on a new connection, whatever the server left unread.
    Disconnect();
    if (dump_failure) std::rethrow_exception(dump_failure);
    throw ETAVError(text);
  }

  if (debug_) Dump(dump_base + "_rsp_raw.txt", transfer.body);
  Log("HTTP OK");

  // simdjson reads past the end of its input; room for that saves a copy of the body.
  transfer.body.reserve(transfer.body.size() + simdjson::SIMDJSON_PADDING);
  if (!result.ParseString(parser_, transfer.body)) throw ETAVError(kInvalidJsonMessage);
  Log("JSON OK");
  if (debug_) Dump(dump_base + "_rsp.json", result.Pretty());
}

void TTAVApi::GetSchoolCards(std::string_view school, std::optional<TDateTime>& watermark,
                             TCardsArray& cards) {
  cards.clear();
  // The debug dumps of one fetch share one budget.
  dump_bytes_ = 0;
  dump_budget_warned_ = false;
  const int limit = PageLimit > 0 ? PageLimit : kCardsPageSize;
  const std::string query =
      SchoolCardsQuery(school, watermark, StandardUtcOffsetMinutes(), limit);

  TDateTime latest = watermark ? *watermark : ParseRegistryDateTime("2020-01-01 00:00:00 GMT");
  std::int64_t latest_ms = DateTimeToMs(latest);

  TCardsArray collected;
  std::int64_t offset = 0;
  for (;;) {
    TJsonDocument page;
    SendCommand(nullptr, "school-cards",
                "school-cards" + query + "&offset=" + std::to_string(offset), false, page);
    const std::size_t first = collected.size();
    const std::size_t n = AppendCards(page, collected);
    if (n == 0) break;
    for (std::size_t i = first; i < collected.size(); ++i) {
      const TDateTime updated = collected[i].DateUpdated.value_or(TDateTime{0});
      const std::int64_t updated_ms = DateTimeToMs(updated);
      if (updated_ms > latest_ms) {
        latest_ms = updated_ms;
        latest = updated;
      }
    }
    offset += static_cast<std::int64_t>(n);
    if (n == static_cast<std::size_t>(limit)) continue;
    // A full fetch replaces the sync's record list: a short page must really be the last one.
    if (!watermark && n < static_cast<std::size_t>(limit)) {
      TJsonDocument next;
      SendCommand(nullptr, "school-cards",
                  "school-cards" + query + "&offset=" + std::to_string(offset), false, next);
      TCardsArray more;
      if (AppendCards(next, more) > 0) {
        throw ETAVError(fmt::sprintf(
            "TAV liidese vastus on poolik: %d kirjega lehekülje järel (päringu piir %d) oli "
            "nihkel %d veel kirjeid",
            static_cast<int>(n), limit, static_cast<long long>(offset)));
      }
    }
    break;
  }

  watermark = latest;
  Log(fmt::format("LCardsData.Count = {}", collected.size()));
  cards = std::move(collected);
}

}  // namespace nuvsec
