/*
 * Caches every row of one select and writes changes back through kept statements. Open binds the
 * select's parameters from SetParam values, reads all rows into rows_ and bumps layout_, which
 * voids every name memo slot and every Kept mapping. Insert or Edit fill buffer_; Post and Delete
 * fetch a kept statement by its SQL text (Statement), bind it (BindParams), run it, and then take
 * the row either from the statement's RETURNING answer (TakeReturnedRow) or from the refresh
 * statement (Refresh). Each change of rows_ is reported to indexes_ (Appended, Replaced) or clears
 * them, so searches stay right.
 */
#include "db/dataset.h"

#include <algorithm>
#include <cctype>

#include "base/errors.h"
#include "db/sql_params.h"

namespace nuvsec {
namespace {

// The cast to unsigned char keeps toupper defined for bytes above 127; only ASCII letters change.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A parameter's source in Kept::param_sources: a field's current value (its index), its value
// before the edit (kOldSource - index), or a SetParam value (kParamSource).
constexpr int kParamSource = -1;
// Old-value sources are encoded below kParamSource: field 0 becomes -2, and field 3 becomes -5,
// decoded as kOldSource - (-5) = 3.
constexpr int kOldSource = -2;

}  // namespace

// draw_key_sql_ is built once here; Insert (kOnInsert) and DrawDroppedKey both run it to take one
// value from the generator.
void TDataSet::SetGenerator(std::string field, std::string generator, KeyDraw draw) {
  generator_field_ = Upper(field);
  generator_ = std::move(generator);
  draw_key_sql_ = "SELECT GEN_ID(" + generator_ + ", 1) FROM RDB$DATABASE";
  key_draw_ = draw;
}

void TDataSet::SetParam(std::string_view name, TVariant value) {
  params_[Upper(name)] = std::move(value);
}

void TDataSet::Open() {
  // Close first, so a pending insert still draws its key and the old rows are gone before the new
  // select.
  Close();
  if (transaction_ == nullptr) throw EBugCheckError("TDataSet.Open: transaction not assigned");
  TQuery query(database_, transaction_);
  query.SetSQL(select_sql_);
  // No fields exist yet, so every select parameter must come from SetParam; a missing one throws
  // before anything runs.
  for (int i = 0; i < query.ParamCount(); ++i) {
    const auto it = params_.find(query.ParamName(i));
    if (it == params_.end()) throw EBugCheckError("Parameter %s has no value", query.ParamName(i));
    query.SetParam(i, it->second);
  }
  query.ExecQuery();
  fields_.clear();
  // A new select may return other columns, so cached field positions of earlier opens must no
  // longer match.
  ++layout_;
  for (int i = 0; i < query.FieldCount(); ++i) fields_.push_back(query.FieldName(i));
  while (!query.Eof()) {
    rows_.push_back(query.Row());
    query.Next();
  }
  query.Close();
  indexes_.Clear();
  current_ = 0;
  state_ = State::kBrowse;
}

void TDataSet::Close() noexcept {
  if (state_ == State::kInsert && key_pending_) DrawDroppedKey();
  key_pending_ = false;
  indexes_.Clear();
  rows_.clear();
  buffer_.clear();
  current_ = 0;
  state_ = State::kInactive;
}

void TDataSet::SetRecNo(int index) {
  // index == RecordCount is allowed: it is the Eof position.
  if (index < 0 || index > RecordCount()) throw EBugCheckError("TDataSet: row %d out of range", index);
  current_ = static_cast<std::size_t>(index);
}

void TDataSet::SortBy(const std::vector<std::string>& fields) {
  std::vector<int> columns;
  for (const auto& f : fields) columns.push_back(RequireField(f));
  // Stable: rows that compare equal keep their earlier order; the indexes are dropped because
  // every position may have changed.
  std::stable_sort(rows_.begin(), rows_.end(), [&](const auto& a, const auto& b) {
    for (int c : columns) {
      const int r = CompareValues(a[c], b[c]);
      if (r != 0) return r < 0;
    }
    return false;
  });
  indexes_.Clear();
  current_ = 0;
}

int TDataSet::FindFrom(std::size_t start, const std::vector<std::string>& fields,
                       const std::vector<TVariant>& values) {
  if (fields.size() != values.size()) throw EBugCheckError("TDataSet.Locate: %d fields, %d values",
                                                           static_cast<int>(fields.size()),
                                                           static_cast<int>(values.size()));
  std::vector<int> columns;
  columns.reserve(fields.size());
  for (const auto& f : fields) columns.push_back(RequireField(f));
  return indexes_.Find(start, columns, values);
}

bool TDataSet::Locate(const std::vector<std::string>& fields, const std::vector<TVariant>& values) {
  const int r = FindFrom(0, fields, values);
  if (r < 0) return false;
  current_ = static_cast<std::size_t>(r);
  return true;
}

bool TDataSet::LocateNext(const std::vector<std::string>& fields,
                          const std::vector<TVariant>& values) {
  const int r = FindFrom(current_ + 1, fields, values);
  if (r < 0) return false;
  current_ = static_cast<std::size_t>(r);
  return true;
}

int TDataSet::FieldIndex(std::string_view name) const {
  // A remembered address is taken only while the text there is still exactly the field's
  // name, so a reused buffer or a name spelt in another case just misses.
  const auto address = reinterpret_cast<std::uintptr_t>(name.data());
  // The name's address, multiplied and shifted down to its top kNameMemoBits bits, picks one of
  // the 64 slots; a collision just overwrites the slot.
  NameMemo& memo = name_memo_[(address * 0x9E3779B97F4A7C15u) >> (64 - kNameMemoBits)];
  // The layout test comes first, so memo.index is only used on the fields_ it was found in.
  if (memo.data == name.data() && memo.layout == layout_ && fields_[memo.index] == name) {
    return memo.index;
  }
  // Most names differ in length: only those of the same length are compared.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // The first field in column order that matches wins.
    if (fields_[i].size() == name.size() && SameName(fields_[i], name)) {
      memo = NameMemo{name.data(), layout_, static_cast<int>(i)};
      return static_cast<int>(i);
    }
  }
  return -1;
}

