/*
 * Runs one service module on a worker thread: ServiceMain creates and starts a TServiceThread,
 * whose body (WorkerExecute) calls the module's start and execute handlers and then serves queued
 * control requests in ProcessRequests. ControlHandler, callable from any thread, never acts on a
 * request itself; it only posts the request to the worker's queue, under thread_mutex_. Each
 * status change goes through SetStatus and ReportStatus, which rebuild the shared status record
 * and, outside debug mode and under systemd, send it with sd_notify. A paused worker blocks in
 * SuspendSelf until another request is posted, tracked by counters shared with PostRequest.
 */
#include "host/service.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <fmt/printf.h>

#include "base/os_error.h"
#include "host/console.h"

namespace nuvsec {
namespace {

// The last Status reported by any module of the process, for the check-point rule.
std::mutex g_last_reported_mutex;
// Shared by every module in the process, so another module's report in between resets a module's
// check-point count to 0.
TCurrentStatus g_last_reported = TCurrentStatus::csStartPending;  // guarded by the mutex above

std::string MessageOf(const std::exception& e) { return e.what(); }

}  // namespace

// Any value outside the enum gives "Unknown".
std::string_view StatusName(TCurrentStatus status) {
  switch (status) {
    case TCurrentStatus::csStopped: return "Stopped";
    case TCurrentStatus::csStartPending: return "StartPending";
    case TCurrentStatus::csStopPending: return "StopPending";
    case TCurrentStatus::csRunning: return "Running";
    case TCurrentStatus::csContinuePending: return "ContinuePending";
    case TCurrentStatus::csPausePending: return "PausePending";
    case TCurrentStatus::csPaused: return "Paused";
  }
  return "Unknown";
}

bool IsPendingStatus(TCurrentStatus status) {
  return status == TCurrentStatus::csStartPending || status == TCurrentStatus::csStopPending ||
         status == TCurrentStatus::csContinuePending ||
         status == TCurrentStatus::csPausePending;
}

std::string_view ControlName(std::uint32_t code) {
  // Indexed by control code: 16 entries, so code 6 gives "ParamChange", code 15 gives
  // "PreShutdown", and code 0 or any code of 16 or more gives an empty view.
  static constexpr std::string_view kNames[] = {
      "",          "stop",          "pause",         "continue",    "interrogate",
      "shutdown",  "ParamChange",   "NetBindAdd",    "NetBindRemove", "NetBindEnable",
      "NetBindDisable", "DeviceEvent", "HardwareProfileChange", "PowerEvent",
      "SessionChange", "PreShutdown"};
  return code < std::size(kNames) ? kNames[code] : std::string_view();
}

// ---------------------------------------------------------------------------------------------
// TServiceThread

TServiceThread::TServiceThread(TDDService& service) : service_(service) {}

// Terminate comes before the counter bump, so a worker woken from SuspendSelf already sees itself
// terminated; the bump makes requests_posted_ exceed requests_taken_, which ends that wait.
TServiceThread::~TServiceThread() {
  if (thread_.joinable()) {
    Terminate();
    {
      std::lock_guard lock(suspend_mutex_);
      ++requests_posted_;  // lets a paused thread run to its end
    }
    resume_cv_.notify_all();
    thread_.join();
  }
}

void TServiceThread::Start() {
  // Set before the thread exists, so Running() is true as soon as Start returns, even if the
  // lambda has not begun.
  running_ = true;
  thread_ = std::thread([this] {
    service_.WorkerExecute(*this);
    running_ = false;
  });
}

void TServiceThread::WaitFor() {
  // A second call, or a call after the destructor has joined, does nothing.
  if (thread_.joinable()) thread_.join();
}

void TServiceThread::Terminate() {
  terminated_ = true;
  queue_.Wake();
}

void TServiceThread::PostRequest(const TMessage& message) {
  {
    // Clearing the flag, counting and posting all happen under the mutex that SuspendSelf waits
    // on, so a post cannot fall between its predicate check and its wait.
    std::lock_guard lock(suspend_mutex_);
    suspended_ = false;
    ++requests_posted_;
    queue_.Post(message);
  }
  resume_cv_.notify_all();
}

bool TServiceThread::Suspended() const {
  std::lock_guard lock(suspend_mutex_);
  return suspended_;
}

void TServiceThread::RequestTaken() {
  std::lock_guard lock(suspend_mutex_);
  ++requests_taken_;
}

void TServiceThread::SuspendSelf() {
  std::unique_lock lock(suspend_mutex_);
  // A request posted before the thread got here resumes it at once: no request is ever left
  // waiting behind a suspension.
  suspended_ = true;
  // Example: 3 posted and 3 taken waits; a fourth post makes 4 > 3 and resumes. The pause request
  // that led here was already counted as taken in ProcessRequests.
  resume_cv_.wait(lock, [this] { return requests_posted_ > requests_taken_; });
  suspended_ = false;
}

// ---------------------------------------------------------------------------------------------
// TDDService

TDDService::TDDService(std::string name) : TComponent(std::move(name)) {}

TDDService::~TDDService() { FreeServiceThread(); }

std::string TDDService::ServiceName() const {
  return service_name_.empty() ? Name() : service_name_;
}

void TDDService::SetServiceName(const std::string& name) {
  // Rejects an empty name, more than 256 characters, or any '/' or '\'.
  if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string::npos) {
    throw std::invalid_argument(fmt::sprintf("''%s'' is not a valid service name", name));
  }
  service_name_ = name;
}

