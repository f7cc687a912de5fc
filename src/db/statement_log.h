// TStatementLog: an opt-in record of the work the access layer sends to the server, for
// replaying it elsewhere (bench/statement_floor replays it straight on the OO API).
//
// Off unless the environment variable NUVSEC_STATEMENT_LOG names a file when the first
// connection, transaction or statement asks for the log; Active() is then one load of a static
// pointer. The log holds connections opened and closed, transactions started (with their
// parameter lists) and ended, and every statement execution with its text and bound values,
// and, for a cursor, how many rows were fetched from it. It never holds connection parameters,
// so no user name or password is written. The file is created afresh (mode 0600).
//
// Format: one record per line; texts and strings are length-prefixed ("<bytes>:<raw bytes>"),
// so any byte may appear in them.
//   A <conn>                         connection opened
//   D <conn>                         connection closed
//   B <tran> <conn> <params,...>     transaction started ("-" for no parameters)
//   C <tran> | R <tran>              commit | rollback
//   S <sql> <len>:<text>             statement text (positional "?" parameters), once per text
//   X <query> <tran> <sql> <count> <value>...   execution; values:
//       n (null) | i<int64> | d<double, %a> | t<days, %a> | s<len>:<bytes>
//   E <query>                        the execution just logged for <query> failed on the server
//   F <query> <rows> <0|1>           cursor closed after <rows> rows; 1 when the end was reached
//
// Thread-safe: records are written under a mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/variant.h"

namespace nuvsec {

inline constexpr const char* kStatementLogVariable = "NUVSEC_STATEMENT_LOG";

class TStatementLog {
 public:
  // The log named by NUVSEC_STATEMENT_LOG, or nullptr when it is unset or cannot be created
  // (then a line on stderr says why). Decided once per process.
  static TStatementLog* Active() {
    static TStatementLog* const log = OpenFromEnvironment();
    return log;
  }

  // Writes to `path` (created or truncated). Throws std::runtime_error when it cannot.
  explicit TStatementLog(const std::string& path);
  ~TStatementLog();
  TStatementLog(const TStatementLog&) = delete;
  TStatementLog& operator=(const TStatementLog&) = delete;

  // A new id for a connection, transaction or query (ids of all three share one counter).
  std::uint64_t NewId();

  void Attach(std::uint64_t connection);
  void Detach(std::uint64_t connection);
  void Begin(std::uint64_t transaction, std::uint64_t connection,
             const std::vector<std::string>& params);
  void Commit(std::uint64_t transaction);
  void Rollback(std::uint64_t transaction);
  // The number of a statement text; a text seen for the first time is written (S) first.
  std::uint64_t TextId(std::string_view sql);
  // An execution of the text numbered `text` (from TextId).
  void Execute(std::uint64_t query, std::uint64_t transaction, std::uint64_t text,
               const std::vector<TVariant>& values);
  void Failed(std::uint64_t query);
  void Fetched(std::uint64_t query, std::int64_t rows, bool at_end);
  void Flush();

 private:
  static TStatementLog* OpenFromEnvironment();
  void WriteLine(const std::string& line);  // under mutex_

  // Guarded by mutex_.
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::uint64_t> sql_ids_;
};

// Appends the log form of `value` (see the format above) to `out`.
void AppendLoggedValue(std::string& out, const TVariant& value);

// One record of a statement log, as read back.
struct TLoggedRecord {
  char kind = 0;                    // A, D, B, C, R, X, E or F
  std::uint64_t id = 0;             // connection (A, D), transaction (B, C, R), query (X, E, F)
  std::uint64_t owner = 0;          // B: the connection; X: the transaction
  std::uint64_t sql = 0;            // X: the statement text's number
  std::vector<std::string> params;  // B: transaction parameters
  std::vector<TVariant> values;     // X: bound values
  std::int64_t rows = 0;            // F: rows fetched
  bool at_end = false;              // F: the cursor reported its end
  std::size_t offset = 0;           // where the record starts in the log (bytes)
};

struct TLoggedWork {
  std::vector<std::string> texts;  // statement text of number n at index n - 1
  std::vector<TLoggedRecord> records;
};

// Reads a statement log. Throws std::runtime_error naming the line of the first malformed
// record.
TLoggedWork ReadStatementLog(const std::string& path);

}  // namespace nuvsec
