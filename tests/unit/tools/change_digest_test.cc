// The readable digest of a change journal that nuvsec-core prints for operators.
#include <gtest/gtest.h>

#include <string>

#include "tools/core_client/change_digest.h"

namespace nuvsec {
namespace {

// Builds a record of `code` about user `target`, with `text` in Params[1], where the digest reads
// group names and error texts. ActorUserId keeps its default, which the test expects to read as a
// membership for code 38.
TLogRecord Record(std::uint16_t code, std::int64_t target, std::string text = "") {
  TLogRecord r;
  r.EventCode = code;
  r.TargetUserId = target;
  r.Params[1] = std::move(text);
  return r;
}

// A code-38 record with the group in SubjectId and the user count in ActorUserId, which makes
// ChangeKind call it a group size.
TLogRecord GroupSize(std::int64_t group, std::int64_t users) {
  TLogRecord r;
  r.EventCode = kEventUserGroup;
  r.SubjectId = group;
  r.ActorUserId = users;
  return r;
}

// Counts are listed by code and, within code 38, by label, so group size comes before put into
// group. With first set to 4, only four records show. A multi-line error shows its first line plus
// ' ...', and the error list keeps every line indented under its dash.
TEST(ChangeDigest, CountsPerKindFirstRecordsAndErrors) {
  TChangeInfo info;
  info.records = {Record(kEventUserAdded, 101),
                  Record(kEventUserGroup, 101, "Õpilased"),
                  Record(kEventCardAdded, 101),
                  Record(kEventError, 0, "Puudulik kassutajakirje\r\nteine rida"),
                  Record(kEventUserAdded, 102),
                  Record(kEventError, 0, "Ebasobiv kiibinumber"),
                  GroupSize(3, 2)};
  EXPECT_EQ(ChangeDigest(info, 4),
            "change journal: 7 records\n"
            "   28  user added             2\n"
            "   38  group size             1\n"
            "   38  put into group         1\n"
            "  280  card added             1\n"
            "  304  error                  2\n"
            "first 4 records:\n"
            "   28  user added        user 101\n"
            "   38  put into group    user 101 into \"Õpilased\"\n"
            "  280  card added        user 101\n"
            "  304  error             Puudulik kassutajakirje ...\n"
            "errors (2 of 2):\n"
            "  - Puudulik kassutajakirje\n"
            "    teine rida\n"
            "  - Ebasobiv kiibinumber\n");
}

// An empty journal prints only the header. With first set to 1, both lists stop after one entry,
// so e1 never appears even though the heading counts 3 errors. With first set to 10, the
// group-size record appears in words.
TEST(ChangeDigest, LimitsAndAnEmptyJournal) {
  EXPECT_EQ(ChangeDigest(TChangeInfo{}, 5), "change journal: 0 records\n");

  TChangeInfo info;
  for (int i = 0; i < 3; ++i) {
    info.records.push_back(Record(kEventError, 0, "e" + std::to_string(i)));
  }
  info.records.push_back(GroupSize(7, 40));
  const std::string digest = ChangeDigest(info, 1);
  EXPECT_NE(digest.find("first 1 records:\n  304  error             e0\n"), std::string::npos)
      << digest;
  EXPECT_NE(digest.find("errors (1 of 3):\n  - e0\n"), std::string::npos) << digest;
  EXPECT_EQ(digest.find("e1"), std::string::npos) << digest;
  EXPECT_EQ(ChangeKind(info.records.back()), "group size");
  EXPECT_NE(ChangeDigest(info, 10).find("group 7 now has 40 users"), std::string::npos);
}

}  // namespace
}  // namespace nuvsec
