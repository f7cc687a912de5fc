// The service framework: TDDService (one service module) and TServiceThread (its worker thread).
//
// A module runs its work on a worker thread. Control requests (from the signal thread, standing
// in for the service manager, or from the console close handler) go through ControlHandler,
// which only posts them to the worker thread's queue; the worker acts on them inside
// ProcessRequests. Status changes are reported through ReportStatus, which fills the status
// record and, outside debug mode and when systemd supervises the process, tells systemd.
//
// Threads: ServiceMain runs on the main thread (or a thread of the application), the handlers
// and ProcessRequests on the worker thread, ControlHandler on any thread. Only the worker thread
// (and ServiceMain before and after it) change Status. The module must outlive its worker
// thread; the module destroys the thread itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/service_log.h"
#include "host/event_logger.h"
#include "host/message_queue.h"

namespace nuvsec {

// Base of everything an application owns as a component; the name is the component name.
class TComponent {
 public:
  explicit TComponent(std::string name) : name_(std::move(name)) {}
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
};

enum class TCurrentStatus : std::uint32_t {
  csStopped = 1,
  csStartPending = 2,
  csStopPending = 3,
  csRunning = 4,
  csContinuePending = 5,
  csPausePending = 6,
  csPaused = 7,
};

// "Stopped", "StartPending", ... as sent to systemd in STATUS=.
std::string_view StatusName(TCurrentStatus status);
bool IsPendingStatus(TCurrentStatus status);

struct TServiceStatusRecord {
  std::uint32_t dwServiceType = 0;
  std::uint32_t dwCurrentState = 0;
  std::uint32_t dwControlsAccepted = 0;
  std::uint32_t dwWin32ExitCode = 0;
  std::uint32_t dwServiceSpecificExitCode = 0;
  std::uint32_t dwCheckPoint = 0;
  std::uint32_t dwWaitHint = 0;
};

// Control codes and the messages that carry them to the worker thread.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kControlPreShutdown = 15;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kWmServiceControl = kWmUser + 1;
inline constexpr std::uint32_t kWmSessionChange = kWmUser + 2;

// The request name used in failure messages ("stop", "ParamChange", ...); empty for others.
std::string_view ControlName(std::uint32_t code);

struct TEventLogOptions {
  std::string EventLogName;
  std::string MessagesLibrary;
  bool UseCustomEventLog = false;
  int MessageCategoryCount = 0;
  bool LogSCEvents = false;
};

// Extended controls a module may accept besides stop, pause/continue and shutdown.
struct TAllowedExControls {
  bool alParamChange = false;
  bool alNetBindChange = false;
  bool alSessionChange = false;
  bool alPreShutdown = false;
};

class TDDService;

class TServiceThread {
 public:
  explicit TServiceThread(TDDService& service);  // service must outlive the thread object
  ~TServiceThread();                             // joins the thread
  TServiceThread(const TServiceThread&) = delete;
  TServiceThread& operator=(const TServiceThread&) = delete;

  void Start();
  void WaitFor();  // until the thread has ended
  bool Running() const { return running_; }

  bool Terminated() const { return terminated_; }
  void Terminate();

  TMessageQueue& Queue() { return queue_; }

  // Control requests: posted by any thread, resuming a paused thread first.
  void PostRequest(const TMessage& message);
  bool Suspended() const;
  // On the worker thread: the request it is about to act on has been taken.
  void RequestTaken();
  // On the worker thread: waits until a control request has been posted that it has not taken.
  void SuspendSelf();

 private:
  TDDService& service_;
  TMessageQueue queue_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> terminated_{false};

  mutable std::mutex suspend_mutex_;
  std::condition_variable resume_cv_;
  // Guarded by suspend_mutex_.
  bool suspended_ = false;
  std::uint64_t requests_posted_ = 0;
  std::uint64_t requests_taken_ = 0;
};

class TDDService : public TComponent {
 public:
  using StartHandler = std::function<void(TDDService&, bool& started)>;
  using ExecuteHandler = std::function<void(TDDService&)>;
  // Stop, pause, continue and shutdown: clearing `ok` reports failure and restores the status.
  using ControlEventHandler = std::function<void(TDDService&, bool& ok)>;
  using CustomControlHandler = std::function<void(TDDService&, std::uint32_t code, bool& ok)>;
  using SessionChangeHandler =
      std::function<void(TDDService&, std::uint32_t event_type, std::uint32_t session_id)>;

  explicit TDDService(std::string name);
  ~TDDService() override;

