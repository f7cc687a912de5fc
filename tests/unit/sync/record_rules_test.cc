// The record rules: validation with its messages and troubleshooting dump, the derived values
// (local card number, card code, group, full name), truncation and database error texts.
#include "sync/record_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/db_error.h"
#include "base/utf8_text.h"
#include "registry/date_rule.h"

namespace nuvsec {
namespace {

class RecordRulesTest : public ::testing::Test {
 protected:
  // Apply runs in the constructor so every test starts with a settings snapshot in the context.
  RecordRulesTest() : context_(journal_), rules_(context_) {
    context_.Resolved.GroupIds = {2, 3, 4, 5};
    Apply();
  }

  // Makes `setup_` the context's settings snapshot.
  void Apply() { context_.setup = std::make_shared<const TSetupValues>(setup_); }

  // A record every default rule accepts.
  static TCardInfo ValidRecord() {
    // Passes every rule under default settings; each row below changes one thing from here.
    TCardInfo r;
    r.CardId = 7;
    r.UserId = 42;
    r.PersonCode = "49001010000";
    r.FirstName = "Mari";
    r.LastName = "Maasikas";
    r.CardNumber = "S372000987654A";
    r.ChipNumber = "01020304";
    r.CardActive = true;
    return r;
  }

  TLogRecords journal_;
  TSetupValues setup_;
  TSyncContext context_;
  TRecordRules rules_;
};

struct ValidationRow {
  const char* name;
  // Changes the record and the settings; the changed settings reach the rules only after Apply.
  std::function<void(TCardInfo&, TSetupValues&)> change;
  bool valid;
  std::string message;  // the error entry with the report flag; empty for none
};

TEST_F(RecordRulesTest, ValidationRulesInOrderWithAndWithoutReport) {
  // Messages about the person share this opening, and each row completes the name part from
  // whichever name parts are present.
  const std::string user = "Puudulik kassutajakirje (Kasutaja id: 42; nimi: ";
  // The rows follow the rule order. An inactive card and bad ids fail without a message; names,
  // person code and ISIC number fail with a user message; chip numbers fail with a card message.
  // An unknown prefix fails silently even when ISIC is not required, and a missing card number
  // fails in both settings.
  const ValidationRow rows[] = {
      {"valid", [](TCardInfo&, TSetupValues&) {}, true, ""},
      {"card inactive", [](TCardInfo& r, TSetupValues&) { r.CardActive = false; }, false, ""},
      {"user id 0", [](TCardInfo& r, TSetupValues&) { r.UserId = 0; }, false, ""},
      {"card id negative", [](TCardInfo& r, TSetupValues&) { r.CardId = -3; }, false, ""},
      {"no first name", [](TCardInfo& r, TSetupValues&) { r.FirstName.clear(); }, false,
       user + "\"Maasikas\"). Ebasobiv isiku nimi - \"Maasikas\""},
      {"no last name", [](TCardInfo& r, TSetupValues&) { r.LastName.clear(); }, false,
       user + "\"Mari\"). Ebasobiv isiku nimi - \"Mari\""},
      {"person code required and missing",
       [](TCardInfo& r, TSetupValues& s) {
         r.PersonCode.reset();
         s.PersonCodeRequired = true;
       },
       false, user + "\"Mari Maasikas\"). Ebasobiv isikukood - \"\""},
      {"person code missing, not required", [](TCardInfo& r, TSetupValues&) { r.PersonCode.reset(); },
       true, ""},
      {"ISIC number of 12 characters",
       [](TCardInfo& r, TSetupValues&) { r.CardNumber = "S37200098765"; }, false,
       user + "\"Mari Maasikas\"). Ebasobiv ISIC number - \"S37200098765\""},
      {"ISIC number starting with a digit",
       [](TCardInfo& r, TSetupValues&) { r.CardNumber = "1372000987654A"; }, false,
       user + "\"Mari Maasikas\"). Ebasobiv ISIC number - \"1372000987654A\""},
      {"no card number, ISIC required", [](TCardInfo& r, TSetupValues&) { r.CardNumber.reset(); },
       false, user + "\"Mari Maasikas\"). Ebasobiv ISIC number - \"\""},
      {"short card number, ISIC not required",
       [](TCardInfo& r, TSetupValues& s) {
         r.CardNumber = "T12";
         s.IsicRequired = false;
       },
       true, ""},
      {"unknown prefix", [](TCardInfo& r, TSetupValues&) { r.CardNumber = "X372000987654A"; },
       false, ""},
      {"unknown prefix, ISIC not required",
       [](TCardInfo& r, TSetupValues& s) {
         r.CardNumber = "9372000987654";
         s.IsicRequired = false;
       },
       false, ""},
      {"no card number, ISIC not required",
       [](TCardInfo& r, TSetupValues& s) {
         r.CardNumber.reset();
         s.IsicRequired = false;
       },
       false, ""},
      {"lower-case s passes the prefix rule",
       [](TCardInfo& r, TSetupValues&) { r.CardNumber = "s372000987654a"; }, true, ""},
      {"no chip number", [](TCardInfo& r, TSetupValues&) { r.ChipNumber.reset(); }, false, ""},
      {"chip number in mixed case", [](TCardInfo& r, TSetupValues&) { r.ChipNumber = "0a1B2c3D"; },
       true, ""},
      {"chip number longer than 8, tail not examined",
       [](TCardInfo& r, TSetupValues&) { r.ChipNumber = "01020304-not hex"; }, true, ""},
      {"chip number with a non-hex character",
       [](TCardInfo& r, TSetupValues&) { r.ChipNumber = "0A1B2C3G"; }, false,
       "Puudulik kaardi info (Kaardi id: 7; nimi: \"Mari Maasikas\"). "
       "Ebasobiv kiibinumber - \"0A1B2C3G\""},
      {"chip number of 7 characters", [](TCardInfo& r, TSetupValues&) { r.ChipNumber = "0102030"; },
       false,
       "Puudulik kaardi info (Kaardi id: 7; nimi: \"Mari Maasikas\"). "
       "Ebasobiv kiibinumber - \"0102030\""},
      {"first failing rule decides: name before chip",
       [](TCardInfo& r, TSetupValues&) {
         r.FirstName.clear();
         r.ChipNumber = "zz";
       },
       false, user + "\"Maasikas\"). Ebasobiv isiku nimi - \"Maasikas\""},
      {"inactive card reports nothing for its bad name",
       [](TCardInfo& r, TSetupValues&) {
         r.CardActive = false;
         r.FirstName.clear();
       },
       false, ""},
  };
  for (const ValidationRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The settings are reset for each row, so a change to them cannot leak into the next row.
    setup_ = TSetupValues();
    TCardInfo record = ValidRecord();
    row.change(record, setup_);
    // Apply copies setup_ into a new snapshot; without it the rules would still see the previous
    // row's settings.
    Apply();
    // The log is reset so the counts below belong to this row only.
    context_.Log.Reset();

    // With the report flag off nothing is logged, and MeetsRules gives the same answer.
    EXPECT_EQ(rules_.IsValidRecord(record, false), row.valid);
    EXPECT_EQ(rules_.MeetsRules(record), row.valid);
    EXPECT_EQ(context_.Log.ErrorCount(), 0);

    // With the flag on, at most one entry is logged, and only for rows that expect a message; an
    // empty expected message means no text at all.
    EXPECT_EQ(rules_.IsValidRecord(record, true), row.valid);
    EXPECT_EQ(context_.Log.ErrorText(), row.message);
    EXPECT_EQ(context_.Log.ErrorCount(), row.message.empty() ? 0 : 1);
  }
}

TEST_F(RecordRulesTest, TroubleshootingModeDumpsInvalidPlausibleRecords) {
  setup_.DebugMode = true;
  Apply();

  TCardInfo bad_chip = ValidRecord();
  bad_chip.FirstName = "100% Mari";  // the dump is used as it is, never as a format
  bad_chip.ChipNumber = "0A1B2C3G";
  // The dump opens with its own header line followed by the record's fields.
  const std::string dump = "Sobimatu kirje:\r\n" + DumpRecord(bad_chip);
  EXPECT_NE(dump.find("FirstName: \"100% Mari\"\r\n"), std::string::npos);

  // Without the report flag: only the dump.
  EXPECT_FALSE(rules_.IsValidRecord(bad_chip, false));
  // Without the report flag the dump is the only entry.
  EXPECT_EQ(context_.Log.ErrorText(), dump);
  EXPECT_EQ(context_.Log.ErrorCount(), 1);

  // With it: the rule's message, then the dump.
  context_.Log.Reset();
  EXPECT_FALSE(rules_.IsValidRecord(bad_chip, true));
  // With the flag the rule message comes first, then a blank line, then the dump, counted as two
  // entries.
  EXPECT_EQ(context_.Log.ErrorText(),
            "Puudulik kaardi info (Kaardi id: 7; nimi: \"100% Mari Maasikas\"). "
            "Ebasobiv kiibinumber - \"0A1B2C3G\"\r\n\r\n" + dump);
  EXPECT_EQ(context_.Log.ErrorCount(), 2);

  // The silent form used by the record-list searches adds nothing.
  context_.Log.Reset();
  EXPECT_FALSE(rules_.MeetsRules(bad_chip));
  EXPECT_EQ(context_.Log.ErrorCount(), 0);

  struct Row {
    const char* name;
    std::function<void(TCardInfo&)> change;
  };
  // Valid records and records the plausibility check rejects never get a dump, even in
  // troubleshooting mode.
  const Row quiet[] = {
      {"valid record", [](TCardInfo&) {}},
      {"inactive card", [](TCardInfo& r) { r.CardActive = false; }},
      {"chip number \"no data\"", [](TCardInfo& r) { r.ChipNumber = "no data"; }},
      {"card number \"NULL\"", [](TCardInfo& r) { r.CardNumber = "NULL"; }},
      {"unknown prefix", [](TCardInfo& r) { r.CardNumber = "X372000987654A"; }},
  };
  for (const Row& row : quiet) {
    SCOPED_TRACE(row.name);
    TCardInfo record = ValidRecord();
    row.change(record);
    context_.Log.Reset();
    // Only the logging is checked here, not the result.
    rules_.IsValidRecord(record, false);
    EXPECT_EQ(context_.Log.ErrorCount(), 0);
  }
}

// A plausible record looks like a real card: it is active, has a card number long enough for ISIC
// with a known prefix in either case, and has a chip number that is neither missing nor a
// placeholder. The placeholder "no data" is matched case-sensitively, so "No data" passes.
TEST_F(RecordRulesTest, PlausibleRecords) {
  struct Row {
    const char* name;
    std::function<void(TCardInfo&)> change;
    bool plausible;
  };
  const Row rows[] = {
      {"real card with a bad chip", [](TCardInfo& r) { r.ChipNumber = "0A1B2C3G"; }, true},
      {"inactive", [](TCardInfo& r) { r.CardActive = false; }, false},
      {"no card number", [](TCardInfo& r) { r.CardNumber.reset(); }, false},
      {"card number NULL", [](TCardInfo& r) { r.CardNumber = "NULL"; }, false},
      {"no chip number", [](TCardInfo& r) { r.ChipNumber.reset(); }, false},
      {"chip number NULL", [](TCardInfo& r) { r.ChipNumber = "NULL"; }, false},
      {"chip number no data", [](TCardInfo& r) { r.ChipNumber = "no data"; }, false},
      {"chip number No data (case counts)", [](TCardInfo& r) { r.ChipNumber = "No data"; }, true},
      {"card number too short for ISIC", [](TCardInfo& r) { r.CardNumber = "S12345"; }, false},
      {"unknown prefix", [](TCardInfo& r) { r.CardNumber = "X372000987654A"; }, false},
      {"lower-case prefix", [](TCardInfo& r) { r.CardNumber = "s372000987654a"; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TCardInfo record = ValidRecord();
    row.change(record);
    EXPECT_EQ(rules_.IsPlausibleRecord(record), row.plausible);
  }
}

TEST_F(RecordRulesTest, CardNumberOfInBothFormats) {
  struct Row {
    std::optional<std::string> chip;
    int format;
    std::string expected;
  };
  // Both formats read the first 8 characters as four hex bytes in reverse order, so "01020304"
  // gives 0x04030201, which format 1 prints as 67305985. Format 0 prints the high half 0x0403 =
  // 1027, then the low half 0x0201 = 513 padded to 5 digits, giving "102700513". A pair that is
  // not hex reads as 0, so "01XX0304" gives 0x04030001 = 67305473.
  const Row rows[] = {
      {"01020304", 0, "102700513"},
      {"01020304", 1, "67305985"},
      {"A1B2C3D4", 0, "5446745729"},
      {"A1B2C3D4", 1, "3569595041"},
      {"a1b2c3d4", 1, "3569595041"},
      {"A1B2C3D4FFFF", 1, "3569595041"},  // only the first 8 characters count
      {"01000000", 0, "000001"},          // low half padded to 5 digits
      {"01XX0304", 1, "67305473"},        // a pair that is not hexadecimal counts as 0
      {"FFFFFFFF", 1, "4294967295"},      // unsigned
      {"0102030", 0, ""},
      {std::nullopt, 1, ""},
      {"ÄÄÄÄ", 1, ""},  // 8 bytes but 4 characters
      {"01020304", 2, ""},
      {"A1B2C3D4", -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chip.value_or("null") + " format " + std::to_string(row.format));
    // CardNumberOf takes the format from Resolved.CardFormat, set per row. Fewer than 8
    // characters, a null chip or a format other than 0 or 1 gives empty text.
    context_.Resolved.CardFormat = row.format;
    TCardInfo record = ValidRecord();
    record.ChipNumber = row.chip;
    EXPECT_EQ(rules_.CardNumberOf(record), row.expected);
  }
}

TEST(RecordValues, CardCodeOf) {
  struct Row {
    std::optional<std::string> card_number;
    std::string expected;
  };
  // Fewer than 4 characters give the fixed code 8642, exactly 4 are kept whole, and longer numbers
  // give the four characters before the last; "S372000987654A" gives "7654".
  const Row rows[] = {
      {std::nullopt, "8642"},
      {"", "8642"},
      {"ABC", "8642"},
      {"ABCD", "ABCD"},
      {"ABCDE", "ABCD"},
      {"S372000987654A", "7654"},
      {"ÕÄÖÜX", "ÕÄÖÜ"},  // characters, not bytes
      {"xÕÄÖÜX", "ÕÄÖÜ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.card_number.value_or("null"));
    TCardInfo record;
    record.CardNumber = row.card_number;
    EXPECT_EQ(CardCodeOf(record), row.expected);
  }
}

TEST_F(RecordRulesTest, GroupsByPrefix) {
  struct Row {
    char prefix;
    std::optional<std::int64_t> group;
  };
  // The default prefixes map onto the four group ids set in the fixture. The lookup is
  // case-sensitive, so 's' has no group, and a lone UTF-8 lead byte matches nothing.
  const Row rows[] = {{'S', 2}, {'E', 2}, {'H', 2}, {'A', 2}, {'T', 3}, {'Z', 4},
                      {'P', 4}, {'K', 5}, {'s', std::nullopt}, {'X', std::nullopt},
                      {'\xC3', std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(1, row.prefix));
    EXPECT_EQ(rules_.GroupForPrefix(row.prefix), row.group);
  }

  TCardInfo record = ValidRecord();
  record.CardNumber = "T372000987654A";
  EXPECT_EQ(rules_.GroupOfRecord(record), 3);
  // Validation upper-cases the prefix but the group lookup does not, so this record passes and
  // still gets no group.
  record.CardNumber = "s372000987654a";  // valid, but no group
  EXPECT_TRUE(rules_.IsValidRecord(record, false));
  EXPECT_EQ(rules_.GroupOfRecord(record), std::nullopt);
  // Missing and empty card numbers both give no group rather than an error.
  record.CardNumber.reset();
  EXPECT_EQ(rules_.GroupOfRecord(record), std::nullopt);
  record.CardNumber = "";
  EXPECT_EQ(rules_.GroupOfRecord(record), std::nullopt);
}

TEST_F(RecordRulesTest, PrefixInTwoSettingsGoesToTheEarlierCategory) {
  // S keeps its default category and K goes to staff rather than guests, because a prefix listed
  // in two settings stays with the category checked first.
  setup_.TeacherPrefixes = "TS";
  setup_.StaffPrefixes = "ZPK";
  setup_.GuestPrefixes = "KÕ";
  Apply();
  EXPECT_EQ(rules_.GroupForPrefix('S'), 2);
  EXPECT_EQ(rules_.GroupForPrefix('K'), 4);
  EXPECT_EQ(rules_.GroupForPrefix(U'Õ'), 5);

  // A prefix that is a multi-byte character: the whole first character of the number counts,
  // and it is upper-cased for validation.
  TCardInfo record = ValidRecord();
  // With ISIC not required, the 13-character numbers below are judged without the ISIC rule.
  setup_.IsicRequired = false;
  Apply();
  record.CardNumber = "Õ372000987654";
  EXPECT_EQ(rules_.GroupOfRecord(record), 5);
  record.CardNumber = "õ372000987654";
  EXPECT_TRUE(rules_.IsValidRecord(record, false));
  EXPECT_EQ(rules_.GroupOfRecord(record), std::nullopt);
}

TEST_F(RecordRulesTest, CategoryWithoutGroupStillValidates) {
  // The category keeps its prefixes when its group id is cleared, so its cards still validate but
  // get no group.
  context_.Resolved.GroupIds[gcGuests].reset();  // empty name setting
  TCardInfo record = ValidRecord();
  record.CardNumber = "K372000987654A";
  EXPECT_TRUE(rules_.IsValidRecord(record, false));
  EXPECT_EQ(rules_.GroupOfRecord(record), std::nullopt);
}

TEST(RecordValues, FullNameOf) {
  TCardInfo record;
  // Both parts are trimmed of spaces, tabs and line breaks and joined with one space; an empty
  // part is left out together with its separator.
  record.FirstName = " \tMari";
  record.LastName = "Maasikas \r\n";
  EXPECT_EQ(FullNameOf(record), "Mari Maasikas");
  record.FirstName.clear();
  EXPECT_EQ(FullNameOf(record), "Maasikas");
  record.LastName.clear();
  EXPECT_EQ(FullNameOf(record), "");
}

TEST(RecordValues, TruncateToFieldCountsCodePoints) {
  // 40 code points, 52 bytes.
  const std::string name = "Õnne-Liis Ülle-Mari Öövel-Äärmäe Šašlõkk";
  ASSERT_EQ(CodePointCount(name), 40u);
  // The cut falls at 30 code points, not bytes, so no multi-byte letter is split.
  const TVariant cut = TruncateToField(name, 30);
  EXPECT_EQ(cut.AsString(), "Õnne-Liis Ülle-Mari Öövel-Äärm");
  EXPECT_EQ(CodePointCount(cut.AsString()), 30u);

  EXPECT_EQ(TruncateToField(name, 40).AsString(), name);
  EXPECT_EQ(TruncateToField(name, 100).AsString(), name);
  EXPECT_TRUE(TruncateToField(TVariant::Null(), 5).IsNull());
  // A non-text value is cut as its text form, so 123456 becomes "123".
  EXPECT_EQ(TruncateToField(TVariant(std::int64_t{123456}), 3), TVariant("123"));
}

TEST(RecordValues, DbErrorText) {
  struct Row {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  // Unique violations on either card constraint become the same fixed text. Other errors keep
  // their own text, with surrounding whitespace and the trailing line break removed.
  const Row rows[] = {
      {"duplicate card number",
       [] {
         throw EDatabaseError(
             "Violation of PRIMARY or UNIQUE KEY constraint \"UNQ_ACCESS_CARDS_NUMBER\" on "
             "table \"ACCESS_CARDS\".\r\nProblematic key value is (\"CARD_NUMBER\" = '1').\r\n",
             kFbUniqueKeyViolation);
       },
       "Sama numbriga kaart on juba olemas!"},
      {"duplicate account",
       [] {
         throw EDatabaseError("Violation of UNIQUE KEY constraint \"UNQ_RADAVUD_ACCOUNTS_2\".\r\n",
                              kFbUniqueKeyViolation);
       },
       "Sama numbriga kaart on juba olemas!"},
      {"other unique key",
       [] {
         // Only the first line is kept, without its leading space.
         throw EDatabaseError(" Violation of UNIQUE KEY constraint \"UNQ_USERS_1\".\r\n",
                              kFbUniqueKeyViolation);
       },
       "Violation of UNIQUE KEY constraint \"UNQ_USERS_1\"."},
      {"constraint name, but another error code",
       [] { throw EDatabaseError("UNQ_ACCESS_CARDS_NUMBER.\r\n", 335544349); },
       "UNQ_ACCESS_CARDS_NUMBER."},
      {"procedure exception",
       [] {
         // A procedure exception of four or more lines becomes the third line without its period,
         // then the second line without its period joined to the fourth line with "At"
         // lower-cased.
         throw EDatabaseError(
             "Exception 2.\r\nE_UNKNOWN_GROUP.\r\nUnknown user group 9.\r\n"
             "At procedure 'PR_USER_GROUP_ADD2' line: 7, col: 5.\r\n",
             kFbProcedureException);
       },
       "Unknown user group 9\r\nE_UNKNOWN_GROUP at procedure 'PR_USER_GROUP_ADD2' line: 7, "
       "col: 5."},
      {"procedure exception of three lines",
       [] {
         // With only three lines the text is kept whole, only trimmed.
         throw EDatabaseError("Exception 2.\r\nE_UNKNOWN_GROUP.\r\nUnknown user group 9.\r\n",
                              kFbProcedureException);
       },
       "Exception 2.\r\nE_UNKNOWN_GROUP.\r\nUnknown user group 9."},
      {"four lines, another error code",
       [] { throw EDatabaseError("One.\r\nTwo.\r\nThree.\r\nFour.\r\n", 335544349); },
       "One.\r\nTwo.\r\nThree.\r\nFour."},
      {"not a database error",
       [] { throw std::runtime_error("  UNQ_ACCESS_CARDS_NUMBER\r\n"); },
       "UNQ_ACCESS_CARDS_NUMBER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.raise();
      FAIL() << "nothing raised";
    } catch (const std::exception& e) {
      // DbErrorText takes any std::exception, so the row that is not a database error goes through
      // the same call.
      EXPECT_EQ(DbErrorText(e), row.expected);
    }
  }
}

// Fields are written one per line in a fixed order with CRLF endings. Names are quoted and other
// text is not, missing values print null, booleans print True or False, and a date with no time
// part prints without one.
TEST(RecordValues, DumpRecord) {
  TCardInfo record;
  record.CardId = 7;
  record.UserId = -1;
  record.FirstName = "Mari";
  record.CardNumber = "S372000987654A";
  record.ChipNumber = "01020304";
  record.Email = "mari@example.org";
  record.CardActive = true;
  record.StructuralUnit = "5b";
  record.DateActivation = EncodeDateTime({2024, 9, 1});
  record.DateUpdated = EncodeDateTime({2024, 9, 1, 12, 30, 5});
  EXPECT_EQ(DumpRecord(record),
            "CardId: 7\r\n"
            "UserId: -1\r\n"
            "PersonCode: null\r\n"
            "FirstName: \"Mari\"\r\n"
            "LastName: \"\"\r\n"
            "CardNumber: S372000987654A\r\n"
            "ChipNumber: 01020304\r\n"
            "Phone: null\r\n"
            "Email: mari@example.org\r\n"
            "CardActive: True\r\n"
            "IsValid: False\r\n"
            "PersonStatus: null\r\n"
            "StructuralUnit: 5b\r\n"
            "DateActivation: 2024-09-01\r\n"
            "DateExpiration: null\r\n"
            "DateDeactivation: null\r\n"
            "DateUpdated: 2024-09-01 12:30:05\r\n");
}

}  // namespace
}  // namespace nuvsec
