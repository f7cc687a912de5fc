/*
 * Round-trip tests for the statement log. A TStatementLog writes attach, begin, execute, failure,
 * fetch, commit, rollback and detach records, plus numbered statement texts, to a file.
 * ReadStatementLog parses that file back into its texts and its records, with kinds, owners,
 * values and byte offsets. Malformed input makes the reader throw runtime_error naming the line at
 * fault.
 */
#include "db/statement_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "support/process.h"

namespace nuvsec {
namespace {

TEST(StatementLog, ReadsBackEveryRecordAndValueExactly) {
  test::TempDir dir;
  const std::string path = dir.File("statements.log");
  // The values cover the int64 extremes, signed zero, infinities, a denormal, a date-time, and
  // strings with line breaks, an embedded NUL, text that looks like a length prefix, and UTF-8,
  // all to be read back exactly.
  const std::vector<TVariant> values = {
      TVariant(),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      0.1,
      -0.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      -1.5e300,
      std::numeric_limits<double>::denorm_min(),
      TDateTime{45000.123456789},
      std::string(),
      std::string("two words\nand a line\r\n"),
      std::string("s12:not a length X 1 2 3", 24),
      std::string("\0binary\xff", 8),
      std::string("Õpilane"),
  };
  {
    // The writer lives in its own scope, so it is gone before the file is read back.
    TStatementLog log(path);
    const std::uint64_t connection = log.NewId();
    const std::uint64_t transaction = log.NewId();
    log.Attach(connection);
    log.Begin(transaction, connection, {"write", "nowait"});
    const std::uint64_t select = log.TextId("SELECT ? FROM T\nWHERE A = 'x y'");
    log.Execute(7, transaction, select, values);
    log.Execute(8, transaction, log.TextId("UPDATE T SET A = ?"), {TVariant(1)});
    log.Failed(8);
    // Asking again for a known text returns its existing number.
    EXPECT_EQ(log.TextId("SELECT ? FROM T\nWHERE A = 'x y'"), select);  // one number per text
    log.Execute(7, transaction, select, {});
    log.Fetched(7, 12, true);
    log.Commit(transaction);
    log.Begin(transaction + 10, connection, {});
    log.Rollback(transaction + 10);
    log.Detach(connection);
  }
  const TLoggedWork work = ReadStatementLog(path);
  std::string log;
  {
    std::ifstream in(path, std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(work.texts,
            (std::vector<std::string>{"SELECT ? FROM T\nWHERE A = 'x y'", "UPDATE T SET A = ?"}));
  std::string kinds;
  for (const TLoggedRecord& record : work.records) kinds += record.kind;
  // There is one letter per call, in call order: A attach, B begin, X execute, E failed, F
  // fetched, C commit, R rollback, D detach. TextId adds to texts, not to records.
  ASSERT_EQ(kinds, "ABXXEXFCBRD");
  EXPECT_EQ(work.records[1].params, (std::vector<std::string>{"write", "nowait"}));
  // The begin record's owner is the attach record's id, and each execution's owner is its
  // transaction's id.
  EXPECT_EQ(work.records[1].owner, work.records[0].id);
  const TLoggedRecord& first = work.records[2];
  EXPECT_EQ(first.id, 7u);
  EXPECT_EQ(first.owner, work.records[1].id);
  // Text numbers count from 1 in order of first use, so the SELECT is 1 and the UPDATE is 2.
  EXPECT_EQ(first.sql, 1u);
  ASSERT_EQ(first.values.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first.values[i].kind(), values[i].kind());
    if (values[i].kind() == TVariant::Kind::kDouble) {
      // Exact, sign of zero included.
      EXPECT_EQ(std::signbit(first.values[i].AsDouble()), std::signbit(values[i].AsDouble()));
    }
    EXPECT_EQ(first.values[i], values[i]);
  }
  EXPECT_EQ(work.records[3].sql, 2u);
  EXPECT_EQ(work.records[4].id, 8u);
  EXPECT_EQ(work.records[5].sql, 1u);
  EXPECT_TRUE(work.records[5].values.empty());
  EXPECT_EQ(work.records[6].rows, 12);
  EXPECT_TRUE(work.records[6].at_end);
  EXPECT_TRUE(work.records[8].params.empty());
  // Offsets point at the records' starts: "A 1\n" is 4 bytes.
  EXPECT_EQ(work.records[0].offset, 0u);
  EXPECT_EQ(work.records[1].offset, 4u);
  // The detach is the last record, so the file from its offset onward is only "D 1\n". The
  // connection was the first NewId, which is 1.
  EXPECT_EQ(log.substr(work.records[10].offset), "D 1\n");
}

TEST(StatementLog, MalformedLogsNameTheirLine) {
  struct Row {
    const char* name;
    std::string text;
    int line;
  } rows[] = {
      {"unknown record", "A 1\nQ 2\n", 2},
      {"text longer than the log", "S 1 50:SELECT 1\n", 1},
      {"execution of an unknown text", "X 1 2 3 0\n", 1},
      {"bad value", "S 1 1:?\nX 1 2 1 1 z5\n", 2},
      {"text numbers out of order", "S 2 1:?\n", 1},
      {"missing end of line", "C 4", 1},
  };
  test::TempDir dir;
  // Each row overwrites the same file. "S 2" fails because text numbers must start at 1 and follow
  // in order, and "S 1 50:" fails because the declared length runs past the end of the log.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.File("bad.log");
    std::ofstream(path, std::ios::binary) << row.text;
    try {
      ReadStatementLog(path);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      // Only the "line N" part of the message is checked.
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(row.line)), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace nuvsec
