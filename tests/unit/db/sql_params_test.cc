/*
 * Table tests for ParseNamedParams and SameName. ParseNamedParams replaces each :name outside
 * string literals, quoted identifiers and comments with a question mark, and lists the names
 * uppercased in order of use, once per use. SameName compares two names without regard to case.
 */
#include "db/sql_params.h"

#include <gtest/gtest.h>

namespace nuvsec {
namespace {

TEST(ParseNamedParams, RewritesNamesOutsideLiteralsAndComments) {
  struct Row {
    const char* name;
    const char* sql;
    const char* text;
    // Expected names, uppercased, in order of appearance, once per placeholder.
    std::vector<std::string> names;
  } rows[] = {
      {"plain", "SELECT * FROM T WHERE A = :A AND B = :b_2",
       "SELECT * FROM T WHERE A = ? AND B = ?", {"A", "B_2"}},
      {"repeated name takes each place", "VALUES (:X, :Y, :x)", "VALUES (?, ?, ?)",
       {"X", "Y", "X"}},
      {"string literal", "SELECT ':A', 'it''s :B', :C FROM R", "SELECT ':A', 'it''s :B', ? FROM R",
       {"C"}},
      {"quoted identifier", "SELECT \":A\" FROM R WHERE X = :D", "SELECT \":A\" FROM R WHERE X = ?",
       {"D"}},
      {"line comment", "SELECT 1 -- :A\nFROM R WHERE X = :E", "SELECT 1 -- :A\nFROM R WHERE X = ?",
       {"E"}},
      {"block comment", "SELECT /* :A */ :F FROM R", "SELECT /* :A */ ? FROM R", {"F"}},
      {"unterminated comment", "SELECT :G /* :A", "SELECT ? /* :A", {"G"}},
      {"dollar and digits", "SELECT :A$1 FROM R", "SELECT ? FROM R", {"A$1"}},
      {"colon without name", "SELECT ': ' || :H FROM R WHERE A = : B",
       "SELECT ': ' || ? FROM R WHERE A = : B", {"H"}},
      {"colon inside a word", "SELECT X:Y FROM R", "SELECT X:Y FROM R", {}},
      {"utf8 literal", "SELECT 'Õ:pilased', :I FROM R", "SELECT 'Õ:pilased', ? FROM R", {"I"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A colon followed by a space, or one inside a word as in X:Y, is left unchanged. $ and digits
    // belong to the name, as in :A$1. Text after an unterminated block comment is never rewritten.
    const TParsedSql parsed = ParseNamedParams(row.sql);
    EXPECT_EQ(parsed.text, row.text);
    // A name used twice yields two entries. For example, :X and :x both give "X".
    EXPECT_EQ(parsed.names, row.names);
  }
}

TEST(SameName, ComparesWithoutRegardToCase) {
  struct Row {
    const char* upper;
    const char* name;
    bool same;
  } rows[] = {
      {"SYNC_ID", "SYNC_ID", true},   {"SYNC_ID", "sync_id", true}, {"SYNC_ID", "Sync_Id", true},
      {"SYNC_ID", "SYNC_IDS", false}, {"SYNC_ID", "SYNC-ID", false}, {"SYNC_ID", "SYNC_I", false},
      {"A$1", "a$1", true},           {"", "", true},               {"OLD_ID", "ID", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.upper) + " / " + row.name);
    // Rows that differ only in case match. Rows with an extra, missing or replaced character do
    // not, and two empty names are equal.
    EXPECT_EQ(SameName(row.upper, row.name), row.same);
  }
}

}  // namespace
}  // namespace nuvsec