  // Identity. ServiceName and DisplayName fall back to the component name when empty.
  std::string ServiceName() const;
  void SetServiceName(const std::string& name);  // 1..256 characters, no '/' or '\'
  std::string DisplayName() const;
  void SetDisplayName(const std::string& name) { display_name_ = name; }
  const std::string& Description() const { return description_; }
  void SetDescription(const std::string& description);  // at most 1023 characters

  TEventLogOptions LogOptions;
  TAllowedExControls AllowedExControls;
  bool AllowStop = true;
  bool AllowPause = true;
  bool Interactive = false;
  std::uint32_t WaitHint = 5000;
  std::uint32_t PreShutdownTimeout = 180000;
  bool SuspendServiceThreadOnPause = true;  // eoSuspendServiceThreadOnPause
  // When set, reaching Running does not tell systemd READY=1 until the module has called
  // ReportReady, once its work can be served (a start-up that may still fail after Running).
  bool ReadyReportedByModule = false;

  StartHandler OnStart;
  ExecuteHandler OnExecute;
  ControlEventHandler OnStop;
  ControlEventHandler OnPause;
  ControlEventHandler OnContinue;
  ControlEventHandler OnShutdown;
  CustomControlHandler OnCustomControl;
  SessionChangeHandler OnSessionChange;

  // Run-time state.
  TCurrentStatus Status() const { return status_; }
  void SetStatus(TCurrentStatus status);  // sets and reports
  bool DebugMode() const { return debug_mode_; }
  void SetDebugMode(bool value) { debug_mode_ = value; }
  void SetSharedProcess(bool value) { shared_process_ = value; }
  TServiceStatusRecord StatusRecord() const;
  const std::vector<std::string>& StartParameters() const { return start_parameters_; }
  bool TriggerStarted() const { return trigger_started_; }

  // The service main entry: args[0] is the service name. Blocks until the worker has ended.
  void ServiceMain(const std::vector<std::string>& args);

  // Worker thread management (ServiceMain and the debug run).
  TServiceThread& CreateServiceThread();
  TServiceThread* ServiceThread();
  bool ServiceThreadRunning();
  void FreeServiceThread();

  // Any thread: returns 0 when the request was posted (or there is no worker to take it), 120
  // for codes this module refuses.
  std::uint32_t ControlHandler(std::uint32_t code, std::uint32_t event_type = 0,
                               std::uint32_t event_data = 0);

  // Worker thread: handles queued requests; see the header comment of the file.
  void ProcessRequests(bool wait);
  bool Terminated();

  void LogMessage(std::string_view text, EventType type = EventType::kError, int event_id = 0,
                  int category = kCategoryError);
  void ReportStatus();
  // READY=1 to systemd, outside debug mode and when systemd supervises the process, while the
  // service is Running; see ReadyReportedByModule.
  void ReportReady();

  // The run failed: the start was refused, the start or the work raised, or the module says so
  // (a start-up that failed inside its work). The process then ends with exit code 1.
  void SetRunFailed() { run_failed_ = true; }
  bool RunFailed() const { return run_failed_; }

  // Sends "STATUS=" + `text` to systemd, outside debug mode and when systemd supervises the
  // process; control characters in the text become spaces, so it stays one assignment. The next
  // status change replaces it.
  void NotifyStatusText(std::string_view text);

  // The status word of dwControlsAccepted for the current Status.
  std::uint32_t ControlsAccepted() const;

 private:
  friend class TServiceThread;
  void WorkerExecute(TServiceThread& thread);  // the worker thread's body
  void HandleControl(TServiceThread& thread, std::uint32_t code);
  void HandleSessionChange(std::uint32_t event_type, std::uint32_t session_id);
  bool Refuses(std::uint32_t code) const;

  std::string service_name_;
  std::string display_name_;
  std::string description_;
  std::atomic<bool> debug_mode_{false};
  std::atomic<bool> run_failed_{false};
  std::atomic<bool> ready_reported_{false};  // ReportReady has told systemd
  bool shared_process_ = false;
  std::vector<std::string> start_parameters_;
  bool trigger_started_ = false;
  std::atomic<TCurrentStatus> status_{TCurrentStatus::csStopped};

  mutable std::mutex status_mutex_;
  TServiceStatusRecord status_record_;  // guarded by status_mutex_

  std::mutex thread_mutex_;
  // Guarded by thread_mutex_.
  std::unique_ptr<TServiceThread> thread_;
  std::uint32_t pending_stop_ = 0;  // stop or shutdown received before the worker existed

  std::mutex logger_mutex_;
  std::unique_ptr<TEventLogger> event_logger_;  // guarded by logger_mutex_
};

}  // namespace nuvsec
