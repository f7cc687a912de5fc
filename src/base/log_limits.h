// Bounds on what the service writes about outside input: texts quoted into the service log and
// crash reports are cut, and identical entries that repeat within a window are held back and
// summarised, so a hostile or broken peer can neither write huge entries nor fill the disk with
// copies of one entry.
//
// QuoteForLog is a pure function. TRepeatLimiter is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuvsec {

// How many bytes of an outside text a log entry or crash report quotes.
inline constexpr std::size_t kLogQuoteBytes = 512;

// `text` when it has at most `max_bytes` bytes; else its first `max_bytes` bytes (never a
// partial UTF-8 character) followed by "… [cut, <n> bytes in all]".
std::string QuoteForLog(std::string_view text, std::size_t max_bytes = kLogQuoteBytes);

// The longest prefix of `text` with at most `max_bytes` bytes that ends on a whole UTF-8
// character.
std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes);

// The window in which repeats of one entry are held back: NUVSEC_REPEAT_WINDOW_MS when it holds
// a positive number of milliseconds, else one minute.
std::chrono::milliseconds RepeatWindow();

// Admits the first entry of each key and holds back identical ones within `window` of it. When
// the window of a key with held-back entries has ended, TakeSummaries hands out the key's
// sample text and how many were held back; the next entry of that key opens a new window.
// At most `max_keys` keys are tracked; beyond that, entries are admitted untracked.
class TRepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct TSummary {
    std::string sample;
    std::uint64_t count = 0;
    int tag = 0;  // the caller's value given with the key's first entry
  };

  explicit TRepeatLimiter(std::chrono::milliseconds window, std::size_t max_keys = 4096);

  // True when an entry with `key` may be written now; false when it is held back (counted).
  // `sample` (cut) is kept as the text of a later summary. A key whose window has ended opens a
  // new one; the old window's summary waits for TakeSummaries.
  bool Admit(std::string_view key, std::string_view sample, Clock::time_point now, int tag = 0);
  // The summaries of the windows that ended by `now` (all of them when `everything`), each
  // handed out once.
  std::vector<TSummary> TakeSummaries(Clock::time_point now, bool everything = false);

  // "<sample> … repeated <count> times" (or "1 time"), the sample cut for the log.
  static std::string SummaryText(const TSummary& summary);

 private:
  struct TEntry {
    Clock::time_point window_end;
    std::uint64_t held = 0;
    std::string sample;
    int tag = 0;
  };
  // Moves the summaries of ended windows to pending_ and forgets those keys.
  void ExpireLocked(Clock::time_point now, bool everything);

  // Const after construction.
  const std::chrono::milliseconds window_;
  const std::size_t max_keys_;

  std::mutex mutex_;
  // Guarded by mutex_. Keys are kept as hashes: a long text costs no more than a short one.
  std::unordered_map<std::size_t, TEntry> entries_;
  std::vector<TSummary> pending_;
};

}  // namespace nuvsec
