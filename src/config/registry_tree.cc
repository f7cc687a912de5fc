#include "config/registry_tree.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "config/registry_errors.h"

namespace nuvsec {

namespace {

// Case-folded form of a name for comparison. Valid UTF-8 is folded by Unicode rules (so "Ü"
// matches "ü"); anything else falls back to ASCII folding byte by byte.
std::string FoldName(std::string_view name) {
  // Pure ASCII skips utf8proc and goes straight to the byte loop below.
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    utf8proc_uint8_t* folded = nullptr;
    // Folding with composition also makes a precomposed letter and the same letter written with a
    // combining mark compare equal.
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                     static_cast<utf8proc_ssize_t>(name.size()), &folded,
                     static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE |
                                                    UTF8PROC_COMPOSE));
    // A negative length means utf8proc rejected the input, such as invalid UTF-8, and the name
    // falls back to ASCII folding; on success the result was allocated by utf8proc and is released
    // with free.
    if (length >= 0) {
      std::string result(reinterpret_cast<char*>(folded), static_cast<size_t>(length));
      std::free(folded);
      return result;
    }
  }
  std::string result(name);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// A key name must be non-empty and free of backslashes and control characters; value names are not
// checked, which leaves room for the empty default value name.
bool ValidKeyName(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return c == '\\' || u < 0x20 || u == 0x7f;
  });
}

// Text escapes of the file: \\ \" \n \r \t and \xHH for the other control characters.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Example: byte 0x01 is written as \x01; bytes from 0x80 up pass through unchanged, so
        // UTF-8 text stays readable in the file.
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The root's own values are written under a header holding the root name alone; its subkeys get
// full paths starting with that name.
void AppendKey(std::string& out, const RegistryKey& key, const std::string& path, bool is_root) {
  // Every key gets its header, so empty keys survive a round trip; the root only when it holds
  // values.
  if (!is_root || !key.values().empty()) {
    // Sections are separated by a blank line, with none before the first.
    if (!out.empty()) out += '\n';
    out += '[';
    out += path;
    out += "]\n";
    for (const auto& [name, value] : key.values()) {
      // The empty name is written as @, which Parse reads back as the empty name.
      if (name.empty()) {
        out += '@';
      } else {
        AppendQuoted(out, name);
      }
      out += '=';
      switch (value.kind) {
        case RegistryKind::kString: AppendQuoted(out, value.text); break;
        case RegistryKind::kExpandString:
          out += "expand:";
          AppendQuoted(out, value.text);
          break;
        // Always eight lowercase hex digits, e.g. 255 becomes dword:000000ff.
        case RegistryKind::kDword: out += fmt::format("dword:{:08x}", value.dword); break;
        case RegistryKind::kMultiString:
          // An empty list is written as a bare multi:, which Parse reads back as an empty list.
          out += "multi:";
          for (size_t i = 0; i < value.strings.size(); ++i) {
            if (i > 0) out += ',';
            AppendQuoted(out, value.strings[i]);
          }
          break;
      }
      out += '\n';
    }
  }
  for (const auto& subkey : key.subkeys()) {
    // Children follow their parent in stored order, with paths built from stored names, so parsing
    // recreates the same order and spelling.
    AppendKey(out, *subkey, path + "\\" + subkey->name(), false);
  }
}

// Reads one line of the file; positions and errors refer to that line.
class LineParser {
 public:
  // The views must outlive the parser; pos_ starts at the first character of the already trimmed
  // line.
  LineParser(std::string_view line, std::string_view file_name, int line_number)
      : line_(line), file_name_(file_name), line_number_(line_number) {}

  [[noreturn]] void Fail(std::string_view what) const {
    throw ERegistryException(fmt::format("{}:{}: {}", file_name_, line_number_, what));
  }

  bool AtEnd() const { return pos_ >= line_.size(); }
  char Peek() const { return AtEnd() ? '\0' : line_[pos_]; }

