// bench_cards_json: writes the registry stand-in's generated cards as a JSON file, optionally
// with a share of them changed, for an incremental sync to find.
//
// usage: bench_cards_json COUNT SEED [--change-every K --updated-at TEXT] > cards.json
// Every K-th card (the 1st, the K+1st, ...) gets "Uus" before its last name and TEXT as its
// updated_at, so a fetch from the previous watermark returns exactly those cards.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "card_source.h"

namespace {

// Replaces the string value of `key` in one card's JSON with change(old value).
bool ChangeValue(std::string& card, std::string_view key,
                 const std::function<std::string(const std::string&)>& change) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const std::size_t start = card.find(marker);
  if (start == std::string::npos) return false;
  const std::size_t begin = start + marker.size();
  const std::size_t end = card.find('"', begin);
  if (end == std::string::npos) return false;
  card.replace(begin, end - begin, change(card.substr(begin, end - begin)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 7) {
    std::fprintf(stderr,
                 "usage: bench_cards_json COUNT SEED [--change-every K --updated-at TEXT]\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const auto seed = static_cast<std::uint64_t>(std::strtoull(argv[2], nullptr, 10));
  int every = 0;
  std::string updated_at;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--change-every") {
      every = std::atoi(argv[i + 1]);
    } else if (option == "--updated-at") {
      updated_at = argv[i + 1];
    } else {
      std::fprintf(stderr, "bench_cards_json: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (count < 0 || (argc == 7 && (every <= 0 || updated_at.empty()))) {
    std::fprintf(stderr, "bench_cards_json: bad arguments\n");
    return 2;
  }
  const std::string json = nuvsec::stub::GenerateCardsJson(count, seed);
  if (every == 0) {
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
  }
  // One card per line: "[{...},\n{...},\n...{...}]".
  std::string out;
  out.reserve(json.size() + static_cast<std::size_t>(count / every + 1) * 8);
  std::size_t pos = 0;
  int index = 0;
  while (pos < json.size()) {
    std::size_t end = json.find('\n', pos);
    end = end == std::string::npos ? json.size() : end + 1;
    std::string line = json.substr(pos, end - pos);
    if (index % every == 0 && line.find("\"card_id\"") != std::string::npos) {
      if (!ChangeValue(line, "person_name_last",
                       [](const std::string& old) { return "Uus" + old; }) ||
          !ChangeValue(line, "updated_at", [&](const std::string&) { return updated_at; })) {
        std::fprintf(stderr, "bench_cards_json: card %d has no name or change time\n", index);
        return 1;
      }
    }
    out += line;
    pos = end;
    ++index;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
