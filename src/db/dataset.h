// TDataSet: a row cache over one SELECT, written back through given statements.
//
// Open runs the select statement on the dataset's transaction and keeps every row in memory.
// Rows can be ordered in memory, searched by several column values (from the first row, or on
// from the row after the current one), and changed: Insert/Edit fill an edit buffer, Post runs
// the insert or modify statement and then re-reads the row with the refresh statement, Cancel
// drops the buffer, Delete runs the delete statement (and re-reads: a row the refresh still
// finds stays, updated, as with a soft delete; otherwise it leaves the cache).
//
// Searches are answered from hash indexes, one per searched column list, built on first use
// after Open or SortBy and kept right through every change of the rows (see row_search.h);
// they find the same row a scan of the rows in their current order would.
//
// A write statement may answer the re-read itself (SetRefreshFromWrites): it returns the row
// as the refresh statement would read it (RETURNING), and Post or Delete then send no refresh.
//
// Statement parameters take, by name, the current (edited) value of the column of that name;
// ":OLD_<COLUMN>" takes the value the row had before the edit (for a new row, its new value).
// Other parameters take the values given with SetParam. A new row gets its key from a
// generator when one is set: drawn when the row is created, or by the insert statement itself.
// The transaction (not owned) and the database must outlive the dataset. Not thread-safe (sync
// lock).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/variant.h"
#include "db/database.h"
#include "db/query.h"
#include "db/row_search.h"
#include "db/transaction.h"

namespace nuvsec {

class TDataSet {
 public:
  enum class State { kInactive, kBrowse, kEdit, kInsert };

  explicit TDataSet(TDatabase& database) : database_(database) {}
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  void SetTransaction(TTransaction* transaction) { transaction_ = transaction; }
  TTransaction* transaction() const { return transaction_; }
  void SetSelectSQL(std::string sql) { select_sql_ = std::move(sql); }
  void SetInsertSQL(std::string sql) { insert_sql_ = std::move(sql); }
  void SetModifySQL(std::string sql) { modify_sql_ = std::move(sql); }
  void SetDeleteSQL(std::string sql) { delete_sql_ = std::move(sql); }
  void SetRefreshSQL(std::string sql) { refresh_sql_ = std::move(sql); }
  // Where a new row's key comes from.
  enum class KeyDraw {
    kOnInsert,         // Insert draws GEN_ID(generator, 1) into the edit buffer
    kByInsertStatement // the insert statement draws it and returns it (RETURNING `field`)
  };
  // New rows get GEN_ID(generator, 1) in `field`. With kByInsertStatement a new row that is
  // dropped before its insert statement ran (Cancel, a Post that failed before the statement
  // reached the server, Close) still draws its value, so the generator hands out the same keys
  // as with kOnInsert.
  void SetGenerator(std::string field, std::string generator,
                    KeyDraw draw = KeyDraw::kOnInsert);
  // Write statements that return the column `found_column` answer the re-read themselves:
  // they return (RETURNING) the columns of the refresh statement, and `found_column` is 1 when
  // the refresh statement would find the written row. The returned columns named like fields
  // then replace the row's values, and no refresh is sent; when `found_column` is not 1 the
  // row is taken as one the refresh did not find. Write statements without that column are
  // followed by the refresh statement as before. Empty turns it off.
  void SetRefreshFromWrites(std::string found_column) {
    found_column_ = std::move(found_column);
    ++layout_;
  }
  // A parameter value for statements, used when no column has the name.
  void SetParam(std::string_view name, TVariant value);

  void Open();
  void Close() noexcept;
  bool Active() const { return state_ != State::kInactive; }
  State state() const { return state_; }

  int RecordCount() const { return static_cast<int>(rows_.size()); }
  bool Eof() const { return current_ >= rows_.size(); }
  int RecNo() const { return static_cast<int>(current_); }  // 0-based
  void SetRecNo(int index);
  void First() { current_ = 0; }
  void Next() {
    if (current_ < rows_.size()) ++current_;
  }

  // Orders the rows ascending by the columns (nulls first); stable.
  void SortBy(const std::vector<std::string>& fields);
  // Moves to the first row whose columns equal the values (null equals only null; numbers
  // compare by value); false leaves the position unchanged.
  bool Locate(const std::vector<std::string>& fields, const std::vector<TVariant>& values);
  // The same, searching on from the row after the current one.
  bool LocateNext(const std::vector<std::string>& fields, const std::vector<TVariant>& values);

