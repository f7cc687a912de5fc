// Integrity check of the running executable.
//
// The build writes the SHA-256 digest of the finished executable, as hex, into a file beside it
// named after it with ".sha256" appended (NuvSyncTav.sha256). At start the service hashes the
// file it runs from and compares. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>

namespace nuvsec {

// Lower-case hex SHA-256 of a file's content; raises EOSError when it cannot be read.
std::string Sha256FileHex(const std::string& path);

// The digest file of an executable: its path + ".sha256".
std::string DigestFilePath(const std::string& executable_path);

// nullopt when `image_path` (the executable's content; /proc/self/exe for the running one)
// matches the digest recorded for `executable_path`; otherwise the reason, ready for the log.
std::optional<std::string> CheckExecutableIntegrity(const std::string& executable_path,
                                                    const std::string& image_path);

// The check for the running process.
std::optional<std::string> CheckOwnIntegrity();

}  // namespace nuvsec