std::string TDDService::DisplayName() const {
  return display_name_.empty() ? Name() : display_name_;
}

void TDDService::SetDescription(const std::string& description) {
  if (description.size() > 1023) {
    throw std::invalid_argument(
        "Invalid service description. Maximum length allowed is 1024 chars");
  }
  description_ = description;
}

void TDDService::SetStatus(TCurrentStatus status) {
  // Stored before reporting, because ReportStatus reads status_ rather than taking a parameter.
  status_ = status;
  ReportStatus();
}

TServiceStatusRecord TDDService::StatusRecord() const {
  std::lock_guard lock(status_mutex_);
  return status_record_;
}

std::uint32_t TDDService::ControlsAccepted() const {
  // Nothing is accepted while starting; otherwise the bits add up, e.g. AllowStop and AllowPause
  // with no extended controls give 4|1|2 = 7.
  if (status_ == TCurrentStatus::csStartPending) return 0;
  std::uint32_t accepted = 4;  // shutdown
  if (AllowStop) accepted |= 1;
  if (AllowPause) accepted |= 2;
  if (AllowedExControls.alParamChange) accepted |= 0x8;
  if (AllowedExControls.alNetBindChange) accepted |= 0x10;
  if (AllowedExControls.alSessionChange) accepted |= 0x80;
  if (AllowedExControls.alPreShutdown) accepted |= 0x100;
  return accepted;
}

