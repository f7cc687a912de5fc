#include "base/service_log.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

}  // namespace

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
