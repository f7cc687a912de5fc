/*
 * Implements TRegistry, a cursor that remembers the open key as a list of path parts rather than
 * as a pointer, and looks that list up in the tree again on every read or write. A key path is
 * split into parts and prefixed with the open key's parts unless it starts with a backslash. The
 * parts are then joined with backslashes and passed to the tree's FindKey, so a key deleted after
 * it was opened simply yields no key. Reads always go through const_tree_ and writes through
 * tree_, which is null for a cursor built on a const tree. WritableKey is the single gate that
 * turns a read-only cursor or a vanished key into a refused write. The typed readers and writers
 * are thin layers over ReadValue and WriteValue; they raise ERegistryException on a wrong kind
 * and, for numbers, on a missing value.
 */
#include "config/registry_key.h"

#include <fmt/format.h>

#include "config/registry_errors.h"

namespace nuvsec {

namespace {

// Shared by ReadString and ReadInteger so both report a kind mismatch with the same message; being
// noreturn, callers need no return after it.
[[noreturn]] void InvalidType(std::string_view name) {
  throw ERegistryException(fmt::format("Invalid data type for '{}'", name));
}

}  // namespace

// Both pointers refer to the same tree here; reads use const_tree_ in either case, so one code
// path serves both constructors.
TRegistry::TRegistry(RegistryTree& tree) : tree_(&tree), const_tree_(&tree) {}

// tree_ stays null, which OpenKey, CreateKey, DeleteKey and WritableKey check before any change.
TRegistry::TRegistry(const RegistryTree& tree) : tree_(nullptr), const_tree_(&tree) {}

// Example: with the open key at {"Software","App"}, "Sub\Leaf" resolves to
// {"Software","App","Sub","Leaf"}, while "\Other" resolves to {"Other"}.
std::vector<std::string> TRegistry::Resolve(std::string_view key) const {
  std::vector<std::string> parts;
  if (!key.starts_with('\\')) parts = current_;
  for (std::string& part : SplitRegistryPath(key)) parts.push_back(std::move(part));
  return parts;
}

// {"A","B"} becomes "A\B"; no parts give "", which FindKey treats as the root.
std::string TRegistry::Join(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '\\';
    path += part;
  }
  return path;
}

// On any false return current_ and read_only_ are untouched; an invalid name makes the tree throw,
// which is turned into false.
bool TRegistry::OpenKey(std::string_view key, bool can_create) {
  std::vector<std::string> parts = Resolve(key);
  std::string path = Join(parts);
  const RegistryKey* found = const_tree_->FindKey(path);
  if (found == nullptr) {
    if (!can_create || tree_ == nullptr) return false;
    try {
      found = &tree_->CreateKey(path);
    } catch (const ERegistryException&) {
      return false;
    }
  }
  // Use the stored case of every part, so CurrentPath shows the key as it was created.
  std::vector<std::string> stored;
  // Walks again from the root so each part takes its stored spelling; every part exists here
  // because the key was just found or created, e.g. opening "software\app" on a stored
  // "Software\App" makes CurrentPath return "Software\App".
  const RegistryKey* walk = &const_tree_->root();
  for (const std::string& part : parts) {
    walk = walk->FindSubkey(part);
    stored.push_back(walk->name());
  }
  current_ = std::move(stored);
  // A later OpenKey clears an earlier read-only opening, so write access depends only on the last
  // open call and the constructor.
  read_only_ = tree_ == nullptr;
  return true;
}

bool TRegistry::OpenKeyReadOnly(std::string_view key) {
  if (!OpenKey(key, false)) return false;
  // Set only after a successful open, so a failed call leaves the earlier state as it was.
  read_only_ = true;
  return true;
}

void TRegistry::CloseKey() {
  current_.clear();
  // Resets the same way OpenKey does, so a writable cursor may write at the root again.
  read_only_ = tree_ == nullptr;
}

std::string TRegistry::CurrentPath() const { return Join(current_); }

bool TRegistry::KeyExists(std::string_view key) const {
  return const_tree_->FindKey(Join(Resolve(key))) != nullptr;
}

// Creates all missing parts without moving the cursor; an invalid part throws in the tree and
// gives false with nothing created.
bool TRegistry::CreateKey(std::string_view key) {
  if (tree_ == nullptr) return false;
  try {
    tree_->CreateKey(Join(Resolve(key)));
    return true;
  } catch (const ERegistryException&) {
    return false;
  }
}

