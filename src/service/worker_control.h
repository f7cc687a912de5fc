// What the data module needs of the worker thread it runs on: whether the thread has been told
// to terminate, and a non-waiting pass over the thread's queued requests. The host adapts its
// service module to it. Called only on the worker thread.
#pragma once

#include <functional>
#include <utility>

namespace nuvsec {

class TWorkerControl {
 public:
  virtual ~TWorkerControl() = default;
  virtual bool Terminated() = 0;
  // Handles everything queued for the worker thread without waiting.
  virtual void ProcessRequests() = 0;
};

// A worker control made of two functions (the host passes its service module's).
class TFunctionWorkerControl : public TWorkerControl {
 public:
  TFunctionWorkerControl(std::function<bool()> terminated, std::function<void()> process_requests)
      : terminated_(std::move(terminated)), process_requests_(std::move(process_requests)) {}
  bool Terminated() override { return terminated_(); }
  void ProcessRequests() override { process_requests_(); }

 private:
  const std::function<bool()> terminated_;
  const std::function<void()> process_requests_;
};

}  // namespace nuvsec
