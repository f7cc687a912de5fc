// Maps 50,000 generated registry cards from JSON text, as 25 pages of 2000 the way the client
// receives them: each page is parsed (with one reused parser) and mapped into TCardInfo records.
// Side by side: the parse alone, and a plain simdjson on-demand pass that reads every key and
// value of the same pages (the yardstick: what reading the text costs at all).
#include <benchmark/benchmark.h>
#include <malloc.h>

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
  // A full last page is followed by an empty one, which ends the paging.
  if (cards % nuvsec::kCardsPageSize == 0) pages.push_back("[]");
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

// Heap bytes the mapped cards hold once the pages are gone, per card (the records, their
// texts and the array's spare room), against the JSON text per card; Arg(1) reserves the
// array for all cards first, as a client that collects every page before mapping can.
// Heap bytes in use, mapped blocks included.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_MappedCardFootprint(benchmark::State& state) {
  const std::vector<std::string> pages = Pages(50'000);
  std::size_t bytes = 0;
  for (const auto& page : pages) bytes += page.size();
  simdjson::dom::parser parser;
  double per_card = 0, spare = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    auto cards = std::make_unique<nuvsec::TCardsArray>();
    if (state.range(0) == 1) cards->reserve(50'000);
    for (const auto& page : pages) {
      nuvsec::TJsonDocument document;
      if (!document.ParseString(parser, page)) state.SkipWithError("page is not JSON");
      nuvsec::AppendCards(document, *cards);
    }
    per_card = static_cast<double>(HeapInUse() - before) / 50'000.0;
    spare = static_cast<double>(cards->capacity() - cards->size()) / 50'000.0;
    benchmark::DoNotOptimize(cards->data());
  }
  state.counters["heap_bytes_per_card"] = per_card;
  state.counters["spare_slots_per_card"] = spare;
  state.counters["json_bytes_per_card"] = static_cast<double>(bytes) / 50'000.0;
  state.counters["record_bytes"] = sizeof(nuvsec::TCardInfo);
}
BENCHMARK(BM_MappedCardFootprint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The DOM parse of the pages without mapping.
void BM_ParsePages50k(benchmark::State& state) {
  const std::vector<std::string> pages = Pages(50'000);
  std::size_t bytes = 0;
  for (const auto& page : pages) bytes += page.size();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::size_t count = 0;
    for (const auto& page : pages) {
      nuvsec::TJsonDocument document;
      if (!document.ParseString(parser, page)) state.SkipWithError("page is not JSON");
      count += document.Count();
    }
    if (count != 50'000) state.SkipWithError("wrong number of cards");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParsePages50k)->Unit(benchmark::kMillisecond);

// Every key and every value of every card read with simdjson's on-demand API: strings
// unescaped, numbers and booleans decoded.
void BM_PlainOnDemand50k(benchmark::State& state) {
  std::vector<simdjson::padded_string> pages;
  std::size_t bytes = 0;
  for (const auto& page : Pages(50'000)) {
    pages.emplace_back(page);
    bytes += page.size();
  }
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::size_t cards = 0, sum = 0;
    for (const auto& page : pages) {
      simdjson::ondemand::document document = parser.iterate(page);
      for (simdjson::ondemand::object card : document.get_array()) {
        ++cards;
        for (auto field : card) {
          sum += field.unescaped_key().value_unsafe().size();
          simdjson::ondemand::value value = field.value();
          switch (value.type().value_unsafe()) {
            case simdjson::ondemand::json_type::string:
              sum += value.get_string().value_unsafe().size();
              break;
            case simdjson::ondemand::json_type::number:
              sum += static_cast<std::size_t>(value.get_double().value_unsafe());
              break;
            case simdjson::ondemand::json_type::boolean:
              sum += value.get_bool().value_unsafe() ? 1 : 0;
              break;
            default:
              sum += value.is_null().value_unsafe() ? 0 : 1;
              break;
          }
        }
      }
    }
    if (cards != 50'000) state.SkipWithError("wrong number of cards");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlainOnDemand50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
