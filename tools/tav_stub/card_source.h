// The card registry stand-in's data: card objects loaded from a JSON file or generated, each
// kept as its JSON text with the values the query keys filter on. Immutable after loading;
// reading it from several server threads is safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvsec::stub {

struct StubCard {
  std::string json;           // the object as served
  std::int64_t updated_ms;    // updated_at in UTC, ms since 1899-12-30 (0 when absent)
  bool active;                // card_active as the client reads it
};

// Reads a JSON array of card objects (or an object whose member values are cards). Raises
// std::runtime_error with the file name when the file cannot be read or is not such JSON.
std::vector<StubCard> LoadCards(const std::string& path);

// `count` cards with Estonian names, personal codes, ISIC and chip numbers. The same seed gives
// the same cards.
std::vector<StubCard> GenerateCards(int count, std::uint64_t seed);

// The JSON text of GenerateCards as one array (used by tests and benchmarks).
std::string GenerateCardsJson(int count, std::uint64_t seed);

// updated_at as sent in a query: a date-time with a zone designator is read as that; without
// one it is local standard time of this machine.
std::int64_t QueryTimeToUtcMs(std::string_view text);

}  // namespace nuvsec::stub
