/*
 * Keeps the registry entries for an event log and its sources. CreateCustomEventLog creates the
 * log key under kEventLogRootKey with its values, once. RegisterEventLogSource needs that key,
 * adds the service name to its Sources list and writes the source's key with the message library
 * paths. UnRegisterEventLogSource removes the name and deletes the log key once no source is left.
 * Each function first checks the identity fields it needs, throwing std::runtime_error, then makes
 * all of its changes inside one TRegistryStore().Update callback.
 */
#include "host/installer/event_log_registration.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "base/os_error.h"
#include "config/registry_ex.h"
#include "config/registry_store.h"

namespace nuvsec {

namespace {

// Written unchanged into the log key and the source key below.
constexpr uint32_t kDisplayNameId = 4;
constexpr uint32_t kMaxLogSize = 0x80000;
constexpr uint32_t kRetention = 0;
constexpr uint32_t kTypesSupported = 7;

// Callers prefix "\\" to make it absolute: for event_log_name "NuvSec" the key is "\\" +
// kEventLogRootKey + "\\NuvSec".
std::string LogKeyPath(const ServiceInstallIdentity& identity) {
  return std::string(kEventLogRootKey) + "\\" + identity.event_log_name;
}

}  // namespace

void CreateCustomEventLog(const ServiceInstallIdentity& identity,
                          const std::string& executable_directory) {
  if (identity.event_log_name.empty()) {
    throw std::runtime_error("CreateCustomEventLog: Service EventLogName must be defined!");
  }
  if (identity.messages_library.empty()) {
    throw std::runtime_error("CreateCustomEventLog: Service MessagesLibrary must be defined!");
  }
  TRegistryStore().Update([&](RegistryTree& tree) {
    TRegistryEx reg(tree);
    // An existing log key is left as it is, so a second call rewrites none of its values.
    if (reg.KeyExists("\\" + LogKeyPath(identity))) return;
    // The true argument creates the key; failure is reported with the text for EINVAL.
    if (!reg.OpenKey("\\" + LogKeyPath(identity), true)) {
      throw std::runtime_error("Failed to register event log. Error: " + SysErrorMessage(EINVAL));
    }
    // Joined with no separator: "/opt/app/" + "msgs.so" gives "/opt/app/msgs.so".
    reg.WriteExpandString("DisplayNameFile", executable_directory + identity.messages_library);
    reg.WriteInteger("DisplayNameID", kDisplayNameId);
    reg.WriteExpandString("File", identity.event_log_name + ".evt");
    reg.WriteInteger("MaxSize", kMaxLogSize);
    reg.WriteString("PrimaryModule", identity.event_log_name);
    reg.WriteInteger("Retention", kRetention);
  });
}

void RegisterEventLogSource(const ServiceInstallIdentity& identity,
                            const std::string& executable_directory) {
  if (identity.service_name.empty()) {
    throw std::runtime_error("RegisterEventLogSource: Service ServiceName must be defined!");
  }
  if (identity.event_log_name.empty()) {
    throw std::runtime_error("RegisterEventLogSource: Service EventLogName must be defined!");
  }
  if (identity.messages_library.empty()) {
    throw std::runtime_error("RegisterEventLogSource: Service MessagesLibrary must be defined!");
  }
  // The count must be at least 1.
  if (identity.message_category_count <= 0) {
    throw std::runtime_error("RegisterEventLogSource: Service MessageCategoryCount must be > 0!");
  }
  TRegistryStore().Update([&](RegistryTree& tree) {
    TRegistryEx reg(tree);
    // Opened without creating, so an absent log key throws.
    if (!reg.OpenKey("\\" + LogKeyPath(identity), false)) {
      throw std::runtime_error(
          "RegisterEventLogSource: Event log does not exist! Use CreateCustomEventLog first");
    }
    std::vector<std::string> sources;
    // A log without a Sources value starts from an empty list.
    if (reg.ValueExists("Sources")) reg.ReadMultiSz("Sources", sources);
    bool listed = false;
    for (const std::string& source : sources) {
      // Names are compared with SameRegistryName, not byte for byte.
      if (SameRegistryName(source, identity.service_name)) listed = true;
    }
    // The list is rewritten only when the name is absent, so registering again never adds a
    // duplicate.
    if (!listed) {
      sources.push_back(identity.service_name);
      reg.WriteMultiSz("Sources", sources);
    }
    // Unlike the paths above, this name carries no leading "\\"; the values below go to the key it
    // opens.
    if (!reg.OpenKey(identity.service_name, true)) {
      throw std::runtime_error("RegisterEventLogSource: failed to register! Error: " +
                               SysErrorMessage(EINVAL));
    }
    std::string library = executable_directory + identity.messages_library;
    reg.WriteString("EventMessageFile", library);
    reg.WriteString("CategoryMessageFile", library);
    reg.WriteInteger("CategoryCount", identity.message_category_count);
    reg.WriteInteger("TypesSupported", kTypesSupported);
  });
}

void UnRegisterEventLogSource(const ServiceInstallIdentity& identity) {
  if (identity.service_name.empty()) {
    throw std::runtime_error("UnRegisterEventLogSource: Service ServiceName must be defined!");
  }
  if (identity.event_log_name.empty()) {
    throw std::runtime_error("UnRegisterEventLogSource: Service EventLogName must be defined!");
  }
  TRegistryStore().Update([&](RegistryTree& tree) {
    TRegistryEx reg(tree);
    // An absent log key means there is nothing to remove.
    if (!reg.KeyExists("\\" + LogKeyPath(identity))) return;
    if (!reg.OpenKey("\\" + LogKeyPath(identity), false)) {
      throw std::runtime_error("Failed to unregister from event log! Error: " +
                               SysErrorMessage(ENOENT));
    }
    std::vector<std::string> sources;
    if (reg.ValueExists("Sources")) reg.ReadMultiSz("Sources", sources);
    // The loop walks backwards so an erase never shifts an index not yet visited, and every
    // matching entry is removed, duplicates included.
    for (size_t i = sources.size(); i-- > 0;) {
      if (SameRegistryName(sources[i], identity.service_name)) sources.erase(sources.begin() + i);
    }
    // Removing the last source deletes the whole log key, values included; the open key is closed
    // first.
    if (sources.empty()) {
      reg.CloseKey();
      reg.DeleteKey("\\" + LogKeyPath(identity));
    } else {
      // Remaining sources are written back without the removed name.
      reg.WriteMultiSz("Sources", sources);
    }
  });
}

}  // namespace nuvsec
