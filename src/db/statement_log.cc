/*
 * Writes a text log of database work to the file named by kStatementLogVariable, and reads such a
 * log back into records. Each record is one line: a kind letter, then fields separated by single
 * spaces. Attach, Detach, Begin, Commit, Rollback, TextId, Execute, Failed and Fetched write the
 * kinds A, D, B, C, R, S, X, E and F. Texts carry a length prefix, so they may hold spaces and
 * newlines. Each statement text is written once as a numbered S record, which later X records
 * name. Writers share one buffered file under mutex_.
 */
#include "db/statement_log.h"

#include <fcntl.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace nuvsec {
namespace {

template <typename Integer>
void AppendNumber(std::string& out, Integer number) {
  const fmt::format_int text(number);
  out.append(text.data(), text.size());
}

void AppendText(std::string& out, std::string_view text) {
  // Writes the length, a colon, then the raw bytes: "abc" becomes "3:abc". Text reads back exactly
  // that many bytes, whatever they contain.
  AppendNumber(out, text.size());
  out += ':';
  out.append(text);
}

// Hexadecimal floating point ("0x1.8p+1", "-0x0p+0", "inf", "nan"), which reads back exactly
// with strtod.
void AppendHexDouble(std::string& out, double value) {
  char text[64];
  char* end = text;
  if (std::isfinite(value)) {
    // to_chars in hex form writes no "0x", so the sign is removed first and put before the prefix.
    // -1.5 gives "-0x1.8p+0", and signbit makes -0.0 give "-0x0p+0".
    if (std::signbit(value)) {
      *end++ = '-';
      value = -value;
    }
    *end++ = '0';
    *end++ = 'x';
    end = std::to_chars(end, text + sizeof text, value, std::chars_format::hex).ptr;
  } else {
    // Infinities and NaN are written as to_chars spells them, such as "inf" or "nan", with no
    // prefix.
    end = std::to_chars(end, text + sizeof text, value).ptr;
  }
  out.append(text, end);
}

// Reads a log's text record by record; every accessor throws on malformed input.
class TLogCursor {
 public:
  // Owns the whole log text. pos_ is the next unread byte, and line_ counts records ended by
  // EndOfLine, so a newline inside a text does not advance it.
  explicit TLogCursor(std::string text) : text_(std::move(text)) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  int line() const { return line_; }

  char Kind() {
    const char c = Char();
    Space();
    return c;
  }
  // Parsed as a signed 64-bit number and then cast. F's row count is cast back by the reader, so a
  // negative count survives the round trip.
  std::uint64_t Unsigned() { return static_cast<std::uint64_t>(Number<std::int64_t>()); }
  std::string Word() {
    // A word must end at a space or newline, and an empty word fails; this is why Begin writes "-"
    // for an empty parameter list.
    const std::size_t end = text_.find_first_of(" \n", pos_);
    if (end == std::string::npos || end == pos_) Fail();
    std::string word = text_.substr(pos_, end - pos_);
    pos_ = end;
    return word;
  }
  std::string Text() {
    const std::size_t size = Number<std::size_t>();
    // The size must be followed by ':', and at least that many bytes must remain.
    if (Char() != ':' || text_.size() - pos_ < size) Fail();
    std::string text = text_.substr(pos_, size);
    pos_ += size;
    return text;
  }
  TVariant Value() {
    // Uses the same tag letters AppendLoggedValue writes; 't' rebuilds a TDateTime from its days.
    switch (Char()) {
      case 'n':
        return TVariant();
      case 'i':
        return TVariant(Number<std::int64_t>());
      case 'd':
        return TVariant(HexDouble());
      case 't':
        return TVariant(TDateTime{HexDouble()});
      case 's':
        return TVariant(Text());
      default:
        Fail();
    }
  }
  void Space() {
    if (Char() != ' ') Fail();
  }
  void EndOfLine() {
    if (Char() != '\n') Fail();
    ++line_;
  }
  [[noreturn]] void Fail() const {
    throw std::runtime_error("Statement log: malformed record at line " + std::to_string(line_));
  }

