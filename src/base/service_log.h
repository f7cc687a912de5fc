// Service log entry points: LogInfo, LogWarning and LogError write operator-visible events.
//
// The host binds them to its one service module when the service runs; until then (and in
// tools and unit tests that bind nothing) entries are dropped. Tests bind a capturing sink.
// Thread-safe: binding and logging may happen on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace nuvsec {

// Event types of the service log, by their index in the event logger.
enum class EventType { kError = 0, kWarning = 1, kInformation = 2, kAuditSuccess = 3, kAuditFailure = 4 };

// Categories the three operations use.
inline constexpr int kCategoryError = 1;
inline constexpr int kCategoryWarning = 2;
inline constexpr int kCategoryInformation = 3;

using ServiceLogSink =
    std::function<void(std::string_view text, EventType type, int event_id, int category)>;

// Replaces the bound sink; an empty function unbinds. The sink must not call back into
// BindServiceLog.
void BindServiceLog(ServiceLogSink sink);

// A sink that passes entries on to `sink`, except that a warning or error identical (type and
// text) to one passed on less than `window` ago is held back. The held-back entries of a text are summarised
// in one entry of its type, "<text> … repeated <n> times", written before the next entry once
// that window has ended, and when the returned sink is destroyed. Entries longer than 64 KiB
// are cut. Thread-safe.
ServiceLogSink LimitRepeats(ServiceLogSink sink, std::chrono::milliseconds window);

void LogInfo(std::string_view text);     // information, event id 0, category 3
void LogWarning(std::string_view text);  // warning, event id 0, category 2
void LogError(std::string_view text);    // error, event id 0, category 1

// The address of the peer whose connection the calling thread serves, for the journal field
// of the entries that thread writes; set for the length of a scope (nesting restores the outer
// one). Per thread, so it needs no lock.
class TLogPeerScope {
 public:
  explicit TLogPeerScope(std::string peer_address);
  ~TLogPeerScope();
  TLogPeerScope(const TLogPeerScope&) = delete;
  TLogPeerScope& operator=(const TLogPeerScope&) = delete;

 private:
  std::string previous_;
};

// The calling thread's peer address; empty outside a TLogPeerScope.
const std::string& CurrentLogPeer();

}  // namespace nuvsec
