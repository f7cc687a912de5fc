// TRegistryStore: the settings store, one text file holding the HKEY_LOCAL_MACHINE tree.
//
// The file is /etc/nuvsec/registry.reg unless NUVSEC_REGISTRY names another. Read() parses it
// once into a private RegistryTree (a missing file is an empty tree). Update() changes it
// atomically: under an exclusive flock on "<file>.lock" it re-reads the file, applies the
// change to that fresh tree, and, when the text differs, writes a temporary file in the same
// folder (mode 0600), fsyncs it, renames it over the file and fsyncs the folder. So concurrent
// writers (threads or processes) never lose each other's changes, readers see either the old or
// the new file, and a file that does not parse is never overwritten. A missing folder is
// created with mode 0700. The lock file is never reached through a symbolic link.
//
// Typical use, one read for all values and one write for all changes:
//   TRegistryStore store;
//   RegistryTree tree = store.Read();
//   TRegistry reader(std::as_const(tree));
//   ...
//   store.Update([&](RegistryTree& fresh) { TRegistry writer(fresh); ... });
//
// Thread-safe: the object holds only its path.
#pragma once

#include <functional>
#include <string>

#include "config/registry_errors.h"
#include "config/registry_key.h"
#include "config/registry_tree.h"

namespace nuvsec {

class TRegistryStore {
 public:
  // The file that NUVSEC_REGISTRY names, or /etc/nuvsec/registry.reg.
  TRegistryStore();
  explicit TRegistryStore(std::string path);

  static std::string DefaultPath();
  const std::string& path() const { return path_; }

  // The whole tree, read once. Throws ERegistryException when the file cannot be read or
  // parsed ("<path>:<line>: <what>").
  RegistryTree Read() const;

  // True when the file exists and its group or others may read it (it holds passwords).
  bool ReadableByOthers() const;

  // Locks, re-reads, calls `change` on the fresh tree, writes it back when its text changed,
  // unlocks. An exception from `change`, from parsing or from writing leaves the file as it
  // was and propagates (I/O failures as ERegistryException).
  void Update(const std::function<void(RegistryTree&)>& change) const;

 private:
  std::string path_;
};

}  // namespace nuvsec