 private:
  char Char() {
    if (AtEnd()) Fail();
    return text_[pos_++];
  }
  template <typename T>
  T Number() {
    T value{};
    // from_chars takes no leading space or '+'. pos_ moves just past the characters it read.
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), value);
    if (ec != std::errc()) Fail();
    pos_ = static_cast<std::size_t>(end - text_.data());
    return value;
  }
  double HexDouble() {
    // The text after the prefix is printf's %a form ("0x1.8p+1", "-0x0p+0", "inf", "nan").
    const std::size_t end = text_.find_first_of(" \n", pos_);
    if (end == std::string::npos) Fail();
    const std::string word = text_.substr(pos_, end - pos_);
    char* stop = nullptr;
    const double value = std::strtod(word.c_str(), &stop);
    if (word.empty() || stop != word.c_str() + word.size()) Fail();
    pos_ = end;
    return value;
  }

  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

void AppendLoggedValue(std::string& out, const TVariant& value) {
  switch (value.kind()) {
    case TVariant::Kind::kNull:
      out += 'n';
      break;
    case TVariant::Kind::kInteger:
      out += 'i';
      AppendNumber(out, value.AsInt64());
      break;
    case TVariant::Kind::kDouble:
      out += 'd';
      AppendHexDouble(out, value.AsDouble());
      break;
    case TVariant::Kind::kDateTime:
      out += 't';
      AppendHexDouble(out, value.AsDateTime().days);
      break;
    case TVariant::Kind::kString:
      out += 's';
      AppendText(out, *value.IfString());
      break;
  }
}

TStatementLog* TStatementLog::OpenFromEnvironment() {
  const char* path = std::getenv(kStatementLogVariable);
  if (path == nullptr || *path == 0) return nullptr;
  try {
    // Never destroyed: statements may still run while static objects are torn down. What is
    // buffered is written at exit.
    auto* log = new TStatementLog(std::string(path));
    // The log object is never destroyed, so buffered lines are flushed at exit through whatever
    // Active returns.
    std::atexit([] {
      if (TStatementLog* active = Active()) active->Flush();
    });
    return log;
  } catch (const std::exception& e) {
    // A log that cannot be created is reported on stderr, and logging stays off instead of the
    // error escaping.
    std::fprintf(stderr, "%s\n", e.what());
    return nullptr;
  }
}

TStatementLog::TStatementLog(const std::string& path) {
  // O_TRUNC empties an existing log, so its S numbering starts fresh. Mode 0600 gives read and
  // write to the owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("Statement log " + path +
                             " cannot be created: " + std::strerror(errno));
  }
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    ::close(fd);
    throw std::runtime_error("Statement log " + path + " cannot be opened");
  }
  // Full buffering of 1 MiB: lines reach the file when the buffer fills or at the flushes in
  // Detach, Commit, Rollback and Flush.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

TStatementLog::~TStatementLog() {
  if (file_ != nullptr) std::fclose(file_);
}

std::uint64_t TStatementLog::NewId() {
  // All ids come from one counter under the lock, so concurrent callers each get their own.
  std::lock_guard<std::mutex> lock(mutex_);
  return next_id_++;
}

void TStatementLog::WriteLine(const std::string& line) {
  // Takes no lock itself; every caller holds mutex_, which keeps lines from interleaving.
  std::fwrite(line.data(), 1, line.size(), file_);
}

void TStatementLog::Attach(std::uint64_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(fmt::format("A {}\n", connection));
}

void TStatementLog::Detach(std::uint64_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(fmt::format("D {}\n", connection));
  std::fflush(file_);
}

void TStatementLog::Begin(std::uint64_t transaction, std::uint64_t connection,
                          const std::vector<std::string>& params) {
  // The line is built before the lock is taken. Parameters are joined by commas, and an empty list
  // is written as "-", as in "B 7 3 -".
  std::string line = fmt::format("B {} {} ", transaction, connection);
  if (params.empty()) line += '-';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) line += ',';
    line += params[i];
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(line);
}

void TStatementLog::Commit(std::uint64_t transaction) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(fmt::format("C {}\n", transaction));
  std::fflush(file_);
}