void TDDService::ReportStatus() {
  const TCurrentStatus status = status_;
  TServiceStatusRecord record;
  {
    std::lock_guard lock(status_mutex_);
    record = status_record_;
    // 0x20 when several modules share the process, 0x10 for one alone, plus 0x100 when
    // Interactive.
    record.dwServiceType = (shared_process_ ? 0x20u : 0x10u) | (Interactive ? 0x100u : 0u);
    record.dwControlsAccepted = ControlsAccepted();
    {
      std::lock_guard last_lock(g_last_reported_mutex);
      // Counts only repeated reports of the same pending status: StartPending, StartPending gives
      // check-points 0 then 1; Running then resets it to 0.
      record.dwCheckPoint =
          (IsPendingStatus(status) && status == g_last_reported) ? record.dwCheckPoint + 1 : 0;
      g_last_reported = status;
    }
    record.dwCurrentState = static_cast<std::uint32_t>(status);
    record.dwWaitHint = WaitHint;
    record.dwWin32ExitCode = 0;
    record.dwServiceSpecificExitCode = 0;
    status_record_ = record;
  }
  // The record is still updated above; only the sd_notify message is skipped without NOTIFY_SOCKET
  // or in debug mode.
  if (debug_mode_ || std::getenv("NOTIFY_SOCKET") == nullptr) return;
  std::string state = "STATUS=" + std::string(StatusName(status)) + "\n";
  // With ReadyReportedByModule set, READY=1 waits until ReportReady has run.
  if (status == TCurrentStatus::csRunning && (!ReadyReportedByModule || ready_reported_)) {
    state += "READY=1\n";
  }
  if (status == TCurrentStatus::csStopPending) state += "STOPPING=1\n";
  if (IsPendingStatus(status)) {
    // The wait hint is in milliseconds and systemd wants microseconds: 5000 becomes 5000000.
    state += fmt::format("EXTEND_TIMEOUT_USEC={}\n", std::uint64_t{record.dwWaitHint} * 1000);
  }
  const int rc = sd_notify(0, state.c_str());
  // sd_notify returns a negative errno, hence the negation.
  if (rc < 0) LogMessage("ReportStatus: " + SysErrorMessage(-rc), EventType::kWarning, 0, 2);
}

void TDDService::ReportReady() {
  if (debug_mode_ || std::getenv("NOTIFY_SOCKET") == nullptr) return;
  if (status_ != TCurrentStatus::csRunning) return;
  // Also makes later Running reports include READY=1.
  ready_reported_ = true;
  const int rc = sd_notify(0, "STATUS=Running\nREADY=1\n");
  if (rc < 0) LogMessage("ReportStatus: " + SysErrorMessage(-rc), EventType::kWarning, 0, 2);
}

void TDDService::NotifyStatusText(std::string_view text) {
  if (debug_mode_ || std::getenv("NOTIFY_SOCKET") == nullptr) return;
  std::string state = "STATUS=";
  // A newline in the text would otherwise start a second assignment in the same message.
  for (const char c : text) state += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  state += "\n";
  const int rc = sd_notify(0, state.c_str());
  if (rc < 0) LogMessage("NotifyStatusText: " + SysErrorMessage(-rc), EventType::kWarning, 0, 2);
}

void TDDService::LogMessage(std::string_view text, EventType type, int event_id, int category) {
  TEventLogger* logger;
  {
    std::lock_guard lock(logger_mutex_);
    // Created on first use with the service name of that moment; the logging itself runs outside
    // the lock.
    if (!event_logger_) {
      event_logger_ = std::make_unique<TEventLogger>(
          ServiceName(), LogOptions.UseCustomEventLog ? LogOptions.EventLogName : "Application");
    }
    logger = event_logger_.get();
  }
  logger->LogMessage(text, type, event_id, category);
  ConsoleWrite("LogMessage: " + std::string(text), type == EventType::kError, 3);
}

TServiceThread& TDDService::CreateServiceThread() {
  std::lock_guard lock(thread_mutex_);
  thread_ = std::make_unique<TServiceThread>(*this);
  // A stop or shutdown kept by ControlHandler becomes the new worker's first request.
  if (pending_stop_ != 0) {
    thread_->PostRequest(TMessage{kWmServiceControl, pending_stop_, 0});
    pending_stop_ = 0;
  }
  return *thread_;
}

TServiceThread* TDDService::ServiceThread() {
  std::lock_guard lock(thread_mutex_);
  return thread_.get();
}

bool TDDService::ServiceThreadRunning() {
  std::lock_guard lock(thread_mutex_);
  return thread_ && thread_->Running();
}

void TDDService::FreeServiceThread() {
  std::unique_ptr<TServiceThread> thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread = std::move(thread_);
  }
  // Destroyed outside the lock: a control request arriving meanwhile finds no thread.
  thread.reset();
}

bool TDDService::Terminated() {
  TServiceThread* thread = ServiceThread();
  // With no worker the module counts as terminated.
  return thread == nullptr || thread->Terminated();
}

