// Fuzz target for the card registry's JSON mapping and date rule: any bytes are parsed as a card
// page and mapped, and read as a registry time stamp. Invariants of the mapping are checked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registry/card_mapping.h"
#include "registry/date_rule.h"
#include "registry/json_document.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool Trimmed(const std::string& s) {
  return s.empty() || (static_cast<unsigned char>(s.front()) > ' ' &&
                       static_cast<unsigned char>(s.back()) > ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvsec;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  TJsonDocument page;
  if (page.Parse(text)) {
    TCardsArray cards;
    const std::size_t n = AppendCards(page, cards);
    Check(n == cards.size() && n == page.Count(), "one record per top-level element");
    for (const TCardInfo& card : cards) {
      Check(Trimmed(card.FirstName) && Trimmed(card.LastName), "names are trimmed");
      Check(!card.CardNumber || (!card.CardNumber->empty() &&
                                 card.CardNumber->find(' ') == std::string::npos),
            "card numbers hold no spaces and are not empty");
      Check(!card.PersonCode || !card.PersonCode->empty(), "texts are null rather than empty");
      Check(!card.IsValid && card.SyncValue.IsNull(), "sync-side fields start cleared");
    }
    TJsonDocument again;
    Check(again.Parse(page.Pretty()) && again.ToText() == page.ToText(),
          "the re-indented document reads back the same");
  }

  const TDateTime value = ParseRegistryDateTime(text);
  const std::string watermark = WatermarkText(value, 120);
  // Years past 9999 (a late date shifted east) take five digits.
  const std::size_t dash = watermark.find('-');
  Check(watermark.size() >= 10 && (dash == 4 || dash == 5), "watermark text starts with a date");
  Check(NameCase(text).size() <= text.size() * 2 + 4, "case mapping stays bounded");
  return 0;
}
