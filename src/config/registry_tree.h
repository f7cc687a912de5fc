// The in-memory HKEY_LOCAL_MACHINE tree of the settings store, and its text form.
//
// RegistryTree owns a tree of RegistryKey nodes. Key and value names compare without regard to
// case (Unicode case folding of UTF-8 names) and keep the case they were created with. The text
// form is a registry-export-like file: section headers "[HKEY_LOCAL_MACHINE\A\B]" and lines
// "Name"="text", "Name"=expand:"text", "Name"=dword:0000125e, "Name"=multi:"a","b"; texts escape
// \ " and control characters, so every byte string round-trips.
//
// Not thread-safe: a tree is a private copy that one thread reads or changes (the store hands
// out fresh copies and writes them back under its file lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvsec {

enum class RegistryKind { kString, kExpandString, kDword, kMultiString };

struct RegistryValue {
  RegistryKind kind = RegistryKind::kString;
  std::string text;                  // kString, kExpandString
  uint32_t dword = 0;                // kDword
  std::vector<std::string> strings;  // kMultiString

  static RegistryValue String(std::string text);
  static RegistryValue ExpandString(std::string text);
  static RegistryValue Dword(uint32_t value);
  static RegistryValue MultiString(std::vector<std::string> strings);

  // True for an empty text or an empty list; a number is never empty.
  bool IsEmpty() const;

  bool operator==(const RegistryValue&) const = default;
};

// True when two key or value names are equal without regard to case.
bool SameRegistryName(std::string_view a, std::string_view b);

class RegistryKey {
 public:
  explicit RegistryKey(std::string name) : name_(std::move(name)) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  const std::string& name() const { return name_; }

  RegistryKey* FindSubkey(std::string_view name);
  const RegistryKey* FindSubkey(std::string_view name) const;
  // The existing subkey of that name, or a new one. Throws ERegistryException for a name that
  // is empty or holds a backslash or a control character.
  RegistryKey& AddSubkey(std::string_view name);
  bool RemoveSubkey(std::string_view name);
  const std::vector<std::unique_ptr<RegistryKey>>& subkeys() const { return subkeys_; }

  const RegistryValue* FindValue(std::string_view name) const;
  // Replaces the data of an existing value (keeping its name's case) or appends a new value.
  void SetValue(std::string_view name, RegistryValue value);
  bool RemoveValue(std::string_view name);
  const std::vector<std::pair<std::string, RegistryValue>>& values() const { return values_; }

  std::unique_ptr<RegistryKey> Clone() const;

 private:
  std::string name_;
  std::vector<std::unique_ptr<RegistryKey>> subkeys_;
  std::vector<std::pair<std::string, RegistryValue>> values_;
};

class RegistryTree {
 public:
  RegistryTree();
  RegistryTree(RegistryTree&&) noexcept = default;
  RegistryTree& operator=(RegistryTree&&) noexcept = default;
  RegistryTree(const RegistryTree& other);
  RegistryTree& operator=(const RegistryTree& other);

  // HKEY_LOCAL_MACHINE itself.
  RegistryKey& root() { return *root_; }
  const RegistryKey& root() const { return *root_; }

  // Paths are relative to HKEY_LOCAL_MACHINE, backslash-separated; empty parts are skipped, so
  // "A\B", "\A\B\" and "a\b" name the same key.
  RegistryKey* FindKey(std::string_view path);
  const RegistryKey* FindKey(std::string_view path) const;
  // Creates the missing keys along the path; throws ERegistryException for an invalid name.
  RegistryKey& CreateKey(std::string_view path);
  // Removes the key with all its subkeys; false when it does not exist. The root stays.
  bool DeleteKey(std::string_view path);

  // The file text. Parse throws ERegistryException "<file_name>:<line>: <what>" on bad syntax.
  std::string Serialize() const;
  static RegistryTree Parse(std::string_view text, std::string_view file_name);

 private:
  std::unique_ptr<RegistryKey> root_;
};

// Splits a key path into its non-empty parts.
std::vector<std::string> SplitRegistryPath(std::string_view path);

inline constexpr std::string_view kRegistryRootName = "HKEY_LOCAL_MACHINE";

}  // namespace nuvsec
