/*
 * Parses INI text into ordered sections of normalised lines and answers look-ups on them.
 * LoadFromStream gathers the whole stream into one string for LoadFromText, which clears earlier
 * content first, so each load replaces rather than merges. Section and key names are compared with
 * SameText, so look-ups ignore ASCII case.
 */
#include "protocol/ini_file.h"

#include <strings.h>

namespace nuvsec {
namespace {

// Every byte up to and including space counts as blank, so tabs and other control bytes are
// trimmed too; the unsigned cast keeps bytes of 0x80 and above.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void TIniFile::LoadFromStream(TStream& stream) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const std::int64_t n = stream.Read(chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  LoadFromText(text);
}

void TIniFile::LoadFromText(std::string_view text) {
  sections_.clear();
  Section* current = nullptr;
  std::size_t start = 0;
  // The test is <= so that the text after the last break, or an empty text, still yields one line.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    // CR LF counts as one line break.
    start = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      // A repeated header in any case continues the first section of that name: "[main]" after
      // "[Main]" adds its lines there.
      current = FindSection(name);
      if (current == nullptr) {
        sections_.push_back(Section{std::string(name), {}});
        current = &sections_.back();
      }
      continue;
    }
    // Lines before the first header are dropped.
    if (current == nullptr) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      current->lines.emplace_back(line);
    } else {
      // Blanks around the first "=" are removed: "  Port = 80 " is stored as "Port=80"; any later
      // "=" stays in the value.
      std::string joined(Trim(line.substr(0, eq)));
      joined += '=';
      joined += Trim(line.substr(eq + 1));
      current->lines.push_back(std::move(joined));
    }
  }
}

TIniFile::Section* TIniFile::FindSection(std::string_view name) {
  for (Section& section : sections_) {
    if (SameText(section.name, name)) return &section;
  }
  return nullptr;
}

const std::vector<std::string>* TIniFile::SectionLines(std::string_view name) const {
  for (const Section& section : sections_) {
    if (SameText(section.name, name)) return &section.lines;
  }
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view name,
                                 std::string_view default_value) const {
  const std::vector<std::string>* lines = SectionLines(section);
  if (lines != nullptr) {
    for (const std::string& line : *lines) {
      const std::size_t eq = line.find('=');
      // The first line whose text before its first "=" matches wins; lines without "=" never
      // match.
      if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), name)) {
        return line.substr(eq + 1);
      }
    }
  }
  return std::string(default_value);
}

}  // namespace nuvsec
