// Taking hand-made users under this sync client's control, and the report of what that would do.
//
// An installation usually holds users and cards entered by hand before the sync service came.
// TakeOverUsers gives every local user who owns a card with the local card number of a valid
// registry record this client's sync identity (or, in link mode 2, only links the card), so the
// apply pass updates that user and card instead of creating duplicates. ReportTakeovers lists
// the users it would claim, as tab-separated lines of the run's summary, and writes nothing.
//
// Both run inside RunSync, under the sync lock and on the run transaction; their statements
// live for one pass. No state of their own.
#pragma once

#include <string>
#include <string_view>

#include "sync/sync_context.h"

namespace nuvsec {

class TRecordRules;

// The takeover pass over the record list. Per-record failures of moving an additional card are
// added as error entries; any other failure ends the pass and is raised.
void TakeOverUsers(TSyncContext& context, const TRecordRules& rules);

// The takeover report: a heading by link mode, the column header line and one line per local
// user that TakeOverUsers would claim, appended to the summary text.
void ReportTakeovers(TSyncContext& context, const TRecordRules& rules);

// A text value of the report: double quotes doubled, the whole enclosed in double quotes.
std::string TsvQuoted(std::string_view text);

}  // namespace nuvsec
