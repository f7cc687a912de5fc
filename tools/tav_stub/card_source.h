// The card registry stand-in's data: card objects loaded from a JSON file or generated, each
// kept as its JSON text with the values the query keys filter on, and the changes made to them
// while the stand-in runs. Plain functions and data; the caller guards a list that several
// server threads share.
#pragma once

#include <cstddef>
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

// What to generate: `count` cards with Estonian names, personal codes, ISIC and chip numbers
// (students S, teachers T, staff Z, guests K), the same cards for the same seed.
struct GenerateOptions {
  int count = 0;
  std::uint64_t seed = 1;
  // Card numbers use every prefix letter of the default settings: students S, E, H and A,
  // staff Z and P. The cards are otherwise the same as without it.
  bool every_prefix = false;
  // This many more cards after the others, active but rejected by a sync with a reported
  // error: in turn a missing first name, a card number without the ISIC form and a chip
  // number that is not hexadecimal.
  int invalid = 0;
};

std::vector<StubCard> GenerateCards(int count, std::uint64_t seed);
std::vector<StubCard> GenerateCards(const GenerateOptions& options);

// The JSON text of GenerateCards as one array (used by tests and benchmarks).
std::string GenerateCardsJson(int count, std::uint64_t seed);
std::string GenerateCardsJson(const GenerateOptions& options);

// Cards changed while the stand-in runs, by card_id.
struct CardChanges {
  std::vector<std::int64_t> changed;
  std::vector<std::int64_t> deactivated;
};

// Changes `change` active cards (a new phone number and expiration date) and deactivates
// `deactivate` more, spread evenly over the first `eligible` cards; every one of them gets
// updated_at = `now_utc_ms` (ms since 1899-12-30, UTC), so an incremental fetch from before
// now returns exactly them. Fewer when there are not enough active cards.
CardChanges ChangeCards(std::vector<StubCard>& cards, std::size_t eligible, int change,
                        int deactivate, std::int64_t now_utc_ms);

// Replaces the value of member `key` of the JSON object text `object` with `json_value`, or
// adds the member when it is missing.
void SetJsonMember(std::string& object, std::string_view key, std::string_view json_value);

// updated_at as sent in a query: a date-time with a zone designator is read as that; without
// one it is local standard time of this machine.
std::int64_t QueryTimeToUtcMs(std::string_view text);

}  // namespace nuvsec::stub
