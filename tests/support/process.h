// Test support: runs a child process with chosen arguments and environment, captures its
// standard output and error, sends it signals and waits for it with a time-out.
//
// Not thread-safe: one test thread owns a Process. The destructor kills a child that is still
// running, so a failing test never leaves processes behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvsec::test {

struct ProcessOptions {
  std::vector<std::string> args;                // argv[1..]
  std::map<std::string, std::string> env;       // added to (or replacing) the parent's
  std::vector<std::string> unset_env;           // removed from the parent's
  std::optional<std::string> working_directory;
  std::optional<std::string> stdin_text;        // written to the child's stdin, then closed
};

struct ProcessResult {
  int exit_code = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;        // terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  Process(std::string executable, ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();

  void Signal(int signo);
  // Sends a real-time signal carrying `value` (sigqueue).
  void Queue(int signo, int value);

  // Reads output until `needle` appears in stdout or stderr, or the time-out passes.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

  // Waits for the exit; on time-out kills the child with SIGKILL and marks the result.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Pump(int timeout_ms);
  // Adds a test failure when the process's standard error holds a sanitizer report.
  void FailOnSanitizerReport();

  std::string executable_;
  bool sanitizer_reported_ = false;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ProcessResult> result_;
};

// Runs to completion and returns the result.
ProcessResult Run(const std::string& executable, ProcessOptions options,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A fresh folder under /tmp, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);  // empty when missing
void WriteFile(const std::string& path, const std::string& content);

// One entry of the event-log file that NUVSEC_EVENTLOG names.
struct EventLogEntry {
  std::string source;
  std::string type;  // "error", "warning", "information", ...
  int category = 0;
  int event_id = 0;
  std::string text;  // unescaped
};
std::vector<EventLogEntry> ReadEventLog(const std::string& path);

// Waits until `predicate` holds, polling every 10 ms.
template <typename Predicate>
bool Eventually(Predicate predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Directory of the built executables (build/bin).
std::string BinDir();

}  // namespace nuvsec::test

#include "support/process_inl.h"
