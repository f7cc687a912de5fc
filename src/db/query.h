// TQuery: one statement on a transaction: named parameters, execution, result rows.
//
// The text may use ":NAME" parameters (see sql_params.h); they are bound by position
// (SetParam) or by name (SetParamByName binds every place of that name). SELECT statements
// open a cursor and fetch on demand; statements with RETURNING and executable procedures
// deliver one row; RowsAffected counts the rows inserted, updated or deleted.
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

namespace nuvsec {

class TDatabase;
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
  bool Eof() const { return !has_row_; }
  void Next();
  // Closes the cursor (and, with the release option, frees the statement).
  void Close() noexcept;
  bool Open() const { return cursor_ != nullptr || has_row_; }

  int FieldCount() const { return static_cast<int>(field_names_.size()); }
  const std::string& FieldName(int index) const { return field_names_.at(index); }
  int FieldIndex(std::string_view name) const;  // -1 when absent
  const TVariant& Field(int index) const { return row_.at(index); }
  const TVariant& FieldByName(std::string_view name) const;  // EBugCheckError when absent
  const std::vector<TVariant>& Row() const { return row_; }

  std::int64_t RowsAffected() const { return rows_affected_; }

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

  void EnsureActiveTransaction();
  void BuildOutputLayout();
  std::vector<unsigned char> BuildInput(Firebird::IMessageMetadata** metadata);
  void ReadRow();
  std::string ReadBlob(const ISC_QUAD& id);
  ISC_QUAD WriteBlob(const std::string& data);
  void FreeStatement(bool graceful) noexcept;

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
  Firebird::IMessageMetadata* output_metadata_ = nullptr;
  std::vector<Column> columns_;
  std::vector<std::string> field_names_;
  std::vector<unsigned char> output_buffer_;

  Firebird::IResultSet* cursor_ = nullptr;
  bool has_row_ = false;
  std::vector<TVariant> row_;
  std::int64_t rows_affected_ = 0;
};

// Date-time conversion between TDateTime and Firebird's date and time parts.
void DateTimeToIsc(TDateTime value, ISC_DATE& date, ISC_TIME& time);
TDateTime IscToDateTime(ISC_DATE date, ISC_TIME time);

}  // namespace nuvsec
