// statement_floor: replays a statement log (NUVSEC_STATEMENT_LOG) straight on the Firebird OO
// API, as the least a client must do for the same work: the same statements, in the same
// order, with the same values and transactions, each distinct text prepared once per
// connection, input messages laid out once per statement and only refilled, rows fetched into
// the raw message buffer (blobs read). It prints the wall time and the round trips.
//
// usage: statement_floor [--database NAME] [--user USER] [--password PASSWORD]
//                        [--library PATH] [--mark OFFSET]... LOG
// The user and password default to ISC_USER and ISC_PASSWORD. NAME is "host/port:path" for a
// server or a plain path for the embedded engine. Statements that fail are counted and the
// replay goes on, as the logged run went on after them; "mismatches" counts the executions
// that failed here but not in the logged run, or the other way round. Each --mark (a byte offset of the log,
// e.g. its size after one of several runs) starts a new window: the whole log is replayed, and
// every window's figures are printed on a line of its own before the total.
#include <dlfcn.h>
#include <firebird/Interface.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/statement_log.h"
#include "db/transaction.h"
#include "round_trips.h"

namespace {

using Firebird::FbException;
using Firebird::IMessageMetadata;
using Firebird::IMetadataBuilder;
using Firebird::IStatement;
using nuvsec::TLoggedRecord;
using nuvsec::TLoggedWork;
using nuvsec::TVariant;

constexpr unsigned kCharsetUtf8 = 4;
// Logged day counts run from the later of these two dates, so Fill adds this to turn them into an
// ISC_DATE; for example, a logged 2.0 becomes day 15020.
constexpr int kIscDateOffset = 15018;  // days from 1858-11-17 to 1899-12-30
// Time-of-day units in one day. Fill scales the fraction of a logged day by it, so 0.25 of a day
// becomes a quarter of this.
constexpr double kTimeUnitsPerDay = 86400.0 * ISC_TIME_SECONDS_PRECISION;

// Command-line settings. main sorts marks before Run reads them, because Run walks through them
// from the first onward.
struct Options {
  std::vector<std::size_t> marks;  // ascending
  std::string database;
  std::string user;
  std::string password;
  std::string library = "libfbclient.so.2";
  std::string log;
};

// A logged value in the form the replay copies from.
struct Value {
  // Uses the letters that Kind returns. Shape sets only the field that matches the kind, so the
  // other fields keep their defaults.
  char kind = '-';  // '-' null, i, d, s, t
  std::int64_t integer = 0;
  double number = 0;  // d: the value; t: the day count
  std::string text;
};

// One input position of a layout.
struct Slot {
  // Starts as the signature letter. LayoutOf turns s into b and i into o when the declared column
  // is a blob or a boolean, and Fill chooses its write by this letter.
  char kind = 0;  // i, d, s, t, b (blob from text), o (boolean from integer), - (declared)
  // Byte offsets of the value and of its 16-bit null flag inside the layout's buffer, taken from
  // the built metadata.
  unsigned offset = 0;
  unsigned null_offset = 0;
};

// The input message for one parameter signature of one prepared statement. The metadata is owned
// here and released in Free; the buffer is refilled in place before each execution.
struct Layout {
  IMessageMetadata* metadata = nullptr;
  std::vector<unsigned char> buffer;
  std::vector<Slot> slots;
};

// One statement text prepared on one connection, kept in prepared_ under (connection, text
// number). row is the one output buffer used by execute and by every fetch, so ReadBlobs takes the
// blob ids from it before the next fetch overwrites them.
struct Prepared {
  IStatement* statement = nullptr;
  bool is_select = false;
  std::vector<Layout> layouts;  // by signature number; built on first use
  // Null when the statement has no output columns; row then stays empty, and execute is given no
  // output buffer.
  IMessageMetadata* output = nullptr;
  std::vector<unsigned char> row;
  std::vector<std::pair<unsigned, unsigned>> blob_columns;  // offset, null offset
};

// What the log says about the values of one statement text, worked out before the replay.
struct TextShape {
  std::vector<std::string> signatures;  // one kind letter per parameter
  // Shape starts each entry at 1, so a varying text slot always has a length of at least one byte.
  std::vector<unsigned> capacity;       // longest text bound per parameter (bytes)
};

// Called at every window boundary and nowhere else, so that an instruction count of the replay
// (valgrind --tool=callgrind --dump-before='*WindowBoundary*') is cut into the same windows.
[[gnu::noinline]] void WindowBoundary() { asm volatile(""); }

// Holds every open handle of the replay, each kept under the id the log gives it. Load must run
// before Run. Run walks the records once, in log order, sends each through Replay, and at the end
// closes whatever the log left open.
class Floor {
 public:
  // Keeps references only, so the options and the log must outlive the Floor; main keeps both
  // alive across Load and Run.
  Floor(const Options& options, const TLoggedWork& work) : options_(options), work_(work) {}

