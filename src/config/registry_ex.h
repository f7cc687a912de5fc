// TRegistryEx: the registry cursor with multi-string values, and its exception
// EExRegistryException, which records an OS error code with the operation's message.
//
// Not thread-safe, like TRegistry; the tree must outlive the cursor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/registry_errors.h"
#include "config/registry_key.h"

namespace nuvsec {

class EExRegistryException : public ERegistryException {
 public:
  // "Error %d : %s:" + message with the code and the system's text for it, or "Error %d:" +
  // message when the system has no text for the code.
  EExRegistryException(int error_code, std::string_view message);
  // Records errno as it is at creation.
  explicit EExRegistryException(std::string_view message);

  int error_code() const { return error_code_; }

 private:
  int error_code_;
};

class TRegistryEx : public TRegistry {
 public:
  using TRegistry::TRegistry;

  // Clears `list` and fills it with the entries of the multi-string value. A missing value
  // raises EExRegistryException "Unable read MULTI_SZ value"; another kind raises
  // ERegistryException "String list expected".
  void ReadMultiSz(std::string_view name, std::vector<std::string>& list) const;
  // Stores `list` as a multi-string value; when the key refuses writes, raises
  // EExRegistryException "Unable to write MULTI_SZ value".
  void WriteMultiSz(std::string_view name, const std::vector<std::string>& list);
};

}  // namespace nuvsec