int TDataSet::RequireField(std::string_view name) const {
  const int index = FieldIndex(name);
  if (index < 0) throw EBugCheckError("Field %s not found", Upper(name));
  return index;
}

const TVariant& TDataSet::FieldByName(std::string_view name) const {
  const int index = RequireField(name);
  if (state_ == State::kEdit || state_ == State::kInsert) return buffer_[index];
  if (Eof()) throw EBugCheckError("TDataSet: no current row");
  return rows_[current_][index];
}

void TDataSet::SetFieldByName(std::string_view name, TVariant value) {
  if (state_ != State::kEdit && state_ != State::kInsert)
    throw EBugCheckError("TDataSet: not in edit or insert state");
  buffer_[RequireField(name)] = std::move(value);
}

void TDataSet::Insert() {
  if (state_ != State::kBrowse) throw EBugCheckError("TDataSet.Insert: dataset not browsing");
  // A new row starts all null, one value per field.
  buffer_.assign(fields_.size(), TVariant());
  state_ = State::kInsert;
  // The key is owed to the generator until the insert statement draws it; key_pending_ records
  // that debt.
  if (!generator_.empty() && key_draw_ == KeyDraw::kByInsertStatement) {
    key_pending_ = true;
  } else if (!generator_.empty()) {
    TQuery& query = *Statement(draw_key_sql_).query;
    try {
      query.ExecQuery();
      buffer_[RequireField(generator_field_)] = query.Field(0);
      query.Close();
    } catch (...) {
      // Back to browse, so a failed draw does not leave the dataset stuck in insert state;
      // key_pending_ is false here, so Cancel draws nothing.
      Cancel();
      throw;
    }
  }
}

void TDataSet::Edit() {
  if (state_ != State::kBrowse || Eof()) throw EBugCheckError("TDataSet.Edit: no current row");
  // The cached row stays unchanged until Post replaces it.
  buffer_ = rows_[current_];
  state_ = State::kEdit;
}