  // Loads the client library named by --library at run time and takes the master interface from
  // it; any failure ends the process with code 2. It then runs Shape, so every record's values and
  // signature exist before Run starts.
  void Load() {
    void* library = dlopen(options_.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) Die(std::string("cannot load ") + options_.library + ": " + dlerror());
    auto get_master =
        reinterpret_cast<Firebird::IMaster* (*)()>(dlsym(library, "fb_get_master_interface"));
    if (get_master == nullptr) Die(options_.library + " is not a Firebird 3 client library");
    master_ = get_master();
    status_ = master_->getStatus();
    // Every call passes wrapper_, which throws FbException when a status reports an error, so
    // failures reach Run as exceptions and are counted there.
    wrapper_ = std::make_unique<Firebird::ThrowStatusWrapper>(status_);
    Shape();
  }

  // The figures of one stretch of the replay.
  struct Figures {
    // Seconds on steady_clock: an absolute reading in Now, a difference in a window.
    double wall = 0;
    std::int64_t round_trips = 0;
    long statements = 0;
    long errors = 0;
    long mismatches = 0;
  };

  // Before a record is replayed, each mark at or below its offset closes the current window. For
  // example, marks 100 and 200 with records at offsets 50, 150 and 250 give the windows [50],
  // [150] and [250]. A failing record is counted and the loop goes on.
  void Run() {
    std::size_t mark = 0;
    Figures start = Now();
    for (std::size_t r = 0; r < work_.records.size(); ++r) {
      const TLoggedRecord& record = work_.records[r];
      // A loop rather than a single test: when two marks both fall below the same record, both
      // close a window, and the second of those windows is empty.
      while (mark < options_.marks.size() && record.offset >= options_.marks[mark]) {
        const Figures now = Now();
        windows_.push_back(Between(start, now));
        WindowBoundary();
        start = now;
        ++mark;
      }
      // Starts true so that any exception leaves it set; only a replay that returns clears it.
      bool failed = true;
      try {
        Replay(record, r);
        failed = false;
      } catch (const FbException& e) {
        ++errors_;
        // Every error counts toward the limit of five, but an FbException is printed only when the
        // logged run did not also fail at this execution.
        if (errors_ <= 5 && !failed_in_log_[r]) Report(Describe(e), record);
      } catch (const std::exception& e) {
        ++errors_;
        if (errors_ <= 5) Report(e.what(), record);
      }
      // Only executions are compared with the log, so a failed attach, begin or fetch raises
      // errors but never mismatches.
      if (record.kind == 'X' && failed != failed_in_log_[r]) ++mismatches_;
    }
    // What the log left open ends the way the logged process's exit ended it.
    for (auto& [id, transaction] : transactions_) {
      try {
        // When rollback throws, the handle is still released, so the map can be cleared without
        // leaving it behind.
        transaction->rollback(wrapper_.get());
      } catch (const FbException&) {
        transaction->release();
      }
    }
    transactions_.clear();
    // Detach frees the connection's prepared statements before detaching it.
    for (auto& [id, attachment] : attachments_) Detach(id, attachment);
    attachments_.clear();
    windows_.push_back(Between(start, Now()));
    // Marks at or past the end of the log: empty windows, so each mark has its line.
    for (++mark; mark <= options_.marks.size(); ++mark) {
      WindowBoundary();
      windows_.push_back(Figures{});
    }
  }

  const std::vector<Figures>& windows() const { return windows_; }

  // Formats the status into a fixed 1024-byte buffer, so the returned text is bounded by that
  // size.
  std::string Describe(const FbException& e) const {
    char text[1024];
    master_->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    return text;
  }

  // Data segments sent on the connections, closed ones included.
  std::int64_t round_trips() const { return closed_segments_ + nuvsec::bench::TcpSegmentsSent(); }

  long errors() const { return errors_; }
  long mismatches() const { return mismatches_; }
  long statements() const { return statements_; }
  long prepares() const { return prepares_; }

