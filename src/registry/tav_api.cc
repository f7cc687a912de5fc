#include "registry/tav_api.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/process_info.h"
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

// Creates or overwrites `path` with exactly `content`.
void WriteDumpFile(const std::string& path, std::string_view content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw EFCreateError(fmt::format("Cannot create file \"{}\". {}", path, std::strerror(errno)));
  }
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    throw EFCreateError(fmt::format("Cannot write file \"{}\". {}", path,
                                    std::strerror(written ? errno : write_errno)));
  }
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string DefaultDebugLogsDir() {
  return ExecutableDirectory() + "/DebugLogs";
}

struct TTAVApi::CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// One request's response as it arrives.
struct TTAVApi::Transfer {
  std::string body;
  std::string status_line;
  long status = 0;

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->body.append(data, size * count);
    return size * count;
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
  if (result != CURLE_OK) throw MapCurlError(result, curl_->error);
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

  if (debug_) {
    if (is_post) {
      WriteDumpFile(dump_base + "_rq_post.txt", url + "\r\n\r\nPost data:" + request_body);
    } else {
      WriteDumpFile(dump_base + "_rq_get.txt", url);
    }
  }

  Transfer transfer;
  Perform(url, is_post ? &request_body : nullptr, transfer);

  if (!IsSuccess(transfer.status)) {
    const std::string text = transfer.status_line + "\r\n" + transfer.body;
    const std::string line = fmt::sprintf("Exception in SendCommand (%s): %s: %s", std::string(name),
                                          kProtocolErrorClass, text);
    Log(line);
    std::exception_ptr dump_failure;
    if (debug_) {
      try {
        WriteDumpFile(debug_logs_dir_ + "/" + LocalTimeStamp() + "_" + std::string(name) +
                          "_error.txt",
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

  if (debug_) WriteDumpFile(dump_base + "_rsp_raw.txt", transfer.body);
  Log("HTTP OK");

  // simdjson reads past the end of its input; room for that saves a copy of the body.
  transfer.body.reserve(transfer.body.size() + simdjson::SIMDJSON_PADDING);
  if (!result.ParseString(parser_, transfer.body)) throw ETAVError(kInvalidJsonMessage);
  Log("JSON OK");
  if (debug_) WriteDumpFile(dump_base + "_rsp.json", result.Pretty());
}

void TTAVApi::GetSchoolCards(std::string_view school, std::optional<TDateTime>& watermark,
                             TCardsArray& cards) {
  cards.clear();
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
