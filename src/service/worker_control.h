// What the data module needs of the worker thread it runs on: whether the thread has been told
// to terminate, and a non-waiting pass over the thread's queued requests. The host adapts its
// service module to it. Called only on the worker thread.
#pragma once

namespace nuvsec {

class TWorkerControl {
 public:
  virtual ~TWorkerControl() = default;
  virtual bool Terminated() = 0;
  // Handles everything queued for the worker thread without waiting.
  virtual void ProcessRequests() = 0;
};

}  // namespace nuvsec
