/*
 * Wraps a simdjson DOM document with parse, count and text output. A parse flag guards every
 * accessor, so a failed or missing parse reads as empty. Pretty printing recurses through arrays
 * and objects, indents two spaces per level and escapes object keys itself, while scalars and
 * compact text use simdjson's serializer. JsonMember scans an object's fields in order with an
 * ASCII case-insensitive compare.
 */
#include "registry/json_document.h"

#include <cctype>

namespace nuvsec {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

void AppendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// The caller writes the indent before the value, and containers indent only their children and
// their closing bracket. For example, {"a":[1]} at level 0 becomes "{\n  \"a\": [\n    1\n  ]\n}".
void AppendPretty(std::string& out, element value, int level) {
  switch (value.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array array = value.get_array().value_unsafe();
      if (array.size() == 0) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (element item : array) {
        if (!first) out += ",\n";
        first = false;
        AppendIndent(out, level + 1);
        AppendPretty(out, item, level + 1);
      }
      out += '\n';
      AppendIndent(out, level);
      out += ']';
      return;
    }
    case element_type::OBJECT: {
      simdjson::dom::object object = value.get_object().value_unsafe();
      if (object.size() == 0) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto field : object) {
        if (!first) out += ",\n";
        first = false;
        AppendIndent(out, level + 1);
        // The key is escaped the same way as a string value.
        std::string key = "\"";
        for (char c : field.key) {
          const unsigned char u = static_cast<unsigned char>(c);
          if (c == '"' || c == '\\') {
            key += '\\';
            key += c;
          } else if (u < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            key += "\\u00";
            key += kHex[u >> 4];
            key += kHex[u & 15];
          } else {
            key += c;
          }
        }
        key += "\": ";
        out += key;
        AppendPretty(out, field.value, level + 1);
      }
      out += '\n';
      AppendIndent(out, level);
      out += '}';
      return;
    }
    default:
      // Strings, numbers, booleans and null use simdjson's compact form, so string values get its
      // escaping rather than the key loop above.
      out += simdjson::to_string(value);
      return;
  }
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 0x7F valid arguments for std::tolower.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool TJsonDocument::Parse(simdjson::dom::parser& parser, std::string_view text) {
  // Cleared first so that a failed parse reports the document as empty, even after an earlier
  // success.
  parsed_ = false;
  // Passing true lets simdjson copy the text into a padded buffer, since a string_view promises no
  // readable bytes past its end.
  auto result = parser.parse_into_document(document_, text.data(), text.size(), true);
  parsed_ = result.error() == simdjson::SUCCESS;
  return parsed_;
}

bool TJsonDocument::ParseString(simdjson::dom::parser& parser, const std::string& text) {
  parsed_ = false;
  auto result = parser.parse_into_document(document_, text);
  parsed_ = result.error() == simdjson::SUCCESS;
  return parsed_;
}

bool TJsonDocument::Parse(std::string_view text) {
  // A parser made for this one call; the parsed form goes into document_, which keeps it after the
  // parser is gone.
  simdjson::dom::parser parser;
  return Parse(parser, text);
}

simdjson::dom::element TJsonDocument::Root() const { return document_.root(); }

std::size_t TJsonDocument::Count() const {
  // Returns 0 before calling Root, which is only valid after a successful parse.
  if (!parsed_) return 0;
  const element root = Root();
  switch (root.type()) {
    case element_type::ARRAY: return root.get_array().value_unsafe().size();
    case element_type::OBJECT: return root.get_object().value_unsafe().size();
    default: return 0;
  }
}

std::string TJsonDocument::ToText() const { return parsed_ ? JsonText(Root()) : std::string(); }

std::string TJsonDocument::Pretty() const {
  std::string out;
  if (parsed_) AppendPretty(out, Root(), 0);
  return out;
}

std::optional<element> JsonMember(element value, std::string_view name) {
  if (value.type() != element_type::OBJECT) return std::nullopt;
  const simdjson::dom::object object = value.get_object().value_unsafe();
  // Each call walks the fields from the start, so every lookup costs one scan of the object.
  for (auto field : object) {
    if (SameIgnoringCase(field.key, name)) return field.value;
  }
  return std::nullopt;
}

std::string JsonText(element value) { return simdjson::to_string(value); }

}  // namespace nuvsec
