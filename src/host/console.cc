/*
 * Holds the process-wide run state in atomics and serialises console output. ConsoleWrite takes
 * one mutex, drops the line unless the console is prepared and its level is allowed, wraps it in
 * colour sequences only for a highlighted line on a terminal, and hands the whole line to
 * WriteAll. The getters and setters are plain atomic loads and stores.
 */
#include "host/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace nuvsec {
namespace {

std::atomic<bool> g_debug_switch{false};
std::atomic<std::uint8_t> g_console_level{1};
std::atomic<bool> g_console_prepared{false};
std::atomic<bool> g_close_requested{false};
std::atomic<int> g_exit_code{0};

std::mutex& ConsoleMutex() {
  // A function-local static is built on first use, so the mutex exists whenever ConsoleWrite is
  // first called.
  static std::mutex mutex;
  return mutex;
}

constexpr std::string_view kHighlightOn = "\x1b[97;41m";  // white on red
constexpr std::string_view kHighlightOff = "\x1b[0m";     // back to the terminal's default

void WriteAll(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
    // An interrupted write is retried; a partial write loops on for the rest.
    if (n < 0 && errno == EINTR) continue;
    // Zero or any other error drops the rest of the line.
    if (n <= 0) return;  // output failures are ignored
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void ConsoleWrite(std::string_view text, bool highlighted, int level) {
  std::lock_guard lock(ConsoleMutex());
  // With level 1 a line of level 2 is dropped; the check runs under the lock.
  if (!g_console_prepared || level > g_console_level) return;
  const bool colour = highlighted && isatty(STDOUT_FILENO) == 1;
  std::string line;
  line.reserve(text.size() + 16);
  if (colour) line += kHighlightOn;
  line += text;
  if (colour) line += kHighlightOff;
  line += '\n';
  WriteAll(line);
}

bool DebugSwitch() { return g_debug_switch; }
void SetDebugSwitch(bool value) { g_debug_switch = value; }
std::uint8_t ConsoleLevel() { return g_console_level; }
// Values above 3 are clamped: 5 becomes 3.
void SetConsoleLevel(std::uint8_t level) { g_console_level = level > 3 ? 3 : level; }
bool ConsolePrepared() { return g_console_prepared; }
void SetConsolePrepared(bool value) { g_console_prepared = value; }
// Constant true.
bool AttachedToParentConsole() { return true; }
bool CloseRequested() { return g_close_requested; }
void SetCloseRequested(bool value) { g_close_requested = value; }
int ExitCode() { return g_exit_code; }
void SetExitCode(int code) { g_exit_code = code; }

}  // namespace nuvsec
