#include "base/service_log.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log_limits.h"

namespace nuvsec {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by SinkMutex(). Held by shared_ptr so a log call can run outside the lock while
// another thread rebinds.
std::shared_ptr<const ServiceLogSink>& BoundSink() {
  static std::shared_ptr<const ServiceLogSink> sink;
  return sink;
}

void Write(std::string_view text, EventType type, int category) {
  std::shared_ptr<const ServiceLogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = BoundSink();
  }
  if (sink && *sink) (*sink)(text, type, 0, category);
}

// The longest entry passed on; a backstop behind the cuts of quoted texts.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The state of one LimitRepeats sink; its destruction writes the summaries still held.
class TRepeatFilter {
 public:
  TRepeatFilter(ServiceLogSink sink, std::chrono::milliseconds window)
      : sink_(std::move(sink)), limiter_(window) {}
  ~TRepeatFilter() {
    try {
      Flush(TRepeatLimiter::Clock::now(), true);
    } catch (...) {
      // A sink that fails at the end loses only the summaries.
    }
  }
  TRepeatFilter(const TRepeatFilter&) = delete;
  TRepeatFilter& operator=(const TRepeatFilter&) = delete;

  void Write(std::string_view text, EventType type, int event_id, int category) {
    const auto now = TRepeatLimiter::Clock::now();
    Flush(now, false);
    const std::string bounded =
        text.size() > kMaxEntryBytes ? QuoteForLog(text, kMaxEntryBytes) : std::string(text);
    // Information entries (the life cycle, rejected passwords) are few by nature and each
    // one counts; warnings and errors are what a flood repeats.
    const bool limited = type == EventType::kWarning || type == EventType::kError;
    const std::string key = std::to_string(static_cast<int>(type)) + "/" + bounded;
    if (!limited || limiter_.Admit(key, bounded, now, static_cast<int>(type))) {
      sink_(bounded, type, event_id, category);
    }
  }

 private:
  void Flush(TRepeatLimiter::Clock::time_point now, bool everything) {
    for (const auto& summary : limiter_.TakeSummaries(now, everything)) {
      const auto type = static_cast<EventType>(summary.tag);
      sink_(TRepeatLimiter::SummaryText(summary), type, 0, CategoryOf(type));
    }
  }
  static int CategoryOf(EventType type) {
    switch (type) {
      case EventType::kError: return kCategoryError;
      case EventType::kWarning: return kCategoryWarning;
      default: return kCategoryInformation;
    }
  }

  // Const after construction; the limiter has its own lock.
  const ServiceLogSink sink_;
  TRepeatLimiter limiter_;
};

}  // namespace

ServiceLogSink LimitRepeats(ServiceLogSink sink, std::chrono::milliseconds window) {
  auto filter = std::make_shared<TRepeatFilter>(std::move(sink), window);
  return [filter](std::string_view text, EventType type, int event_id, int category) {
    filter->Write(text, type, event_id, category);
  };
}

void BindServiceLog(ServiceLogSink sink) {
  auto next = sink ? std::make_shared<const ServiceLogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  BoundSink() = std::move(next);
}

void LogInfo(std::string_view text) { Write(text, EventType::kInformation, kCategoryInformation); }
void LogWarning(std::string_view text) { Write(text, EventType::kWarning, kCategoryWarning); }
void LogError(std::string_view text) { Write(text, EventType::kError, kCategoryError); }

namespace {
thread_local std::string t_log_peer;
}  // namespace

TLogPeerScope::TLogPeerScope(std::string peer_address) : previous_(std::move(t_log_peer)) {
  t_log_peer = std::move(peer_address);
}

TLogPeerScope::~TLogPeerScope() { t_log_peer = std::move(previous_); }

const std::string& CurrentLogPeer() { return t_log_peer; }

}  // namespace nuvsec
