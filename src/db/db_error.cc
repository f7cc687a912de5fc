/*
 * Turns Firebird status vectors into EDatabaseError values. MapStatusVector collects every error
 * code and builds the message from rendered status lines, each normalised by ComposeStatusLine.
 * IsLostConnection checks the stored codes against the lost-connection set.
 */
#include "db/db_error.h"

#include <ibase.h>

#include <algorithm>
#include <cctype>

namespace nuvsec {

bool IsLostConnectionCode(std::int64_t code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
    case isc_bad_db_handle:
      return true;
    default:
      return false;
  }
}

bool EDatabaseError::IsLostConnection() const {
  // True if any code of the vector, not only the first, is a lost-connection code; false when
  // there are no codes.
  return std::any_of(codes_.begin(), codes_.end(), IsLostConnectionCode);
}

EDatabaseNotConnected::EDatabaseNotConnected()
    : EDatabaseError(ComposeStatusLine("Database not connected"), 0) {}

// Trims trailing newlines, carriage returns and spaces, but only leading spaces; for example "
// error reading data\r\n" becomes "Error reading data.\r\n". A line that trims to nothing comes
// back empty, without "\r\n".
std::string ComposeStatusLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && line[start] == ' ') ++start;
  line.erase(0, start);
  if (line.empty()) return line;
  line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  if (line.back() != '.') line += '.';
  return line + "\r\n";
}

EDatabaseError MapStatusVector(const intptr_t* vector, FbInterpretFn interpret) {
  std::vector<std::int64_t> codes;
  // Collect the error codes: each argument block starts with isc_arg_gds and its code.
  for (const intptr_t* p = vector; p != nullptr && *p != isc_arg_end;) {
    const intptr_t kind = p[0];
    if (kind == isc_arg_gds) codes.push_back(p[1]);
    if (kind == isc_arg_cstring) {
      // A cstring argument takes a length and a pointer after its kind, three slots in all; every
      // other kind takes one value.
      p += 3;
    } else {
      p += 2;
    }
  }

  std::string message;
  if (interpret != nullptr && vector != nullptr) {
    const intptr_t* cursor = vector;
    char buffer[1024];
    while (interpret(buffer, sizeof buffer, &cursor) > 0) {
      std::string line(buffer);
      // SQL code and SQL state lines are not part of the message.
      if (line.rfind("SQL error code", 0) == 0 || line.rfind("SQLSTATE", 0) == 0) continue;
      message += ComposeStatusLine(std::move(line));
    }
  }
  // With no rendered lines, each code becomes "Firebird error <code>.\r\n"; a null vector leaves
  // the message and codes empty and the error code 0.
  if (message.empty()) {
    for (std::int64_t code : codes)
      message += ComposeStatusLine("Firebird error " + std::to_string(code));
  }
  const std::int64_t first = codes.empty() ? 0 : codes.front();
  return EDatabaseError(message, first, std::move(codes));
}

}  // namespace nuvsec
