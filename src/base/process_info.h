// Where the running executable lies: its full path, its folder and its file name, read from
// /proc/self/exe. Each caller picks its own fallback for the rare case the link cannot be read.
//
// Thread-safe: every call reads the link afresh and keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace nuvsec {

// The executable's full path; empty when it cannot be read, `error` then says why.
std::string ExecutablePath(std::error_code& error);
// The executable's full path; empty when it cannot be read.
std::string ExecutablePath();

// The folder holding the executable, without a trailing "/"; "." when unknown.
std::string ExecutableDirectory();

// The executable's file name; `fallback` when the path cannot be read.
std::string ExecutableFileName(std::string_view fallback);

}  // namespace nuvsec
