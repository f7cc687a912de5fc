/*
 * Runs one SQL statement at a time through the Firebird object API and turns its results into
 * TVariant rows. SetSQL rewrites named parameters as positional ones, and Prepare compiles the
 * statement and fixes an output message layout. ExecQuery then fills an input message, whose
 * layout is rebuilt only when the bound values no longer fit it, and either opens a cursor
 * (selects) or executes directly. ReadRow decodes each fetched row into row_, while rows affected
 * are asked of the server only on demand. Close, FreeStatement and the transaction and connection
 * callbacks release the cursor, statement and metadata interfaces, and executions and cursor
 * closes are reported to the active statement log.
 */
#include "db/query.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/errors.h"
#include "db/database.h"
#include "db/fb_status.h"
#include "db/sql_params.h"
#include "db/statement_log.h"
#include "db/transaction.h"

namespace nuvsec {

using Firebird::FbException;
using Firebird::IMessageMetadata;
using Firebird::IMetadataBuilder;
using Firebird::IStatement;

namespace {

// Days from Firebird's day 0 (1858-11-17) to TDateTime's day 0 (1899-12-30).
constexpr int kIscDateOffset = 15018;
// ISC_TIME values count fractions of a second at ISC_TIME_SECONDS_PRECISION per second, so this is
// the number of time units in one day, used both to encode and to decode the fraction of a
// TDateTime.
constexpr double kTimeUnitsPerDay = 86400.0 * ISC_TIME_SECONDS_PRECISION;
// Character set id given to every text parameter slot in BuildInputLayout, so the server reads the
// bytes as UTF-8.
constexpr unsigned kCharsetUtf8 = 4;
// The longest VARCHAR a message can carry.
constexpr std::size_t kMaxTextParam = 32765;

// Upper-cases byte by byte with std::toupper; used for field names, error messages and the EXECUTE
// prefix check.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reads a value from a message buffer at any offset; memcpy avoids alignment and aliasing
// requirements on the byte buffer.
template <typename T>
T Load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void Store(unsigned char* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

}  // namespace

// Splits TDateTime days into a whole day (floor) and a time fraction rounded to the nearest unit.
// Rounding can reach a full day: days 4.99999999999 rounds up to kTimeUnitsPerDay, so it becomes
// day 5, time 0. Because floor is used, days -0.25 gives day -1 with time 0.75 of a day.
void DateTimeToIsc(TDateTime value, ISC_DATE& date, ISC_TIME& time) {
  double day = std::floor(value.days);
  double units = std::round((value.days - day) * kTimeUnitsPerDay);
  if (units >= kTimeUnitsPerDay) {
    day += 1;
    units = 0;
  }
  // TDateTime day 0 becomes ISC date 15018; day 1 becomes 15019.
  date = static_cast<ISC_DATE>(day) + kIscDateOffset;
  time = static_cast<ISC_TIME>(units);
}

// The inverse of DateTimeToIsc: whole days shifted back by the offset plus the time as a fraction
// of a day, with no rounding.
TDateTime IscToDateTime(ISC_DATE date, ISC_TIME time) {
  return TDateTime{static_cast<double>(date - kIscDateOffset) +
                   static_cast<double>(time) / kTimeUnitsPerDay};
}

// When a transaction is given, its database is used instead of the argument, so the query and its
// transaction share one database; registration is undone last in the destructor.
TQuery::TQuery(TDatabase& database, TTransaction* transaction)
    : database_(transaction != nullptr ? transaction->database() : database) {
  database_.Register(this);
  if (transaction != nullptr) SetTransaction(transaction);
}

TQuery::~TQuery() {
  rows_affected_pending_ = false;  // nobody can ask any more
  // Close and FreeStatement run while the transaction is still attached, and Unregister runs only
  // after every interface is released.
  Close();
  FreeStatement(true);
  if (transaction_ != nullptr) transaction_->DetachQuery(this);
  transaction_ = nullptr;
  owned_transaction_.reset();
  database_.Unregister(this);
}

// Any open cursor belongs to the old transaction, so it is closed before switching. An owned
// transaction that is being replaced is destroyed last; by then transaction_ already names the new
// one, so OnTransactionDestroyed ignores it.
void TQuery::SetTransaction(TTransaction* transaction) {
  if (transaction == transaction_) return;
  Close();
  if (transaction_ != nullptr) transaction_->DetachQuery(this);
  transaction_ = transaction;
  if (transaction_ != nullptr) transaction_->AttachQuery(this);
  if (owned_transaction_ != nullptr && owned_transaction_.get() != transaction) {
    owned_transaction_.reset();
  }
}

// SetTransaction runs before ownership is taken, so a previously owned transaction is dropped
// first; the query then owns the new one until it is replaced or the query is destroyed.
void TQuery::AdoptTransaction(std::unique_ptr<TTransaction> transaction) {
  TTransaction* raw = transaction.get();
  SetTransaction(raw);
  owned_transaction_ = std::move(transaction);
}

// New SQL invalidates the prepared statement and its layouts, so both are freed, and log_text_id_
// is reset so the log registers the new text on the next execution.
void TQuery::SetSQL(std::string_view sql) {
  Close();
  FreeStatement(true);
  sql_ = std::string(sql);
  log_text_id_ = 0;
  TParsedSql parsed = ParseNamedParams(sql_);
  positional_sql_ = std::move(parsed.text);
  // Leading blanks and parentheses are skipped before the check, so "  (execute procedure P"
  // counts as a procedure call; the eight compared characters include the trailing space.
  std::size_t start = positional_sql_.find_first_not_of(" \t\r\n(");
  is_procedure_call_ = start != std::string::npos &&
                       Upper(positional_sql_.substr(start, 8)) == "EXECUTE ";
  param_names_ = std::move(parsed.names);
  // One null value per placeholder; a name that appears several times in the SQL has several
  // entries.
  param_values_.assign(param_names_.size(), TVariant());
}

bool TQuery::HasParam(std::string_view name) const {
  for (const std::string& n : param_names_)
    if (SameName(n, name)) return true;
  return false;
}

// Index is positional, counted over placeholders, so a repeated name occupies several indexes.
void TQuery::SetParam(int index, TVariant value) {
  if (index < 0 || index >= ParamCount())
    throw EBugCheckError("Parameter index %d out of range", index);
  param_values_[index] = std::move(value);
}

// With names A, B, A and name A: at i=0 last becomes 0; at i=2 position 0 gets a copy and last
// becomes 2; after the loop the value is moved into position 2. No match throws.
void TQuery::SetParamByName(std::string_view name, TVariant value) {
  // Every place but the last gets a copy; the last takes the value itself.
  std::size_t last = param_names_.size();
  for (std::size_t i = 0; i < param_names_.size(); ++i) {
    if (!SameName(param_names_[i], name)) continue;
    if (last < param_names_.size()) param_values_[last] = value;
    last = i;
  }
  if (last == param_names_.size()) throw EBugCheckError("Parameter %s not found", Upper(name));
  param_values_[last] = std::move(value);
}

void TQuery::ClearParams() { param_values_.assign(param_names_.size(), TVariant()); }

// Linear search returning the first match, or -1; field names were upper-cased in
// BuildOutputLayout.
int TQuery::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < field_names_.size(); ++i)
    if (SameName(field_names_[i], name)) return static_cast<int>(i);
  return -1;
}

