// Schema preparation at the start of every sync run: the custom user columns the engine
// writes are registered once, and the uniqueness constraints on the users' sync identity are
// made to match the link mode.
//
// Runs under the sync lock on a write transaction of its own, on the run's database.
#pragma once

#include "sync/sync_context.h"

namespace nuvsec {

// Registers the missing custom columns (each registration committed on its own) and adds or
// drops UNQ_USERS_1 and UNQ_USERS_TAV_CARD by link mode. A failed existence check or
// registration raises; a constraint change that fails becomes an error entry of the run and
// is undone, and preparation goes on.
void PrepareSchema(TSyncContext& context);

}  // namespace nuvsec