 private:
  // Uses the same exit code 2 as the usage and log errors in main.
  [[noreturn]] static void Die(const std::string& why) {
    std::fprintf(stderr, "statement_floor: %s\n", why.c_str());
    std::exit(2);
  }

  // A snapshot of the running counters; Between subtracts two snapshots to give one window's
  // figures.
  Figures Now() const {
    Figures figures;
    figures.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    figures.round_trips = round_trips();
    figures.statements = statements_;
    figures.errors = errors_;
    figures.mismatches = mismatches_;
    return figures;
  }

  static Figures Between(const Figures& from, const Figures& to) {
    return Figures{to.wall - from.wall, to.round_trips - from.round_trips,
                   to.statements - from.statements, to.errors - from.errors,
                   to.mismatches - from.mismatches};
  }

  static void Report(const std::string& why, const TLoggedRecord& record) {
    std::fprintf(stderr, "statement_floor: record %c %llu failed: %s\n", record.kind,
                 static_cast<unsigned long long>(record.id), why.c_str());
  }

  // The kind of each value in the log, per statement text: a null takes the kind the
  // parameter has elsewhere, so one layout serves it.
  void Shape() {
    // Shapes are indexed by text number minus one, because record.sql counts from 1.
    shapes_.resize(work_.texts.size());
    // The first non-null kind seen for each parameter of each text, in log order; a parameter that
    // is null in every execution stays '-'.
    std::vector<std::vector<char>> usual(work_.texts.size());
    for (const TLoggedRecord& record : work_.records) {
      if (record.kind != 'X') continue;
      TextShape& shape = shapes_[record.sql - 1];
      std::vector<char>& kinds = usual[record.sql - 1];
      // resize keeps the existing entries, so a later execution with more values only extends the
      // vectors.
      kinds.resize(record.values.size(), '-');
      shape.capacity.resize(record.values.size(), 1);
      for (std::size_t i = 0; i < record.values.size(); ++i) {
        const TVariant& value = record.values[i];
        // Only the first non-null value fixes the usual kind. A parameter bound first as an
        // integer and later as text keeps 'i' as its usual kind, while its non-null signatures
        // still differ.
        if (kinds[i] == '-' && !value.IsNull()) kinds[i] = Kind(value);
        // Capacity grows from text values only. A text later written as a blob is measured here as
        // well, though it goes to a blob slot.
        if (value.kind() == TVariant::Kind::kString) {
          shape.capacity[i] =
              std::max<unsigned>(shape.capacity[i], static_cast<unsigned>(value.AsString().size()));
        }
      }
    }
    // Both are indexed by record number; non-execution records keep signature 0 and no values.
    signature_of_.assign(work_.records.size(), 0);
    values_.resize(work_.records.size());
    // Which executions failed in the logged run: an E names the last execution of its query.
    failed_in_log_.assign(work_.records.size(), false);
    std::unordered_map<std::uint64_t, std::size_t> last_execution;
    for (std::size_t r = 0; r < work_.records.size(); ++r) {
      const TLoggedRecord& record = work_.records[r];
      // Each X overwrites its query's latest execution, so an E after two executions of one query
      // marks only the second. An E with no earlier X marks nothing.
      if (record.kind == 'X') last_execution[record.id] = r;
      if (record.kind != 'E') continue;
      auto it = last_execution.find(record.id);
      if (it != last_execution.end()) failed_in_log_[it->second] = true;
    }
    for (std::size_t r = 0; r < work_.records.size(); ++r) {
      const TLoggedRecord& record = work_.records[r];
      if (record.kind != 'X') continue;
      for (const TVariant& value : record.values) {
        // Values are converted here, before the timed Run, so the replay copies from plain fields
        // instead of converting variants.
        Value& v = values_[r].emplace_back();
        v.kind = Kind(value);
        switch (v.kind) {
          case 'i':
            v.integer = value.AsInt64();
            break;
          case 'd':
            v.number = value.AsDouble();
            break;
          case 't':
            // Only the day count is kept, with its fraction; Fill splits it into a date and a time
            // of day.
            v.number = value.AsDateTime().days;
            break;
          case 's':
            v.text = value.AsString();
            break;
          default:
            break;
        }
      }
      TextShape& shape = shapes_[record.sql - 1];
      std::string signature;
      for (std::size_t i = 0; i < record.values.size(); ++i) {
        // A null takes the usual kind. So for a text whose second parameter is usually text, the
        // values (5, null) and (7, 'x') both give "is" and share one layout.
        signature += record.values[i].IsNull() ? usual[record.sql - 1][i] : Kind(record.values[i]);
      }
      // The signature number is the index of the first identical string in this text's list, with
      // new strings added in log order.
      std::size_t n = 0;
      while (n < shape.signatures.size() && shape.signatures[n] != signature) ++n;
      if (n == shape.signatures.size()) shape.signatures.push_back(signature);
      signature_of_[r] = n;
    }
  }

