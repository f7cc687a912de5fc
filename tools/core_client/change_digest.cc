/*
 * Turns a decoded change journal into text for operators. ChangeDigest counts records in a map
 * keyed by event code and ChangeKind's label, then prints up to `first` records through RecordLine
 * and up to `first` error texts. IsGroupSize is the rule shared by the label and the record line:
 * code 38 with an ActorUserId other than -1 is a group size, not a membership.
 */
#include "tools/core_client/change_digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace nuvsec {
namespace {

bool IsGroupSize(const TLogRecord& r) {
  return r.EventCode == kEventUserGroup && r.ActorUserId != -1;
}

// One record in words: its code, its kind and what it names.
std::string RecordLine(const TLogRecord& r) {
  std::string what;
  if (IsGroupSize(r)) {
    what = fmt::format("group {} now has {} users", r.SubjectId, r.ActorUserId);
  } else if (r.EventCode == kEventUserGroup) {
    what = fmt::format("user {} into \"{}\"", r.TargetUserId, r.Params[1]);
  } else if (r.EventCode == kEventError) {
    const std::string& text = r.Params[1];
    // Only the first line of an error is shown, and ' ...' marks that lines were cut. A one-line
    // error is shown whole.
    const std::size_t end = text.find_first_of("\r\n");
    what = end == std::string::npos ? text : text.substr(0, end) + " ...";
  } else {
    what = fmt::format("user {}", r.TargetUserId);
  }
  // The code is right-aligned in three columns and the kind left-aligned in sixteen. The longest
  // label, put into group, has 14 characters, so the third column lines up for every label.
  return fmt::format("  {:>3}  {:<16}  {}\n", r.EventCode, ChangeKind(r), what);
}

}  // namespace

std::string ChangeKind(const TLogRecord& r) {
  switch (r.EventCode) {
    case kEventUserAdded: return "user added";
    case kEventUserChanged: return "user changed";
    case kEventUserDeleted: return "user deleted";
    case kEventUserGroup: return IsGroupSize(r) ? "group size" : "put into group";
    case kEventCardAdded: return "card added";
    case kEventCardDeleted: return "card deleted";
    case kEventCardChanged: return "card changed";
    case kEventError: return "error";
    default: return "event";
  }
}

std::string ChangeDigest(const TChangeInfo& info, std::size_t first) {
  std::string out = fmt::format("change journal: {} records\n", info.records.size());
  // Ordered by code, then by kind, so the two kinds of code 38 stay apart.
  std::map<std::pair<int, std::string>, std::size_t> counts;
  // A record with an unknown code counts under its own number with the label event.
  for (const TLogRecord& r : info.records) ++counts[{r.EventCode, ChangeKind(r)}];
  for (const auto& [key, count] : counts) {
    out += fmt::format("  {:>3}  {:<16}  {:>6}\n", key.first, key.second, count);
  }
  if (info.records.empty()) return out;

  const std::size_t shown = std::min(first, info.records.size());
  out += fmt::format("first {} records:\n", shown);
  for (std::size_t i = 0; i < shown; ++i) out += RecordLine(info.records[i]);

  std::size_t errors = 0;
  for (const TLogRecord& r : info.records) errors += r.EventCode == kEventError;
  if (errors == 0) return out;
  // The heading pairs the number that will be listed with the total; for example, first 1 with
  // three errors gives (1 of 3).
  out += fmt::format("errors ({} of {}):\n", std::min(first, errors), errors);
  std::size_t listed = 0;
  for (const TLogRecord& r : info.records) {
    if (r.EventCode != kEventError) continue;
    // The count is tested before it grows, so exactly min(first, errors) texts are listed, and
    // first 0 lists none.
    if (listed++ == first) break;
    std::string text = "  - ";
    for (const char c : r.Params[1]) {
      // CR is dropped and four spaces follow each LF, so continuation lines after both CRLF and LF
      // line up under the text that follows '  - '.
      if (c == '\r') continue;
      text += c;
      if (c == '\n') text += "    ";
    }
    out += text + "\n";
  }
  return out;
}

}  // namespace nuvsec
