// TQuery: one statement on a transaction: named parameters, execution, result rows.
//
// The text may use ":NAME" parameters (see sql_params.h); they are bound by position
// (SetParam) or by name (SetParamByName binds every place of that name). SELECT statements
// open a cursor and fetch on demand; statements with RETURNING and executable procedures
// deliver one row; RowsAffected counts the rows inserted, updated or deleted.
//
// A prepared statement keeps its input message: the layout (one slot per parameter, typed by
// the kind of value bound to it) is built on the first execution and only refilled after,
// until a value of another kind or a longer text needs a new one. The rows-affected count
// costs a round trip to a server, so it is asked for only when RowsAffected is called (or
// before the statement it belongs to is freed).
//
// Values are TVariant: integers of every width and booleans read as integers, scaled numbers
// and floats as doubles, texts (UTF-8) and blobs as strings, dates and timestamps as TDateTime.
//
// Options: start the transaction when executing while it is inactive (default on); free the
// server statement after each execution (default on; cached queries turn it off and keep their
// statement prepared). The transaction is not owned unless handed over with
// AdoptTransaction. The database and any transaction must outlive the query; a transaction that
// is destroyed first detaches itself. Not thread-safe (sync lock).
#pragma once

#include <firebird/Interface.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/variant.h"
#include "db/fb_status.h"

namespace nuvsec {

class TDatabase;
class TStatementLog;
class TTransaction;

class TQuery {
 public:
  // Bound to `transaction`'s database when a transaction is given, else to `database`.
  TQuery(TDatabase& database, TTransaction* transaction);
  ~TQuery();  // frees the statement; never throws
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  TDatabase& database() const { return database_; }
  TTransaction* transaction() const { return transaction_; }
  // Binds another transaction (closing an open cursor); a transaction the query owned is freed.
  void SetTransaction(TTransaction* transaction);
  // The query takes `transaction` as its own and uses it.
  void AdoptTransaction(std::unique_ptr<TTransaction> transaction);
  bool OwnsTransaction() const { return owned_transaction_ != nullptr; }

  void SetStartTransactionOnExecute(bool on) { start_transaction_ = on; }
  bool StartTransactionOnExecute() const { return start_transaction_; }
  void SetReleaseStatementAfterExecute(bool on) { release_statement_ = on; }
  bool ReleaseStatementAfterExecute() const { return release_statement_; }

  // Replaces the text (unprepares; parameter values are cleared).
  void SetSQL(std::string_view sql);
  const std::string& SQL() const { return sql_; }

  // Prepares the statement (on the transaction when active). Throws EDatabaseError.
  void Prepare();
  bool Prepared() const { return statement_ != nullptr; }
  void Unprepare() noexcept;

  int ParamCount() const { return static_cast<int>(param_names_.size()); }
  const std::string& ParamName(int index) const { return param_names_.at(index); }
  bool HasParam(std::string_view name) const;
  void SetParam(int index, TVariant value);
  // Every place of the name; EBugCheckError "Parameter <NAME> not found" when there is none.
  void SetParamByName(std::string_view name, TVariant value);
  const TVariant& Param(int index) const { return param_values_.at(index); }
  void ClearParams();

  // Runs the statement; SELECT statements are positioned on their first row (Eof when none).
  void ExecQuery();
  // Whether the last ExecQuery handed the statement to the server to run; false when it failed
  // before that (starting the transaction, preparing, filling in the parameters), so nothing
  // of the statement took effect.
  bool ExecutionStarted() const { return execution_started_; }
  bool Eof() const { return !has_row_; }
  void Next();
  // Closes the cursor (and, with the release option, frees the statement).
  void Close() noexcept;
  bool Open() const { return cursor_ != nullptr || has_row_; }

  int FieldCount() const { return static_cast<int>(field_names_.size()); }
  const std::string& FieldName(int index) const { return field_names_.at(index); }
  int FieldIndex(std::string_view name) const;  // -1 when absent
  const TVariant& Field(int index) const { return row_.at(index); }
  // Moves the current row's value out; the row's place holds no value until the next fetch or
  // execution reads the row again.
  TVariant TakeField(int index) { return std::move(row_.at(index)); }
  const TVariant& FieldByName(std::string_view name) const;  // EBugCheckError when absent
  const std::vector<TVariant>& Row() const { return row_; }