const TVariant& TQuery::FieldByName(std::string_view name) const {
  const int index = FieldIndex(name);
  if (index < 0) throw EBugCheckError("Field %s not found", Upper(name));
  // at() throws if no row layout has been built for this index.
  return row_.at(index);
}

// Created on first use and reused by every server call of this query, hence mutable.
Firebird::ThrowStatusWrapper* TQuery::Status() const {
  if (status_ == nullptr) status_ = std::make_unique<FbStatus>(database_.master());
  return status_->get();
}

// No-op once a statement exists. The input message layout is not built here; FillInput builds it
// lazily from the bound values.
void TQuery::Prepare() {
  if (Prepared()) return;
  Firebird::IAttachment* attachment = database_.attachment();
  Firebird::ThrowStatusWrapper* const status = Status();
  Firebird::ITransaction* scratch = nullptr;
  try {
    Firebird::ITransaction* tra = transaction_ != nullptr ? transaction_->handle() : nullptr;
    if (tra == nullptr) {
      // The server prepares only within a transaction; an inactive one of the query's stays
      // inactive until the statement runs, so a short read-only one of our own serves.
      static const unsigned char kScratchTpb[] = {isc_tpb_version3, isc_tpb_read,
                                                  isc_tpb_read_committed, isc_tpb_rec_version};
      scratch = attachment->startTransaction(status, sizeof kScratchTpb, kScratchTpb);
      tra = scratch;
    }
    statement_ = attachment->prepare(status, tra, 0, positional_sql_.c_str(),
                                     static_cast<unsigned>(database_.SQLDialect()),
                                     IStatement::PREPARE_PREFETCH_METADATA);
    // Statement type decides in ExecQuery whether a cursor is opened or the statement is executed
    // directly.
    statement_type_ = statement_->getType(status);
    BuildOutputLayout();
    IMessageMetadata* input = statement_->getInputMetadata(status);
    const unsigned count = input->getCount(status);
    // Declared types and lengths drive SlotKindFor and the text capacities in BuildInputLayout.
    declared_params_.assign(count, DeclaredParam{});
    for (unsigned i = 0; i < count; ++i) {
      // The low bit of a Firebird type code marks nullability; clearing it leaves the plain type
      // for comparisons.
      declared_params_[i].type = input->getType(status, i) & ~1u;
      declared_params_[i].length = input->getLength(status, i);
    }
    input->release();
    // The scratch transaction is committed once preparing is done; the prepared statement stays
    // usable with other transactions.
    if (scratch != nullptr) {
      scratch->commit(status);
      scratch = nullptr;
    }
  } catch (const FbException& e) {
    // False: the server is not asked to free a statement that may be half made; the local
    // interfaces are only released.
    FreeStatement(false);
    if (scratch != nullptr) scratch->release();
    database_.RaiseStatus(e);
  }
}