  bool Consume(std::string_view token) {
    // substr clamps at the end of the line, so a token running past it just fails to match.
    if (line_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  void Expect(char c, std::string_view what) {
    if (Peek() != c) Fail(what);
    ++pos_;
  }

  // Unescapes up to the closing quote and leaves pos_ just after it; a quote inside the text must
  // be written as \".
  std::string Quoted() {
    Expect('"', "expected '\"'");
    std::string result;
    while (true) {
      if (AtEnd()) Fail("unterminated text");
      char c = line_[pos_++];
      if (c == '"') return result;
      if (c != '\\') {
        result += c;
        continue;
      }
      if (AtEnd()) Fail("unterminated text");
      char e = line_[pos_++];
      switch (e) {
        case '\\': result += '\\'; break;
        case '"': result += '"'; break;
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case 'x': {
          // Exactly two hex digits are needed, e.g. \x1b gives byte 27, while \x1 at the end of
          // the line fails.
          if (pos_ + 2 > line_.size()) Fail("bad \\x escape");
          int value = HexDigits(line_.substr(pos_, 2));
          if (value < 0) Fail("bad \\x escape");
          result += static_cast<char>(value);
          pos_ += 2;
          break;
        }
        default: Fail(fmt::format("unknown escape '\\{}'", e));
      }
    }
  }

  uint32_t Dword() {
    size_t start = pos_;
    while (!AtEnd() && HexDigits(line_.substr(pos_, 1)) >= 0) ++pos_;
    size_t count = pos_ - start;
    // Eight digits at most keep the value within 32 bits, so strtoul cannot overflow, e.g.
    // ffffffff gives 4294967295.
    if (count == 0 || count > 8) Fail("dword needs 1 to 8 hex digits");
    return static_cast<uint32_t>(std::strtoul(std::string(line_.substr(start, count)).c_str(),
                                              nullptr, 16));
  }

  void ExpectEnd() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++pos_;
    // Only blanks may follow a value; text such as "dword:1f x" fails, so comments cannot trail a
    // value.
    if (!AtEnd()) Fail("unexpected text after the value");
  }

 private:
  // Gives -1 on any non-hex character; called with one or two characters, so the result fits an
  // int.
  static int HexDigits(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      value = value * 16 + d;
    }
    return value;
  }

  std::string_view line_;
  std::string_view file_name_;
  int line_number_;
  size_t pos_ = 0;
};

}  // namespace

RegistryValue RegistryValue::String(std::string text) {
  RegistryValue v;
  v.kind = RegistryKind::kString;
  v.text = std::move(text);
  return v;
}

RegistryValue RegistryValue::ExpandString(std::string text) {
  RegistryValue v;
  v.kind = RegistryKind::kExpandString;
  v.text = std::move(text);
  return v;
}

RegistryValue RegistryValue::Dword(uint32_t value) {
  RegistryValue v;
  v.kind = RegistryKind::kDword;
  v.dword = value;
  return v;
}

RegistryValue RegistryValue::MultiString(std::vector<std::string> strings) {
  RegistryValue v;
  v.kind = RegistryKind::kMultiString;
  v.strings = std::move(strings);
  return v;
}

bool RegistryValue::IsEmpty() const {
  switch (kind) {
    case RegistryKind::kString:
    case RegistryKind::kExpandString: return text.empty();
    // A dword counts as present even when zero.
    case RegistryKind::kDword: return false;
    case RegistryKind::kMultiString: return strings.empty();
  }
  // Reached only for a kind outside the four listed.
  return false;
}

bool SameRegistryName(std::string_view a, std::string_view b) {
  // Equal bytes skip the folding; otherwise both are folded, e.g. "Software" and "SOFTWARE" match.
  if (a.size() == b.size() && a == b) return true;
  return FoldName(a) == FoldName(b);
}

// Empty parts are dropped, so "\A\\B\" and "A\B" both give {"A","B"}, and "" gives no parts.
std::vector<std::string> SplitRegistryPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets a last part with no trailing backslash be taken when end reaches the size.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

