// The mass-deletion guard: a registry that answers short or empty must not empty a school.
//
// Before the apply pass deletes anything it counts what it would delete: users soft-deleted by
// the user pre-pass and the main loop, cards deleted by the card pre-pass, with the same
// decisions the writes make. When either count is above MaxDeletePercent percent of this
// client's active users (or cards) and above MaxDeleteMinimum rows, the run applies everything
// except the deletions and reports one error entry saying how to confirm them: a SyncData
// request with the confirmation flag, or MaxDeletePercent set to 100.
//
// Pure functions of their arguments; safe from any thread. The counting itself is part of the
// apply pass (TApplyPass::CountDeletions).
#pragma once

#include <cstdint>
#include <string>

#include "config/setup_values.h"
#include "sync/sync_context.h"

namespace nuvsec {

// `deletions` of `active` rows go beyond the limits: more than `minimum` rows and more than
// `percent` percent of the active rows. A percent below 0 counts as 0, a minimum below 0 as 0;
// at 100 percent or more nothing is ever beyond the limit.
bool BeyondDeletionLimit(std::int64_t deletions, std::int64_t active, int percent, int minimum);

// The counted deletions of `guard` need the operator's confirmation under `setup`.
bool DeletionsNeedConfirmation(const TDeletionGuardState& guard, const TSetupValues& setup);

// The error entry of a run whose deletions were held back.
std::string DeletionGuardErrorText(const TDeletionGuardState& guard, const TSetupValues& setup);
// The extra summary line of such a run.
std::string DeletionGuardSummaryLine(const TDeletionGuardState& guard);

}  // namespace nuvsec
