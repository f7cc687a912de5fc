/*
 * Turns a statement written with ":NAME" parameters into one with "?" placeholders, plus the
 * upper-cased name of each placeholder in order. Literals, quoted identifiers and comments are
 * copied unchanged. SameName matches a given name against a parsed one.
 */
#include "db/sql_params.h"

#include <cctype>

namespace nuvsec {
namespace {

bool IsNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

}  // namespace

bool SameName(std::string_view upper, std::string_view name) {
  if (upper.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Names are mostly given upper-case already: case is looked at only where bytes differ,
    // and folded as ASCII whatever the process's locale.
    const char c = name[i];
    // `upper` must already be upper-case, because only a lowercase ASCII letter in `name` is
    // folded: SameName("ID", "iD") is true, but SameName("iD", "ID") is false.
    if (c != upper[i] && !(c >= 'a' && c <= 'z' && c - ('a' - 'A') == upper[i])) return false;
  }
  return true;
}

TParsedSql ParseNamedParams(std::string_view sql) {
  TParsedSql result;
  result.text.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A literal or quoted identifier; a doubled quote stays inside it.
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unterminated literal runs to the end of the text. In 'it''s' the doubled quote is
      // skipped, and the literal ends at the last quote.
      const std::size_t end = j < n ? j + 1 : n;
      result.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // The newline is not consumed here; the next pass copies it.
      std::size_t end = sql.find('\n', i);
      end = end == std::string_view::npos ? n : end;
      result.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      // An unterminated block comment runs to the end of the text.
      end = end == std::string_view::npos ? n : end + 2;
      result.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < n && IsNameStart(sql[i + 1]) &&
               (i == 0 || !IsNameChar(sql[i - 1]))) {
      // Reached for a colon followed by a letter or underscore and not preceded by a name
      // character, so "x:y" stays as it is. "A = :id OR B = :Id" becomes "A = ? OR B = ?" with the
      // names ID, ID.
      std::size_t j = i + 1;
      while (j < n && IsNameChar(sql[j])) ++j;
      std::string name(sql.substr(i + 1, j - i - 1));
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      result.names.push_back(std::move(name));
      result.text.push_back('?');
      i = j;
    } else {
      result.text.push_back(c);
      ++i;
    }
  }
  return result;
}

}  // namespace nuvsec