RegistryKey* RegistryKey::FindSubkey(std::string_view name) {
  for (auto& subkey : subkeys_) {
    // The first match in stored order wins; AddSubkey returns an existing match instead of adding
    // a second.
    if (SameRegistryName(subkey->name_, name)) return subkey.get();
  }
  return nullptr;
}

const RegistryKey* RegistryKey::FindSubkey(std::string_view name) const {
  return const_cast<RegistryKey*>(this)->FindSubkey(name);
}

RegistryKey& RegistryKey::AddSubkey(std::string_view name) {
  // An existing key whose name matches in any case is returned as is, so adding "APP" where "App"
  // exists returns "App".
  if (RegistryKey* existing = FindSubkey(name)) return *existing;
  if (!ValidKeyName(name)) {
    throw ERegistryException(fmt::format("Failed to create key {}", name));
  }
  subkeys_.push_back(std::make_unique<RegistryKey>(std::string(name)));
  return *subkeys_.back();
}

bool RegistryKey::RemoveSubkey(std::string_view name) {
  auto it = std::find_if(subkeys_.begin(), subkeys_.end(),
                         [&](const auto& subkey) { return SameRegistryName(subkey->name_, name); });
  if (it == subkeys_.end()) return false;
  // Erasing the owning unique_ptr destroys the subkey with its whole subtree, and pointers into it
  // become invalid.
  subkeys_.erase(it);
  return true;
}

const RegistryValue* RegistryKey::FindValue(std::string_view name) const {
  for (const auto& [value_name, value] : values_) {
    if (SameRegistryName(value_name, name)) return &value;
  }
  return nullptr;
}

