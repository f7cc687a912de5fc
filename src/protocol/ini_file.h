// TIniFile: an in-memory INI document, the settings text the core service sends in the
// handshake. Sections keep the order of their first appearance and are matched without regard
// to (ASCII) case; each holds its lines as "name=value". Not thread-safe; owned by the data
// module and used on the connection thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/stream.h"

namespace nuvsec {

class TIniFile {
 public:
  struct Section {
    std::string name;
    std::vector<std::string> lines;
  };

  TIniFile() = default;
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  // Replaces the content with the text of `stream`, read from its current position to the end.
  void LoadFromStream(TStream& stream);
  void LoadFromText(std::string_view text);

  const std::vector<Section>& Sections() const { return sections_; }
  // The lines of a section, or nullptr when there is none of that name.
  const std::vector<std::string>* SectionLines(std::string_view name) const;
  // The value of `name` in `section`, or `default_value`.
  std::string ReadString(std::string_view section, std::string_view name,
                         std::string_view default_value) const;

 private:
  Section* FindSection(std::string_view name);

  std::vector<Section> sections_;
};

}  // namespace nuvsec
