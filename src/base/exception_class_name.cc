/*
 * Turns an exception's dynamic type into its demangled class name, cut after the last "::".
 */
#include "base/exception_class_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace nuvsec {

std::string ExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  // For example, "nuvsec::EOSError" becomes "EOSError".
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace nuvsec