// Coerces the described output so ReadRow sees few types: unscaled SHORT, LONG and INT64 become
// INT64; scaled ones become DOUBLE with scale 0, so the server converts them (NUMERIC stored as
// 1234 with scale -2 arrives as 12.34); float types become DOUBLE. Other types stay as described.
// Field names are the upper-cased alias, or the field name when the alias is empty.
void TQuery::BuildOutputLayout() {
  Firebird::ThrowStatusWrapper* const status = Status();
  IMessageMetadata* described = statement_->getOutputMetadata(status);
  const unsigned count = described->getCount(status);
  IMetadataBuilder* builder = described->getBuilder(status);
  field_names_.clear();
  for (unsigned i = 0; i < count; ++i) {
    const char* alias = described->getAlias(status, i);
    const char* field = described->getField(status, i);
    field_names_.push_back(Upper(alias != nullptr && *alias != 0 ? alias : field));
    const unsigned type = described->getType(status, i) & ~1u;
    const int scale = described->getScale(status, i);
    switch (type) {
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64:
        if (scale == 0) {
          builder->setType(status, i, SQL_INT64);
          builder->setLength(status, i, sizeof(ISC_INT64));
        } else {
          builder->setType(status, i, SQL_DOUBLE);
          builder->setLength(status, i, sizeof(double));
          builder->setScale(status, i, 0);
        }
        break;
      case SQL_FLOAT:
      case SQL_D_FLOAT:
      case SQL_DOUBLE:
        builder->setType(status, i, SQL_DOUBLE);
        builder->setLength(status, i, sizeof(double));
        break;
      default:
        break;
    }
  }
  IMessageMetadata* coerced = builder->getMetadata(status);
  builder->release();
  described->release();
  // A layout from an earlier prepare is released before being replaced.
  if (output_metadata_ != nullptr) output_metadata_->release();
  output_metadata_ = coerced;
  // Offsets and null offsets are taken from the coerced layout, not the described one, because
  // that layout decides where the server writes each value.
  columns_.assign(count, Column{});
  for (unsigned i = 0; i < count; ++i) {
    columns_[i].type = coerced->getType(status, i) & ~1u;
    columns_[i].scale = coerced->getScale(status, i);
    columns_[i].length = coerced->getLength(status, i);
    columns_[i].offset = coerced->getOffset(status, i);
    columns_[i].null_offset = coerced->getNullOffset(status, i);
  }
  output_buffer_.assign(coerced->getMessageLength(status), 0);
  row_.assign(count, TVariant());
}

// A transaction must be attached; an inactive one is started only when start_transaction_ allows
// it, otherwise execution fails.
void TQuery::EnsureActiveTransaction() {
  if (transaction_ == nullptr)
    throw EDatabaseError(ComposeStatusLine("Transaction not assigned"), 0);
  if (transaction_->Active()) return;
  if (!start_transaction_) throw EDatabaseError(ComposeStatusLine("Transaction not active"), 0);
  transaction_->StartTransaction();
}

