/*
 * Checks the change journal kept for the core service, the ini parser for its settings text, and
 * the Config command. Config reads or replaces the synchronisation settings as a binary block. The
 * journal tests pin the record size and field order, and show that GetChangeInfo hands committed
 * records over once and then empties the journal. The Config tests run over TMemorySettings, which
 * counts saves, and cover round trips, which settings the block carries, range checks, bad bodies
 * and a failing save. The last test runs against a registry file store, to show that only the
 * block's values are written over what is on disk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "config/registry_key.h"
#include "config/setup.h"
#include "config/sync_settings.h"
#include "protocol/buffer_protocol.h"
#include "protocol/ini_file.h"
#include "protocol/log_records.h"
#include "service/process_settings.h"
#include "service/status_commands.h"
#include "support/expect_throw.h"
#include "support/memory_settings.h"
#include "support/process.h"

namespace nuvsec {
namespace {

// An empty record encodes to 86 bytes. A second record with a 20-character parameter takes 86 + 20
// = 106, so each text adds its length to a fixed record size.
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

  // Decoding from the start gives the first record's defaults: ActorUserId -1, EventCode 11, and
  // the journal's ObjectId and ComponentId.
  journal.SetPosition(0);
  const TLogRecord first = TLogRecord::Decode(journal);
  EXPECT_EQ(first.ActorUserId, -1);
  EXPECT_EQ(first.EventCode, 11);
  EXPECT_EQ(first.ObjectId, 77);
  EXPECT_EQ(first.ComponentId, 3);
  const TLogRecord second = TLogRecord::Decode(journal);
  EXPECT_EQ(second.EventCode, kEventError);
  EXPECT_EQ(second.Params[1], std::string(20, 'e'));
  // The two decodes end exactly at the journal's end, so no bytes lie between or after the
  // records.
  EXPECT_EQ(journal.Position(), journal.GetSize());
}

TEST(ChangeJournal, PostWithoutPendingRecordDoesNothing) {
  // PostRecord with no record started adds nothing, and posting the same record twice adds it
  // once, so the size stays at one record.
  TLogRecords journal;
  journal.PostRecord();
  journal.NewRecord();
  journal.PostRecord();
  journal.PostRecord();
  EXPECT_EQ(journal.GetSize(), 86);
}

TEST(ChangeJournal, GetChangeInfoReportsOnceAndOnlyCommittedRuns) {
  // With committed true, GetChangeInfo writes a false Boolean, the journal size, the journal bytes
  // and a zero integer (1 + 4 + 86 + 4 = 95 bytes), then clears the journal. An empty journal, or
  // a run that is not committed, gives nine zero bytes.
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
  // Lines before the first section, blank lines and semicolon lines are dropped, and section
  // headers are trimmed. A repeated name in other case adds to the first section. Key and value
  // are trimmed around the first equals sign, and lines with no equals sign are kept. ReadString
  // matches section and key without regard to case and falls back to the default.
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

  // Loading again replaces the sections read before.
  ini.LoadFromText("");
  EXPECT_TRUE(ini.Sections().empty());
}

TEST(IniFile, LoadFromStreamReadsFromThePosition) {
  // LoadFromStream reads from the stream's current position, hence the SetPosition(0) after
  // writing.
  TNuvsecMemoryStream s;
  s.Write("[x]\na=1\n", 8);
  s.SetPosition(0);
  TIniFile ini;
  ini.LoadFromStream(s);
  ASSERT_NE(ini.SectionLines("X"), nullptr);
  EXPECT_EQ(*ini.SectionLines("X"), std::vector<std::string>{"a=1"});
}

// Settings with many values away from their defaults, used where a recognisable block is needed.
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
  v.FullSyncInterval = 7;
  return v;
}

// A Config request body: the replace Boolean followed by the settings block.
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
  // n numbers the settings in table order, so each byte and integer value is distinct; a byte
  // setting in third place gets 103, and an integer one there gets -1003.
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
  // The block is the identifier and then each setting of kSyncSettings; reading it back must use
  // every byte and give equal values.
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
  // A read (Boolean false) answers a block that begins with the identifier as a length-prefixed
  // string. Sending that block back to replace gives an empty reply, one save and unchanged
  // values.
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
  // Replace takes every value the block carries but keeps the stored control password and database
  // name.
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
  // A list setting travels as one byte, so 0x102 arrives at the receiver as 2; the read request
  // here is only the false Boolean.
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
  // Each bad body throws before anything is saved, and the settings stay at their defaults. The
  // bad bodies are an identifier that does not match exactly, including by case, and a body cut
  // anywhere.
  const std::string good = BodyOf(true, Changed());
  struct Row {
    const char* name;
    std::string body;
    const char* message;
  };
  std::string lower = good;
  // Replaces the three identifier bytes, which follow the Boolean and the 4-byte length, with
  // lower case.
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

TEST(ConfigCommand, NumbersAndChoicesOutsideTheirRangeAreRefused) {
  // Sent values are checked against each setting's range before saving and refused with an
  // EDisplayError naming the setting, the value and the range. A stored value that is already out
  // of range is accepted when sent back unchanged, but it cannot be replaced by another
  // out-of-range value.
  struct Row {
    const char* name;
    std::function<void(TSetupValues&)> stored;  // the settings before the command
    std::function<void(TSetupValues&)> sent;    // the block the core service sends
    const char* refusal;                        // empty: accepted
  };
  const auto none = [](TSetupValues&) {};
  const Row rows[] = {
      {"list index past the choices", none, [](TSetupValues& v) { v.LinkMode = 7; },
       "Seade LinkMode: väärtus 7 ei ole lubatud (0..2)"},
      {"last list with two choices", none, [](TSetupValues& v) { v.UserDeleteMode = 2; },
       "Seade UserDeleteMode: väärtus 2 ei ole lubatud (0..1)"},
      {"interval above its maximum", none, [](TSetupValues& v) { v.FullSyncInterval = 100000; },
       "Seade FullSyncInterval: väärtus 100000 ei ole lubatud (-1..99999)"},
      {"interval below its minimum", none, [](TSetupValues& v) { v.FullSyncInterval = -2; },
       "Seade FullSyncInterval: väärtus -2 ei ole lubatud (-1..99999)"},
      {"both ends accepted", none,
       [](TSetupValues& v) {
         v.FullSyncInterval = 99999;
         v.LinkMode = lmByPersonCode;
         v.StateChangeMode = scKeepLocal;
         v.CardAddMode = caAllActivated;
       },
       ""},
      {"lower end accepted", none, [](TSetupValues& v) { v.FullSyncInterval = -1; }, ""},
      {"a stored value out of range may come back unchanged",
       [](TSetupValues& v) { v.FullSyncInterval = 100000; },
       [](TSetupValues& v) {
         v.FullSyncInterval = 100000;
         v.School = "Teine kool";
       },
       ""},
      {"but not as another value out of range",
       [](TSetupValues& v) { v.FullSyncInterval = 100000; },
       [](TSetupValues& v) { v.FullSyncInterval = 100001; },
       "Seade FullSyncInterval: väärtus 100001 ei ole lubatud (-1..99999)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSetupValues stored;
    row.stored(stored);
    TSetupValues sent = stored;
    row.sent(sent);
    TMemorySettings settings(stored);
    TBufferProtocol request(32), response(32);
    request.Assign(BodyOf(true, sent));
    // An empty refusal text marks a row that must be accepted and saved.
    if (*row.refusal != '\0') {
      EXPECT_THROW_MSG(Config(request, response, settings), EDisplayError, row.refusal);
      EXPECT_EQ(settings.saves(), 0);
      EXPECT_EQ(*settings.Values(), stored);
    } else {
      Config(request, response, settings);
      EXPECT_EQ(settings.saves(), 1);
      EXPECT_EQ(*settings.Values(), sent);
    }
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
  // The values are replaced in memory before the save is tried, so after the failing save School
  // holds the new value, and the save's exception is what Config throws.
  TMemorySettings settings;
  settings.set_save_failure([] { throw std::runtime_error("store is read-only"); });
  TBufferProtocol request(32), response(32);
  request.Assign(BodyOf(true, Changed()));
  EXPECT_THROW_MSG(Config(request, response, settings), std::runtime_error, "store is read-only");
  EXPECT_EQ(settings.Values()->School, "Kool");
}

// A Config from the core service writes what its block carries onto the store as it is on disk
// then: a password changed in the settings menu while the service runs, and a value never
// stored, stay as they are on disk; the service's in-memory start-time rewrites are not written.
TEST(ConfigCommand, WritesOnlyItsBlockOntoTheStoreAsItIsOnDisk) {
  // TSetup instances loaded from this registry file stand for the running service and for the
  // settings menu.
  test::TempDir dir;
  const TRegistryStore store(dir.File("registry.reg"));
  const auto make = [&] { return std::make_unique<TSetup>("t", false, true, store); };
  const std::string key = std::string("\\") + TSetup::kRegistryKey;
  // Seeds the store with both passwords, the registry URL and the link mode.
  store.Update([&](RegistryTree& tree) {
    TRegistry r(tree);
    ASSERT_TRUE(r.OpenKey(key + "\\Andmebaas", true));
    r.WriteString("Parool", "old-db");
    ASSERT_TRUE(r.OpenKey(key + "\\Server", true));
    r.WriteString("Password", "old-control");
    ASSERT_TRUE(r.OpenKey(key + "\\TAV Server", true));
    r.WriteString("URL", "https://registry.example/api/");
    ASSERT_TRUE(r.OpenKey(key + "\\Reeglid", true));
    r.WriteInteger("Kasutaja kaardiga sidumise reziim", lmByPersonCode);
  });

  auto service = make();
  service->Load();
  // SetSetup makes this instance the one that ProcessSettings hands to Config below.
  SetSetup(service.get());
  // What the service does in memory at start.
  service->Update([](TSetupValues& v) {
    v.ApiURL.pop_back();
    v.PersonCodeRequired = true;
  });
  // Meanwhile an operator changes the passwords in the settings menu.
  auto menu = make();
  menu->Load();
  menu->Update([](TSetupValues& v) {
    v.DBPwd = "new-db";
    v.ServerPwd = "new-control";
  });
  menu->Save();
  // Removes a value from disk that the service's loaded copy still holds, to show that Config does
  // not write it back.
  store.Update([&](RegistryTree& tree) {
    TRegistry r(tree);
    ASSERT_TRUE(r.OpenKey(key + "\\Andmebaas", false));
    r.DeleteValue("Serveri aadress");
  });

  // The core service's block, with the values as it knows them.
  TSetupValues block = *service->Values();
  block.School = "Uus kool";
  block.ApiURL = "https://registry.example/api/";
  block.PersonCodeRequired = false;
  TBufferProtocol request(32), response(32);
  request.Assign(BodyOf(true, block));
  Config(request, response, ProcessSettings());
  // Clears the process settings so later tests do not see this instance.
  SetSetup(nullptr);

  // On disk the menu's passwords remain and the deleted value stays absent, while the block's
  // School, URL and PersonCodeRequired are written.
  const RegistryTree tree = store.Read();
  TRegistry r(tree);
  ASSERT_TRUE(r.OpenKeyReadOnly(key + "\\Andmebaas"));
  EXPECT_EQ(r.ReadString("Parool"), "new-db");
  EXPECT_FALSE(r.ValueExists("Serveri aadress"));
  ASSERT_TRUE(r.OpenKeyReadOnly(key + "\\Server"));
  EXPECT_EQ(r.ReadString("Password"), "new-control");
  ASSERT_TRUE(r.OpenKeyReadOnly(key + "\\TAV Server"));
  EXPECT_EQ(r.ReadString("Kool"), "Uus kool");
  EXPECT_EQ(r.ReadString("URL"), "https://registry.example/api/");
  ASSERT_TRUE(r.OpenKeyReadOnly(key + "\\Reeglid"));
  EXPECT_EQ(r.ReadInteger("Isikukood vajalik"), 0);
}

}  // namespace
}  // namespace nuvsec