  // Rows inserted, updated or deleted by the last execution (for SELECT: rows fetched so
  // far). Throws EDatabaseError when the server must be asked and the asking fails.
  std::int64_t RowsAffected() const;

  // --- for TTransaction and TDatabase ---
  void OnTransactionDestroyed(TTransaction* transaction) noexcept;
  void OnConnectionClosed(bool graceful) noexcept;

 private:
  struct Column {
    unsigned type = 0;
    int scale = 0;
    unsigned length = 0;
    unsigned offset = 0;
    unsigned null_offset = 0;
  };

  // How a parameter's value travels in the input message.
  enum class SlotKind : unsigned char {
    kDeclared,  // as the statement declares it (only nulls bound so far)
    kInteger,   // BIGINT
    kBoolean,   // BOOLEAN, from an integer
    kDouble,    // DOUBLE PRECISION
    kText,      // VARCHAR in UTF-8, up to `capacity` bytes
    kBlob,      // a blob written from a text
    kTimestamp  // TIMESTAMP
  };
  struct Slot {
    SlotKind kind = SlotKind::kDeclared;
    unsigned capacity = 0;  // kText
    unsigned offset = 0;
    unsigned null_offset = 0;
  };
  // What the statement declares for a parameter.
  struct DeclaredParam {
    unsigned type = 0;
    unsigned length = 0;  // bytes, for CHAR and VARCHAR
  };

  void EnsureActiveTransaction();
  void BuildOutputLayout();
  // The slot kind a non-null value needs for parameter `index`.
  SlotKind SlotKindFor(const TVariant& value, std::size_t index) const;
  // Makes the input layout fit the bound values (a new layout only when the current one does
  // not), then writes the values into the input buffer.
  void FillInput();
  void BuildInputLayout();
  bool OutputAllNull() const;
  void ReadRow();
  // Asks the server for the rows-affected count of the last execution when still pending.
  void SettleRowsAffected() const;
  std::string ReadBlob(const ISC_QUAD& id);
  ISC_QUAD WriteBlob(std::string_view data);
  void FreeStatement(bool graceful) noexcept;
  void LogExecute(TStatementLog& log);
  void LogCursorClosed() noexcept;
  // The status every call of this query reports into, made on first use and kept: a status
  // per call would cost an allocation from the client library's locked memory pool, several
  // times per executed statement. Calls clear what an earlier one left in it.
  Firebird::ThrowStatusWrapper* Status() const;

  // Const after construction.
  TDatabase& database_;

  TTransaction* transaction_ = nullptr;
  std::unique_ptr<TTransaction> owned_transaction_;
  bool start_transaction_ = true;
  bool release_statement_ = true;

  std::string sql_;
  std::string positional_sql_;
  std::vector<std::string> param_names_;
  std::vector<TVariant> param_values_;

  Firebird::IStatement* statement_ = nullptr;
  unsigned statement_type_ = 0;
  bool is_procedure_call_ = false;  // EXECUTE PROCEDURE
  std::vector<DeclaredParam> declared_params_;
  Firebird::IMessageMetadata* input_metadata_ = nullptr;  // the layout; null until built
  std::vector<Slot> input_slots_;
  std::vector<unsigned char> input_buffer_;
  // The text values of the execution being filled in, as they lie in param_values_.
  std::vector<std::string_view> texts_;
  Firebird::IMessageMetadata* output_metadata_ = nullptr;
  std::vector<Column> columns_;
  std::vector<std::string> field_names_;
  std::vector<unsigned char> output_buffer_;

  mutable std::unique_ptr<FbStatus> status_;  // see Status
  Firebird::IResultSet* cursor_ = nullptr;
  bool has_row_ = false;
  std::vector<TVariant> row_;
  mutable std::int64_t rows_affected_ = 0;
  mutable bool rows_affected_pending_ = false;  // the server still holds the count
  bool execution_started_ = false;  // see ExecutionStarted
  bool cursor_at_end_ = false;  // the open cursor has reported its end
  bool cursor_logged_ = false;  // the open cursor's execution is in the statement log
  std::uint64_t log_id_ = 0;  // in the statement log; 0 until first logged
  std::uint64_t log_text_id_ = 0;  // the text's number in the statement log; 0 until logged
};

// Date-time conversion between TDateTime and Firebird's date and time parts.
void DateTimeToIsc(TDateTime value, ISC_DATE& date, ISC_TIME& time);
TDateTime IscToDateTime(ISC_DATE date, ISC_TIME time);

}  // namespace nuvsec