void TStatementLog::Rollback(std::uint64_t transaction) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(fmt::format("R {}\n", transaction));
  std::fflush(file_);
}

std::uint64_t TStatementLog::TextId(std::string_view sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new text gets the number size()+1, starting at 1. Its S record is written before any X that
  // names it, which ReadStatementLog requires.
  auto [it, added] = sql_ids_.try_emplace(std::string(sql), sql_ids_.size() + 1);
  if (added) {
    std::string line = fmt::format("S {} ", it->second);
    AppendText(line, sql);
    line += '\n';
    WriteLine(line);
  }
  return it->second;
}

void TStatementLog::Execute(std::uint64_t query, std::uint64_t transaction, std::uint64_t text,
                            const std::vector<TVariant>& values) {
  std::string line;
  line.reserve(64 + 24 * values.size());
  // Query 4, transaction 2 and text 1 with the values 5 and null give "X 4 2 1 2 i5 n".
  line += 'X';
  for (const std::uint64_t number : {query, transaction, text, std::uint64_t{values.size()}}) {
    line += ' ';
    AppendNumber(line, number);
  }
  for (const TVariant& value : values) {
    line += ' ';
    AppendLoggedValue(line, value);
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(line);
}

void TStatementLog::Failed(std::uint64_t query) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLine(fmt::format("E {}\n", query));
}

void TStatementLog::Fetched(std::uint64_t query, std::int64_t rows, bool at_end) {
  std::lock_guard<std::mutex> lock(mutex_);
  // FMT_COMPILE checks and prepares the format at compile time; at_end is written as 1 or 0.
  WriteLine(fmt::format(FMT_COMPILE("F {} {} {}\n"), query, rows, at_end ? 1 : 0));
}

TLoggedWork ReadStatementLog(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("Statement log " + path + " cannot be read: " + std::strerror(errno));
  }
  std::string text;
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  std::fclose(file);

  TLoggedWork work;
  TLogCursor in(std::move(text));
  while (!in.AtEnd()) {
    TLoggedRecord record;
    // The record's byte position in the file.
    record.offset = in.position();
    record.kind = in.Kind();
    switch (record.kind) {
      case 'A':
      case 'D':
      case 'C':
      case 'R':
      case 'E':
        record.id = in.Unsigned();
        break;
      case 'B': {
        record.id = in.Unsigned();
        in.Space();
        record.owner = in.Unsigned();
        in.Space();
        const std::string params = in.Word();
        // Splits on every comma; "-" stands for no parameters.
        if (params != "-") {
          std::size_t start = 0;
          for (;;) {
            const std::size_t comma = params.find(',', start);
            record.params.push_back(params.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
        }
        break;
      }
      case 'S': {
        const std::uint64_t number = in.Unsigned();
        in.Space();
        // S numbers must run 1, 2, 3 in order. An S line is stored in work.texts rather than as a
        // record, so `continue` skips the push after its own EndOfLine.
        if (number != work.texts.size() + 1) in.Fail();
        work.texts.push_back(in.Text());
        in.EndOfLine();
        continue;
      }
      case 'X': {
        record.id = in.Unsigned();
        in.Space();
        record.owner = in.Unsigned();
        in.Space();
        record.sql = in.Unsigned();
        // An execution may name only a text already read, and 0 is never a text number.
        if (record.sql == 0 || record.sql > work.texts.size()) in.Fail();
        in.Space();
        const std::uint64_t count = in.Unsigned();
        for (std::uint64_t i = 0; i < count; ++i) {
          in.Space();
          record.values.push_back(in.Value());
        }
        break;
      }
      case 'F':
        record.id = in.Unsigned();
        in.Space();
        record.rows = static_cast<std::int64_t>(in.Unsigned());
        in.Space();
        record.at_end = in.Unsigned() != 0;
        break;
      default:
        in.Fail();
    }
    in.EndOfLine();
    work.records.push_back(std::move(record));
  }
  return work;
}

void TStatementLog::Flush() {
  // Takes the lock so a flush cannot run in the middle of another writer's line.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fflush(file_);
}

}  // namespace nuvsec
