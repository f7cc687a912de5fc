// A Firebird status object for one operation, freed at scope end.
#pragma once

#include <firebird/Interface.h>

namespace nuvsec {

class FbStatus {
 public:
  explicit FbStatus(Firebird::IMaster* master) : status_(master->getStatus()), wrapper_(status_) {}
  ~FbStatus() { status_->dispose(); }
  FbStatus(const FbStatus&) = delete;
  FbStatus& operator=(const FbStatus&) = delete;

  // Throws Firebird::FbException on an error.
  Firebird::ThrowStatusWrapper* get() { return &wrapper_; }

 private:
  Firebird::IStatus* status_;
  Firebird::ThrowStatusWrapper wrapper_;
};

}  // namespace nuvsec