  // -1 when absent. Names compare as SQL names do, ignoring ASCII case.
  int FieldIndex(std::string_view name) const;
  // The current row's value, or the edit buffer's in edit or insert state.
  const TVariant& FieldByName(std::string_view name) const;
  // Only in edit or insert state.
  void SetFieldByName(std::string_view name, TVariant value);

  void Insert();
  void Edit();
  void Post();    // failure keeps the edit state; Cancel drops it
  void Cancel();
  void Delete();  // the current row

 private:
  // A statement kept prepared, and where its parameters and result columns meet the fields,
  // worked out on first use after each Open (the field list's layout).
  struct Kept {
    std::unique_ptr<TQuery> query;
    std::uint64_t params_layout = 0;   // layout_ the parameter sources belong to; 0: none yet
    std::vector<int> param_sources;    // per parameter: see BindParams
    std::uint64_t columns_layout = 0;  // layout_ the column fields belong to; 0: none yet
    std::vector<int> column_fields;    // per result column: its field, or -1
    int found_column = -1;             // the result column named found_column_, or -1
  };
  int RequireField(std::string_view name) const;
  int FindFrom(std::size_t start, const std::vector<std::string>& fields,
               const std::vector<TVariant>& values);
  // Puts `row` at `position`, keeping the indexes right.
  void ReplaceRow(std::size_t position, TRow row);
  // Binds the statement's parameters: by name the current value of a field, the value before
  // the edit of an OLD_ field, or a SetParam value (only these when `current` is empty).
  void BindParams(Kept& kept, const std::vector<TVariant>& current,
                  const std::vector<TVariant>& old) const;
  // Maps the kept statement's result columns to fields (after it was prepared).
  void MapColumns(Kept& kept) const;
  // Runs `sql` with the row's values; the statement is left open for its returned row.
  Kept& Run(const std::string& sql, const std::vector<TVariant>& current,
            const std::vector<TVariant>& old);
  // What a write statement said about the re-read of its row.
  enum class Returned { kNothing, kFound, kNotFound };
  // Takes the written row from `query`'s answer when it returns the found column (see
  // SetRefreshFromWrites); closes the query.
  Returned TakeReturnedRow(Kept& kept, std::vector<TVariant>& row);
  // Re-reads a row; false when the refresh statement finds none.
  bool Refresh(std::vector<TVariant>& row, const std::vector<TVariant>& old);
  // The new row's key drawn on its own (KeyDraw::kByInsertStatement, a row dropped before its
  // insert ran); failures are ignored: nothing was written, and the caller reports its own.
  void DrawDroppedKey() noexcept;
  // The prepared statement of `sql` on the dataset's transaction, kept between uses.
  Kept& Statement(const std::string& sql);

  // Where a name's text lives and the field it named, for one slot of the lookup memo.
  struct NameMemo {
    const char* data = nullptr;
    std::uint64_t layout = 0;  // the layout_ `index` belongs to; 0: empty slot
    int index = -1;
  };
  static constexpr int kNameMemoBits = 6;

  TDatabase& database_;
  TTransaction* transaction_ = nullptr;
  std::string select_sql_, insert_sql_, modify_sql_, delete_sql_, refresh_sql_;
  std::string generator_field_, generator_, draw_key_sql_;
  KeyDraw key_draw_ = KeyDraw::kOnInsert;
  bool key_pending_ = false;  // a new row whose key its insert statement has not drawn yet
  std::string found_column_;
  std::map<std::string, TVariant> params_;

  State state_ = State::kInactive;
  std::vector<std::string> fields_;
  std::uint64_t layout_ = 1;  // changes with every Open
  std::vector<TRow> rows_;
  TRowIndexes indexes_{rows_};  // over rows_
  std::size_t current_ = 0;
  std::vector<TVariant> buffer_;  // edit buffer in edit and insert state
  std::map<std::string, Kept> statements_;
  // Field names come mostly as literals from a few call sites, each many times per row: a
  // name found at an address is remembered by that address (see FieldIndex).
  mutable std::array<NameMemo, std::size_t{1} << kNameMemoBits> name_memo_{};
};


}  // namespace nuvsec
