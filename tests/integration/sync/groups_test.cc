// Groups and the students' department against a fresh installation database: resolution and
// its display errors, memberships, change marks and group sizes, card activation failures.
#include "sync/groups.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/db_error.h"
#include "integration/sync/sync_db_fixture.h"
#include "base/errors.h"
#include "sync/record_rules.h"

namespace nuvsec {
namespace {

class GroupsTest : public test::SyncDatabaseTest {
 protected:
  // A new user (in the run transaction); `deleted` marks it soft-deleted.
  std::int64_t NewUser(bool deleted = false) {
    return Scalar(std::string("INSERT INTO USERS (FIRST_NAME, LAST_NAME, DELETED) VALUES ('A', 'B', ") +
                  (deleted ? "1" : "0") + ") RETURNING ID")
        .AsInt64();
  }

  TGroups groups_{context_};
};

TEST_F(GroupsTest, ResolvesGroupsDepartmentAndCardFormat) {
  Settings([](TSetupValues& s) { s.GuestGroup.clear(); });  // an empty name is no error
  context_.Resolved.CardFormat = 7;
  groups_.ResolveGroups();
  EXPECT_EQ(context_.Resolved.GroupIds[gcStudents], 2);
  EXPECT_EQ(context_.Resolved.GroupIds[gcTeachers], 3);
  EXPECT_EQ(context_.Resolved.GroupIds[gcStaff], 4);
  EXPECT_EQ(context_.Resolved.GroupIds[gcGuests], std::nullopt);
  EXPECT_EQ(context_.Resolved.StudentDepartmentId, 10);
  EXPECT_EQ(context_.Resolved.CardFormat, 0);  // no settings row: the default

  EXPECT_EQ(groups_.GetGroupName(3), "Õpetajad");
  try {
    groups_.GetGroupName(5);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetGroupName: failed to get group name for id 5!");
  }

  Committed("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_INT) VALUES (1, 'Card format', 1)");
  Settings([](TSetupValues& s) { s.StudentDepartment.clear(); });
  groups_.ResolveGroups();
  EXPECT_EQ(context_.Resolved.CardFormat, 1);
  EXPECT_EQ(context_.Resolved.StudentDepartmentId, std::nullopt);
  EXPECT_EQ(context_.Resolved.GroupIds[gcGuests], 5);
  Committed("DELETE FROM SYS_PROPERTIES");
}

TEST_F(GroupsTest, MissingGroupsAndDepartmentAreDisplayErrors) {
  Settings([](TSetupValues& s) {
    s.StudentGroup = "Puudub";
    s.GuestGroup = "Ka puudub";
  });
  try {
    groups_.ResolveGroups();
    FAIL() << "no error";
  } catch (const EDisplayError& e) {
    EXPECT_STREQ(e.what(),
                 "Puuduvad kasutajagrupid: \r\n"
                 "Õpilaste gruppi \"Puudub\" ei leitud!\r\n"
                 "Külaliste gruppi \"Ka puudub\" ei leitud!\r\n"
                 "Vea parandamiseks korrigeeri gruppide nimesid teenuse seadetes või loo "
                 "puuduvad kasutajagrupid!");
  }

  // An object that exists but is no department does not count.
  for (const char* department : {"Olematu", "Peauks"}) {
    SCOPED_TRACE(department);
    Settings([&](TSetupValues& s) { s.StudentDepartment = department; });
    try {
      groups_.ResolveGroups();
      FAIL() << "no error";
    } catch (const EDisplayError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Õpilaste osakonda \"") + department + "\" ei leitud!");
    }
    EXPECT_EQ(context_.Resolved.StudentDepartmentId, std::nullopt);
  }
}

TEST_F(GroupsTest, MembershipsMarksAndGroupSizes) {
  groups_.ResolveGroups();
  const std::int64_t member = NewUser();
  const std::int64_t newcomer = NewUser();
  const std::int64_t deleted = NewUser(true);
  Scalar("INSERT INTO USER_GROUPS (USER_ID, GROUP_ID) VALUES (" + std::to_string(member) +
         ", 3) RETURNING USER_ID");
  Scalar("INSERT INTO USER_GROUPS (USER_ID, GROUP_ID) VALUES (" + std::to_string(deleted) +
         ", 3) RETURNING USER_ID");

  groups_.LoadMemberships();
  EXPECT_TRUE(groups_.IsUserInGroup(member, 3));
  EXPECT_FALSE(groups_.IsUserInGroup(newcomer, 3));
  EXPECT_FALSE(groups_.IsUserInGroup(member, 2));

  groups_.ClearChangeMarks();
  groups_.ReportGroupSizes();  // nothing changed: no record
  EXPECT_TRUE(Journal().empty());

  groups_.AddUserToGroup(newcomer, 3);
  EXPECT_TRUE(groups_.IsUserInGroup(newcomer, 3));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM USER_GROUPS WHERE GROUP_ID = 3 AND USER_ID = " +
                   std::to_string(newcomer))
                .AsInt64(),
            1);
  EXPECT_EQ(groups_.ChangeMarks(), 2u);

  groups_.ReportGroupSizes();
  const std::vector<TLogRecord> records = Journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].EventCode, kEventUserGroup);
  EXPECT_EQ(records[0].SubjectId, 3);
  EXPECT_EQ(records[0].ActorUserId, 2);  // the deleted member is not counted
}

