// TRecordIndex: the searches the write logic makes over the record list, answered from
// indexes built once per pass instead of scans of the whole list.
//
// Built from the record list, the record rules and the link mode of one pass. Each record's
// validity (the rules without messages or dump) is computed once here: the settings and
// resolved values it depends on cannot change during a run. For every person, and for every
// person and card, the index keeps the last record and the last valid record; each answer is
// then a hash lookup.
//
// The index copies what it needs (ids and validity), so the write logic may change the
// records' IsValid flags while it is used; the list must not gain, lose or reorder records.
// Const after construction; safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "registry/card_info.h"
#include "sync/record_rules.h"

namespace nuvsec {

class TRecordIndex {
 public:
  TRecordIndex(const TCardsArray& records, const TRecordRules& rules, int link_mode);

  std::size_t size() const { return records_.size(); }

  // IsValidRecord without report, computed once.
  bool IsValid(std::size_t index) const;
  // The first record of the list with this CardId.
  std::optional<std::size_t> FindRecordByCardId(std::int64_t card_id) const;
  // Some valid record of the person (in link mode 1: of that person and card).
  bool HasValidRecordFor(std::int64_t card_id, std::int64_t person_id) const;
  // The last record of the person (in link mode 1: of that person and card), valid or not.
  std::optional<std::size_t> FindRecordForUser(std::int64_t card_id, std::int64_t person_id) const;
  // The record is the last valid one of its person (in link mode 1: of its person and card).
  bool IsLastValidRecordOfPerson(std::size_t index) const;
  // A valid record of the same person (any card, any link mode) follows the record.
  bool HasLaterValidRecordOfPerson(std::size_t index) const;

 private:
  struct Entry {
    std::int32_t card_id = 0;
    std::int32_t user_id = 0;
    bool valid = false;
  };
  // The last record and the last valid record of one key.
  struct Last {
    std::optional<std::size_t> any;
    std::optional<std::size_t> valid;
  };

  // The key of a person, or of a person and card in link mode 1.
  std::uint64_t KeyOf(std::int32_t card_id, std::int32_t user_id) const;
  const Entry& At(std::size_t index) const;
  const Last* FindLast(std::int64_t card_id, std::int64_t person_id) const;

  // Const after construction.
  bool per_card_ = false;  // link mode 1: a person's records are told apart by card
  std::vector<Entry> records_;
  std::unordered_map<std::int32_t, std::size_t> first_by_card_;
  std::unordered_map<std::uint64_t, Last> last_by_key_;              // by the link mode's key
  std::unordered_map<std::int32_t, std::size_t> last_valid_by_person_;  // any card
};

}  // namespace nuvsec
