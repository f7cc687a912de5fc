/*
 * Bounds logged outside text: texts are cut on UTF-8 character bounds, and repeats are limited per
 * key. Admit and TakeSummaries share entries_ and pending_ under one mutex. A held count moves
 * from entries_ to pending_ when Admit reopens an ended window or ExpireLocked drops an ended key.
 * TakeSummaries then hands each pending_ summary out once.
 */
#include "base/log_limits.h"

#include <fmt/format.h>

#include "base/helpers.h"

namespace nuvsec {

std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Back off to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string QuoteForLog(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return fmt::format("{}… [cut, {} bytes in all]", Utf8Prefix(text, max_bytes), text.size());
}

std::chrono::milliseconds RepeatWindow() {
  return EnvMilliseconds("NUVSEC_REPEAT_WINDOW_MS", std::chrono::minutes(1));
}

TRepeatLimiter::TRepeatLimiter(std::chrono::milliseconds window, std::size_t max_keys)
    : window_(window), max_keys_(max_keys) {}

bool TRepeatLimiter::Admit(std::string_view key, std::string_view sample, Clock::time_point now,
                           int tag) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(hash);
  if (it != entries_.end()) {
    TEntry& entry = it->second;
    if (now < entry.window_end) {
      ++entry.held;
      return false;
    }
    // The old window's count goes to pending_ before the reset; the sample and tag stay those of
    // the key's first entry.
    if (entry.held > 0) pending_.push_back(TSummary{entry.sample, entry.held, entry.tag});
    entry.held = 0;
    entry.window_end = now + window_;
    return true;
  }
  if (entries_.size() >= max_keys_) {
    // Frees room by summarising and dropping keys whose windows have ended.
    ExpireLocked(now, false);
    // With no room left the entry is admitted untracked rather than lost.
    if (entries_.size() >= max_keys_) return true;
  }
  entries_.emplace(hash, TEntry{now + window_, 0, QuoteForLog(sample, 300), tag});
  return true;
}

void TRepeatLimiter::ExpireLocked(Clock::time_point now, bool everything) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    TEntry& entry = it->second;
    if (!everything && now < entry.window_end) {
      ++it;
      continue;
    }
    if (entry.held > 0) pending_.push_back(TSummary{entry.sample, entry.held, entry.tag});
    it = entries_.erase(it);
  }
}

std::vector<TRepeatLimiter::TSummary> TRepeatLimiter::TakeSummaries(Clock::time_point now,
                                                                    bool everything) {
  std::lock_guard lock(mutex_);
  ExpireLocked(now, everything);
  std::vector<TSummary> out = std::move(pending_);
  // A moved-from vector is valid but unspecified; clearing it makes it empty for later summaries.
  pending_.clear();
  return out;
}

std::string TRepeatLimiter::SummaryText(const TSummary& summary) {
  return fmt::format("{} … repeated {} {}", summary.sample, summary.count,
                     summary.count == 1 ? "time" : "times");
}

}  // namespace nuvsec
