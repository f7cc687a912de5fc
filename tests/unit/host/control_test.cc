/*
 * Tests for TDDService control handling. ControlHandler accepts or refuses each code according to
 * the Allow flags and AllowedExControls, and posts accepted codes to the worker thread's queue.
 * The tests also drive status reports with their check points, and pause, continue and stop
 * through a real worker. They cover failing handlers, a refused start, name and description
 * limits, and a TServiceApplication that takes only TDDService modules. The fixture redirects
 * event-log entries to a temporary file so they can be checked.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/exception_class_name.h"
#include "host/service.h"
#include "host/service_application.h"
#include "support/expect_throw.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;

// Entries go to a file of the test's own instead of the journal.
class ServiceTest : public ::testing::Test {
 protected:
  // NUVSEC_EVENTLOG sends the service's event-log entries to log_path_, where LoggedTexts reads
  // them back.
  void SetUp() override { setenv("NUVSEC_EVENTLOG", log_path_.c_str(), 1); }
  void TearDown() override { unsetenv("NUVSEC_EVENTLOG"); }
  std::vector<std::string> LoggedTexts() {
    std::vector<std::string> texts;
    for (const auto& entry : test::ReadEventLog(log_path_)) texts.push_back(entry.text);
    return texts;
  }

  test::TempDir dir_;
  // dir_ is declared first, so it exists before File() builds this path from it.
  const std::string log_path_ = dir_.File("eventlog.txt");
};

// A module configured like the program's own, idling like its ServiceExecute.
std::unique_ptr<TDDService> MakeService() {
  auto service = std::make_unique<TDDService>("svcTest");
  service->SetServiceName("NuvSyncTav");
  service->SetDisplayName("Test Service");
  service->LogOptions.LogSCEvents = true;
  service->SetDebugMode(true);
  // The worker loop handles queued requests every 2 ms until Terminated, so posted control codes
  // take effect while the worker runs.
  service->OnExecute = [](TDDService& s) {
    while (!s.Terminated()) {
      s.ProcessRequests(false);
      std::this_thread::sleep_for(2ms);
    }
  };
  return service;
}

TEST_F(ServiceTest, ControlTableOverAllCodes) {
  TDDService service("svcTest");
  for (std::uint32_t code = 0; code <= 300; ++code) {
    SCOPED_TRACE(code);
    // By default only codes 1 through 5 and the custom range 128 through 255 return 0. Every other
    // code returns kErrorCallNotImplemented, 0xFFFFFFFF included.
    const bool accepted = (code >= 1 && code <= 5) || (code >= 128 && code <= 255);
    EXPECT_EQ(service.ControlHandler(code), accepted ? 0u : kErrorCallNotImplemented);
  }
  EXPECT_EQ(service.ControlHandler(0xFFFFFFFFu), kErrorCallNotImplemented);

  struct Row {
    const char* name;
    std::function<void(TDDService&)> configure;
    std::vector<std::uint32_t> now_accepted;
    std::vector<std::uint32_t> now_refused;
  };
  // Each option shifts only its listed codes. For example, alNetBindChange accepts 7 through 10
  // but 11 stays refused, and alSessionChange accepts 14 but not 13.
  const Row rows[] = {
      {"stop not allowed", [](TDDService& s) { s.AllowStop = false; }, {}, {1}},
      {"pause not allowed", [](TDDService& s) { s.AllowPause = false; }, {}, {2, 3}},
      {"param change", [](TDDService& s) { s.AllowedExControls.alParamChange = true; }, {6}, {}},
      {"net bind",
       [](TDDService& s) { s.AllowedExControls.alNetBindChange = true; },
       {7, 8, 9, 10},
       {11}},
      {"session change",
       [](TDDService& s) { s.AllowedExControls.alSessionChange = true; },
       {14},
       {13}},
      {"pre-shutdown", [](TDDService& s) { s.AllowedExControls.alPreShutdown = true; }, {15}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TDDService configured("svcTest");
    row.configure(configured);
    for (auto code : row.now_accepted) EXPECT_EQ(configured.ControlHandler(code), 0u) << code;
    for (auto code : row.now_refused) {
      EXPECT_EQ(configured.ControlHandler(code), kErrorCallNotImplemented) << code;
    }
  }
}

TEST_F(ServiceTest, RefusedCodesNeverReachTheWorkerQueue) {
  TDDService service("svcTest");
  // The worker is created but not started, so its queue only collects what ControlHandler posts,
  // and refused codes 6 and 14 add nothing.
  TServiceThread& thread = service.CreateServiceThread();  // created, not started
  EXPECT_EQ(service.ControlHandler(6), kErrorCallNotImplemented);
  EXPECT_EQ(service.ControlHandler(14, 5, 9), kErrorCallNotImplemented);
  EXPECT_EQ(thread.Queue().PendingCount(), 0u);
  EXPECT_EQ(service.ControlHandler(200), 0u);
  auto message = thread.Queue().Get(false);
  ASSERT_TRUE(message.has_value());
  // An accepted custom code arrives as kWmServiceControl with the code in wparam. A session change
  // arrives as kWmSessionChange with its two arguments in wparam and lparam.
  EXPECT_EQ(message->id, kWmServiceControl);
  EXPECT_EQ(message->wparam, 200u);

  service.AllowedExControls.alSessionChange = true;
  EXPECT_EQ(service.ControlHandler(14, 5, 9), 0u);
  message = thread.Queue().Get(false);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->id, kWmSessionChange);
  EXPECT_EQ(message->wparam, 5u);
  EXPECT_EQ(message->lparam, 9);
}

TEST_F(ServiceTest, StopBeforeTheWorkerExistsIsKeptForIt) {
  TDDService service("svcTest");
  // Pause and stop both return 0 without a worker. Only the stop is kept and delivered once the
  // worker is created.
  EXPECT_EQ(service.ControlHandler(kControlPause), 0u);  // nothing to pause: dropped
  EXPECT_EQ(service.ControlHandler(kControlStop), 0u);
  TServiceThread& thread = service.CreateServiceThread();
  auto message = thread.Queue().Get(false);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->id, kWmServiceControl);
  EXPECT_EQ(message->wparam, kControlStop);
  EXPECT_FALSE(thread.Queue().Get(false).has_value());
  // Kept once: the next worker starts clean.
  service.FreeServiceThread();
  // A worker created after FreeServiceThread starts with an empty queue, so the kept stop is not
  // delivered twice.
  EXPECT_EQ(service.CreateServiceThread().Queue().PendingCount(), 0u);
}

TEST_F(ServiceTest, CheckPointCountsRepeatedPendingReports) {
  TDDService service("svcTest");
  service.SetDebugMode(true);
  struct Step {
    const char* name;
    std::optional<TCurrentStatus> set;  // nullopt: an interrogate (report only)
    std::uint32_t check_point;
    std::uint32_t controls;
  };
  // Any change of state resets the check point to 0, and each further report of a pending state
  // adds 1. For example, StartPending set twice gives 1, and the interrogate that follows gives 2.
  // Repeated Running reports stay at 0. Accepted controls are 7 in running and stop-pending states
  // and 0 while start is pending.
  const Step steps[] = {
      {"running", TCurrentStatus::csRunning, 0, 7},
      {"running again (not pending)", TCurrentStatus::csRunning, 0, 7},
      {"start pending after running", TCurrentStatus::csStartPending, 0, 0},
      {"start pending again", TCurrentStatus::csStartPending, 1, 0},
      {"interrogate", std::nullopt, 2, 0},
      {"stop pending", TCurrentStatus::csStopPending, 0, 7},
      {"interrogate while stopping", std::nullopt, 1, 7},
      {"interrogate while stopping 2", std::nullopt, 2, 7},
      {"stopped", TCurrentStatus::csStopped, 0, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.set) {
      service.SetStatus(*step.set);
    } else {
      service.ReportStatus();
    }
    const auto record = service.StatusRecord();
    EXPECT_EQ(record.dwCheckPoint, step.check_point);
    EXPECT_EQ(record.dwControlsAccepted, step.controls);
    EXPECT_EQ(record.dwCurrentState, static_cast<std::uint32_t>(service.Status()));
    // Every report carries the same wait hint of 5000, service type 0x10 and exit code 0.
    EXPECT_EQ(record.dwWaitHint, 5000u);
    EXPECT_EQ(record.dwServiceType, 0x10u);
    EXPECT_EQ(record.dwWin32ExitCode, 0u);
  }
}

TEST_F(ServiceTest, PauseSuspendsWorkerAndStopWhilePausedStillStops) {
  auto service = MakeService();
  std::atomic<int> custom{0};
  service->OnCustomControl = [&](TDDService&, std::uint32_t code, bool&) { custom = code; };
  TServiceThread& thread = service->CreateServiceThread();
  thread.Start();
  ASSERT_TRUE(test::Eventually([&] { return service->Status() == TCurrentStatus::csRunning; }));

  EXPECT_EQ(service->ControlHandler(kControlPause), 0u);
  // A pause suspends the worker thread and reports Paused. A stop sent while it is suspended still
  // ends the thread, with status StopPending.
  ASSERT_TRUE(test::Eventually([&] { return thread.Suspended(); }));
  EXPECT_EQ(service->Status(), TCurrentStatus::csPaused);

  EXPECT_EQ(service->ControlHandler(kControlContinue), 0u);
  ASSERT_TRUE(test::Eventually([&] { return service->Status() == TCurrentStatus::csRunning; }));
  EXPECT_EQ(service->ControlHandler(200), 0u);
  // The custom code reaches OnCustomControl on the worker, and the status stays Running.
  ASSERT_TRUE(test::Eventually([&] { return custom == 200; }));
  EXPECT_EQ(service->Status(), TCurrentStatus::csRunning);

  EXPECT_EQ(service->ControlHandler(kControlPause), 0u);
  ASSERT_TRUE(test::Eventually([&] { return thread.Suspended(); }));
  EXPECT_EQ(service->ControlHandler(kControlStop), 0u);
  ASSERT_TRUE(test::Eventually([&] { return !thread.Running(); }));
  EXPECT_EQ(service->Status(), TCurrentStatus::csStopPending);
  thread.WaitFor();
  // With LogSCEvents on, the log holds exactly the start and stopping entries.
  EXPECT_EQ(LoggedTexts(),
            (std::vector<std::string>{"Test Service started!", "Test Service stopping!"}));
}

TEST_F(ServiceTest, PauseAndContinueQueuedTogetherNeverLeaveTheWorkerSuspended) {
  auto service = MakeService();
  TServiceThread& thread = service->CreateServiceThread();
  thread.Start();
  ASSERT_TRUE(test::Eventually([&] { return service->Status() == TCurrentStatus::csRunning; }));
  // Fifty pause and continue pairs are posted back to back. However they interleave with the
  // worker, the end state must be Running, not suspended, with nothing pending.
  for (int i = 0; i < 50; ++i) {
    service->ControlHandler(kControlPause);
    service->ControlHandler(kControlContinue);
  }
  ASSERT_TRUE(test::Eventually([&] {
    return service->Status() == TCurrentStatus::csRunning && !thread.Suspended() &&
           thread.Queue().PendingCount() == 0;
  }));
  service->ControlHandler(kControlStop);
  ASSERT_TRUE(test::Eventually([&] { return !thread.Running(); }));
}

TEST_F(ServiceTest, FailingActionsRestoreStatusAndLogTheirName) {
  struct Row {
    const char* name;
    std::uint32_t code;
    std::function<void(TDDService&)> configure;
    TCurrentStatus status_after;
    std::string entry;
  };
  // This throwing handler fits both OnPause and OnShutdown.
  const auto boom = [](TDDService&, bool&) { throw std::runtime_error("boom"); };
  const Row rows[] = {
      {"pause throws", kControlPause, [&](TDDService& s) { s.OnPause = boom; },
       TCurrentStatus::csRunning, "Service failed on pause: boom"},
      {"pause refused", kControlPause,
       [](TDDService& s) { s.OnPause = [](TDDService&, bool& ok) { ok = false; }; },
       TCurrentStatus::csRunning, ""},
      {"custom throws", 200,
       [](TDDService& s) {
         s.OnCustomControl = [](TDDService&, std::uint32_t, bool&) {
           throw std::runtime_error("bad");
         };
       },
       TCurrentStatus::csRunning, "Service failed in custom message(200): bad"},
      {"shutdown throws keeps StopPending", kControlShutdown,
       [&](TDDService& s) { s.OnShutdown = boom; }, TCurrentStatus::csStopPending,
       "Service failed on shutdown: boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::WriteFile(log_path_, "");
    auto service = MakeService();
    // Control-event logging is off, so the only entry that can appear is the failure's own.
    service->LogOptions.LogSCEvents = false;
    row.configure(*service);
    // Custom code 201 marks the point where every earlier request has been handled.
    auto barrier = std::make_shared<std::atomic<bool>>(false);
    auto inner = service->OnCustomControl;
    // The wrapper passes every code except 201 to the row's own custom handler, so the "custom
    // throws" row still sees code 200.
    service->OnCustomControl = [barrier, inner](TDDService& s, std::uint32_t code, bool& ok) {
      if (code == 201) {
        *barrier = true;
      } else if (inner) {
        inner(s, code, ok);
      }
    };
    TServiceThread& thread = service->CreateServiceThread();
    thread.Start();
    ASSERT_TRUE(test::Eventually([&] { return service->Status() == TCurrentStatus::csRunning; }));
    service->ControlHandler(row.code);
    service->ControlHandler(201);
    ASSERT_TRUE(test::Eventually([&] { return barrier->load(); }));
    // A failed or refused pause leaves the service Running, and a failed shutdown leaves it
    // StopPending.
    EXPECT_EQ(service->Status(), row.status_after);
    if (row.entry.empty()) {
      EXPECT_TRUE(LoggedTexts().empty());
    } else {
      ASSERT_EQ(LoggedTexts().size(), 1u);
      EXPECT_EQ(LoggedTexts()[0], row.entry);
      // A failure entry has type "error" and names the action. Custom codes also show their
      // number, as in "custom message(200)".
      EXPECT_EQ(test::ReadEventLog(log_path_)[0].type, "error");
    }
    service->ControlHandler(kControlStop);
    ASSERT_TRUE(test::Eventually([&] { return !thread.Running(); }));
  }
}

TEST_F(ServiceTest, RefusedStartStopsWithoutRunningTheWork) {
  auto service = MakeService();
  std::atomic<bool> executed{false};
  service->OnStart = [](TDDService&, bool& started) { started = false; };
  service->OnExecute = [&](TDDService&) { executed = true; };
  // With debug mode off, ServiceMain goes through the start path; OnStart clearing its flag keeps
  // OnExecute from running.
  service->SetDebugMode(false);
  service->ServiceMain({"NuvSyncTav", "TriggerStarted"});
  EXPECT_FALSE(executed);
  // The "TriggerStarted" argument passed to ServiceMain shows up as TriggerStarted() being true,
  // even though the start was refused.
  EXPECT_TRUE(service->TriggerStarted());
  EXPECT_EQ(service->Status(), TCurrentStatus::csStopped);
  // The started entry is still written, and the refused start ends in Stopped.
  EXPECT_EQ(LoggedTexts(), (std::vector<std::string>{"Test Service started!"}));
}

TEST_F(ServiceTest, IdentityValidation) {
  TDDService service("svcComponent");
  // A new module uses its component name as both service name and display name.
  EXPECT_EQ(service.ServiceName(), "svcComponent");
  EXPECT_EQ(service.DisplayName(), "svcComponent");
  struct Row {
    const char* name;
    std::string value;
  };
  // Empty names, slashes, backslashes and names of 257 characters are rejected. A name of 256
  // characters is accepted.
  const Row bad_names[] = {{"empty", ""}, {"slash", "a/b"}, {"backslash", "a\\b"},
                           {"too long", std::string(257, 'n')}};
  for (const auto& row : bad_names) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW_MSG(service.SetServiceName(row.value), std::invalid_argument,
                     "''" + row.value + "'' is not a valid service name");
  }
  service.SetServiceName(std::string(256, 'n'));
  service.SetDescription(std::string(1023, 'd'));
  // Descriptions of up to 1023 characters pass, and 1024 throws.
  EXPECT_THROW_MSG(service.SetDescription(std::string(1024, 'd')), std::invalid_argument,
                   "Invalid service description. Maximum length allowed is 1024 chars");
}

TEST_F(ServiceTest, ApplicationAcceptsOnlyServiceModules) {
  TServiceApplication app("NuvSyncTav");
  // A component that is not a TDDService makes CreateService throw and adds nothing to Services().
  EXPECT_THROW_MSG(app.CreateService(std::make_unique<TComponent>("other")), std::invalid_argument,
                   "Service does not inherit from TDDService");
  EXPECT_TRUE(app.Services().empty());
  app.CreateService(std::make_unique<TDDService>("svc"));
  EXPECT_EQ(app.Services().size(), 1u);
  auto finished = app.ApplicationFinished();
  // The finished flag is not set while the application has only been built.
  EXPECT_FALSE(finished->IsSet());
}

TEST(ExceptionClassNameTest, StripsNamespaces) {
  // The name carries no namespace, such as std::.
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(ExceptionClassName(std::invalid_argument("x")), "invalid_argument");
}

}  // namespace
}  // namespace nuvsec