// The slot kind comes from the value, refined by the declared type: an integer sent to a BOOLEAN
// parameter uses a boolean slot, a string sent to a BLOB parameter is written as a blob. A null
// has no kind of its own and returns kDeclared.
TQuery::SlotKind TQuery::SlotKindFor(const TVariant& value, std::size_t index) const {
  const unsigned declared = declared_params_[index].type;
  switch (value.kind()) {
    case TVariant::Kind::kInteger:
      return declared == SQL_BOOLEAN ? SlotKind::kBoolean : SlotKind::kInteger;
    case TVariant::Kind::kDouble: return SlotKind::kDouble;
    case TVariant::Kind::kString: return declared == SQL_BLOB ? SlotKind::kBlob : SlotKind::kText;
    case TVariant::Kind::kDateTime: return SlotKind::kTimestamp;
    case TVariant::Kind::kNull: break;
  }
  return SlotKind::kDeclared;
}

void TQuery::FillInput() {
  const std::size_t count = declared_params_.size();
  if (count != param_values_.size()) {
    throw EBugCheckError("Statement has %d parameters, %d bound", static_cast<int>(count),
                         static_cast<int>(param_values_.size()));
  }
  // The texts, read once for the check and the copy.
  texts_.resize(count);
  // With no layout yet, fits starts false and the layout is built below.
  bool fits = input_metadata_ != nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const TVariant& value = param_values_[i];
    const std::string* text = value.IfString();
    texts_[i] = text != nullptr ? std::string_view(*text) : std::string_view();
    // After a mismatch the loop still runs to the end so that every entry of texts_ is filled,
    // because BuildInputLayout reads the text sizes.
    if (!fits || value.IsNull()) continue;  // a null fits any slot
    const Slot& slot = input_slots_[i];
    fits = SlotKindFor(value, i) == slot.kind &&
           (slot.kind != SlotKind::kText || texts_[i].size() <= slot.capacity);
  }
  if (!fits) BuildInputLayout();

  unsigned char* base = input_buffer_.data();
  for (std::size_t i = 0; i < count; ++i) {
    const TVariant& value = param_values_[i];
    const Slot& slot = input_slots_[i];
    unsigned char* data = base + slot.offset;
    if (value.IsNull()) {
      // A null indicator of -1 marks SQL NULL; the data bytes of that slot are left as they are.
      Store<ISC_SHORT>(base + slot.null_offset, -1);
      continue;
    }
    Store<ISC_SHORT>(base + slot.null_offset, 0);
    switch (slot.kind) {
      // A boolean slot holds a single byte, 1 for any nonzero value.
      case SlotKind::kBoolean:
        *data = value.AsInt64() != 0 ? 1 : 0;
        break;
      case SlotKind::kInteger:
        Store<ISC_INT64>(data, value.AsInt64());
        break;
      case SlotKind::kDouble:
        Store<double>(data, value.AsDouble());
        break;
      case SlotKind::kText: {
        const std::string_view text = texts_[i];
        // VARYING layout is a two-byte length followed by the bytes; the capacity check above
        // guarantees the text fits.
        Store<ISC_USHORT>(data, static_cast<ISC_USHORT>(text.size()));
        std::memcpy(data + sizeof(ISC_USHORT), text.data(), text.size());
        break;
      }
      case SlotKind::kTimestamp: {
        ISC_TIMESTAMP ts;
        DateTimeToIsc(value.AsDateTime(), ts.timestamp_date, ts.timestamp_time);
        Store<ISC_TIMESTAMP>(data, ts);
        break;
      }
      case SlotKind::kBlob:
        // A new blob is created in the current transaction on each execution, and only its id goes
        // into the message.
        Store<ISC_QUAD>(data, WriteBlob(texts_[i]));
        break;
      case SlotKind::kDeclared:
        // Only a null reaches a declared slot: a value has a kind of its own.
        throw EBugCheckError("Parameter %d has no slot for its value", static_cast<int>(i));
    }
  }
}