TEST_F(GroupsTest, MembershipsComeFromOneReadPerPass) {
  groups_.ResolveGroups();
  const std::int64_t user = NewUser();
  groups_.LoadMemberships();
  // A row written past AddUserToGroup after the read is not seen: the answer is the read's.
  Scalar("INSERT INTO USER_GROUPS (USER_ID, GROUP_ID) VALUES (" + std::to_string(user) +
         ", 4) RETURNING USER_ID");
  EXPECT_FALSE(groups_.IsUserInGroup(user, 4));
  groups_.LoadMemberships();
  EXPECT_TRUE(groups_.IsUserInGroup(user, 4));

  // A group the read did not cover is asked for directly.
  const std::int64_t other =
      Scalar("INSERT INTO USERS (CLASS, FIRST_NAME) VALUES ('GROUP', 'Muu') RETURNING ID").AsInt64();
  EXPECT_FALSE(groups_.IsUserInGroup(user, other));
  groups_.AddUserToGroup(user, other);
  EXPECT_TRUE(groups_.IsUserInGroup(user, other));
  EXPECT_EQ(groups_.ChangeMarks(), 0u);  // no category has that group
}

TEST_F(GroupsTest, GroupSharedByTwoCategoriesMarksBoth) {
  Settings([](TSetupValues& s) { s.StaffGroup = "Õpetajad"; });
  groups_.ResolveGroups();
  ASSERT_EQ(context_.Resolved.GroupIds[gcStaff], 3);
  groups_.LoadMemberships();
  groups_.AddUserToGroup(NewUser(), 3);
  EXPECT_EQ(groups_.ChangeMarks(), 2u | 4u);
  groups_.ReportGroupSizes();
  const std::vector<TLogRecord> records = Journal();
  ASSERT_EQ(records.size(), 2u);
  for (const TLogRecord& record : records) {
    EXPECT_EQ(record.SubjectId, 3);
    EXPECT_EQ(record.ActorUserId, 1);
  }
}

TEST_F(GroupsTest, FailedAdditionKeepsNothing) {
  groups_.ResolveGroups();
  groups_.LoadMemberships();
  const std::int64_t user = NewUser();
  try {
    groups_.AddUserToGroup(user, 1);  // user 1 is no group
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.error_code(), kFbProcedureException);
    // The procedure's text first, then the exception's name and where it was raised.
    const std::string text = DbErrorText(e);
    EXPECT_EQ(text.rfind("Unknown user group 1\r\nE_UNKNOWN_GROUP at procedure 'PR_USER_GROUP_ADD2'", 0),
              0u)
        << text;
  }
  EXPECT_EQ(groups_.ChangeMarks(), 0u);
  EXPECT_FALSE(groups_.IsUserInGroup(user, 1));
}

TEST_F(GroupsTest, ActivateCardGroupsTurnsAFailureRowIntoItsError) {
  groups_.ResolveGroups();
  const std::int64_t user = NewUser();
  groups_.AddUserToGroup(user, 2);
  const std::int64_t card = Scalar("INSERT INTO ACCESS_CARDS (USERID, CARD_NUMBER) VALUES (" +
                                   std::to_string(user) + ", '4242') RETURNING ID")
                                .AsInt64();
  EXPECT_NO_THROW(groups_.ActivateCardGroups(card));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ACCESS_CARD_GROUPS WHERE GROUP_ID = 2 AND CARD_ID = " +
                   std::to_string(card))
                .AsInt64(),
            1);

  Scalar("INSERT INTO ACCESS_GROUP_FAULTS (GROUP_ID, OBJECT_ID, FAULT_SQLSTATE) "
         "VALUES (2, 20, '08006') RETURNING GROUP_ID");
  try {
    groups_.ActivateCardGroups(card);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Viga kasutajagrupi \"Õpilased\" aktiveerimisel; Objekt: \"Peauks\"; viga: "
              "\"08006\"; kaardi id: " + std::to_string(card));
  }
}

TEST_F(GroupsTest, DestroyedGroupsLeaveNoCachedStatementBehind) {
  {
    TGroups scoped(context_);
    scoped.ResolveGroups();
    scoped.LoadMemberships();
    EXPECT_FALSE(scoped.IsUserInGroup(NewUser(), 99));  // cached in the "Sync" group
  }
  // The cache no longer refers to the destroyed object's slots: freeing and using it again is
  // safe (AddressSanitizer would see a write to the dead slots otherwise).
  FreeQueries(TGroups::kQueryGroup);
  groups_.ResolveGroups();
  EXPECT_EQ(context_.Resolved.GroupIds[gcStudents], 2);
}

}  // namespace
}  // namespace nuvsec