void TDataSet::Post() {
  if (state_ == State::kInsert) {
    std::vector<TVariant> row;
    const TQuery* executed = nullptr;  // the insert statement, once ExecQuery was called
    try {
      if (insert_sql_.empty()) throw EBugCheckError("TDataSet: statement not set");
      Kept& kept = Statement(insert_sql_);
      // A new row has no earlier values, so OLD_ parameters get the new ones.
      BindParams(kept, buffer_, buffer_);
      TQuery& query = *kept.query;
      executed = &query;
      query.ExecQuery();
      if (key_pending_) {
        key_pending_ = false;
        // The key is read by name from the insert's returned row; the query is closed before
        // throwing so it is not left open.
        const int key = query.FieldIndex(generator_field_);
        if (key < 0 || query.Eof() || query.Field(key).IsNull()) {
          query.Close();
          throw EBugCheckError("TDataSet.Post: the insert statement returned no %s",
                               generator_field_);
        }
        buffer_[RequireField(generator_field_)] = query.Field(key);
      }
      MapColumns(kept);
      if (kept.found_column >= 0) {
        // buffer_ is cleared after the post anyway; TakeReturnedRow overwrites only the returned
        // columns.
        row = std::move(buffer_);  // cleared below in any case
        TakeReturnedRow(kept, row);
      } else {
        // A copy, because Refresh overwrites row while still binding OLD_ parameters from buffer_.
        row = buffer_;
        query.Close();
        Refresh(row, buffer_);  // a new row's old values are its new ones
      }
    } catch (...) {
      if (key_pending_) {
        // A statement that reached the server has drawn the key, whatever became of it.
        if (executed != nullptr && executed->ExecutionStarted()) {
          key_pending_ = false;
        } else {
          // Nothing reached the server, so one value is drawn now to keep the generator sequence
          // as with kOnInsert.
          DrawDroppedKey();
        }
      }
      throw;
    }
    rows_.push_back(std::move(row));
    // The new row is last, so the indexes only add it; the cursor moves onto it.
    indexes_.Appended();
    current_ = rows_.size() - 1;
  } else if (state_ == State::kEdit) {
    // The cached row still holds the pre-edit values that OLD_ parameters bind to.
    const std::vector<TVariant>& old = rows_[current_];
    Kept& kept = Run(modify_sql_, buffer_, old);
    std::vector<TVariant> row = buffer_;
    // Unlike Delete, an edited row stays in the cache even when the re-read does not find it; it
    // then keeps the buffer's values.
    if (TakeReturnedRow(kept, row) == Returned::kNothing) Refresh(row, old);
    ReplaceRow(current_, std::move(row));
  } else {
    throw EBugCheckError("TDataSet.Post: not in edit or insert state");
  }
  buffer_.clear();
  state_ = State::kBrowse;
}

void TDataSet::Cancel() {
  // Outside edit and insert the state is left as it was; only the buffer is dropped.
  if (state_ == State::kInsert && key_pending_) DrawDroppedKey();
  key_pending_ = false;
  if (state_ == State::kEdit || state_ == State::kInsert) state_ = State::kBrowse;
  buffer_.clear();
}

void TDataSet::Delete() {
  if (state_ != State::kBrowse || Eof()) throw EBugCheckError("TDataSet.Delete: no current row");
  // A copy: the cached row is replaced or erased below while its values are still needed.
  const std::vector<TVariant> old = rows_[current_];
  Kept& kept = Run(delete_sql_, old, old);
  std::vector<TVariant> row = old;
  const Returned returned = TakeReturnedRow(kept, row);
  // A row stays only when the returned found column says 1, or, with no such column, when a
  // refresh statement exists and finds it; with no refresh statement the row always leaves the
  // cache.
  const bool found = returned == Returned::kFound ||
                     (returned == Returned::kNothing && !refresh_sql_.empty() && Refresh(row, old));
  if (found) {
    ReplaceRow(current_, std::move(row));
  } else {
    // The cursor now stands on the following row, or at Eof when the last row was deleted.
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(current_));
    // Every later row moved up: the indexes are rebuilt by the next search.
    indexes_.Clear();
  }
}

void TDataSet::ReplaceRow(std::size_t position, TRow row) {
  // After the swap `row` holds the replaced values, so the indexes get both the position and the
  // row that used to be there.
  std::swap(rows_[position], row);
  indexes_.Replaced(position, row);
}

void TDataSet::BindParams(Kept& kept, const std::vector<TVariant>& current,
                          const std::vector<TVariant>& old) const {
  TQuery& query = *kept.query;
  // Sources are worked out once per layout and kept with the statement.
  if (kept.params_layout != layout_) {
    kept.param_sources.assign(query.ParamCount(), kParamSource);
    for (int i = 0; i < query.ParamCount(); ++i) {
      const std::string& name = query.ParamName(i);
      // OLD_X counts as an old value only when X is a field; otherwise the whole name is matched
      // as a field or a SetParam value.
      if (name.rfind("OLD_", 0) == 0) {
        const int index = FieldIndex(std::string_view(name).substr(4));
        if (index >= 0) {
          kept.param_sources[i] = kOldSource - index;
          continue;
        }
      }
      const int index = FieldIndex(name);
      if (index >= 0) kept.param_sources[i] = index;
    }
    kept.params_layout = layout_;
  }
  for (int i = 0; i < query.ParamCount(); ++i) {
    // With no current values every parameter comes from SetParam, so the field positions are never
    // used on an empty vector.
    const int source = current.empty() ? kParamSource : kept.param_sources[i];
    if (source >= 0) {
      query.SetParam(i, current[source]);
    } else if (source <= kOldSource) {
      query.SetParam(i, old[kOldSource - source]);
    } else {
      const auto it = params_.find(query.ParamName(i));
      if (it == params_.end()) throw EBugCheckError("Parameter %s has no value", query.ParamName(i));
      query.SetParam(i, it->second);
    }
  }
}