// Picks a slot kind per parameter, then asks the server for a matching message layout. Text
// capacity starts at the declared length capped at 512, or 32 for non-text columns, and grows to
// the old capacity and the current text. Example: declared length 100 and a 40-byte text give 100;
// a later 150-byte text fails the fit check in FillInput and rebuilds with max(100, 100, 150) =
// 150.
void TQuery::BuildInputLayout() {
  const std::size_t count = declared_params_.size();
  std::vector<Slot> slots(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TVariant& value = param_values_[i];
    const Slot* old = input_metadata_ != nullptr ? &input_slots_[i] : nullptr;
    Slot& slot = slots[i];
    // A null keeps the slot it had, so values and nulls that alternate need one layout.
    slot.kind = value.IsNull() ? (old != nullptr ? old->kind : SlotKind::kDeclared)
                               : SlotKindFor(value, i);
    if (slot.kind != SlotKind::kText) continue;
    // Room for the longest text the column takes (within reason), so most texts fit the
    // first layout; a longer one gets a new layout.
    const DeclaredParam& declared = declared_params_[i];
    const bool declared_text = declared.type == SQL_TEXT || declared.type == SQL_VARYING;
    std::size_t capacity = declared_text ? std::min(declared.length, 512u) : 32;
    if (old != nullptr && old->kind == SlotKind::kText) {
      capacity = std::max<std::size_t>(capacity, old->capacity);
    }
    // At least one byte, so a text slot never has zero length.
    capacity = std::max<std::size_t>(capacity, 1);
    if (!value.IsNull()) {
      const std::size_t size = texts_[i].size();
      // A text longer than kMaxTextParam cannot be carried in a VARYING slot, so the error names
      // the parameter and both sizes.
      if (size > kMaxTextParam) {
        throw EDatabaseError(
            ComposeStatusLine(fmt::format("Text parameter {} is {} bytes long; at most {} fit",
                                          param_names_[i], size, kMaxTextParam)),
            0);
      }
      capacity = std::max(capacity, size);
    }
    slot.capacity = static_cast<unsigned>(capacity);
  }

  Firebird::ThrowStatusWrapper* const status = Status();
  IMessageMetadata* described = nullptr;
  IMetadataBuilder* builder = nullptr;
  IMessageMetadata* layout = nullptr;
  try {
    described = statement_->getInputMetadata(status);
    builder = described->getBuilder(status);
    for (unsigned i = 0; i < count; ++i) {
      switch (slots[i].kind) {
        case SlotKind::kDeclared:
          // A kDeclared slot keeps the declared type; only a parameter declared SQL_NULL gets a
          // one-byte VARYING so the message has a concrete slot for it.
          if (declared_params_[i].type == SQL_NULL) {
            builder->setType(status, i, SQL_VARYING);
            builder->setLength(status, i, 1);
          }
          break;
        case SlotKind::kInteger:
          builder->setType(status, i, SQL_INT64);
          builder->setLength(status, i, sizeof(ISC_INT64));
          // Scale 0 means the integer is sent as is and the server converts it to the parameter's
          // declared type.
          builder->setScale(status, i, 0);
          break;
        case SlotKind::kDouble:
          builder->setType(status, i, SQL_DOUBLE);
          builder->setLength(status, i, sizeof(double));
          builder->setScale(status, i, 0);
          break;
        case SlotKind::kText:
          builder->setType(status, i, SQL_VARYING);
          builder->setLength(status, i, slots[i].capacity);
          builder->setCharSet(status, i, kCharsetUtf8);
          break;
        case SlotKind::kTimestamp:
          builder->setType(status, i, SQL_TIMESTAMP);
          builder->setLength(status, i, sizeof(ISC_TIMESTAMP));
          break;
        // These kinds arise only when the declared type is BOOLEAN or BLOB, so the declared slot
        // already matches.
        case SlotKind::kBoolean:
        case SlotKind::kBlob:
          break;  // as declared
      }
    }
    layout = builder->getMetadata(status);
    for (unsigned i = 0; i < count; ++i) {
      slots[i].offset = layout->getOffset(status, i);
      slots[i].null_offset = layout->getNullOffset(status, i);
    }
    // The buffer is zeroed at its new size; FillInput then writes every indicator and value.
    input_buffer_.assign(layout->getMessageLength(status), 0);
  } catch (const FbException& e) {
    // Only what was obtained before the failure is released.
    if (layout != nullptr) layout->release();
    if (builder != nullptr) builder->release();
    if (described != nullptr) described->release();
    database_.RaiseStatus(e);
  }
  builder->release();
  described->release();
  // The new layout and slots replace the old ones only after the whole build succeeded, so a
  // failure leaves the previous layout in place.
  if (input_metadata_ != nullptr) input_metadata_->release();
  input_metadata_ = layout;
  input_slots_ = std::move(slots);
}

