/*
 * Carries out the record rules declared in record_rules.h. CheckRules runs the validation steps in
 * a fixed order. IsValidRecord shares it and may log and dump, while MeetsRules shares it and
 * stays silent. The prefix lookup goes from a character through CategoryForPrefix to the context's
 * resolved group ids, and both CheckRules and IsPlausibleRecord rely on it. The free functions
 * make text for storage and messages from a record or a database error. The helpers here count
 * UTF-8 by code point, so a multi-byte character is never split.
 */
#include "sync/record_rules.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <string_view>
#include <vector>

#include "db/db_error.h"
#include "base/utf8_text.h"
#include "registry/date_rule.h"

namespace nuvsec {
namespace {

// Returned by CardCodeOf when the card number is missing or shorter than four code points.
constexpr const char* kDefaultCardCode = "8642";

// Every byte from 0 to 32 counts, so control characters are blanks too. Bytes of multi-byte UTF-8
// characters are 0x80 or above and are never trimmed.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool HasText(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// Case is mapped through utf8proc, so non-ASCII letters are upper-cased as well. Callers that want
// A to Z check the range afterwards.
char32_t UpperCase(char32_t c) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

// -1 marks a character that is not a hex digit; callers only test for a negative result.
int HexValue(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  return -1;
}

// `count` code points of `text` starting at code point `start` (0-based), bytes unchanged.
std::string CodePointSlice(std::string_view text, std::size_t start, std::size_t count) {
  // The byte length of the first `start` code points is the offset where the slice begins.
  const std::size_t skipped = CutToCodePoints(text, start).size();
  return CutToCodePoints(text.substr(skipped), count);
}

// Lines as a string list reads them: CR LF, CR or LF end a line; a text that ends with a line
// break has no empty last line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // A CR directly followed by LF is one break, because i steps over the LF. For example
      // "a\r\n\nb" gives "a", "" and "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  // Only a non-empty tail is added, so "a\n" yields just "a".
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string WithoutLastCodePoint(std::string_view line) {
  const std::size_t count = CodePointCount(line);
  // An empty line stays empty instead of underflowing the count.
  return count == 0 ? std::string() : CutToCodePoints(line, count - 1);
}

std::string WithoutFirstCodePoint(std::string_view line) {
  return std::string(line.substr(CutToCodePoints(line, 1).size()));
}

// The first eight code points of a chip number; false when it has fewer.
bool ChipDigits(std::string_view chip, std::array<char32_t, 8>& digits) {
  std::size_t pos = 0;
  for (char32_t& digit : digits) {
    // A chip shorter than eight code points stops early and leaves the rest of `digits` as the
    // caller initialised them.
    if (pos == chip.size()) return false;
    pos += DecodeUtf8At(chip, pos, digit);
  }
  return true;
}

std::string TextOrNull(const std::optional<std::string>& text) {
  return text.has_value() ? *text : std::string("null");
}

std::string BoolText(bool value) { return value ? "True" : "False"; }

std::string DateText(const std::optional<TDateTime>& value) {
  if (!value.has_value()) return "null";
  const TCivilDateTime c = DecodeDateTime(*value);
  // A time of exactly midnight prints only the date. Otherwise seconds are the finest unit shown
  // and milliseconds are dropped.
  if (c.hour == 0 && c.minute == 0 && c.second == 0 && c.millisecond == 0) {
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace

TRecordRules::TRecordRules(TSyncContext& context) : context_(context) {}

std::optional<int> TRecordRules::CategoryForPrefix(char32_t prefix) const {
  const TSetupValues& setup = context_.Setup();
  // The order of this array gives each category its index into GroupIds and sets the lookup order.
  // A character listed in two prefix settings therefore belongs to the earlier category.
  const std::array<const std::string*, kGroupCategoryCount> prefixes = {
      &setup.StudentPrefixes, &setup.TeacherPrefixes, &setup.StaffPrefixes,
      &setup.GuestPrefixes};
  for (int category = 0; category < kGroupCategoryCount; ++category) {
    if (HasCodePoint(*prefixes[category], prefix)) return category;
  }
  return std::nullopt;
}

bool TRecordRules::HasKnownPrefix(const std::string& card_number) const {
  // The first character is upper-cased before the lookup; GroupOfRecord passes it as it is.
  return !card_number.empty() &&
         CategoryForPrefix(UpperCase(FirstCodePoint(card_number))).has_value();
}

std::optional<std::int64_t> TRecordRules::GroupForPrefix(char32_t prefix) const {
  const std::optional<int> category = CategoryForPrefix(prefix);
  if (!category) return std::nullopt;
  return context_.Resolved.GroupIds[*category];
}

std::optional<std::int64_t> TRecordRules::GroupForPrefix(char prefix) const {
  // A byte above 0x7F is part of a multi-byte character, never a character by itself.
  if (static_cast<unsigned char>(prefix) > 0x7F) return std::nullopt;
  return GroupForPrefix(static_cast<char32_t>(prefix));
}

std::optional<std::int64_t> TRecordRules::GroupOfRecord(const TCardInfo& record) const {
  if (!HasText(record.CardNumber)) return std::nullopt;
  return GroupForPrefix(FirstCodePoint(*record.CardNumber));
}

// The rules run in this order: positive user and card ids and an active card (silent), then a
// non-empty first and last name, then the person code and the ISIC shape when the setup requires
// them. Next comes a card number with a known prefix (silent), then a chip number whose first
// eight characters are hex digits. Only the first failure counts.
bool TRecordRules::CheckRules(const TCardInfo& record, bool report) const {
  const TSetupValues& setup = context_.Setup();
  if (record.UserId <= 0 || record.CardId <= 0 || !record.CardActive) return false;

  if (record.FirstName.empty() || record.LastName.empty()) {
    if (report) {
      const std::string name = FullNameOf(record);
      context_.Log.AddError(
          "Puudulik kassutajakirje (Kasutaja id: %d; nimi: \"%s\"). "
          "Ebasobiv isiku nimi - \"%s\"",
          record.UserId, name, name);
    }
    return false;
  }

  if (setup.PersonCodeRequired && !HasText(record.PersonCode)) {
    if (report) {
      context_.Log.AddError(
          "Puudulik kassutajakirje (Kasutaja id: %d; nimi: \"%s\"). "
          "Ebasobiv isikukood - \"%s\"",
          record.UserId, FullNameOf(record), record.PersonCode.value_or(""));
    }
    return false;
  }

  if (setup.IsicRequired && !IsIsicNumber(record.CardNumber)) {
    if (report) {
      context_.Log.AddError(
          "Puudulik kassutajakirje (Kasutaja id: %d; nimi: \"%s\"). "
          "Ebasobiv ISIC number - \"%s\"",
          record.UserId, FullNameOf(record), record.CardNumber.value_or(""));
    }
    return false;
  }

  // There is no message for this rule, even with `report`.
  if (!HasText(record.CardNumber) || !HasKnownPrefix(*record.CardNumber)) return false;

  if (!record.ChipNumber.has_value()) return false;
  std::array<char32_t, 8> chip{};
  bool chip_ok = ChipDigits(*record.ChipNumber, chip);
  // A short chip has already failed in ChipDigits. Otherwise each of the eight characters is
  // tested, so "12ab34CD" passes and "12ab34CG" fails; characters after the eighth are never
  // looked at.
  for (char32_t c : chip) chip_ok = chip_ok && HexValue(c) >= 0;
  if (!chip_ok) {
    if (report) {
      context_.Log.AddError(
          "Puudulik kaardi info (Kaardi id: %d; nimi: \"%s\"). "
          "Ebasobiv kiibinumber - \"%s\"",
          record.CardId, FullNameOf(record), *record.ChipNumber);
    }
    return false;
  }
  return true;
}

bool TRecordRules::MeetsRules(const TCardInfo& record) const { return CheckRules(record, false); }

bool TRecordRules::IsValidRecord(const TCardInfo& record, bool report) const {
  const bool valid = CheckRules(record, report);
  // Plausibility is checked only after a failure and only in debug mode. The dump goes through
  // AddErrorText, so it also counts as an error.
  if (!valid && context_.Setup().DebugMode && IsPlausibleRecord(record)) {
    context_.Log.AddErrorText("Sobimatu kirje:\r\n" + DumpRecord(record));
  }
  return valid;
}

bool TRecordRules::IsPlausibleRecord(const TCardInfo& record) const {
  // A deactivated card is an ordinary registry state, not a suspicious record.
  if (!record.CardActive || !record.CardNumber || !record.ChipNumber) return false;
  // The literal text "NULL", and "no data" for the chip, count as absent values here.
  if (*record.CardNumber == "NULL") return false;
  if (*record.ChipNumber == "NULL" || *record.ChipNumber == "no data") return false;
  return IsIsicNumber(record.CardNumber) && HasKnownPrefix(*record.CardNumber);
}

std::string TRecordRules::CardNumberOf(const TCardInfo& record) const {
  if (!record.ChipNumber) return {};
  std::array<char32_t, 8> chip{};
  if (!ChipDigits(*record.ChipNumber, chip)) return {};
  std::uint32_t value = 0;
  // Each pair of hex digits is one byte, and the first pair is the lowest byte, so chip "0A1B2C3D"
  // gives 0x3D2C1B0A. A pair holding a non-hex digit contributes a zero byte.
  for (int pair = 0; pair < 4; ++pair) {
    const int high = HexValue(chip[pair * 2]);
    const int low = HexValue(chip[pair * 2 + 1]);
    const std::uint32_t byte = (high < 0 || low < 0) ? 0 : static_cast<std::uint32_t>(high * 16 + low);
    value |= byte << (8 * pair);
  }
  switch (context_.Resolved.CardFormat) {
    case 0:
      // The upper 16 bits are printed, then the lower 16 padded to five digits. In the example
      // that is "15660" followed by "06922".
      return fmt::format("{}{:05}", value >> 16, value & 0xFFFF);
    case 1:
      // The whole value in decimal: "1026300682" for the example above.
      return fmt::format("{}", value);
    default:
      return {};
  }
}

bool IsIsicNumber(const std::optional<std::string>& card_number) {
  // The length is counted in code points, not bytes.
  if (!card_number || CodePointCount(*card_number) < 13) return false;
  const char32_t first = UpperCase(FirstCodePoint(*card_number));
  // The range test after upper-casing limits the first character to the ASCII letters.
  return first >= U'A' && first <= U'Z';
}

std::string FullNameOf(const TCardInfo& record) {
  // With an empty first or last name, the joining space is trimmed away.
  return TrimBlanks(record.FirstName + " " + record.LastName);
}

std::string CardCodeOf(const TCardInfo& record) {
  if (!record.CardNumber) return kDefaultCardCode;
  const std::size_t length = CodePointCount(*record.CardNumber);
  if (length < 4) return kDefaultCardCode;
  // The four characters in front of the last one; a 4-character number is its own code.
  const std::size_t start = length >= 5 ? length - 5 : 0;
  return CodePointSlice(*record.CardNumber, start, 4);
}

TVariant TruncateToField(const TVariant& value, std::size_t length) {
  if (value.IsNull()) return value;
  // Any non-null value is turned into its string form before it is cut.
  return TVariant(CutToCodePoints(value.AsString(), length));
}

std::string DbErrorText(const std::exception& e) {
  const auto* database_error = dynamic_cast<const EDatabaseError*>(&e);
  const std::string_view message = e.what();
  // A duplicate on either of the two named constraints gets one fixed message instead of the
  // server text.
  if (database_error != nullptr && database_error->error_code() == kFbUniqueKeyViolation &&
      (message.find("UNQ_ACCESS_CARDS_NUMBER") != std::string_view::npos ||
       message.find("UNQ_RADAVUD_ACCOUNTS_2") != std::string_view::npos)) {
    return "Sama numbriga kaart on juba olemas!";
  }
  std::string text = TrimBlanks(message);
  if (database_error != nullptr && database_error->error_code() == kFbProcedureException) {
    // A procedure exception reads "Exception N." / name / text / "At procedure ...": shown as
    // the text, then the name followed by the location.
    const std::vector<std::string> lines = SplitLines(text);
    // With fewer than four lines the trimmed text is returned as it is.
    if (lines.size() >= 4) {
      // lines[1] and lines[2] each lose their last character. "At procedure 'X'" loses its first
      // character and gets " a" in front, giving " at procedure 'X'".
      text = WithoutLastCodePoint(lines[2]) + "\r\n" + WithoutLastCodePoint(lines[1]) + " a" +
             WithoutFirstCodePoint(lines[3]);
    }
  }
  return text;
}

std::string DumpRecord(const TCardInfo& record) {
  std::string dump;
  // Each field becomes label, value and CR LF. Absent optionals print null, and the names are
  // quoted so leading or trailing blanks show.
  const auto line = [&dump](std::string_view label, const std::string& value) {
    dump.append(label).append(value).append("\r\n");
  };
  line("CardId: ", std::to_string(record.CardId));
  line("UserId: ", std::to_string(record.UserId));
  line("PersonCode: ", TextOrNull(record.PersonCode));
  line("FirstName: ", "\"" + record.FirstName + "\"");
  line("LastName: ", "\"" + record.LastName + "\"");
  line("CardNumber: ", TextOrNull(record.CardNumber));
  line("ChipNumber: ", TextOrNull(record.ChipNumber));
  line("Phone: ", TextOrNull(record.Phone));
  line("Email: ", TextOrNull(record.Email));
  line("CardActive: ", BoolText(record.CardActive));
  line("IsValid: ", BoolText(record.IsValid));
  line("PersonStatus: ", TextOrNull(record.PersonStatus));
  line("StructuralUnit: ", TextOrNull(record.StructuralUnit));
  line("DateActivation: ", DateText(record.DateActivation));
  line("DateExpiration: ", DateText(record.DateExpiration));
  line("DateDeactivation: ", DateText(record.DateDeactivation));
  line("DateUpdated: ", DateText(record.DateUpdated));
  return dump;
}

}  // namespace nuvsec
