// The record rules of the sync engine: what it derives from a registry card record (full
// name, local card number, card code, user group), whether a record is valid for mirroring
// (with the messages an invalid one reports), and the text it makes of database errors.
//
// TRecordRules reads the settings snapshot and the resolved values of the run context it is
// bound to at every call, so one object serves run after run. It writes only through the
// context's run log. Used on the thread of the sync run; no locking.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/variant.h"
#include "registry/card_info.h"
#include "sync/sync_context.h"

namespace nuvsec {

class TRecordRules {
 public:
  explicit TRecordRules(TSyncContext& context);

  // The validation rules in their order; the first failing one decides. With `report` the
  // failing rule's message becomes an error entry. In troubleshooting mode an invalid but
  // plausible record also adds "Sobimatu kirje:" and its dump, with or without `report`.
  bool IsValidRecord(const TCardInfo& record, bool report) const;
  // The same rules without any message or dump: what the record-list searches use, computed
  // once per record and pass.
  bool MeetsRules(const TCardInfo& record) const;

  // The local card number from the chip number in the installation's card number format;
  // empty when the chip number is too short or the format is unknown.
  std::string CardNumberOf(const TCardInfo& record) const;
  // The group of the category whose prefix setting holds the card number's first character
  // (case as it is); none for no card number, no matching prefix or an unresolved group.
  std::optional<std::int64_t> GroupOfRecord(const TCardInfo& record) const;
  std::optional<std::int64_t> GroupForPrefix(char prefix) const;
  std::optional<std::int64_t> GroupForPrefix(char32_t prefix) const;
  // Whether an invalid record looks like a real card, so that its dump is worth writing.
  bool IsPlausibleRecord(const TCardInfo& record) const;

 private:
  // The category whose prefix setting holds `prefix`, earlier categories first.
  std::optional<int> CategoryForPrefix(char32_t prefix) const;
  bool HasKnownPrefix(const std::string& card_number) const;
  bool CheckRules(const TCardInfo& record, bool report) const;

  TSyncContext& context_;  // not owned; outlives the rules
};

// First name, a space and last name, without leading and trailing blanks or control characters.
std::string FullNameOf(const TCardInfo& record);
// The 4-character card code taken from the registry card number, or "8642".
std::string CardCodeOf(const TCardInfo& record);
// Null stays null; any other value becomes a text of at most `length` code points.
TVariant TruncateToField(const TVariant& value, std::size_t length);
// The text an error entry shows for a failed database write (see record_rules.cc).
std::string DbErrorText(const std::exception& e);
// The 17 lines of a record written in troubleshooting mode, each ended by CR LF.
std::string DumpRecord(const TCardInfo& record);

// The registry card number looks like an ISIC number: 13 or more characters, the first a
// letter A to Z in either case.
bool IsIsicNumber(const std::optional<std::string>& card_number);

}  // namespace nuvsec