// The transaction is made active before Prepare, so Prepare uses the real transaction rather than
// a scratch one. The executing flag marks a failure inside the server call itself; only such a
// failure is reported to the log as Failed.
void TQuery::ExecQuery() {
  Close();
  rows_affected_ = 0;
  rows_affected_pending_ = false;
  execution_started_ = false;
  EnsureActiveTransaction();
  Prepare();
  Firebird::ThrowStatusWrapper* const status = Status();
  TStatementLog* const log = TStatementLog::Active();
  bool executing = false;  // inside the server call that runs the statement
  try {
    FillInput();
    Firebird::ITransaction* tra = transaction_->handle();
    if (log != nullptr) LogExecute(*log);
    // Set before the server call, so it is true even when the call then fails.
    execution_started_ = true;
    if (statement_type_ == isc_info_sql_stmt_select ||
        statement_type_ == isc_info_sql_stmt_select_for_upd) {
      executing = true;
      cursor_ = statement_->openCursor(status, tra, input_metadata_, input_buffer_.data(),
                                       output_metadata_, 0);
      executing = false;
      // Fetches the first row at once, so has_row_ and row_ reflect the result as soon as
      // ExecQuery returns.
      Next();
    } else {
      const bool has_output = !columns_.empty();
      executing = true;
      statement_->execute(status, tra, input_metadata_, input_buffer_.data(),
                          has_output ? output_metadata_ : nullptr,
                          has_output ? output_buffer_.data() : nullptr);
      executing = false;
      // The affected count is asked of the server only when RowsAffected or SettleRowsAffected
      // needs it.
      rows_affected_pending_ = true;
      if (has_output) {
        if (is_procedure_call_) {
          // A procedure call with output parameters yields exactly one row of those parameters.
          has_row_ = true;
        } else {
          // DML with RETURNING (which reports itself as a procedure call) writes at most one
          // row, and without one every returned value is null: a value shows the row exists,
          // and only all nulls need the count.
          has_row_ = !OutputAllNull();
          if (has_row_) {
            rows_affected_ = 1;
            rows_affected_pending_ = false;
          } else {
            SettleRowsAffected();
            has_row_ = rows_affected_ > 0;
          }
        }
        if (has_row_) ReadRow();
      }
      // With release_statement_, a statement that left no row to read is freed now; one with a row
      // is kept until Close.
      if (release_statement_ && !has_row_) FreeStatement(true);
    }
  } catch (const FbException& e) {
    if (executing && log != nullptr) {
      cursor_logged_ = false;
      log->Failed(log_id_);
    }
    database_.RaiseStatus(e);
  }
}

// True when every column's null indicator is nonzero; with no columns it is true.
bool TQuery::OutputAllNull() const {
  for (const Column& column : columns_) {
    if (Load<ISC_SHORT>(output_buffer_.data() + column.null_offset) == 0) return false;
  }
  return true;
}

std::int64_t TQuery::RowsAffected() const {
  SettleRowsAffected();
  return rows_affected_;
}

// One-shot: pending is cleared before asking, so a failing request is not repeated. If the
// statement is gone, rows_affected_ keeps its current value.
void TQuery::SettleRowsAffected() const {
  if (!rows_affected_pending_) return;
  rows_affected_pending_ = false;
  if (statement_ == nullptr) return;
  Firebird::ThrowStatusWrapper* const status = Status();
  try {
    rows_affected_ = static_cast<std::int64_t>(statement_->getAffectedRecords(status));
  } catch (const FbException& e) {
    database_.RaiseStatus(e);
  }
}

// Without a cursor there is no row. On RESULT_OK the row is decoded and counted; for selects
// rows_affected_ counts fetched rows, which LogCursorClosed reports. Any other result ends the
// cursor and marks cursor_at_end_ for the log.
void TQuery::Next() {
  if (cursor_ == nullptr) {
    has_row_ = false;
    return;
  }
  Firebird::ThrowStatusWrapper* const status = Status();
  try {
    const int result = cursor_->fetchNext(status, output_buffer_.data());
    if (result == Firebird::IStatus::RESULT_OK) {
      ReadRow();
      has_row_ = true;
      ++rows_affected_;
    } else {
      has_row_ = false;
      cursor_at_end_ = true;
    }
  } catch (const FbException& e) {
    has_row_ = false;
    database_.RaiseStatus(e);
  }
}

