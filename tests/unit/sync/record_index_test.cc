// The record-list searches answered from the index give exactly the results of a plain scan of
// the list, on generated lists in every link mode.
#include "sync/record_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace nuvsec {
namespace {

// The searches as plain scans of the list, validity tested record by record.
class ScanSearches {
 public:
  // Reference implementation the index is checked against. per_card_ is set only in lmUserPerCard
  // mode, where a record must match both the person id and the card id; in the other modes the
  // person id alone decides.
  ScanSearches(const TCardsArray& records, const TRecordRules& rules, int link_mode)
      : records_(records), rules_(rules), per_card_(link_mode == lmUserPerCard) {}

  // Scans forward, so when a card is delivered twice the lower index wins.
  std::optional<std::size_t> FindRecordByCardId(std::int64_t card_id) const {
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].CardId == card_id) return i;
    }
    return std::nullopt;
  }
  bool HasValidRecordFor(std::int64_t card_id, std::int64_t person_id) const {
    for (const TCardInfo& r : records_) {
      if (r.UserId == person_id && (!per_card_ || r.CardId == card_id) && Valid(r)) return true;
    }
    return false;
  }
  // Scans backwards, so the last matching record is returned.
  std::optional<std::size_t> FindRecordForUser(std::int64_t card_id, std::int64_t person_id) const {
    for (std::size_t i = records_.size(); i-- > 0;) {
      const TCardInfo& r = records_[i];
      if (r.UserId == person_id && (!per_card_ || r.CardId == card_id)) return i;
    }
    return std::nullopt;
  }
  // Walks back from the end down to index, and the first valid record of the same person (and the
  // same card, in per-card mode) decides. The result is true only if that record is the one at
  // index, and false for an invalid record with no valid later one. With {valid 50, invalid 50},
  // index 0 gives true and index 1 gives false.
  bool IsLastValidRecordOfPerson(std::size_t index) const {
    const TCardInfo& own = records_[index];
    for (std::size_t i = records_.size(); i-- > index;) {
      const TCardInfo& r = records_[i];
      if (r.UserId == own.UserId && (!per_card_ || r.CardId == own.CardId) && Valid(r)) {
        return i == index;
      }
    }
    return false;
  }
  // Matches by person id only, in every link mode.
  bool HasLaterValidRecordOfPerson(std::size_t index) const {
    for (std::size_t i = index + 1; i < records_.size(); ++i) {
      if (records_[i].UserId == records_[index].UserId && Valid(records_[i])) return true;
    }
    return false;
  }
  // Report flag off: the silent form the index has to reproduce.
  bool Valid(const TCardInfo& r) const { return rules_.IsValidRecord(r, false); }

 private:
  // Both are held by reference, so the list and the rules must outlive the scanner.
  const TCardsArray& records_;
  const TRecordRules& rules_;
  bool per_card_;
};

class RecordIndexTest : public ::testing::Test {
 protected:
  // context_ is built on journal_ and rules_ on context_, which relies on the members being
  // declared in that order.
  RecordIndexTest() : context_(journal_), rules_(context_) {
    context_.Resolved.GroupIds = {2, 3, 4, 5};
  }

  // An invalid card differs only in the non-hex last character of its chip number, which the rules
  // reject while the record stays plausible.
  static TCardInfo Card(std::int32_t card_id, std::int32_t user_id, bool valid = true) {
    TCardInfo r;
    r.CardId = card_id;
    r.UserId = user_id;
    r.FirstName = "Eesnimi";
    r.LastName = "Perenimi";
    r.CardNumber = "S372000987654A";
    r.ChipNumber = valid ? "01020304" : "0102030X";
    r.CardActive = true;
    return r;
  }

  TLogRecords journal_;
  TSyncContext context_;
  TRecordRules rules_;
};

// Persons with 1 to 4 cards, their records interleaved, invalid records of several kinds mixed
// in, now and then a card delivered twice or a record without a person.
TCardsArray GenerateList(std::mt19937& random) {
  // Person ids step by 7 from 100 and card ids count up from 1, so ids are unique apart from the
  // deliberate repeats below.
  std::uniform_int_distribution<int> persons_count(1, 30);
  std::uniform_int_distribution<int> cards_count(1, 4);
  std::uniform_int_distribution<int> percent(0, 99);
  TCardsArray records;
  std::int32_t next_card = 1;
  const int persons = persons_count(random);
  for (int p = 0; p < persons; ++p) {
    const std::int32_t person = 100 + p * 7;
    const int cards = cards_count(random);
    for (int c = 0; c < cards; ++c) {
      TCardInfo r;
      r.CardId = next_card++;
      r.UserId = person;
      r.FirstName = "Eesnimi";
      r.LastName = "Perenimi";
      r.CardNumber = "T372000987654A";
      r.ChipNumber = "A1B2C3D4";
      r.CardActive = true;
      // Cases 0 to 2 make a card inactive, give it a placeholder chip number or give it an unknown
      // prefix; the other cases leave it valid.
      switch (percent(random) % 6) {
        case 0: r.CardActive = false; break;
        case 1: r.ChipNumber = "no data"; break;
        case 2: r.CardNumber = "X372000987654A"; break;
        default: break;
      }
      // About 3 in 100 records lose their person.
      if (percent(random) < 3) r.UserId = 0;
      records.push_back(r);
      if (percent(random) < 5) {
        TCardInfo again = r;  // the same card once more, perhaps with other validity
        // The copy keeps the card id, so after shuffling FindRecordByCardId must return whichever
        // of the two comes first.
        again.CardActive = !again.CardActive;
        records.push_back(again);
      }
    }
  }
  // Shuffling interleaves the persons' records, so the searches cannot rely on them being
  // adjacent.
  std::shuffle(records.begin(), records.end(), random);
  return records;
}

