/*
 * Starts an executable with posix_spawn, with its three standard streams on pipes, and lets a test
 * read its output, signal it and reap it. Pump moves what the child wrote into out_ and err_ and
 * marks each pipe closed at end of file. Running reaps without blocking and records the result
 * once in result_; after that, Signal, Queue and the destructor leave the pid alone. WaitForOutput
 * and Wait loop over Pump until a deadline, and the other helpers handle a temporary folder, whole
 * files and the tab-separated event log.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace nuvsec::test {
namespace {

// Parent entries without '=' are dropped, and unset names are erased before the overrides apply,
// so a name in both lists ends up set.
std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

void ThrowErrno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Process::Process(std::string executable, ProcessOptions options) : executable_(executable) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // The dup2 actions give the child copies without close-on-exec on 0, 1 and 2, so no other pipe
  // end reaches it.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    ThrowErrno("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  }
  // The child starts with no signals blocked and default dispositions, whatever the test
  // runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 puts the child in a new process group, away from signals sent to the test runner's
  // group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argv_strings{executable};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = BuildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, executable.c_str(), &actions, &attr, argv.data(),
                             envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // If the parent kept its copies of the write ends, the pipes would stay open and Pump would
  // never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    // posix_spawn returns its error rather than setting errno, so the error is copied into errno
    // for the message.
    errno = rc;
    ThrowErrno(("posix_spawn " + executable).c_str());
  }
  if (options.stdin_text) {
    // Small inputs only: the pipe buffer holds them without blocking.
    const auto& text = *options.stdin_text;
    if (write(in_pipe[1], text.data(), text.size()) < 0) ThrowErrno("write stdin");
  }
  // Closing the write end gives the child end of file on stdin, also when no text was given.
  close(in_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

// Only an unreaped child is killed, so a result recorded by Running is never followed by a kill to
// a reused pid.
Process::~Process() {
  if (!result_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reads at most 4096 bytes per ready pipe per call; a read of zero or an error closes that pipe
// and sets its descriptor to -1, which is the end-of-output mark that callers test.
void Process::Pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    if (timeout_ms > 0) usleep(static_cast<useconds_t>(std::min(timeout_ms, 10)) * 1000);
    return;
  }
  if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
    const bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

// Once the child is reaped, its status stays in result_ and later calls return false without
// another waitpid.
bool Process::Running() {
  if (result_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  ProcessResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result_ = result;
  return false;
}

void Process::Signal(int signo) {
  if (!result_) kill(pid_, signo);
}

void Process::Queue(int signo, int value) {
  if (result_) return;
  sigval v{};
  v.sival_int = value;
  sigqueue(pid_, signo, v);
}

// Text gathered by earlier calls counts too, and a needle split across two reads is found once
// both parts have arrived.
bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos) {
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // With both pipes at end of file and the child reaped, no more output can come, so it gives up
    // before the deadline.
    if (out_fd_ < 0 && err_fd_ < 0 && !Running()) return false;
    Pump(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  // Pumping goes on after the exit until both pipes close, so output written just before the exit
  // is kept.
  while (Running() || out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      // A child that exited in time keeps its real result, even when timed_out is set because its
      // pipes stayed open.
      if (Running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        result_ = ProcessResult{-1, SIGKILL, true, "", ""};
      }
      break;
    }
    Pump(20);
  }
  ProcessResult result = result_.value_or(ProcessResult{});
  result.timed_out = timed_out;
  result.out = out_;
  result.err = err_;
  FailOnSanitizerReport();
  return result;
}

void Process::FailOnSanitizerReport() {
  // A sanitizer report of a started executable fails the test that started it, whatever the
  // test expects of the process's exit.
  static constexpr std::string_view kMarkers[] = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer:", "WARNING: ThreadSanitizer",
      "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: "};
  if (sanitizer_reported_) return;
  for (std::string_view marker : kMarkers) {
    const std::size_t at = err_.find(marker);
    if (at == std::string::npos) continue;
    sanitizer_reported_ = true;
    // From the report's "==pid==" header line when there is one.
    const std::size_t header = err_.rfind("==", at);
    const std::size_t from = header == std::string::npos ? at : header;
    ADD_FAILURE() << executable_ << " made a sanitizer report:\n" << err_.substr(from, 65536);
    return;
  }
}

ProcessResult Run(const std::string& executable, ProcessOptions options,
                  std::chrono::milliseconds timeout) {
  Process process(executable, std::move(options));
  return process.Wait(timeout);
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700.
  char pattern[] = "/tmp/nuvsec-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) ThrowErrno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// An unopened stream yields nothing to copy, so a missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// Maps backslash n, r and t to newline, return and tab, and drops the backslash before any other
// character, so a doubled backslash gives one; a lone trailing backslash is kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += next; break;
    }
  }
  return out;
}

}  // namespace

std::vector<EventLogEntry> ReadEventLog(const std::string& path) {
  std::vector<EventLogEntry> entries;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Exactly four tab-ended fields are split off; the rest of the line, tabs included, is the
    // text, and a line with fewer tabs is skipped.
    for (int i = 0; i < 4; ++i) {
      const auto tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 4) continue;
    EventLogEntry entry;
    entry.source = fields[0];
    entry.type = fields[1];
    entry.category = std::atoi(fields[2].c_str());
    entry.event_id = std::atoi(fields[3].c_str());
    entry.text = Unescape(line.substr(start));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string BinDir() { return NUVSEC_TEST_BIN_DIR; }

}  // namespace nuvsec::test
