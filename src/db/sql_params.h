// Named statement parameters: ":NAME" in a statement text becomes a positional "?".
//
// Names are taken outside string literals ('...'), quoted identifiers ("..."), and comments
// (-- to the end of the line, /* ... */). A name is a letter or underscore followed by letters,
// digits, underscores or dollar signs; names compare without regard to case. Every occurrence
// is its own position, so a repeated name takes one position per place. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvsec {

struct TParsedSql {
  std::string text;                 // the statement with "?" in place of each ":NAME"
  std::vector<std::string> names;   // the upper-cased name of each position, in order
};

TParsedSql ParseNamedParams(std::string_view sql);

// True when `name` upper-cased is `upper` (a name as ParseNamedParams gives it); no copy.
bool SameName(std::string_view upper, std::string_view name);

}  // namespace nuvsec
