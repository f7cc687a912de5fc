/*
 * Loads a Firebird client library once per path string and caches its master interface and
 * fb_interpret pointer under a function-local mutex. A later call with the same string returns the
 * same entry, while a different spelling of the same library gets its own entry.
 */
#include "db/fb_client.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace nuvsec {

const TFbClient& LoadFbClient(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TFbClient>> loaded;  // guarded by mutex
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(path);
  if (it != loaded.end()) return *it->second;

  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw EDatabaseError(ComposeStatusLine("Unable to load the Firebird client library \"" +
                                           path + "\": " + (why != nullptr ? why : "")),
                         0);
  }
  using GetMaster = Firebird::IMaster* (*)();
  auto get_master = reinterpret_cast<GetMaster>(dlsym(handle, "fb_get_master_interface"));
  if (get_master == nullptr) {
    // The handle is closed only on this failure; a loaded library's handle is kept.
    dlclose(handle);
    throw EDatabaseError(ComposeStatusLine("The library \"" + path +
                                           "\" is not a Firebird 3 client library"),
                         0);
  }
  auto client = std::make_unique<TFbClient>();
  client->path = path;
  client->master = get_master();
  // May be null when the library lacks fb_interpret; MapStatusVector then falls back to "Firebird
  // error <code>" messages.
  client->interpret = reinterpret_cast<FbInterpretFn>(dlsym(handle, "fb_interpret"));
  // The reference stays valid after the move: entries are never removed, and the map keeps each
  // TFbClient behind its own unique_ptr.
  const TFbClient& result = *client;
  loaded.emplace(path, std::move(client));
  return result;
}

}  // namespace nuvsec
