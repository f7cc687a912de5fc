// The class name of an exception as failure reports show it: demangled, without its namespace
// ("EOSError", "runtime_error").
//
// Thread-safe: no state.
#pragma once

#include <exception>
#include <string>

namespace nuvsec {

std::string ExceptionClassName(const std::exception& e);

}  // namespace nuvsec
