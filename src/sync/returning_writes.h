// The apply pass's write statements that answer their own re-read: the users and cards
// datasets re-read every row they write, and these variants return the re-read columns with the
// write (RETURNING) and draw the new row's key inside the insert, so a written row costs one
// statement instead of three.
//
// They give the row the re-read gives only where nothing changes the row after the statement
// has computed what it returns, so they are used only when the installation proves it:
//   - every trigger of the written table a user defined is a key default that fires only when
//     the key is null (the writes always give a key), or is one the engine made for a check or
//     a foreign key;
//   - every computed column among the returned ones is computed from its own row's columns.
// ReadReturningWrites reads that from the system tables, once per pass; for a table that fails
// either test the original statements (write, then re-read) are used.
//
// Pure data and one read on the caller's transaction; thread-safe.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sync/apply_values.h"

namespace nuvsec {

class TTransaction;

// The name of the column the returning writes add: 1 when the re-read would find the row.
inline constexpr const char* kReturnedRowFound = "ROW_FOUND";

// Whether the writes of each table may return their re-read row.
struct TReturningWrites {
  bool Users = false;
  bool Cards = false;
};

// One trigger or computed column as the system tables describe it.
struct TTableRuleFacts {
  enum class Kind { kTrigger, kComputed };
  Kind kind = Kind::kTrigger;
  std::string table;          // USERS or ACCESS_CARDS
  std::string name;           // the trigger's or the column's name
  int trigger_type = 0;       // RDB$TRIGGER_TYPE
  int system_flag = 0;        // RDB$SYSTEM_FLAG of a trigger
  bool has_source = false;    // the source text is stored
  std::string source;         // the trigger's or the computed column's source text
  int other_dependencies = 0; // a computed column's dependencies beyond its own table's columns
};

// The decision from the facts (kept apart from the read so it can be tested on its own).
TReturningWrites DecideReturningWrites(const std::vector<TTableRuleFacts>& facts);

// Reads the facts of USERS and ACCESS_CARDS on `transaction` and decides.
TReturningWrites ReadReturningWrites(TTransaction& transaction);

// True when a trigger source is a key default that leaves a given key alone:
// "AS BEGIN IF (NEW.ID IS NULL) THEN NEW.ID = <expression>; END" (any case and spacing).
bool IsKeyDefaultTrigger(const std::string& source);

// The returning statements: the users dataset's insert, update and soft delete, and the cards
// dataset's insert and update by link mode (0, 1, 2), each the original statement with the key
// drawn in the insert and the re-read's columns returned.
struct TReturningStatements {
  std::string UsersInsert, UsersUpdate, UsersDelete;
  std::array<std::string, kLinkModeCount> CardsInsert, CardsUpdate;
};
const TReturningStatements& ReturningStatements();

}  // namespace nuvsec
