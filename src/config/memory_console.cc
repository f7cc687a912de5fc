/*
 * Implements the test console's script and recorders. Key, Extended, Text, Paste and Action each
 * append a step to a queue. NextKey pops steps in order, runs action steps and returns the first
 * key step. Prepare and release calls are counted for tests.
 */
#include "config/memory_console.h"

#include <stdexcept>

#include "base/utf8_text.h"

namespace nuvsec {

MemoryConsole::MemoryConsole(int width, int height) : TCellConsole(width, height) {}

void MemoryConsole::PrepareConsole() {
  ++prepare_count_;
  prepared_ = true;
  ReadConsoleState();
}

void MemoryConsole::ReleaseConsole() noexcept {
  // Counted only after a prepare, so a second release in a row leaves ReleaseCount unchanged.
  if (!prepared_) return;
  ++release_count_;
  prepared_ = false;
}

MemoryConsole& MemoryConsole::Key(int code) {
  script_.push_back(Step{ConsoleKey{code, false}, {}, false, {}});
  return *this;
}

MemoryConsole& MemoryConsole::Extended(int code) {
  script_.push_back(Step{ConsoleKey{code, true}, {}, false, {}});
  return *this;
}

MemoryConsole& MemoryConsole::Text(std::string_view utf8) {
  for (char32_t ch : DecodeUtf8(utf8)) Key(static_cast<int>(ch));
  return *this;
}

MemoryConsole& MemoryConsole::Paste(std::string_view utf8) {
  // Code 22 is the key the setting table treats as Ctrl+V. NextKey fills the clipboard just before
  // returning it, so the paste reads this step's text.
  script_.push_back(Step{ConsoleKey{22, false}, std::string(utf8), true, {}});
  return *this;
}

MemoryConsole& MemoryConsole::Action(std::function<void()> action) {
  script_.push_back(Step{{}, {}, false, std::move(action)});
  return *this;
}

ConsoleKey MemoryConsole::NextKey() {
  for (;;) {
    if (script_.empty()) throw std::runtime_error("key script exhausted");
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.action) {
      step.action();
      continue;
    }
    if (step.is_paste) SetClipboardFromPaste(std::move(step.paste));
    return step.key;
  }
}

void MemoryConsole::Beep(int frequency, int milliseconds) {
  tones_.emplace_back(frequency, milliseconds);
}

}  // namespace nuvsec
