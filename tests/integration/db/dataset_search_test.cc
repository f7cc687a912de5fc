// The row-cache dataset's searches against a plain scan of its rows, through random inserts,
// edits, failed posts, cancels, deletes (some of which the re-read keeps) and re-orderings on a
// real table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "db/database.h"
#include "db/dataset.h"
#include "db/db_error.h"
#include "db/db_utils.h"
#include "db/row_search.h"
#include "integration/db/db_fixture.h"
#include "support/expect_throw.h"

namespace nuvsec {
namespace {

class DataSetSearchTest : public test::ConnectedDatabaseTest {};

const std::vector<std::string> kColumns = {"ID", "A", "B", "C", "E"};

// The dataset's rows as a scan sees them, read through its public interface.
std::vector<TRow> RowsOf(TDataSet& data) {
  std::vector<TRow> rows;
  for (int r = 0; r < data.RecordCount(); ++r) {
    data.SetRecNo(r);
    TRow row;
    for (const std::string& column : kColumns) row.push_back(data.FieldByName(column));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(DataSetSearchTest, SearchesAnswerAsAScanThroughRandomChanges) {
  {
    auto ddl = NewWriteTransaction();
    NewQuery(
        "CREATE TABLE SEARCH_ROWS (ID INTEGER NOT NULL PRIMARY KEY, A INTEGER, "
        "B VARCHAR(10), C DOUBLE PRECISION, E COMPUTED BY (A * 2))",
        ddl.get())
        ->ExecQuery();
    ddl->Commit();
  }
  auto transaction = NewWriteTransaction();
  TDataSet data(db_);
  data.SetTransaction(transaction.get());
  data.SetSelectSQL("SELECT ID, A, B, C, E FROM SEARCH_ROWS ORDER BY ID");
  data.SetInsertSQL("INSERT INTO SEARCH_ROWS (ID, A, B, C) VALUES (:ID, :A, :B, :C)");
  data.SetModifySQL("UPDATE SEARCH_ROWS SET A = :A, B = :B, C = :C WHERE ID = :OLD_ID");
  // Only rows with A of 5 or more are deleted; the re-read finds the others and they stay.
  data.SetDeleteSQL("DELETE FROM SEARCH_ROWS WHERE ID = :OLD_ID AND A >= 5");
  data.SetRefreshSQL("SELECT ID, A, B, C, E FROM SEARCH_ROWS WHERE ID = :OLD_ID");
  data.Open();

  std::mt19937 rng(1607);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::vector<TVariant> a_values = {TVariant(), 0, 1, 5, 7};
  const std::vector<TVariant> b_values = {TVariant(), "", "5", "5.0", "10", "abc", "Abc"};
  const std::vector<TVariant> c_values = {TVariant(), 5.0, 0.5, -0.0, 10.0};
  // Searched values include other kinds that equal stored ones (5 and "5", 10 and "10.0").
  const std::vector<TVariant> probes = {
      TVariant(), 0,     1,   5,   7,    10,    14,   "",     "5",  "5.0",
      "10",       "abc", 5.0, 0.5, -0.0, "0.5", "14", "10.0", 10.0, TDateTime{5.0}};
  const std::vector<std::vector<std::string>> searches = {
      {"A"}, {"B"}, {"C"}, {"E"}, {"A", "B"}, {"B", "A"}, {"C", "A", "B"}};
  auto set_random_values = [&] {
    data.SetFieldByName("A", a_values[pick(a_values.size())]);
    data.SetFieldByName("B", b_values[pick(b_values.size())]);
    data.SetFieldByName("C", c_values[pick(c_values.size())]);
  };

  int next_id = 1;
  int searches_run = 0, found = 0, kept_by_reread = 0;
  for (int step = 0; step < 500; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::size_t op = pick(100);
    if (op < 25 || data.RecordCount() == 0) {
      data.Insert();
      data.SetFieldByName("ID", next_id++);
      set_random_values();
      if (pick(6) == 0) {
        data.Cancel();
      } else {
        data.Post();
      }
    } else if (op < 40) {
      data.SetRecNo(static_cast<int>(pick(static_cast<std::size_t>(data.RecordCount()))));
      data.Edit();
      set_random_values();
      const std::size_t how = pick(6);
      if (how == 0) {
        data.Cancel();
      } else if (how == 1) {
        data.SetFieldByName("B", std::string(11, 'x'));  // too long: the post fails
        EXPECT_THROW(data.Post(), EDatabaseError);
        data.Cancel();
      } else {
        data.Post();
      }
    } else if (op < 45) {
      data.SetRecNo(static_cast<int>(pick(static_cast<std::size_t>(data.RecordCount()))));
      const int before = data.RecordCount();
      data.Delete();
      if (data.RecordCount() == before) ++kept_by_reread;
    } else if (op < 47) {
      data.SortBy({kColumns[1 + pick(4)], kColumns[1 + pick(4)]});
    } else {
      const std::vector<std::string>& fields = searches[pick(searches.size())];
      std::vector<int> columns;
      for (const std::string& field : fields) columns.push_back(data.FieldIndex(field));
      const std::vector<TRow> rows = RowsOf(data);
      // Half the searches look for a row's own values, half for any of the probes.
      std::vector<TVariant> values;
      const std::size_t source = pick(rows.size());
      const bool from_row = pick(2) == 0;
      for (int column : columns) {
        values.push_back(from_row ? rows[source][static_cast<std::size_t>(column)]
                                  : probes[pick(probes.size())]);
      }
      const int at = static_cast<int>(pick(rows.size() + 1));  // the end position included
      data.SetRecNo(at);
      const bool next = pick(2) == 0;
      int expected = -1;
      for (std::size_t r = next ? static_cast<std::size_t>(at) + 1 : 0;
           r < rows.size() && expected < 0; ++r) {
        bool match = true;
        for (std::size_t k = 0; k < columns.size() && match; ++k) {
          match = SameValue(rows[r][static_cast<std::size_t>(columns[k])], values[k]);
        }
        if (match) expected = static_cast<int>(r);
      }
      const bool located = next ? data.LocateNext(fields, values) : data.Locate(fields, values);
      ASSERT_EQ(located, expected >= 0);
      ASSERT_EQ(data.RecNo(), expected >= 0 ? expected : at);
      ++searches_run;
      if (located) ++found;
    }
  }
  // The walk did what it is for: searches that hit and miss, and deletes of both outcomes.
  EXPECT_GT(found, 20);
  EXPECT_LT(found, searches_run);
  EXPECT_GT(kept_by_reread, 0);
  data.Close();
  transaction->Rollback();
}

// Field lookups by name, whatever buffer holds the name and across reopenings with another
// column order.
TEST_F(DataSetSearchTest, FieldNamesResolveByTheirTextWhereverItLives) {
  {
    auto ddl = NewWriteTransaction();
    NewQuery("CREATE TABLE NAMED_ROWS (ID INTEGER NOT NULL PRIMARY KEY, FIRST_NAME VARCHAR(10), "
             "LAST_NAME VARCHAR(10))",
             ddl.get())
        ->ExecQuery();
    ddl->Commit();
  }
  auto transaction = NewWriteTransaction();
  NewQuery("INSERT INTO NAMED_ROWS VALUES (1, 'Mari', 'Tamm')", transaction.get())->ExecQuery();
  TDataSet data(db_);
  data.SetTransaction(transaction.get());
  data.SetSelectSQL("SELECT ID, FIRST_NAME, LAST_NAME FROM NAMED_ROWS");
  data.Open();

  // One buffer holding one name after another, each looked up twice.
  char buffer[] = "FIRST_NAME";
  const std::string_view first(buffer, 10);
  EXPECT_EQ(data.FieldIndex(first), 1);
  EXPECT_EQ(data.FieldIndex(first), 1);
  std::memcpy(buffer, "LAST_NAME", 9);
  const std::string_view last(buffer, 9);
  EXPECT_EQ(data.FieldIndex(last), 2);
  EXPECT_EQ(data.FieldByName(last).AsString(), "Tamm");
  std::memcpy(buffer, "first_name", 10);
  EXPECT_EQ(data.FieldIndex(first), 1);
  EXPECT_EQ(data.FieldIndex(first), 1);
  EXPECT_EQ(data.FieldByName(first).AsString(), "Mari");
  std::memcpy(buffer, "FIRST_NAMX", 10);
  EXPECT_EQ(data.FieldIndex(first), -1);
  EXPECT_THROW_MSG(data.FieldByName(first), EBugCheckError, "Field FIRST_NAMX not found");

  // The same literal after reopening with the columns in another order.
  EXPECT_EQ(data.FieldByName("LAST_NAME").AsString(), "Tamm");
  data.Close();
  data.SetSelectSQL("SELECT LAST_NAME, ID FROM NAMED_ROWS");
  data.Open();
  EXPECT_EQ(data.FieldIndex("LAST_NAME"), 0);
  EXPECT_EQ(data.FieldByName("LAST_NAME").AsString(), "Tamm");
  EXPECT_EQ(data.FieldIndex("FIRST_NAME"), -1);
}

}  // namespace
}  // namespace nuvsec
