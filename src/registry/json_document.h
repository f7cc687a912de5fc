// TJsonDocument: one parsed JSON answer of the card registry, owning its parsed form.
//
// Object members are looked up without regard to (ASCII) case, and a member that does not
// exist reads as null. Not thread-safe; movable, not copyable.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

namespace nuvsec {

class TJsonDocument {
 public:
  TJsonDocument() = default;
  TJsonDocument(TJsonDocument&&) = default;
  TJsonDocument& operator=(TJsonDocument&&) = default;
  TJsonDocument(const TJsonDocument&) = delete;
  TJsonDocument& operator=(const TJsonDocument&) = delete;

  // Parses `text` with `parser` (which may be reused for later documents). Returns false, and
  // leaves the document empty, when the text is not one well-formed JSON value.
  bool Parse(simdjson::dom::parser& parser, std::string_view text);
  // Convenience for one-off documents.
  bool Parse(std::string_view text);
  // As Parse, but reads `text` in place when its spare capacity covers simdjson's padding.
  bool ParseString(simdjson::dom::parser& parser, const std::string& text);

  bool Empty() const { return !parsed_; }
  // The top-level value; only valid when not Empty().
  simdjson::dom::element Root() const;

  // The number of top-level elements: the items of an array, the members of an object, and 0
  // for a scalar or an empty document.
  std::size_t Count() const;

  // Compact JSON text of the document.
  std::string ToText() const;
  // The document re-indented with two spaces per level, one member or item per line.
  std::string Pretty() const;

 private:
  simdjson::dom::document document_;
  bool parsed_ = false;
};

// The member `name` of `value`, ignoring case; empty when `value` is not an object or has no
// such member. The first of several matching members wins.
std::optional<simdjson::dom::element> JsonMember(simdjson::dom::element value,
                                                 std::string_view name);

// Compact JSON text of one value.
std::string JsonText(simdjson::dom::element value);

}  // namespace nuvsec