  // Maps a variant kind to the letter used in signatures and slots; null maps to '-'.
  static char Kind(const TVariant& value) {
    switch (value.kind()) {
      case TVariant::Kind::kInteger:
        return 'i';
      case TVariant::Kind::kDouble:
        return 'd';
      case TVariant::Kind::kString:
        return 's';
      case TVariant::Kind::kDateTime:
        return 't';
      case TVariant::Kind::kNull:
        break;
    }
    return '-';
  }

  // Sends one record by its letter: A attach, D detach, B begin, C and R end a transaction, X
  // execute, F fetch; any other letter is ignored.
  void Replay(const TLoggedRecord& record, std::size_t r) {
    switch (record.kind) {
      case 'A':
        Attach(record.id);
        break;
      case 'D': {
        auto it = attachments_.find(record.id);
        // A detach of an id that is not open, for example one whose attach failed, does nothing.
        if (it != attachments_.end()) {
          Detach(it->first, it->second);
          attachments_.erase(it);
        }
        break;
      }
      case 'B':
        Begin(record);
        break;
      case 'C':
      case 'R': {
        auto it = transactions_.find(record.id);
        // A commit or rollback of an unknown transaction, for example one whose begin failed, is
        // ignored.
        if (it == transactions_.end()) break;
        Firebird::ITransaction* transaction = it->second;
        // Removed from the map before commit or rollback is called, so the rollback at the end of
        // Run never sees it, even when the call throws.
        transactions_.erase(it);
        if (record.kind == 'C') {
          transaction->commit(wrapper_.get());
        } else {
          transaction->rollback(wrapper_.get());
        }
        break;
      }
      case 'X':
        Execute(record, values_[r], signature_of_[r]);
        break;
      case 'F':
        Fetch(record);
        break;
      default:
        break;
    }
  }

  // Builds a DPB with the optional user and password, the UTF8 connection character set and
  // dialect 3, attaches through the dispatcher, and stores the attachment under the log's
  // connection id, replacing any earlier entry with that id.
  void Attach(std::uint64_t id) {
    Firebird::IXpbBuilder* dpb = master_->getUtilInterface()->getXpbBuilder(
        wrapper_.get(), Firebird::IXpbBuilder::DPB, nullptr, 0);
    if (!options_.user.empty())
      dpb->insertString(wrapper_.get(), isc_dpb_user_name, options_.user.c_str());
    if (!options_.password.empty()) {
      dpb->insertString(wrapper_.get(), isc_dpb_password, options_.password.c_str());
    }
    dpb->insertString(wrapper_.get(), isc_dpb_lc_ctype, "UTF8");
    dpb->insertInt(wrapper_.get(), isc_dpb_sql_dialect, 3);
    Firebird::IProvider* provider = master_->getDispatcher();
    Firebird::IAttachment* attachment = provider->attachDatabase(
        wrapper_.get(), options_.database.c_str(), dpb->getBufferLength(wrapper_.get()),
        dpb->getBuffer(wrapper_.get()));
    provider->release();
    dpb->dispose();
    attachments_[id] = attachment;
  }

  void Detach(std::uint64_t id, Firebird::IAttachment* attachment) {
    // prepared_ is keyed by (connection, text), so this removes exactly the statements prepared on
    // this attachment before it goes away.
    for (auto it = prepared_.begin(); it != prepared_.end();) {
      if (it->first.first != id) {
        ++it;
        continue;
      }
      Free(it->second);
      it = prepared_.erase(it);
    }
    const std::int64_t before = nuvsec::bench::TcpSegmentsSent();
    try {
      attachment->detach(wrapper_.get());
    } catch (const FbException&) {
      attachment->release();
    }
    // The drop in TcpSegmentsSent across the detach is added to closed_segments_, so round_trips
    // keeps counting this connection's segments after its socket is gone.
    closed_segments_ += before - nuvsec::bench::TcpSegmentsSent();
  }

