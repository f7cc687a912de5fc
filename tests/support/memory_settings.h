// TMemorySettings: the settings access of the tests, held in memory only. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "service/settings_access.h"

namespace nuvsec {

// Settings held in memory only; SaveSyncSettings counts the calls and keeps the values (or
// raises a set failure).
class TMemorySettings : public TSettingsAccess {
 public:
  explicit TMemorySettings(TSetupValues values = {})
      : values_(std::make_shared<const TSetupValues>(std::move(values))) {}

  std::shared_ptr<const TSetupValues> Values() const override {
    std::lock_guard lock(mutex_);
    return values_;
  }
  void Update(const std::function<void(TSetupValues&)>& change) override {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<TSetupValues>(*values_);
    change(*next);
    values_ = std::move(next);
  }
  void SaveSyncSettings(const TSetupValues& values) override {
    std::lock_guard lock(mutex_);
    if (save_failure_) save_failure_();
    ++saves_;
    saved_ = values;
  }

  int saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  // The values of the last save.
  TSetupValues saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // A function that raises, called by SaveSyncSettings before it counts.
  void set_save_failure(std::function<void()> failure) {
    std::lock_guard lock(mutex_);
    save_failure_ = std::move(failure);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TSetupValues> values_;  // guarded by mutex_
  int saves_ = 0;                               // guarded by mutex_
  TSetupValues saved_;                          // guarded by mutex_
  std::function<void()> save_failure_;          // guarded by mutex_
};

}  // namespace nuvsec
