/*
 * Turns process signals into control requests and console close events that a dedicated thread
 * delivers to callbacks. BlockProcessSignals blocks the handled set so that sigwaitinfo in
 * TSignalThread::Loop is the only receiver. SignalToRequest holds the mapping from each signal to
 * a request. Stop and Loop share the atomic stopping_ flag, and a private real-time signal wakes
 * the waiting thread so that it sees the flag.
 */
#include "host/signals.h"

#include <pthread.h>

#include <cerrno>

namespace nuvsec {
namespace {

// Sent by Stop to the signal thread itself; never sent from outside for a request.
int StopSignal() { return SIGRTMIN + 1; }

// The same set is both blocked and waited for, so a signal left out here would reach its default
// action instead of the loop.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGTERM, SIGUSR1, SIGUSR2, SIGPWR, SIGINT, SIGHUP}) sigaddset(&set, signo);
  sigaddset(&set, SIGRTMIN);
  sigaddset(&set, StopSignal());
  return set;
}

}  // namespace

void BlockProcessSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A SIGRTMIN queued with the value 128 gives control 128; any other kind of SIGRTMIN, and any
// signal not listed, gives nullopt.
std::optional<TSignalRequest> SignalToRequest(const siginfo_t& info) {
  using Kind = TSignalRequest::Kind;
  const int signo = info.si_signo;
  if (signo == SIGTERM) return TSignalRequest{Kind::kControl, 1};
  if (signo == SIGUSR1) return TSignalRequest{Kind::kControl, 2};
  if (signo == SIGUSR2) return TSignalRequest{Kind::kControl, 3};
  if (signo == SIGPWR) return TSignalRequest{Kind::kControl, 5};
  if (signo == SIGINT) return TSignalRequest{Kind::kConsoleClose, 0};
  if (signo == SIGHUP) return TSignalRequest{Kind::kConsoleClose, 2};
  // Only a queued signal carries a code; a plain kill of SIGRTMIN has none.
  if (signo == SIGRTMIN && info.si_code == SI_QUEUE) {
    return TSignalRequest{Kind::kControl, info.si_value.sival_int};
  }
  return std::nullopt;
}

TSignalThread::TSignalThread(ControlCallback on_control, CloseCallback on_close)
    : on_control_(std::move(on_control)), on_close_(std::move(on_close)) {
  // The thread starts in the body, after every member is initialised, because Loop reads the
  // callbacks and stopping_ at once.
  thread_ = std::thread([this] { Loop(); });
}

TSignalThread::~TSignalThread() { Stop(); }

void TSignalThread::Stop() {
  if (!thread_.joinable()) return;
  // The flag is set before the signal is sent, so the woken loop sees it when it returns to its
  // condition.
  stopping_ = true;
  pthread_kill(thread_.native_handle(), StopSignal());
  thread_.join();
}

void TSignalThread::Loop() {
  pthread_setname_np(pthread_self(), "Signals");
  const sigset_t set = HandledSignals();
  while (!stopping_) {
    siginfo_t info{};
    // A failure other than EINTR ends the thread without further signal handling.
    if (sigwaitinfo(&set, &info) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal only wakes the loop; the while condition then ends it.
    if (info.si_signo == StopSignal()) continue;
    const auto request = SignalToRequest(info);
    if (!request) continue;
    if (request->kind == TSignalRequest::Kind::kControl) {
      on_control_(request->code);
    } else {
      on_close_(static_cast<int>(request->code));
    }
  }
}

}  // namespace nuvsec
