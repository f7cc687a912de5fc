// TsvcNuvSyncTav: the service module of this program (instance name "svcNuvSyncTav").
//
// Fills in the service identity and two handlers: DDServiceStart refuses the start when the
// executable does not match its recorded digest, and ServiceExecute does the work of one run on
// the worker thread. Owned by the application object; single-threaded apart from the framework.
#pragma once

#include "host/service.h"

namespace nuvsec {

class TsvcNuvSyncTav : public TDDService {
 public:
  TsvcNuvSyncTav();

  void DDServiceStart(TDDService& sender, bool& started);
  void ServiceExecute(TDDService& sender);
};

}  // namespace nuvsec