// Decodes into row_ by the coerced column types. Only the types listed below are decoded; any
// other type throws.
void TQuery::ReadRow() {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    const unsigned char* data = output_buffer_.data() + column.offset;
    if (Load<ISC_SHORT>(output_buffer_.data() + column.null_offset) != 0) {
      row_[i] = TVariant();
      continue;
    }
    switch (column.type) {
      case SQL_INT64:
        row_[i] = TVariant(static_cast<std::int64_t>(Load<ISC_INT64>(data)));
        break;
      case SQL_DOUBLE:
        row_[i] = TVariant(Load<double>(data));
        break;
      case SQL_BOOLEAN:
        row_[i] = TVariant(static_cast<std::int64_t>(*data != 0 ? 1 : 0));
        break;
      case SQL_VARYING: {
        const ISC_USHORT length = Load<ISC_USHORT>(data);
        // The two bytes skipped are the VARYING length prefix read just above.
        row_[i] = TVariant(std::string(reinterpret_cast<const char*>(data) + 2, length));
        break;
      }
      case SQL_TEXT: {
        // CHAR columns come blank-padded to their full width; the padding is not data.
        std::string text(reinterpret_cast<const char*>(data), column.length);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        row_[i] = TVariant(std::move(text));
        break;
      }
      case SQL_TYPE_DATE:
        // A DATE carries no time, so the time part is 0.
        row_[i] = TVariant(IscToDateTime(Load<ISC_DATE>(data), 0));
        break;
      case SQL_TYPE_TIME:
        // A TIME carries no date, so the value is only the fraction of a day, with day 0.
        row_[i] = TVariant(TDateTime{static_cast<double>(Load<ISC_TIME>(data)) / kTimeUnitsPerDay});
        break;
      case SQL_TIMESTAMP: {
        const auto ts = Load<ISC_TIMESTAMP>(data);
        row_[i] = TVariant(IscToDateTime(ts.timestamp_date, ts.timestamp_time));
        break;
      }
      case SQL_BLOB:
        // The blob is read in full through the query's transaction, so transaction_ must be set.
        row_[i] = TVariant(ReadBlob(Load<ISC_QUAD>(data)));
        break;
      default:
        throw EBugCheckError("Unsupported field type %d of %s", static_cast<int>(column.type),
                             field_names_[i]);
    }
  }
}

// Reads the blob in 16 KiB pieces. RESULT_SEGMENT means a segment was longer than the buffer and
// the rest follows, so both it and RESULT_OK append; any other result ends the loop. On an
// exception the blob is released and the error rethrown.
std::string TQuery::ReadBlob(const ISC_QUAD& id) {
  Firebird::ThrowStatusWrapper* const status = Status();
  ISC_QUAD blob_id = id;
  Firebird::IBlob* blob = database_.attachment()->openBlob(status, transaction_->handle(),
                                                           &blob_id, 0, nullptr);
  std::string data;
  char chunk[16384];
  try {
    for (;;) {
      unsigned got = 0;
      const int result = blob->getSegment(status, sizeof chunk, chunk, &got);
      if (result == Firebird::IStatus::RESULT_OK || result == Firebird::IStatus::RESULT_SEGMENT) {
        data.append(chunk, got);
      } else {
        break;
      }
    }
    blob->close(status);
  } catch (...) {
    blob->release();
    throw;
  }
  return data;
}

// Writes in segments of at most 32768 bytes: 70000 bytes go as 32768, 32768 and 4464. Empty data
// creates a blob with no segments. On an exception the blob is released and the error rethrown.
ISC_QUAD TQuery::WriteBlob(std::string_view data) {
  Firebird::ThrowStatusWrapper* const status = Status();
  ISC_QUAD id{};
  Firebird::IBlob* blob =
      database_.attachment()->createBlob(status, transaction_->handle(), &id, 0, nullptr);
  try {
    for (std::size_t pos = 0; pos < data.size(); pos += 32768) {
      const std::size_t n = std::min<std::size_t>(32768, data.size() - pos);
      blob->putSegment(status, static_cast<unsigned>(n), data.data() + pos);
    }
    blob->close(status);
  } catch (...) {
    blob->release();
    throw;
  }
  return id;
}

