// Host console output and the process-wide state of the run.
//
// ConsoleWrite writes one line to standard output when the console is prepared and the line's
// level is at most ConsoleLevel: 0 failures that end the run, 1 results and prompts, 2 progress,
// 3 diagnostics. Highlighted lines are white on red (ANSI SGR) only when standard output is a
// terminal. All writers are serialised by one process-wide lock, and each line is one write, so
// lines of different threads never interleave.
//
// The state items are set by the entry before any other thread starts and read from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace nuvsec {

void ConsoleWrite(std::string_view text, bool highlighted, int level);

// The "DEBUG" switch is present.
bool DebugSwitch();
void SetDebugSwitch(bool value);

// Highest level the host console shows, 0..3, initially 1.
std::uint8_t ConsoleLevel();
void SetConsoleLevel(std::uint8_t level);

// Host console output happens only while the console is prepared.
bool ConsolePrepared();
void SetConsolePrepared(bool value);

// A Linux process always shares the terminal of the process that started it.
bool AttachedToParentConsole();

// Set by the console close handler: true for a window close (hang-up), false for Ctrl+C.
bool CloseRequested();
void SetCloseRequested(bool value);

// The code the process returns to the operating system, initially 0.
int ExitCode();
void SetExitCode(int code);

}  // namespace nuvsec
