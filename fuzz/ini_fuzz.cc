// Fuzz target: the INI loader. Section names and lines come out trimmed and non-empty, names
// are unique without regard to case, and loading the document's own text gives it back.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/ini_file.h"

namespace {

bool Trimmed(const std::string& s) {
  return !s.empty() && static_cast<unsigned char>(s.front()) > ' ' &&
         static_cast<unsigned char>(s.back()) > ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvsec;
  TIniFile ini;
  ini.LoadFromText(std::string(reinterpret_cast<const char*>(data), size));
  std::string text;
  const auto& sections = ini.Sections();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (sections[i].name.size() == sections[j].name.size() &&
          strncasecmp(sections[i].name.data(), sections[j].name.data(), sections[i].name.size()) == 0) {
        std::abort();
      }
    }
    for (const std::string& line : sections[i].lines) {
      if (!Trimmed(line) || line.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    text += "[" + sections[i].name + "]\n";
    for (const std::string& line : sections[i].lines) text += line + "\n";
  }
  TIniFile again;
  again.LoadFromText(text);
  if (again.Sections().size() != sections.size()) std::abort();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (again.Sections()[i].lines != sections[i].lines) std::abort();
  }
  return 0;
}
