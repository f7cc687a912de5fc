// Maps 50,000 generated registry cards from JSON text, as 25 pages of 2000 the way the client
// receives them: each page is parsed (with one reused parser) and mapped into TCardInfo records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "card_source.h"
#include "registry/card_mapping.h"
#include "registry/json_document.h"

namespace {

std::vector<std::string> Pages(int cards) {
  const std::string all = nuvsec::stub::GenerateCardsJson(cards, 7);
  nuvsec::TJsonDocument document;
  if (!document.Parse(all)) return {};
  std::vector<std::string> pages;
  std::string page;
  int in_page = 0;
  const simdjson::dom::array array = document.Root().get_array().value_unsafe();
  for (auto card : array) {
    page += in_page == 0 ? "[" : ",";
    page += nuvsec::JsonText(card);
    if (++in_page == nuvsec::kCardsPageSize) {
      pages.push_back(page + "]");
      page.clear();
      in_page = 0;
    }
  }
  if (in_page > 0) pages.push_back(page + "]");
  return pages;
}

void BM_MapCards50k(benchmark::State& state) {
  const std::vector<std::string> pages = Pages(50'000);
  std::size_t bytes = 0;
  for (const auto& page : pages) bytes += page.size();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    nuvsec::TCardsArray cards;
    for (const auto& page : pages) {
      nuvsec::TJsonDocument document;
      if (!document.ParseString(parser, page)) state.SkipWithError("page is not JSON");
      nuvsec::AppendCards(document, cards);
    }
    if (cards.size() != 50'000) state.SkipWithError("wrong number of cards");
    benchmark::DoNotOptimize(cards.data());
  }
  state.SetItemsProcessed(state.iterations() * 50'000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MapCards50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