void RegistryKey::SetValue(std::string_view name, RegistryValue value) {
  for (auto& [value_name, existing] : values_) {
    // A match is replaced in place, so the entry keeps its position and its first stored spelling.
    if (SameRegistryName(value_name, name)) {
      existing = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(name), std::move(value));
}

bool RegistryKey::RemoveValue(std::string_view name) {
  auto it = std::find_if(values_.begin(), values_.end(),
                         [&](const auto& entry) { return SameRegistryName(entry.first, name); });
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

// Values are copied and each subkey is cloned recursively, so the copy shares no nodes with the
// original.
std::unique_ptr<RegistryKey> RegistryKey::Clone() const {
  auto copy = std::make_unique<RegistryKey>(name_);
  copy->values_ = values_;
  for (const auto& subkey : subkeys_) copy->subkeys_.push_back(subkey->Clone());
  return copy;
}

RegistryTree::RegistryTree() : root_(std::make_unique<RegistryKey>(std::string(kRegistryRootName))) {}

RegistryTree::RegistryTree(const RegistryTree& other) : root_(other.root_->Clone()) {}

RegistryTree& RegistryTree::operator=(const RegistryTree& other) {
  if (this != &other) root_ = other.root_->Clone();
  return *this;
}

// An empty path, or one made only of backslashes, yields the root.
RegistryKey* RegistryTree::FindKey(std::string_view path) {
  RegistryKey* key = root_.get();
  for (const std::string& part : SplitRegistryPath(path)) {
    key = key->FindSubkey(part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

const RegistryKey* RegistryTree::FindKey(std::string_view path) const {
  return const_cast<RegistryTree*>(this)->FindKey(path);
}

RegistryKey& RegistryTree::CreateKey(std::string_view path) {
  // Validate the whole path first so a bad name leaves no half-created keys behind.
  for (const std::string& part : SplitRegistryPath(path)) {
    // Example: for "A\B" where B holds a tab, this throws before A is created.
    if (!ValidKeyName(part)) throw ERegistryException(fmt::format("Failed to create key {}", path));
  }
  RegistryKey* key = root_.get();
  for (const std::string& part : SplitRegistryPath(path)) key = &key->AddSubkey(part);
  return *key;
}

// Only the last part is removed from its parent; a missing intermediate part gives false.
bool RegistryTree::DeleteKey(std::string_view path) {
  std::vector<std::string> parts = SplitRegistryPath(path);
  if (parts.empty()) return false;
  RegistryKey* parent = root_.get();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    parent = parent->FindSubkey(parts[i]);
    if (parent == nullptr) return false;
  }
  return parent->RemoveSubkey(parts.back());
}

std::string RegistryTree::Serialize() const {
  std::string out;
  // With is_root set, a root holding no values and no subkeys gives "", so an empty tree
  // serializes to nothing.
  AppendKey(out, *root_, std::string(kRegistryRootName), true);
  return out;
}

RegistryTree RegistryTree::Parse(std::string_view text, std::string_view file_name) {
  RegistryTree tree;
  // A leading UTF-8 byte order mark is skipped.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Null until the first section header, so a value before any header is rejected.
  RegistryKey* current = nullptr;
  int line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A final line without a newline ends at the end of the text, and a trailing newline adds no
    // extra line.
    start = end + 1;
    ++line_number;

    // Trailing carriage returns are stripped so CRLF files parse like LF files.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Blank lines and lines starting with ; or # are skipped, but only as whole lines.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    LineParser parser(line, file_name, line_number);
    if (line.front() == '[') {
      if (line.back() != ']') parser.Fail("section header without ']'");
      // The brackets are dropped, and the first part must be the root name, compared without
      // regard to case.
      std::string_view path = line.substr(1, line.size() - 2);
      std::string_view root = path.substr(0, path.find('\\'));
      if (!SameRegistryName(root, kRegistryRootName)) {
        parser.Fail(fmt::format("unknown root key '{}'", root));
      }
      // Leaves "" for the root itself or a path starting with a backslash, which CreateKey splits
      // into parts.
      path.remove_prefix(root.size());
      for (const std::string& part : SplitRegistryPath(path)) {
        if (!ValidKeyName(part)) parser.Fail(fmt::format("invalid key name '{}'", part));
      }
      // A doubled backslash would silently name a different key; reject it.
      if (path.find("\\\\") != std::string_view::npos || path.ends_with('\\')) {
        parser.Fail("empty key name in the path");
      }
      // A repeated header reopens the same key, so its later values join it and duplicates among
      // them are caught below.
      current = &tree.CreateKey(path);
      continue;
    }

    if (line.front() != '"' && line.front() != '@') parser.Fail("expected a section header or a value");
    if (current == nullptr) parser.Fail("value outside a key section");
    std::string name;
    // @ names the default value, stored under the empty name.
    if (!parser.Consume("@")) name = parser.Quoted();
    parser.Expect('=', "expected '=' after the value name");
    RegistryValue value;
    // A bare quote means plain text; otherwise a prefix chooses the kind.
    if (parser.Peek() == '"') {
      value = RegistryValue::String(parser.Quoted());
    } else if (parser.Consume("expand:")) {
      value = RegistryValue::ExpandString(parser.Quoted());
    } else if (parser.Consume("dword:")) {
      value = RegistryValue::Dword(parser.Dword());
    } else if (parser.Consume("multi:")) {
      std::vector<std::string> strings;
      // A bare multi: is an empty list; otherwise quoted items are separated by single commas with
      // no blanks around them.
      if (parser.Peek() == '"') {
        strings.push_back(parser.Quoted());
        while (parser.Consume(",")) strings.push_back(parser.Quoted());
      }
      value = RegistryValue::MultiString(std::move(strings));
    } else {
      parser.Fail("unknown value kind (expected \"text\", expand:, dword: or multi:)");
    }
    parser.ExpectEnd();
    // Names are compared without regard to case, so "A" and "a" in one section are duplicates;
    // without this check SetValue would quietly keep the later one.
    if (current->FindValue(name) != nullptr) {
      parser.Fail(fmt::format("duplicate value \"{}\"", name));
    }
    current->SetValue(name, std::move(value));
  }
  return tree;
}

}  // namespace nuvsec
