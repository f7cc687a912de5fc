/*
 * Reads /proc/self/exe to give the executable's path, folder and file name, each with a fallback
 * when the link cannot be read.
 */
#include "base/process_info.h"

#include <filesystem>

namespace nuvsec {

std::string ExecutablePath(std::error_code& error) {
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string ExecutablePath() {
  std::error_code error;
  return ExecutablePath(error);
}

std::string ExecutableDirectory() {
  const std::string path = ExecutablePath();
  if (path.empty()) return ".";
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, so it also maps to ".".
  return folder.empty() ? "." : folder;
}

std::string ExecutableFileName(std::string_view fallback) {
  const std::string path = ExecutablePath();
  if (path.empty()) return std::string(fallback);
  return std::filesystem::path(path).filename().string();
}

}  // namespace nuvsec