void TDataSet::MapColumns(Kept& kept) const {
  const TQuery& query = *kept.query;
  // The column count is also compared: the statement's columns are known only once it has been
  // prepared.
  if (kept.columns_layout == layout_ &&
      kept.column_fields.size() == static_cast<std::size_t>(query.FieldCount())) {
    return;
  }
  kept.column_fields.assign(query.FieldCount(), -1);
  for (int i = 0; i < query.FieldCount(); ++i) kept.column_fields[i] = FieldIndex(query.FieldName(i));
  // The found column is looked up among the statement's result columns, not among the dataset's
  // fields.
  kept.found_column = found_column_.empty() ? -1 : query.FieldIndex(found_column_);
  kept.columns_layout = layout_;
}

TDataSet::Kept& TDataSet::Run(const std::string& sql, const std::vector<TVariant>& current,
                              const std::vector<TVariant>& old) {
  if (sql.empty()) throw EBugCheckError("TDataSet: statement not set");
  Kept& kept = Statement(sql);
  BindParams(kept, current, old);
  kept.query->ExecQuery();
  return kept;
}

TDataSet::Returned TDataSet::TakeReturnedRow(Kept& kept, std::vector<TVariant>& row) {
  TQuery& query = *kept.query;
  MapColumns(kept);
  const int found = kept.found_column;
  if (found < 0) {
    query.Close();
    return Returned::kNothing;
  }
  // No row (the statement wrote none) or a found column other than 1: the refresh would not
  // find the row.
  Returned result = Returned::kNotFound;
  // Null, zero or any other number, or no row at all, all count as not found; the found column
  // itself and columns naming no field are skipped.
  if (!query.Eof() && query.Field(found).kind() == TVariant::Kind::kInteger &&
      query.Field(found).AsInt64() == 1) {
    for (int i = 0; i < query.FieldCount(); ++i) {
      const int index = kept.column_fields[i];
      if (i != found && index >= 0) row[index] = query.TakeField(i);
    }
    result = Returned::kFound;
  }
  query.Close();
  return result;
}

void TDataSet::DrawDroppedKey() noexcept {
  key_pending_ = false;
  // With no connection no value can be drawn; this runs from Close and from catch blocks, hence
  // noexcept.
  if (!database_.Connected()) return;
  try {
    TQuery& query = *Statement(draw_key_sql_).query;
    query.ExecQuery();
    query.Close();
  } catch (...) {
    // Nothing was written; the failure that dropped the row is the one to report.
  }
}

bool TDataSet::Refresh(std::vector<TVariant>& row, const std::vector<TVariant>& old) {
  if (refresh_sql_.empty()) return false;
  Kept& kept = Run(refresh_sql_, row, old);
  TQuery& query = *kept.query;
  // No row leaves `row` untouched and reports false.
  if (query.Eof()) {
    query.Close();
    return false;
  }
  MapColumns(kept);
  for (int i = 0; i < query.FieldCount(); ++i) {
    const int index = kept.column_fields[i];
    if (index >= 0) row[index] = query.TakeField(i);
  }
  query.Close();
  return true;
}

TDataSet::Kept& TDataSet::Statement(const std::string& sql) {
  if (transaction_ == nullptr) throw EBugCheckError("TDataSet: transaction not assigned");
  // Statements are kept by their exact SQL text; the first use default-constructs the entry and
  // prepares a query for it.
  Kept& kept = statements_[sql];
  if (kept.query == nullptr) {
    kept.query = std::make_unique<TQuery>(database_, transaction_);
    kept.query->SetSQL(sql);
    kept.query->SetReleaseStatementAfterExecute(false);
  }
  // Set on each use, since SetTransaction may have changed the transaction since the statement was
  // kept.
  kept.query->SetTransaction(transaction_);
  return kept;
}

}  // namespace nuvsec