  // Releases the layout and output metadata, then frees the statement. When free throws, release
  // still drops the handle.
  void Free(Prepared& prepared) {
    for (Layout& layout : prepared.layouts) {
      if (layout.metadata != nullptr) layout.metadata->release();
    }
    if (prepared.output != nullptr) prepared.output->release();
    try {
      prepared.statement->free(wrapper_.get());
    } catch (const FbException&) {
      prepared.statement->release();
    }
  }

  // Builds the TPB from the logged parameters and starts the transaction on its owning connection.
  // at throws std::out_of_range when that connection is not open, and Run counts this as an error.
  void Begin(const TLoggedRecord& record) {
    const std::vector<unsigned char> tpb = nuvsec::BuildTpb(record.params);
    Firebird::IAttachment* attachment = attachments_.at(record.owner);
    transactions_[record.id] =
        attachment->startTransaction(wrapper_.get(), static_cast<unsigned>(tpb.size()), tpb.data());
    // Execute finds the connection through this map, since an execution record names only its
    // transaction.
    connection_of_[record.id] = record.owner;
  }

  // Returns the statement for this text on this connection and prepares it only on first use,
  // within the transaction of that first execution.
  Prepared& Prepare(std::uint64_t connection, Firebird::ITransaction* transaction,
                    std::uint64_t sql) {
    // try_emplace leaves an existing entry untouched, so each (connection, text) pair is prepared
    // once.
    auto [it, added] = prepared_.try_emplace({connection, sql});
    Prepared& prepared = it->second;
    if (!added) return prepared;
    try {
      prepared.statement =
          attachments_.at(connection)
              ->prepare(wrapper_.get(), transaction, 0, work_.texts[sql - 1].c_str(), 3,
                        IStatement::PREPARE_PREFETCH_METADATA);
    } catch (...) {
      // Removes the empty entry when the prepare fails, so a later execution prepares again
      // instead of using a null statement.
      prepared_.erase(it);
      throw;
    }
    ++prepares_;
    const unsigned type = prepared.statement->getType(wrapper_.get());
    // Only statement types reported as select or select for update become cursors; every other
    // type runs through execute.
    prepared.is_select =
        type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
    // One empty layout per signature of this text; LayoutOf fills each one on first use.
    prepared.layouts.resize(shapes_[sql - 1].signatures.size());
    IMessageMetadata* output = prepared.statement->getOutputMetadata(wrapper_.get());
    const unsigned count = output->getCount(wrapper_.get());
    if (count > 0) {
      prepared.output = output;
      prepared.row.assign(output->getMessageLength(wrapper_.get()), 0);
      for (unsigned i = 0; i < count; ++i) {
        // The low bit of a SQL type is the nullable flag, so it is masked off before the
        // comparison.
        if ((output->getType(wrapper_.get(), i) & ~1u) == SQL_BLOB) {
          prepared.blob_columns.emplace_back(output->getOffset(wrapper_.get(), i),
                                             output->getNullOffset(wrapper_.get(), i));
        }
      }
    } else {
      // With no output columns the metadata is released, and output stays null.
      output->release();
    }
    return prepared;
  }