void TDDService::ServiceMain(const std::vector<std::string>& args) {
  start_parameters_ = args;
  // args[1] == "TriggerStarted" marks a trigger start; args[0] is the service name.
  trigger_started_ = args.size() >= 2 && args[1] == "TriggerStarted";
  SetStatus(TCurrentStatus::csStartPending);
  try {
    TServiceThread& thread = CreateServiceThread();
    thread.Start();
    // Blocks here for the worker's whole life; any exception from creating or starting it marks
    // the run as failed.
    thread.WaitFor();
  } catch (const std::exception& e) {
    SetRunFailed();
    LogMessage(fmt::sprintf("Service failed on %s: %s", "execute", MessageOf(e)));
  }
  FreeServiceThread();
  SetStatus(TCurrentStatus::csStopped);
}

bool TDDService::Refuses(std::uint32_t code) const {
  switch (code) {
    case 1: return !AllowStop;
    case 2:
    case 3: return !AllowPause;
    case 4:
    case 5: return false;
    case 6: return !AllowedExControls.alParamChange;
    case 7:
    case 8:
    case 9:
    case 10: return !AllowedExControls.alNetBindChange;
    case 14: return !AllowedExControls.alSessionChange;
    case 15: return !AllowedExControls.alPreShutdown;
    // Codes 11 to 13 land here and are refused, as are codes above 255; custom codes 128 to 255
    // are accepted.
    default: return code < 128 || code > 255;
  }
}

std::uint32_t TDDService::ControlHandler(std::uint32_t code, std::uint32_t event_type,
                                         std::uint32_t event_data) {
  if (Refuses(code)) return kErrorCallNotImplemented;
  // Held while posting, so FreeServiceThread cannot destroy the thread in the middle of a post.
  std::lock_guard lock(thread_mutex_);
  if (!thread_) {
    // A stop that arrives while the worker is still being set up is kept for it: a signal
    // sent early in the start must not be lost.
    if (code == kControlStop || code == kControlShutdown) pending_stop_ = code;
    // Any other request without a worker is dropped yet still reports 0.
    return 0;
  }
  // Only a session change carries the event type and data; other requests carry just the code.
  if (code == kControlSessionChange) {
    thread_->PostRequest(TMessage{kWmSessionChange, event_type, event_data});
  } else {
    thread_->PostRequest(TMessage{kWmServiceControl, code, 0});
  }
  return 0;
}

void TDDService::WorkerExecute(TServiceThread& thread) {
  ConsoleWrite("Worker thread execute", false, 3);
  pthread_setname_np(pthread_self(), "Service work");
  // Binds the worker's queue to this thread for the duration of the body.
  TMessageQueue::ThreadBinding binding(&thread.Queue());
  bool started = false;
  try {
    SetStatus(TCurrentStatus::csStartPending);
    started = true;
    if (LogOptions.LogSCEvents) {
      LogMessage(DisplayName() + " started!", EventType::kInformation, 0, kCategoryInformation);
    }
    // OnStart may clear started to refuse the start; the worker then ends without reaching
    // Running, and ServiceMain reports Stopped.
    if (OnStart) OnStart(*this, started);
  } catch (const std::exception& e) {
    started = false;
    LogMessage(fmt::sprintf("Service failed on %s: %s", "start", MessageOf(e)));
  }
  if (!started) SetRunFailed();
  if (started) {
    try {
      SetStatus(TCurrentStatus::csRunning);
      if (OnExecute) {
        OnExecute(*this);
      } else {
        // Without OnExecute the worker serves requests until it is terminated.
        ProcessRequests(true);
      }
    } catch (const std::exception& e) {
      SetRunFailed();
      LogMessage(fmt::sprintf("Service failed on %s: %s", "execute", MessageOf(e)));
    }
    try {
      // Serves requests still queued after the work has ended, without waiting for more.
      ProcessRequests(false);
    } catch (const std::exception& e) {
      LogMessage(fmt::sprintf("Service failed on %s: %s", "execute", MessageOf(e)));
    }
  }
  ConsoleWrite("Worker thread exiting", false, 3);
}

