// A reader's digest of a change journal: how many records of each kind, the first few records
// in words, and the first few error texts. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "tools/core_client/core_client.h"

namespace nuvsec {

// The kind of a change record in words ("user added", "group size", ...); group memberships and
// group sizes share event code 38 and are told apart by ActorUserId (-1 for a membership).
std::string ChangeKind(const TLogRecord& record);

// Counts per kind in order of event code, then up to `first` records and up to `first` error
// texts (each line of an error indented).
std::string ChangeDigest(const TChangeInfo& info, std::size_t first);

}  // namespace nuvsec