  // Builds the input message for one signature on first use. It starts from the statement's
  // described input metadata and changes each position's type to match the logged value, so the
  // server converts from the logged form; later calls return the cached layout.
  Layout& LayoutOf(Prepared& prepared, std::uint64_t sql, std::size_t signature) {
    Layout& layout = prepared.layouts[signature];
    if (layout.metadata != nullptr) return layout;
    const TextShape& shape = shapes_[sql - 1];
    const std::string& kinds = shape.signatures[signature];
    IMessageMetadata* described = prepared.statement->getInputMetadata(wrapper_.get());
    IMetadataBuilder* builder = described->getBuilder(wrapper_.get());
    layout.slots.resize(kinds.size());
    for (unsigned i = 0; i < kinds.size(); ++i) {
      const unsigned declared = described->getType(wrapper_.get(), i) & ~1u;
      char kind = kinds[i];
      switch (kind) {
        case 'i':
          // An integer bound to a boolean column keeps the declared BOOLEAN type, and Fill writes
          // it as one byte.
          if (declared == SQL_BOOLEAN) {
            kind = 'o';
            break;
          }
          builder->setType(wrapper_.get(), i, SQL_INT64);
          builder->setLength(wrapper_.get(), i, sizeof(ISC_INT64));
          builder->setScale(wrapper_.get(), i, 0);
          break;
        case 'd':
          builder->setType(wrapper_.get(), i, SQL_DOUBLE);
          builder->setLength(wrapper_.get(), i, sizeof(double));
          builder->setScale(wrapper_.get(), i, 0);
          break;
        case 's':
          // Text bound to a blob column keeps the declared blob type; Fill creates the blob and
          // stores its id in the slot.
          if (declared == SQL_BLOB) {
            kind = 'b';
            break;
          }
          builder->setType(wrapper_.get(), i, SQL_VARYING);
          // The longest text ever logged for this parameter, so every signature's text fits the
          // slot.
          builder->setLength(wrapper_.get(), i, shape.capacity[i]);
          builder->setCharSet(wrapper_.get(), i, kCharsetUtf8);
          break;
        case 't':
          builder->setType(wrapper_.get(), i, SQL_TIMESTAMP);
          builder->setLength(wrapper_.get(), i, sizeof(ISC_TIMESTAMP));
          break;
        default:
          // A parameter null in every execution keeps its declared type, except SQL_NULL, which
          // gets a one-byte varying slot.
          if (declared == SQL_NULL) {
            builder->setType(wrapper_.get(), i, SQL_VARYING);
            builder->setLength(wrapper_.get(), i, 1);
          }
          break;
      }
      layout.slots[i].kind = kind;
    }
    // The built metadata belongs to the layout until Free; the builder and the described metadata
    // are no longer needed.
    layout.metadata = builder->getMetadata(wrapper_.get());
    builder->release();
    described->release();
    // Zeroed once; Fill overwrites only the bytes it needs on each execution.
    layout.buffer.assign(layout.metadata->getMessageLength(wrapper_.get()), 0);
    for (unsigned i = 0; i < kinds.size(); ++i) {
      layout.slots[i].offset = layout.metadata->getOffset(wrapper_.get(), i);
      layout.slots[i].null_offset = layout.metadata->getNullOffset(wrapper_.get(), i);
    }
    return layout;
  }

  // Writes each value into its slot in the cached buffer. The null flag is written for every
  // position, so bytes left from an earlier execution count as null where this one has a null.
  void Fill(Layout& layout, const std::vector<Value>& values, Firebird::IAttachment* attachment,
            Firebird::ITransaction* transaction) {
    unsigned char* base = layout.buffer.data();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Slot& slot = layout.slots[i];
      const Value& value = values[i];
      const ISC_SHORT null_flag = value.kind == '-' ? -1 : 0;
      std::memcpy(base + slot.null_offset, &null_flag, sizeof null_flag);
      if (value.kind == '-') continue;
      unsigned char* data = base + slot.offset;
      switch (slot.kind) {
        case 'i': {
          const ISC_INT64 v = value.integer;
          std::memcpy(data, &v, sizeof v);
          break;
        }
        case 'o':
          *data = value.integer != 0 ? 1 : 0;
          break;
        case 'd': {
          std::memcpy(data, &value.number, sizeof value.number);
          break;
        }
        case 's': {
          const std::string& text = value.text;
          // A varying value is a 2-byte length followed by the bytes, as the layout declared it.
          const ISC_USHORT size = static_cast<ISC_USHORT>(text.size());
          std::memcpy(data, &size, sizeof size);
          std::memcpy(data + sizeof size, text.data(), text.size());
          break;
        }
        case 't': {
          const double days = value.number;
          // For example, 2.75 days gives day 2 and time round(0.75 × kTimeUnitsPerDay).
          double day = std::floor(days);
          double units = std::round((days - day) * kTimeUnitsPerDay);
          // If rounding reaches a full day, the value rolls over to the next day at time 0.
          if (units >= kTimeUnitsPerDay) {
            day += 1;
            units = 0;
          }
          ISC_TIMESTAMP ts{static_cast<ISC_DATE>(day) + kIscDateOffset,
                           static_cast<ISC_TIME>(units)};
          std::memcpy(data, &ts, sizeof ts);
          break;
        }
        case 'b': {
          const std::string& text = value.text;
          ISC_QUAD id{};
          Firebird::IBlob* blob =
              attachment->createBlob(wrapper_.get(), transaction, &id, 0, nullptr);
          // Writes the text in segments of at most 32768 bytes. A 70000-byte text gives segments
          // of 32768, 32768 and 4464; an empty text writes no segment and leaves an empty blob.
          for (std::size_t pos = 0; pos < text.size(); pos += 32768) {
            const std::size_t n = std::min<std::size_t>(32768, text.size() - pos);
            blob->putSegment(wrapper_.get(), static_cast<unsigned>(n), text.data() + pos);
          }
          blob->close(wrapper_.get());
          // The id is filled in by createBlob and copied into the slot after the blob is closed.
          std::memcpy(data, &id, sizeof id);
          break;
        }
        default:
          break;
      }
    }
  }