void TDDService::ProcessRequests(bool wait) {
  TServiceThread* thread = ServiceThread();
  if (thread == nullptr) return;
  while (true) {
    // Terminate sets the flag before waking the queue, so the woken loop returns here.
    if (wait && thread->Terminated()) return;
    const auto message = thread->Queue().Get(wait);
    // With wait, an empty result is a wake-up and the loop checks the flag again; without wait it
    // means the queue is drained.
    if (!message) {
      if (wait) continue;
      return;
    }
    if (message->id == kWmServiceControl) {
      // Counted before handling, so a SuspendSelf reached inside HandleControl does not count this
      // request as new.
      thread->RequestTaken();
      HandleControl(*thread, static_cast<std::uint32_t>(message->wparam));
    } else if (message->id == kWmSessionChange) {
      thread->RequestTaken();
      try {
        HandleSessionChange(static_cast<std::uint32_t>(message->wparam),
                            static_cast<std::uint32_t>(message->lparam));
      } catch (const std::exception& e) {
        LogMessage(fmt::sprintf("Service failed on %s: %s", "SessionChange", MessageOf(e)));
      }
    }
    // Other messages without a registered handler have nobody to serve them.
  }
}

void TDDService::HandleSessionChange(std::uint32_t event_type, std::uint32_t session_id) {
  if (OnSessionChange) OnSessionChange(*this, event_type, session_id);
}

void TDDService::HandleControl(TServiceThread& thread, std::uint32_t code) {
  // Restored when a handler clears ok: a pause refused by OnPause goes PausePending and back to
  // Running.
  const TCurrentStatus old_status = status_;
  bool ok = true;
  try {
    switch (code) {
      case kControlStop:
        SetStatus(TCurrentStatus::csStopPending);
        if (LogOptions.LogSCEvents) {
          LogMessage(DisplayName() + " stopping!", EventType::kInformation, 0,
                     kCategoryInformation);
        }
        if (OnStop) OnStop(*this, ok);
        // A refused stop leaves the worker running, back in its previous status.
        if (ok) thread.Terminate();
        break;
      case kControlPause:
        SetStatus(TCurrentStatus::csPausePending);
        if (OnPause) OnPause(*this, ok);
        if (ok) {
          SetStatus(TCurrentStatus::csPaused);
          // The worker blocks here, inside the pause, until the next request is posted; that
          // request is then taken by ProcessRequests.
          if (SuspendServiceThreadOnPause) thread.SuspendSelf();
        }
        break;
      case kControlContinue:
        SetStatus(TCurrentStatus::csContinuePending);
        if (OnContinue) OnContinue(*this, ok);
        if (ok) SetStatus(TCurrentStatus::csRunning);
        break;
      case kControlInterrogate:
        ReportStatus();
        break;
      case kControlShutdown:
        SetStatus(TCurrentStatus::csStopPending);
        try {
          if (LogOptions.LogSCEvents) {
            LogMessage(DisplayName() + " stopping for system shutdown!",
                       EventType::kInformation, 0, kCategoryInformation);
          }
          if (OnShutdown) OnShutdown(*this, ok);
        } catch (...) {
          // Shutdown terminates the worker even when OnShutdown throws; the catch below then keeps
          // StopPending.
          thread.Terminate();
          throw;
        }
        thread.Terminate();
        break;
      default:
        if (code >= 128 && code <= 255 && OnCustomControl) OnCustomControl(*this, code, ok);
        break;
    }
    if (!ok) SetStatus(old_status);
  } catch (const std::exception& e) {
    if (code != kControlShutdown) SetStatus(old_status);
    // Only codes 1 to 15 have names; anything else is logged as a custom request.
    if (code >= 1 && code <= 15) {
      LogMessage(fmt::sprintf("Service failed on %s: %s", std::string(ControlName(code)),
                              MessageOf(e)));
    } else {
      LogMessage(fmt::sprintf("Service failed in custom message(%d): %s", code, MessageOf(e)));
    }
  }
}

}  // namespace nuvsec