TEST_F(RecordIndexTest, EverySearchMatchesThePlainScan) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937 random(20240901);
  for (int round = 0; round < 60; ++round) {
    const TCardsArray records = GenerateList(random);
    // Ids that match no record: zero, a negative id and one too large.
    std::set<std::int64_t> cards = {0, -1, 99999};
    std::set<std::int64_t> persons = {0, -5, 99999};
    for (const TCardInfo& r : records) {
      cards.insert(r.CardId);
      // Adding 2^32 keeps the low 32 bits of a real id, so an index that truncated ids to 32 bits
      // would wrongly match.
      cards.insert(r.CardId + (std::int64_t{1} << 32));  // matches no 32-bit id
      persons.insert(r.UserId);
      persons.insert(r.UserId + (std::int64_t{1} << 32));
    }
    // Every record position and every card/person pair is compared in all three modes, and ASSERT
    // stops at the first difference.
    for (int link_mode : {lmSameUser, lmUserPerCard, lmByPersonCode}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", link mode " + std::to_string(link_mode));
      const TRecordIndex index(records, rules_, link_mode);
      const ScanSearches scan(records, rules_, link_mode);
      ASSERT_EQ(index.size(), records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(index.IsValid(i), scan.Valid(records[i])) << "record " << i;
        ASSERT_EQ(index.IsLastValidRecordOfPerson(i), scan.IsLastValidRecordOfPerson(i))
            << "record " << i;
        ASSERT_EQ(index.HasLaterValidRecordOfPerson(i), scan.HasLaterValidRecordOfPerson(i))
            << "record " << i;
      }
      for (std::int64_t card : cards) {
        ASSERT_EQ(index.FindRecordByCardId(card), scan.FindRecordByCardId(card)) << card;
        for (std::int64_t person : persons) {
          ASSERT_EQ(index.HasValidRecordFor(card, person), scan.HasValidRecordFor(card, person))
              << card << "/" << person;
          ASSERT_EQ(index.FindRecordForUser(card, person), scan.FindRecordForUser(card, person))
              << card << "/" << person;
        }
      }
    }
  }
}

TEST_F(RecordIndexTest, OnlyTheFirstOfTwoRecordsIsValid) {
  const TCardsArray records = {Card(1, 50, true), Card(2, 50, false)};
  for (int link_mode : {lmSameUser, lmUserPerCard, lmByPersonCode}) {
    SCOPED_TRACE(link_mode);
    const TRecordIndex index(records, rules_, link_mode);
    EXPECT_TRUE(index.IsLastValidRecordOfPerson(0));
    EXPECT_FALSE(index.IsLastValidRecordOfPerson(1));
    EXPECT_FALSE(index.HasLaterValidRecordOfPerson(0));
    // In per-card mode only card 1 belongs to the pair, giving index 0; in the other modes the
    // last record of person 50, the invalid one at index 1, is returned.
    EXPECT_EQ(index.FindRecordForUser(1, 50), link_mode == lmUserPerCard ? 0u : 1u);
    // Card 2 is invalid, so per-card mode finds nothing, while the other modes accept the valid
    // card 1 of the same person.
    EXPECT_EQ(index.HasValidRecordFor(2, 50), link_mode != lmUserPerCard);
  }
}

TEST_F(RecordIndexTest, IdsBeyond32BitsMatchNothing) {
  const TCardsArray records = {Card(7, 50)};
  const TRecordIndex index(records, rules_, lmUserPerCard);
  EXPECT_EQ(index.FindRecordByCardId(7), 0u);
  EXPECT_EQ(index.FindRecordByCardId(7 + (std::int64_t{1} << 32)), std::nullopt);
  EXPECT_FALSE(index.HasValidRecordFor(7, 50 + (std::int64_t{1} << 32)));
  EXPECT_FALSE(index.HasValidRecordFor(7 - (std::int64_t{1} << 32), 50));
  // Position 1 lies past the single record, and the index checks its bounds.
  EXPECT_THROW(index.IsValid(1), std::out_of_range);
}

// In troubleshooting mode, validation with the report flag off dumps plausible invalid records.
// Both cards here are plausible, so any dump logged after the reset would have to come from the
// index.
TEST_F(RecordIndexTest, BuildingTheIndexReportsNothingInTroubleshootingMode) {
  TSetupValues setup;
  setup.DebugMode = true;
  context_.setup = std::make_shared<const TSetupValues>(setup);
  const TCardsArray records = {Card(1, 50, false), Card(2, 51, false)};
  // Explicit validation of a plausible invalid record writes its dump...
  EXPECT_FALSE(rules_.IsValidRecord(records[0], false));
  EXPECT_EQ(context_.Log.ErrorCount(), 1);
  // ...the index and its searches never do.
  context_.Log.Reset();
  const TRecordIndex index(records, rules_, lmSameUser);
  EXPECT_FALSE(index.HasValidRecordFor(1, 50));
  EXPECT_FALSE(index.IsLastValidRecordOfPerson(0));
  EXPECT_EQ(context_.Log.ErrorCount(), 0);
}

}  // namespace
}  // namespace nuvsec