  // For each blob column that is not null in the current row, opens the blob and reads all of it
  // into a scratch chunk that is thrown away, so the replay pays the full transfer of blob data.
  void ReadBlobs(Prepared& prepared, Firebird::IAttachment* attachment,
                 Firebird::ITransaction* transaction) {
    for (const auto& [offset, null_offset] : prepared.blob_columns) {
      ISC_SHORT null_flag = 0;
      std::memcpy(&null_flag, prepared.row.data() + null_offset, sizeof null_flag);
      if (null_flag != 0) continue;
      ISC_QUAD id;
      std::memcpy(&id, prepared.row.data() + offset, sizeof id);
      Firebird::IBlob* blob = attachment->openBlob(wrapper_.get(), transaction, &id, 0, nullptr);
      char chunk[16384];
      for (;;) {
        unsigned got = 0;
        const int result = blob->getSegment(wrapper_.get(), sizeof chunk, chunk, &got);
        // SEGMENT means a segment larger than the chunk was only partly read, so reading goes on;
        // any other result ends the blob.
        if (result != Firebird::IStatus::RESULT_OK && result != Firebird::IStatus::RESULT_SEGMENT)
          break;
      }
      blob->close(wrapper_.get());
    }
  }

  // Finds the transaction by the record's owner and its connection, prepares on first use, and
  // fills the layout. It then opens a cursor for a select, whose rows the F record with the same
  // id fetches, or executes with the output row.
  void Execute(const TLoggedRecord& record, const std::vector<Value>& values,
               std::size_t signature) {
    ++statements_;
    // at throws std::out_of_range when the transaction is not open, and Run counts this as an
    // error.
    Firebird::ITransaction* transaction = transactions_.at(record.owner);
    const std::uint64_t connection = connection_of_.at(record.owner);
    Firebird::IAttachment* attachment = attachments_.at(connection);
    Prepared& prepared = Prepare(connection, transaction, record.sql);
    Layout& layout = LayoutOf(prepared, record.sql, signature);
    Fill(layout, values, attachment, transaction);
    if (prepared.is_select) {
      Firebird::IResultSet* cursor = prepared.statement->openCursor(
          wrapper_.get(), transaction, layout.metadata, layout.buffer.data(), prepared.output, 0);
      // std::map keeps element addresses stable across later inserts, so the stored pointer to
      // prepared still holds when the fetch comes.
      cursors_[record.id] = Cursor{cursor, &prepared, attachment, transaction};
      return;
    }
    prepared.statement->execute(wrapper_.get(), transaction, layout.metadata, layout.buffer.data(),
                                prepared.output,
                                prepared.output != nullptr ? prepared.row.data() : nullptr);
    // A statement with output but no cursor fills row once in execute, and its blobs are read
    // straight away.
    if (prepared.output != nullptr) ReadBlobs(prepared, attachment, transaction);
  }

  // Fetches the logged number of rows, plus one when the log reached the end, so that end-of-data
  // is fetched too; three rows at the end give four fetchNext calls. The fetch stops early if rows
  // run out.
  void Fetch(const TLoggedRecord& record) {
    auto it = cursors_.find(record.id);
    if (it == cursors_.end()) return;  // its execution failed
    Cursor cursor = it->second;
    // Removed before fetching, so a second F record for the same id finds nothing and the cursor
    // is closed or released only once.
    cursors_.erase(it);
    try {
      const std::int64_t wanted = record.rows + (record.at_end ? 1 : 0);
      for (std::int64_t i = 0; i < wanted; ++i) {
        if (cursor.cursor->fetchNext(wrapper_.get(), cursor.prepared->row.data()) !=
            Firebird::IStatus::RESULT_OK) {
          break;
        }
        ReadBlobs(*cursor.prepared, cursor.attachment, cursor.transaction);
      }
      cursor.cursor->close(wrapper_.get());
    } catch (...) {
      // On failure the handle is released and the error goes back to Run to be counted.
      cursor.cursor->release();
      throw;
    }
  }

