/*
 * Builds, in one pass over the records, lookup tables for the questions the sync write logic asks.
 * It keeps a compact entry per record, the first record of each card id, the last record and the
 * last valid record for each link-mode key, and the last valid record of each person. Validity
 * comes from the record rules once, at construction. Queries take 64-bit database ids, drop any
 * that do not fit in 32 bits, and then answer with a single hash lookup.
 */
#include "sync/record_index.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "config/setup_values.h"

namespace nuvsec {
namespace {

// Ids from the database are 64-bit; a record's ids are 32-bit. A value outside that range
// belongs to no record (cutting it to 32 bits would match some unrelated record).
bool FitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

TRecordIndex::TRecordIndex(const TCardsArray& records, const TRecordRules& rules, int link_mode)
    : per_card_(link_mode == lmUserPerCard) {
  records_.reserve(records.size());
  first_by_card_.reserve(records.size());
  last_by_key_.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TCardInfo& record = records[i];
    const Entry entry{record.CardId, record.UserId, rules.MeetsRules(record)};
    records_.push_back(entry);
    // try_emplace keeps the first index when the same card id appears again.
    first_by_card_.try_emplace(entry.card_id, i);
    // Later records overwrite any and valid, so each key ends with its last record and its last
    // valid record.
    Last& last = last_by_key_[KeyOf(entry.card_id, entry.user_id)];
    last.any = i;
    if (entry.valid) {
      last.valid = i;
      last_valid_by_person_[entry.user_id] = i;
    }
  }
}

// The user id goes in the upper 32 bits and the card id in the lower 32 bits. For user 5 and card
// 7 the key is 0x0000000500000007 per card, and 0x0000000500000000 otherwise. Casting through
// uint32 keeps a negative id from sign-extending into the other half.
std::uint64_t TRecordIndex::KeyOf(std::int32_t card_id, std::int32_t user_id) const {
  const std::uint64_t user = static_cast<std::uint32_t>(user_id);
  return per_card_ ? (user << 32) | static_cast<std::uint32_t>(card_id) : user << 32;
}

const TRecordIndex::Entry& TRecordIndex::At(std::size_t index) const {
  if (index >= records_.size()) {
    throw std::out_of_range("TRecordIndex: record index " + std::to_string(index) +
                            " out of range (" + std::to_string(records_.size()) + " records)");
  }
  return records_[index];
}

const TRecordIndex::Last* TRecordIndex::FindLast(std::int64_t card_id,
                                                 std::int64_t person_id) const {
  // The card id is checked only in per-card mode, because the other modes replace it with 0.
  if (!FitsInt32(person_id) || (per_card_ && !FitsInt32(card_id))) return nullptr;
  const auto found = last_by_key_.find(
      KeyOf(per_card_ ? static_cast<std::int32_t>(card_id) : 0, static_cast<std::int32_t>(person_id)));
  return found == last_by_key_.end() ? nullptr : &found->second;
}

bool TRecordIndex::IsValid(std::size_t index) const { return At(index).valid; }

std::optional<std::size_t> TRecordIndex::FindRecordByCardId(std::int64_t card_id) const {
  if (!FitsInt32(card_id)) return std::nullopt;
  const auto found = first_by_card_.find(static_cast<std::int32_t>(card_id));
  if (found == first_by_card_.end()) return std::nullopt;
  return found->second;
}

bool TRecordIndex::HasValidRecordFor(std::int64_t card_id, std::int64_t person_id) const {
  const Last* last = FindLast(card_id, person_id);
  return last != nullptr && last->valid.has_value();
}

std::optional<std::size_t> TRecordIndex::FindRecordForUser(std::int64_t card_id,
                                                           std::int64_t person_id) const {
  const Last* last = FindLast(card_id, person_id);
  if (last == nullptr) return std::nullopt;
  return last->any;
}

bool TRecordIndex::IsLastValidRecordOfPerson(std::size_t index) const {
  const Entry& entry = At(index);
  const Last* last = FindLast(entry.card_id, entry.user_id);
  // The index must be the stored last valid index for its own key. An invalid record, or an
  // earlier valid one, gives false.
  return last != nullptr && last->valid == index;
}

bool TRecordIndex::HasLaterValidRecordOfPerson(std::size_t index) const {
  const Entry& entry = At(index);
  const auto found = last_valid_by_person_.find(entry.user_id);
  // The comparison is strictly later: the record itself does not count, even when it is its
  // person's last valid record.
  return found != last_valid_by_person_.end() && found->second > index;
}

}  // namespace nuvsec