// The execution id is taken once per query and the text id once per SQL text, since SetSQL resets
// log_text_id_. Only selects are marked so that LogCursorClosed reports the fetched count once.
void TQuery::LogExecute(TStatementLog& log) {
  if (log_id_ == 0) log_id_ = log.NewId();
  if (log_text_id_ == 0) log_text_id_ = log.TextId(positional_sql_);
  log.Execute(log_id_, transaction_->LogId(), log_text_id_, param_values_);
  cursor_at_end_ = false;
  cursor_logged_ = statement_type_ == isc_info_sql_stmt_select ||
                   statement_type_ == isc_info_sql_stmt_select_for_upd;
}

// Runs at most once per logged cursor, because cursor_logged_ is cleared first; it reports the
// rows fetched and whether the end was reached.
void TQuery::LogCursorClosed() noexcept {
  if (!cursor_logged_) return;
  cursor_logged_ = false;
  if (TStatementLog* log = TStatementLog::Active()) {
    log->Fetched(log_id_, rows_affected_, cursor_at_end_);
  }
}

// On success close disposes of the cursor; if close throws, the cursor is released instead, so the
// interface does not remain. With release_statement_, the statement is freed after its cursor
// closes; a non-select statement without a cursor is freed as well, while a select that was not
// opened stays prepared.
void TQuery::Close() noexcept {
  has_row_ = false;
  if (cursor_ != nullptr) {
    LogCursorClosed();
    Firebird::ThrowStatusWrapper* const status = Status();
    try {
      cursor_->close(status);
    } catch (const FbException&) {
      cursor_->release();
    }
    cursor_ = nullptr;
    if (release_statement_) FreeStatement(true);
  } else if (release_statement_ && statement_ != nullptr &&
             statement_type_ != isc_info_sql_stmt_select &&
             statement_type_ != isc_info_sql_stmt_select_for_upd) {
    FreeStatement(true);
  }
}

// Close first, so an open cursor is logged and closed before the statement is freed.
void TQuery::Unprepare() noexcept {
  Close();
  FreeStatement(true);
}

// graceful allows talking to the server; otherwise interfaces are only released locally. A cursor
// still open is released without close. The metadata is released and the slots and declared
// parameters are cleared, so the next Prepare and FillInput build everything again.
void TQuery::FreeStatement(bool graceful) noexcept {
  if (cursor_ != nullptr) {
    LogCursorClosed();
    cursor_->release();
    cursor_ = nullptr;
  }
  if (rows_affected_pending_ && graceful && database_.Connected()) {
    try {
      SettleRowsAffected();
    } catch (...) {
      // The count is lost with the statement; the caller's next step reports the connection.
    }
  }
  rows_affected_pending_ = false;
  if (statement_ != nullptr) {
    bool freed = false;
    if (graceful && database_.Connected()) {
      Firebird::ThrowStatusWrapper* const status = Status();
      try {
        // free asks the server to drop the statement and disposes of the interface; if it fails or
        // cannot be tried, release below drops the local interface only.
        statement_->free(status);
        freed = true;
      } catch (const FbException&) {
      }
    }
    if (!freed) statement_->release();
    statement_ = nullptr;
  }
  if (output_metadata_ != nullptr) {
    output_metadata_->release();
    output_metadata_ = nullptr;
  }
  if (input_metadata_ != nullptr) {
    input_metadata_->release();
    input_metadata_ = nullptr;
  }
  input_slots_.clear();
  declared_params_.clear();
}

// Only the query's own transaction matters. Close runs first while the transaction still exists.
// An owned transaction is let go without deleting it, since it is the object being destroyed.
void TQuery::OnTransactionDestroyed(TTransaction* transaction) noexcept {
  if (transaction_ != transaction) return;
  Close();
  transaction_ = nullptr;
  if (owned_transaction_.get() == transaction) {
    (void)owned_transaction_.release();  // being destroyed by its own destructor
  }
}

// On a graceful close the cursor is closed through the server; if that fails, cursor_ stays set
// and FreeStatement releases it. Without graceful, everything is released locally.
void TQuery::OnConnectionClosed(bool graceful) noexcept {
  has_row_ = false;
  if (cursor_ != nullptr && graceful) {
    LogCursorClosed();
    Firebird::ThrowStatusWrapper* const status = Status();
    try {
      cursor_->close(status);
      cursor_ = nullptr;
    } catch (const FbException&) {
    }
  }
  FreeStatement(graceful);
}

}  // namespace nuvsec
