// Runs a function with standard output going to a temporary file and returns what it wrote,
// so text printed while the full-screen menu owns the terminal can be shown inside the menu.
//
// Not thread-safe: it swaps file descriptor 1 of the process.
#pragma once

#include <functional>
#include <string>

namespace nuvsec {

// The function's exceptions propagate after standard output has been restored. When no
// temporary file can be made, the function runs with standard output unchanged.
std::string CaptureStdout(const std::function<void()>& function);

}  // namespace nuvsec
