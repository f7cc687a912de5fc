#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "config/sync_settings.h"
#include "protocol/buffer_protocol.h"
#include "protocol/ini_file.h"
#include "protocol/log_records.h"
#include "service/status_commands.h"
#include "support/expect_throw.h"
#include "support/memory_settings.h"

namespace nuvsec {
namespace {

TEST(ChangeJournal, RecordSizesAndDefaults) {
  TLogRecords journal;
  journal.ObjectId = 77;
  journal.ComponentId = 3;
  journal.NewRecord();
  journal.PostRecord();
  EXPECT_EQ(journal.GetSize(), 86);

  TLogRecord& r = journal.NewRecord();
  r.EventCode = kEventError;
  r.Params[1] = std::string(20, 'e');
  journal.PostRecord();
  EXPECT_EQ(journal.GetSize(), 86 + 106);

  const std::string bytes = journal.Bytes();
  // ActorUserId follows SubjectId and LogTime: eight FF bytes.
  EXPECT_EQ(bytes.substr(16, 8), std::string(8, '\xFF'));
  // EventCode 11 after four 8-byte fields, two empty texts and the Priority byte.
  EXPECT_EQ(bytes.substr(41, 2), std::string("\x0B\x00", 2));

  journal.SetPosition(0);
  const TLogRecord first = TLogRecord::Decode(journal);
  EXPECT_EQ(first.ActorUserId, -1);
  EXPECT_EQ(first.EventCode, 11);
  EXPECT_EQ(first.ObjectId, 77);
  EXPECT_EQ(first.ComponentId, 3);
  const TLogRecord second = TLogRecord::Decode(journal);
  EXPECT_EQ(second.EventCode, kEventError);
  EXPECT_EQ(second.Params[1], std::string(20, 'e'));
  EXPECT_EQ(journal.Position(), journal.GetSize());
}

TEST(ChangeJournal, PostWithoutPendingRecordDoesNothing) {
  TLogRecords journal;
  journal.PostRecord();
  journal.NewRecord();
  journal.PostRecord();
  journal.PostRecord();
  EXPECT_EQ(journal.GetSize(), 86);
}

TEST(ChangeJournal, GetChangeInfoReportsOnceAndOnlyCommittedRuns) {
  TLogRecords journal;
  journal.NewRecord().TargetUserId = 5;
  journal.PostRecord();

  TBufferProtocol response(32);
  GetChangeInfo(journal, true, response);
  EXPECT_EQ(response.GetSize(), 9 + 86);
  response.SetPosition(0);
  EXPECT_FALSE(response.ReadBoolean());
  EXPECT_EQ(response.ReadInteger(), 86);
  EXPECT_EQ(TLogRecord::Decode(response).TargetUserId, 5);
  EXPECT_EQ(response.ReadInteger(), 0);
  EXPECT_EQ(journal.GetSize(), 0);

  TBufferProtocol again(32);
  GetChangeInfo(journal, true, again);
  EXPECT_EQ(again.Bytes(), std::string(9, '\0'));

  journal.NewRecord();
  journal.PostRecord();
  TBufferProtocol uncommitted(32);
  GetChangeInfo(journal, false, uncommitted);
  EXPECT_EQ(uncommitted.Bytes(), std::string(9, '\0'));
}

TEST(IniFile, LoadKeepsOnlySectionLines) {
  TIniFile ini;
  ini.LoadFromText(
      "orphan=1\r\n"
      "\r\n"
      "  [ Main ]  \n"
      "; comment\n"
      "   key   =   value with spaces  \r"
      "\n"
      "plain line\n"
      "[other]\r\n"
      "a=b=c\n"
      "[MAIN]\n"
      "second=2");
  ASSERT_EQ(ini.Sections().size(), 2u);
  EXPECT_EQ(ini.Sections()[0].name, "Main");
  EXPECT_EQ(ini.Sections()[0].lines,
            (std::vector<std::string>{"key=value with spaces", "plain line", "second=2"}));
  EXPECT_EQ(ini.Sections()[1].lines, (std::vector<std::string>{"a=b=c"}));
  EXPECT_EQ(ini.ReadString("main", "KEY", "-"), "value with spaces");
  EXPECT_EQ(ini.ReadString("none", "key", "-"), "-");

  ini.LoadFromText("");
  EXPECT_TRUE(ini.Sections().empty());
}

TEST(IniFile, LoadFromStreamReadsFromThePosition) {
  TNuvsecMemoryStream s;
  s.Write("[x]\na=1\n", 8);
  s.SetPosition(0);
  TIniFile ini;
  ini.LoadFromStream(s);
  ASSERT_NE(ini.SectionLines("X"), nullptr);
  EXPECT_EQ(*ini.SectionLines("X"), std::vector<std::string>{"a=1"});
}

TSetupValues Changed() {
  TSetupValues v;
  v.ApiURL = "https://registry.test/api/";
  v.ApiKey = "k";
  v.School = "Kool";
  v.GuestPrefixes = "Q";
  v.ForceUserGroup = false;
  v.ReportOnly = true;
  v.LinkMode = lmByPersonCode;
  v.UserDeleteMode = udKeepAll;
  v.StudentDepartment = "Klassid";
  v.DebugMode = true;
  v.FullSyncInterval = -3;
  return v;
}

std::string BodyOf(bool replace, const TSetupValues& values) {
  TBufferProtocol body(32);
  body.WriteBoolean(replace);
  WriteSettingsBlock(body, values);
  return body.Bytes();
}

// Every synchronisation setting set away from its default, so a row that names the wrong
// field or wire type shows as a value that does not come back.
TSetupValues EverySyncSettingChanged() {
  TSetupValues v;
  int n = 0;
  for (const TSyncSetting& s : kSyncSettings) {
    ++n;
    switch (s.Type) {
      case TWireType::kString: SettingField<std::string>(v, s) = std::string(s.Name) + "-x"; break;
      case TWireType::kBoolean: SettingField<bool>(v, s) = !SettingField<bool>(v, s); break;
      case TWireType::kByte: SettingField<int>(v, s) = 100 + n; break;
      case TWireType::kInteger: SettingField<int>(v, s) = -1000 - n; break;
    }
  }
  return v;
}

TEST(SettingsBlock, EverySettingTravelsAndCopiesAndNothingElse) {
  const TSetupValues changed = EverySyncSettingChanged();
  TBufferProtocol block(32);
  WriteSettingsBlock(block, changed);
  block.SetPosition(0);
  EXPECT_EQ(block.ReadString(), kConfigIdentifier);
  TSetupValues read;
  ReadSettingsValues(block, read);
  EXPECT_EQ(block.Position(), block.GetSize());
  EXPECT_EQ(read, changed);

  // The block carries neither the control channel's and database settings nor the
  // mass-deletion guard's.
  TSetupValues target;
  target.ServerPwd = "keep";
  target.DBName = "keepdb";
  target.MaxDeletePercent = 55;
  target.MaxDeleteMinimum = 3;
  CopySyncSettings(changed, target);
  TSetupValues expected = changed;
  expected.ServerPwd = "keep";
  expected.DBName = "keepdb";
  expected.MaxDeletePercent = 55;
  expected.MaxDeleteMinimum = 3;
  EXPECT_EQ(target, expected);
}

TEST(ConfigCommand, ReadThenReplaceWithTheSameBlockChangesNothing) {
  TMemorySettings settings(Changed());
  TBufferProtocol request(32), response(32);
  request.WriteBoolean(false);
  request.SetPosition(0);
  Config(request, response, settings);
  const std::string block = response.Bytes();
  EXPECT_EQ(block.substr(0, 7), std::string("\x03\x00\x00\x00TAV", 7));

  TBufferProtocol replace(32), reply(32);
  replace.WriteBoolean(true);
  replace.WriteData(static_cast<std::int32_t>(block.size()), block.data());
  replace.SetPosition(0);
  Config(replace, reply, settings);
  EXPECT_EQ(reply.GetSize(), 0);
  EXPECT_EQ(settings.saves(), 1);
  EXPECT_EQ(*settings.Values(), Changed());
}

TEST(ConfigCommand, ReplaceTakesEveryValueButNotServerOrDatabase) {
  TSetupValues stored;
  stored.ServerPwd = "keep";
  stored.DBName = "keepdb";
  TMemorySettings settings(stored);
  TBufferProtocol request(32), response(32);
  request.Assign(BodyOf(true, Changed()));
  Config(request, response, settings);
  TSetupValues expected = Changed();
  expected.ServerPwd = "keep";
  expected.DBName = "keepdb";
  EXPECT_EQ(*settings.Values(), expected);
  EXPECT_EQ(settings.Values()->ServerPwd, "keep");
  EXPECT_EQ(settings.Values()->DBName, "keepdb");
}

TEST(ConfigCommand, ListSettingsTravelAsTheLowByte) {
  TSetupValues v;
  v.LinkMode = 0x102;
  TMemorySettings settings(v);
  TBufferProtocol request(32), response(32);
  request.Assign(BodyOf(false, v).substr(0, 1));
  Config(request, response, settings);
  TMemorySettings receiver;
  TBufferProtocol replace(32), reply(32);
  replace.WriteBoolean(true);
  replace.WriteData(response.GetSize(), response.Block()->Data);
  replace.SetPosition(0);
  Config(replace, reply, receiver);
  EXPECT_EQ(receiver.Values()->LinkMode, 2);
}

TEST(ConfigCommand, BadBodiesChangeAndSaveNothing) {
  const std::string good = BodyOf(true, Changed());
  struct Row {
    const char* name;
    std::string body;
    const char* message;
  };
  std::string lower = good;
  lower.replace(5, 3, "tav");
  const Row rows[] = {
      {"identifier tav", lower, "Incorrect config stream!"},
      {"identifier empty", std::string("\x01\x00\x00\x00\x00", 5), "Incorrect config stream!"},
      {"body cut in the middle", good.substr(0, good.size() / 2),
       "Attempt to read beyond end of buffer!"},
      {"last integer cut", good.substr(0, good.size() - 1), "Attempt to read beyond end of buffer!"},
      {"only the Boolean", good.substr(0, 1), "Attempt to read beyond end of buffer!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TMemorySettings settings;
    TBufferProtocol request(32), response(32);
    request.Assign(row.body);
    EXPECT_THROW_MSG(Config(request, response, settings), std::exception, row.message);
    EXPECT_EQ(settings.saves(), 0);
    EXPECT_EQ(*settings.Values(), TSetupValues{});
  }
}

TEST(ConfigCommand, WrongIdentifierIsADisplayError) {
  TMemorySettings settings;
  TBufferProtocol request(32), response(32);
  std::string body = BodyOf(true, TSetupValues{});
  body[5] = 'X';
  request.Assign(body);
  EXPECT_THROW(Config(request, response, settings), EDisplayError);
}

TEST(ConfigCommand, SaveFailureIsTheReplyAfterTheValuesAreReplaced) {
  TMemorySettings settings;
  settings.set_save_failure([] { throw std::runtime_error("store is read-only"); });
  TBufferProtocol request(32), response(32);
  request.Assign(BodyOf(true, Changed()));
  EXPECT_THROW_MSG(Config(request, response, settings), std::runtime_error, "store is read-only");
  EXPECT_EQ(settings.Values()->School, "Kool");
}

}  // namespace
}  // namespace nuvsec
