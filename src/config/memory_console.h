// A console in memory for tests: the cell grid of TCellConsole, a scripted key source and a
// record of tones, prepares and releases.
//
// A script that runs out makes ReadKeyCode throw std::runtime_error("key script exhausted"), so
// a test whose menu does not end as expected fails instead of hanging. Actions in the script run
// when the reader reaches them, which lets a test look at the screen in the middle of a run.
//
// Not thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/cell_console.h"

namespace nuvsec {

class MemoryConsole : public TCellConsole {
 public:
  MemoryConsole(int width, int height);

  void PrepareConsole() override;
  void ReleaseConsole() noexcept override;

  // Script
  MemoryConsole& Key(int code);          // a character or control code
  MemoryConsole& Extended(int code);     // a key without a character (BIOS code)
  MemoryConsole& Text(std::string_view utf8);  // one key per code point
  MemoryConsole& Paste(std::string_view utf8); // the terminal's paste: Ctrl+V with its text
  MemoryConsole& Action(std::function<void()> action);
  std::size_t PendingKeys() const { return script_.size(); }

  // The terminal is resized while the menu runs.
  void Resize(int width, int height) { SetVisibleSize(width, height); }

  const std::vector<std::pair<int, int>>& Tones() const { return tones_; }
  int PrepareCount() const { return prepare_count_; }
  int ReleaseCount() const { return release_count_; }
  bool Prepared() const { return prepared_; }

 protected:
  ConsoleKey NextKey() override;
  void Beep(int frequency, int milliseconds) override;

 private:
  struct Step {
    ConsoleKey key;
    std::string paste;
    bool is_paste = false;
    std::function<void()> action;
  };

  std::deque<Step> script_;
  std::vector<std::pair<int, int>> tones_;
  int prepare_count_ = 0;
  int release_count_ = 0;
  bool prepared_ = false;
};

}  // namespace nuvsec
