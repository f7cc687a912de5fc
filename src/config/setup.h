// TSetup: the settings of this service. It declares every setting in its category, in order,
// with the Estonian labels, loads them from the store (with the one-time migration of older
// value names), saves them in one atomic write, and runs the settings menu in config mode.
//
// Threads: the service reads settings from several threads while the control channel may
// replace some. Values() hands out an immutable snapshot; Update() copies the current one,
// changes the copy and publishes it. Load, Save and ShowMenu are serialised with each other and
// work on the menu's working record: Load and ShowMenu publish it when they finish, Save first
// copies the current snapshot into it, so a Save after Update stores the updated values.
//
// Stored values are taken as they are (Load never rewrites the store): a string longer than its
// maximum, an integer outside its range or a list index without a choice stays in the snapshot
// and is shown by the menu; only an edit in the menu applies the limits. Readers of list
// settings must therefore treat an unknown index as they see fit (it is what the store holds).
//
// A value of the wrong kind makes Load throw ERegistryException ("Invalid data type for
// '<name>'"); the snapshot then stays as it was.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/custom_setup.h"
#include "config/registry_store.h"

namespace nuvsec {

class TSetup : public TCustomSetup {
 public:
  // The store file that NUVSEC_REGISTRY names, or the default path.
  TSetup(std::string title, bool include_general, bool include_database);
  TSetup(std::string title, bool include_general, bool include_database, TRegistryStore store);
  ~TSetup() override;

  static constexpr const char* kRegistryKey = "Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV";

  void Load();  // from the store (NUVSEC_REGISTRY or default path)
  void Save();  // every category, one atomic write
  // Writes the synchronisation settings (the control channel's settings block) of `values` onto
  // the store as it is on disk now, in one locked write; every other stored value, whoever
  // wrote it, stays as it is there.
  void SaveSyncSettings(const TSetupValues& values);
  std::shared_ptr<const TSetupValues> Values() const;             // consistent snapshot
  void Update(const std::function<void(TSetupValues&)>& change);  // copy, change, publish; no save
  void ShowMenu(ServiceInstallControl& control);  // config mode, on the process's terminal
  void ShowMenu(ServiceInstallControl& control, TConsole& console);

  const TRegistryStore& Store() const { return store_; }

 protected:
  void BuildMenu(bool include_general, bool include_database) override;
  std::string GetRegistryKey() const override { return kRegistryKey; }

 private:
  void Migrate();
  void Publish(const TSetupValues& values);

  // const after construction
  const TRegistryStore store_;

  std::mutex edit_mutex_;  // serialises Load, Save and ShowMenu (the working record)
  mutable std::mutex mutex_;
  std::shared_ptr<const TSetupValues> values_;  // guarded by mutex_
};

// The process-wide settings object; set by the entry, must outlive every reader.
// Setup() throws std::logic_error when none is set.
TSetup& Setup();
void SetSetup(TSetup* setup);

}  // namespace nuvsec
