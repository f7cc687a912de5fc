#include "db/dataset.h"

#include <algorithm>
#include <cctype>

#include "protocol/errors.h"

namespace nuvsec {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsNumber(const TVariant& v) {
  return v.kind() == TVariant::Kind::kInteger || v.kind() == TVariant::Kind::kDouble;
}

// -1, 0, 1; nulls first; numbers by value; other kinds by text.
int Compare(const TVariant& a, const TVariant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
  if (a.kind() == TVariant::Kind::kInteger && b.kind() == TVariant::Kind::kInteger) {
    const auto x = a.AsInt64(), y = b.AsInt64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if ((IsNumber(a) || a.kind() == TVariant::Kind::kDateTime) &&
      (IsNumber(b) || b.kind() == TVariant::Kind::kDateTime)) {
    const double x = a.kind() == TVariant::Kind::kDateTime ? a.AsDateTime().days : a.AsDouble();
    const double y = b.kind() == TVariant::Kind::kDateTime ? b.AsDateTime().days : b.AsDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const std::string x = a.AsString(), y = b.AsString();
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

bool SameValue(const TVariant& a, const TVariant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (IsNumber(a) != IsNumber(b)) {
    // A number and a text are equal when the text is that number.
    try {
      return IsNumber(a) ? Compare(a, TVariant(b.AsDouble())) == 0
                         : Compare(TVariant(a.AsDouble()), b) == 0;
    } catch (const EVariantTypeCastError&) {
      return false;
    }
  }
  return Compare(a, b) == 0;
}

void TDataSet::SetGenerator(std::string field, std::string generator) {
  generator_field_ = Upper(field);
  generator_ = std::move(generator);
}

void TDataSet::SetParam(std::string_view name, TVariant value) {
  params_[Upper(name)] = std::move(value);
}

void TDataSet::Open() {
  Close();
  if (transaction_ == nullptr) throw EBugCheckError("TDataSet.Open: transaction not assigned");
  TQuery query(database_, transaction_);
  query.SetSQL(select_sql_);
  BindParams(query, {}, {});
  query.ExecQuery();
  fields_.clear();
  for (int i = 0; i < query.FieldCount(); ++i) fields_.push_back(query.FieldName(i));
  while (!query.Eof()) {
    rows_.push_back(query.Row());
    query.Next();
  }
  query.Close();
  current_ = 0;
  state_ = State::kBrowse;
}

void TDataSet::Close() noexcept {
  rows_.clear();
  buffer_.clear();
  current_ = 0;
  state_ = State::kInactive;
}

void TDataSet::SetRecNo(int index) {
  if (index < 0 || index > RecordCount()) throw EBugCheckError("TDataSet: row %d out of range", index);
  current_ = static_cast<std::size_t>(index);
}

void TDataSet::SortBy(const std::vector<std::string>& fields) {
  std::vector<int> columns;
  for (const auto& f : fields) columns.push_back(RequireField(f));
  std::stable_sort(rows_.begin(), rows_.end(), [&](const auto& a, const auto& b) {
    for (int c : columns) {
      const int r = Compare(a[c], b[c]);
      if (r != 0) return r < 0;
    }
    return false;
  });
  current_ = 0;
}

int TDataSet::FindFrom(std::size_t start, const std::vector<std::string>& fields,
                       const std::vector<TVariant>& values) const {
  if (fields.size() != values.size()) throw EBugCheckError("TDataSet.Locate: %d fields, %d values",
                                                           static_cast<int>(fields.size()),
                                                           static_cast<int>(values.size()));
  std::vector<int> columns;
  for (const auto& f : fields) columns.push_back(RequireField(f));
  for (std::size_t r = start; r < rows_.size(); ++r) {
    bool match = true;
    for (std::size_t k = 0; k < columns.size() && match; ++k)
      match = SameValue(rows_[r][columns[k]], values[k]);
    if (match) return static_cast<int>(r);
  }
  return -1;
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
  const std::string key = Upper(name);
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == key) return static_cast<int>(i);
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
  buffer_.assign(fields_.size(), TVariant());
  state_ = State::kInsert;
  if (!generator_.empty()) {
    TQuery& query = Statement("SELECT GEN_ID(" + generator_ + ", 1) FROM RDB$DATABASE");
    try {
      query.ExecQuery();
      buffer_[RequireField(generator_field_)] = query.Field(0);
      query.Close();
    } catch (...) {
      Cancel();
      throw;
    }
  }
}

void TDataSet::Edit() {
  if (state_ != State::kBrowse || Eof()) throw EBugCheckError("TDataSet.Edit: no current row");
  buffer_ = rows_[current_];
  state_ = State::kEdit;
}

void TDataSet::Post() {
  if (state_ == State::kInsert) {
    Run(insert_sql_, buffer_, buffer_);
    std::vector<TVariant> row = buffer_;
    const std::vector<TVariant> key = buffer_;
    Refresh(row, key);
    rows_.push_back(std::move(row));
    current_ = rows_.size() - 1;
  } else if (state_ == State::kEdit) {
    const std::vector<TVariant> old = rows_[current_];
    Run(modify_sql_, buffer_, old);
    std::vector<TVariant> row = buffer_;
    Refresh(row, old);
    rows_[current_] = std::move(row);
  } else {
    throw EBugCheckError("TDataSet.Post: not in edit or insert state");
  }
  buffer_.clear();
  state_ = State::kBrowse;
}

void TDataSet::Cancel() {
  if (state_ == State::kEdit || state_ == State::kInsert) state_ = State::kBrowse;
  buffer_.clear();
}

void TDataSet::Delete() {
  if (state_ != State::kBrowse || Eof()) throw EBugCheckError("TDataSet.Delete: no current row");
  const std::vector<TVariant> old = rows_[current_];
  Run(delete_sql_, old, old);
  std::vector<TVariant> row = old;
  if (!refresh_sql_.empty() && Refresh(row, old)) {
    rows_[current_] = std::move(row);
  } else {
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(current_));
  }
}

void TDataSet::BindParams(TQuery& query, const std::vector<TVariant>& current,
                          const std::vector<TVariant>& old) const {
  for (int i = 0; i < query.ParamCount(); ++i) {
    const std::string& name = query.ParamName(i);
    if (!current.empty()) {
      if (name.rfind("OLD_", 0) == 0) {
        const int index = FieldIndex(name.substr(4));
        if (index >= 0) {
          query.SetParam(i, old[index]);
          continue;
        }
      }
      const int index = FieldIndex(name);
      if (index >= 0) {
        query.SetParam(i, current[index]);
        continue;
      }
    }
    auto it = params_.find(name);
    if (it == params_.end()) throw EBugCheckError("Parameter %s has no value", name);
    query.SetParam(i, it->second);
  }
}

void TDataSet::Run(const std::string& sql, const std::vector<TVariant>& current,
                   const std::vector<TVariant>& old) {
  if (sql.empty()) throw EBugCheckError("TDataSet: statement not set");
  TQuery& query = Statement(sql);
  BindParams(query, current, old);
  query.ExecQuery();
  query.Close();
}

bool TDataSet::Refresh(std::vector<TVariant>& row, const std::vector<TVariant>& old) {
  if (refresh_sql_.empty()) return false;
  TQuery& query = Statement(refresh_sql_);
  BindParams(query, row, old);
  query.ExecQuery();
  if (query.Eof()) {
    query.Close();
    return false;
  }
  for (int i = 0; i < query.FieldCount(); ++i) {
    const int index = FieldIndex(query.FieldName(i));
    if (index >= 0) row[index] = query.Field(i);
  }
  query.Close();
  return true;
}

TQuery& TDataSet::Statement(const std::string& sql) {
  if (transaction_ == nullptr) throw EBugCheckError("TDataSet: transaction not assigned");
  auto& query = statements_[sql];
  if (query == nullptr) {
    query = std::make_unique<TQuery>(database_, transaction_);
    query->SetSQL(sql);
    query->SetReleaseStatementAfterExecute(false);
  }
  query->SetTransaction(transaction_);
  return *query;
}

}  // namespace nuvsec
