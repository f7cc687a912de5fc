// Signals as control requests and console close events.
//
// BlockProcessSignals() is called first thing in main, before any thread exists, so every thread
// inherits the mask and only the signal thread ever receives them (with sigwaitinfo):
//   SIGTERM -> control 1 (stop), SIGUSR1 -> 2 (pause), SIGUSR2 -> 3 (continue),
//   SIGPWR -> 5 (shutdown), SIGRTMIN sent with sigqueue -> the int it carries,
//   SIGINT -> console close event 0 (Ctrl+C), SIGHUP -> console close event 2 (window closed).
// The mapping lives in one function, SignalToRequest.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace nuvsec {

void BlockProcessSignals();

struct TSignalRequest {
  enum class Kind { kControl, kConsoleClose } kind;
  std::int64_t code;  // control code, or console event type
};

// The request a received signal stands for; nullopt for signals that mean nothing here.
std::optional<TSignalRequest> SignalToRequest(const siginfo_t& info);

// The thread that waits for the blocked signals and hands each to a callback. The callbacks run
// on this thread and should return quickly: signals that arrive meanwhile wait for them.
class TSignalThread {
 public:
  using ControlCallback = std::function<void(std::int64_t code)>;
  using CloseCallback = std::function<void(int event_type)>;

  TSignalThread(ControlCallback on_control, CloseCallback on_close);
  ~TSignalThread();  // Stop()
  TSignalThread(const TSignalThread&) = delete;
  TSignalThread& operator=(const TSignalThread&) = delete;

  // Ends the thread once its current callback has returned.
  void Stop();

 private:
  void Loop();

  const ControlCallback on_control_;
  const CloseCallback on_close_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nuvsec