  // An open result set, kept with the statement, connection and transaction that its blob reads
  // need.
  struct Cursor {
    Firebird::IResultSet* cursor = nullptr;
    Prepared* prepared = nullptr;
    Firebird::IAttachment* attachment = nullptr;
    Firebird::ITransaction* transaction = nullptr;
  };

  const Options& options_;
  const TLoggedWork& work_;
  Firebird::IMaster* master_ = nullptr;
  Firebird::IStatus* status_ = nullptr;
  std::unique_ptr<Firebird::ThrowStatusWrapper> wrapper_;
  std::vector<TextShape> shapes_;
  std::vector<std::size_t> signature_of_;   // per record
  std::vector<std::vector<Value>> values_;  // per record
  // Segments of connections already detached, which round_trips adds to the live count.
  std::int64_t closed_segments_ = 0;
  std::vector<Figures> windows_;
  std::map<std::uint64_t, Firebird::IAttachment*> attachments_;
  std::map<std::uint64_t, Firebird::ITransaction*> transactions_;
  std::unordered_map<std::uint64_t, std::uint64_t> connection_of_;  // transaction -> connection
  // Keyed by (connection id, text number).
  std::map<std::pair<std::uint64_t, std::uint64_t>, Prepared> prepared_;
  // Keyed by the id of the execution record that opened the cursor.
  std::unordered_map<std::uint64_t, Cursor> cursors_;
  long errors_ = 0;
  long mismatches_ = 0;
  std::vector<bool> failed_in_log_;  // per record
  long statements_ = 0;
  long prepares_ = 0;
};

// User plus system CPU time of the whole process, from its seconds and microseconds parts.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Parses the arguments, reads the whole log, and runs Load, including Shape, before the clock
// starts, so only Run is timed for wall and CPU. Usage, log and load errors exit with code 2.
int main(int argc, char** argv) {
  Options options;
  // Environment defaults are set first, so a flag given later overrides them.
  if (const char* user = std::getenv("ISC_USER")) options.user = user;
  if (const char* password = std::getenv("ISC_PASSWORD")) options.password = password;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the argument after a flag and exits when the flag is the last argument.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "statement_floor: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--database") {
      options.database = next();
    } else if (arg == "--user") {
      options.user = next();
    } else if (arg == "--password") {
      options.password = next();
    } else if (arg == "--library") {
      options.library = next();
    } else if (arg == "--mark") {
      // strtoull gives 0 for text without leading digits, which puts that mark before every
      // record.
      options.marks.push_back(static_cast<std::size_t>(std::strtoull(next().c_str(), nullptr, 10)));
    } else if (!arg.empty() && arg[0] != '-' && options.log.empty()) {
      options.log = arg;
    } else {
      std::fprintf(stderr,
                   "usage: statement_floor [--database NAME] [--user USER] [--password PASSWORD] "
                   "[--library PATH] [--mark OFFSET]... LOG\n");
      return 2;
    }
  }
  // Run expects the marks in ascending order, whatever order they were given in.
  std::sort(options.marks.begin(), options.marks.end());
  if (options.log.empty()) {
    std::fprintf(stderr, "statement_floor: no log given\n");
    return 2;
  }
  TLoggedWork work;
  try {
    work = nuvsec::ReadStatementLog(options.log);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "statement_floor: %s\n", e.what());
    return 2;
  }
  Floor floor(options, work);
  floor.Load();
  const double cpu_before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  floor.Run();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  // Window lines are printed only when marks were given; the total line always follows.
  if (!options.marks.empty()) {
    for (std::size_t w = 0; w < floor.windows().size(); ++w) {
      const auto& figures = floor.windows()[w];
      std::printf(
          "floor window=%zu wall_s=%.3f statements=%ld round_trips=%lld errors=%ld "
          "mismatches=%ld\n",
          w, figures.wall, figures.statements, static_cast<long long>(figures.round_trips),
          figures.errors, figures.mismatches);
    }
  }
  std::printf(
      "floor wall_s=%.3f cpu_s=%.3f statements=%ld prepares=%ld round_trips=%lld errors=%ld "
      "mismatches=%ld\n",
      wall, cpu, floor.statements(), floor.prepares(), static_cast<long long>(floor.round_trips()),
      floor.errors(), floor.mismatches());
  return 0;
}
