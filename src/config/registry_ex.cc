#include "config/registry_ex.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nuvsec {

namespace {

// The one mapping of an errno code to the exception's text: glibc answers "Unknown error N"
// for codes it has no text for, which counts as no text.
std::string ExMessage(int error_code, std::string_view message) {
  char buffer[256];
  const char* text = strerror_r(error_code, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
    return fmt::format("Error {}:{}", error_code, message);
  }
  return fmt::format("Error {} : {}:{}", error_code, text, message);
}

}  // namespace

EExRegistryException::EExRegistryException(int error_code, std::string_view message)
    : ERegistryException(ExMessage(error_code, message)), error_code_(error_code) {}

EExRegistryException::EExRegistryException(std::string_view message)
    : EExRegistryException(errno, message) {}

void TRegistryEx::ReadMultiSz(std::string_view name, std::vector<std::string>& list) const {
  list.clear();
  const RegistryValue* value = ReadValue(name);
  if (value == nullptr) throw EExRegistryException(ENOENT, "Unable read MULTI_SZ value");
  if (value->kind != RegistryKind::kMultiString) throw ERegistryException("String list expected");
  list = value->strings;
}

void TRegistryEx::WriteMultiSz(std::string_view name, const std::vector<std::string>& list) {
  RegistryKey* key = WritableKey();
  if (key == nullptr) throw EExRegistryException(EACCES, "Unable to write MULTI_SZ value");
  key->SetValue(name, RegistryValue::MultiString(list));
}

}  // namespace nuvsec
