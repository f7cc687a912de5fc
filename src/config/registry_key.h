// TRegistry: a cursor on a RegistryTree that reads and writes typed values of one open key,
// in the manner of the platform's registry key object.
//
// Paths starting with "\" are absolute (from HKEY_LOCAL_MACHINE); others are relative to the
// open key. The cursor remembers the open key by path, so deleting keys never leaves it
// dangling: a vanished key reads as empty and refuses writes.
//
// Not thread-safe. The tree must outlive the cursor; changes become durable only when the tree
// is written back (TRegistryStore::Update).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/registry_tree.h"

namespace nuvsec {

class TRegistry {
 public:
  // A cursor for reading and writing: `tree` must outlive it.
  explicit TRegistry(RegistryTree& tree);
  // A read-only cursor: every write raises the registry error.
  explicit TRegistry(const RegistryTree& tree);
  virtual ~TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Opens the key; with `can_create` missing keys are created. False when it does not exist
  // (or cannot be created); the previously open key then stays open.
  bool OpenKey(std::string_view key, bool can_create);
  // Opens an existing key for reading only.
  bool OpenKeyReadOnly(std::string_view key);
  // Back to HKEY_LOCAL_MACHINE itself.
  void CloseKey();
  // Path of the open key below HKEY_LOCAL_MACHINE, parts joined with "\" (empty at the root).
  std::string CurrentPath() const;

  bool KeyExists(std::string_view key) const;
  bool CreateKey(std::string_view key);
  // Removes the key with all its subkeys; false when it does not exist.
  bool DeleteKey(std::string_view key);
  bool HasSubKeys() const;
  std::vector<std::string> GetKeyNames() const;
  std::vector<std::string> GetValueNames() const;

  bool ValueExists(std::string_view name) const;
  // Kind of the value, or nothing when it does not exist.
  std::optional<RegistryKind> GetDataType(std::string_view name) const;
  bool DeleteValue(std::string_view name);
  // Moves the value to `new_name` keeping its kind and data, when `old_name` exists,
  // `new_name` does not and the data is not empty. True when it moved.
  bool RenameValue(std::string_view old_name, std::string_view new_name);

  // Plain or expandable text; "" when the value is missing. Another kind raises
  // ERegistryException "Invalid data type for '<name>'".
  std::string ReadString(std::string_view name) const;
  // A 32-bit number. A missing value raises "Failed to get data for '<name>'", another kind
  // "Invalid data type for '<name>'".
  int ReadInteger(std::string_view name) const;
  // A number; any non-zero value is true.
  bool ReadBool(std::string_view name) const;
  // The raw value, or nullptr when missing.
  const RegistryValue* ReadValue(std::string_view name) const;

  // Writes raise "Failed to set data for '<name>'" on a read-only cursor or a vanished key.
  void WriteString(std::string_view name, std::string_view value);
  void WriteExpandString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int value);
  void WriteBool(std::string_view name, bool value);  // 0 or 1
  void WriteValue(std::string_view name, RegistryValue value);

 protected:
  const RegistryKey* CurrentKey() const;
  // The open key for a write, or nullptr when writes are refused.
  RegistryKey* WritableKey();

 private:
  // Absolute path parts of `key` as seen from the open key.
  std::vector<std::string> Resolve(std::string_view key) const;
  static std::string Join(const std::vector<std::string>& parts);

  RegistryTree* tree_;            // nullptr for a read-only cursor
  const RegistryTree* const_tree_;
  std::vector<std::string> current_;
  bool read_only_ = false;
};

}  // namespace nuvsec