// A path that resolves to no parts gives false, so the root cannot be deleted; deleting the open
// key leaves current_ naming a path that now reads as empty.
bool TRegistry::DeleteKey(std::string_view key) {
  if (tree_ == nullptr) return false;
  return tree_->DeleteKey(Join(Resolve(key)));
}

// Looked up afresh on each call, so it is null once the open key has been deleted.
const RegistryKey* TRegistry::CurrentKey() const { return const_tree_->FindKey(Join(current_)); }

// Null on a const-tree cursor, after OpenKeyReadOnly, or when the open key no longer exists.
RegistryKey* TRegistry::WritableKey() {
  if (tree_ == nullptr || read_only_) return nullptr;
  return tree_->FindKey(Join(current_));
}

bool TRegistry::HasSubKeys() const {
  const RegistryKey* key = CurrentKey();
  return key != nullptr && !key->subkeys().empty();
}

std::vector<std::string> TRegistry::GetKeyNames() const {
  std::vector<std::string> names;
  if (const RegistryKey* key = CurrentKey()) {
    for (const auto& subkey : key->subkeys()) names.push_back(subkey->name());
  }
  return names;
}

std::vector<std::string> TRegistry::GetValueNames() const {
  std::vector<std::string> names;
  if (const RegistryKey* key = CurrentKey()) {
    for (const auto& entry : key->values()) names.push_back(entry.first);
  }
  return names;
}

const RegistryValue* TRegistry::ReadValue(std::string_view name) const {
  const RegistryKey* key = CurrentKey();
  return key == nullptr ? nullptr : key->FindValue(name);
}

bool TRegistry::ValueExists(std::string_view name) const { return ReadValue(name) != nullptr; }

std::optional<RegistryKind> TRegistry::GetDataType(std::string_view name) const {
  const RegistryValue* value = ReadValue(name);
  if (value == nullptr) return std::nullopt;
  return value->kind;
}

bool TRegistry::DeleteValue(std::string_view name) {
  RegistryKey* key = WritableKey();
  return key != nullptr && key->RemoveValue(name);
}

bool TRegistry::RenameValue(std::string_view old_name, std::string_view new_name) {
  RegistryKey* key = WritableKey();
  if (key == nullptr) return false;
  const RegistryValue* old_value = key->FindValue(old_name);
  // Empty text or an empty list counts as nothing to move, and an existing target is never
  // overwritten.
  if (old_value == nullptr || old_value->IsEmpty() || key->FindValue(new_name) != nullptr) {
    return false;
  }
  // Copied before removal because old_value points into the key's value list, which RemoveValue
  // erases from.
  RegistryValue moved = *old_value;
  key->RemoveValue(old_name);
  key->SetValue(new_name, std::move(moved));
  return true;
}

std::string TRegistry::ReadString(std::string_view name) const {
  const RegistryValue* value = ReadValue(name);
  // A missing value is not an error here, unlike ReadInteger.
  if (value == nullptr) return std::string();
  if (value->kind != RegistryKind::kString && value->kind != RegistryKind::kExpandString) {
    InvalidType(name);
  }
  return value->text;
}

int TRegistry::ReadInteger(std::string_view name) const {
  const RegistryValue* value = ReadValue(name);
  if (value == nullptr) {
    throw ERegistryException(fmt::format("Failed to get data for '{}'", name));
  }
  if (value->kind != RegistryKind::kDword) InvalidType(name);
  // The stored unsigned 32-bit number is converted to int, so 0xffffffff reads back as -1.
  return static_cast<int>(value->dword);
}

// A missing value throws as in ReadInteger instead of giving false.
bool TRegistry::ReadBool(std::string_view name) const { return ReadInteger(name) != 0; }

void TRegistry::WriteValue(std::string_view name, RegistryValue value) {
  RegistryKey* key = WritableKey();
  if (key == nullptr) {
    throw ERegistryException(fmt::format("Failed to set data for '{}'", name));
  }
  key->SetValue(name, std::move(value));
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  WriteValue(name, RegistryValue::String(std::string(value)));
}

void TRegistry::WriteExpandString(std::string_view name, std::string_view value) {
  WriteValue(name, RegistryValue::ExpandString(std::string(value)));
}

void TRegistry::WriteInteger(std::string_view name, int value) {
  // Negative numbers are kept by their bit pattern, e.g. -1 as 0xffffffff, which ReadInteger turns
  // back into -1.
  WriteValue(name, RegistryValue::Dword(static_cast<uint32_t>(value)));
}

void TRegistry::WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

}  // namespace nuvsec
