/*
 * Checks an executable against the hex SHA-256 digest kept in a sibling file named with ".sha256"
 * appended. CheckExecutableIntegrity confirms the digest file exists, reads at most a few KB of
 * it, keeps its first token in lower case, requires 64 hex digits, hashes the image and compares.
 * Every failure, including a thrown std::exception, comes back as a message starting with kPrefix;
 * a match gives nullopt. CheckOwnIntegrity resolves its own path to find the digest file but
 * hashes /proc/self/exe.
 */
#include "host/executable_integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>

#include "base/os_error.h"
#include "base/process_info.h"

namespace nuvsec {
namespace {

constexpr const char* kPrefix = "Executable integrity check failed: ";

// Used with unique_ptr so the descriptor is closed on every exit, including the exceptions thrown
// by RaiseLastOSError.
struct FdCloser {
  void operator()(int* fd) const {
    if (*fd >= 0) close(*fd);
    delete fd;
  }
};

// Keeps only the first whitespace-delimited token, lower-cased, so "  ABC12 name\n" becomes
// "abc12"; empty or all-whitespace text gives "".
std::string ToLowerTrimmed(std::string text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_first_of(" \t\r\n", begin);
  text = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// 64 hex digits are the 32 bytes of a SHA-256 digest.
bool IsHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  std::unique_ptr<int, FdCloser> guard(new int(fd));
  std::string content;
  char buffer[512];
  // Reading stops once content reaches 4096 bytes, so it can hold up to 4607; any longer file is
  // cut there.
  while (content.size() < 4096) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseLastOSError();
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

std::string Sha256FileHex(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  std::unique_ptr<int, FdCloser> guard(new int(fd));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Failure to create or initialise the context throws std::runtime_error, which
  // CheckExecutableIntegrity turns into a message.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::array<unsigned char, 65536> buffer;
  while (true) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseLastOSError();
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  // Each byte becomes two lower-case digits, 32 bytes give 64 characters, so the result compares
  // directly with the lower-cased expected digest.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string DigestFilePath(const std::string& executable_path) {
  return executable_path + ".sha256";
}

std::optional<std::string> CheckExecutableIntegrity(const std::string& executable_path,
                                                    const std::string& image_path) {
  const std::string digest_path = DigestFilePath(executable_path);
  std::error_code ec;
  // The error_code overload does not throw; an error checking for the file is reported as the file
  // missing.
  if (!std::filesystem::exists(digest_path, ec)) {
    return fmt::format("{}the digest file {} is missing", kPrefix, digest_path);
  }
  try {
    const std::string expected = ToLowerTrimmed(ReadSmallFile(digest_path));
    if (!IsHexDigest(expected)) {
      return fmt::format("{}the digest file {} holds no SHA-256 digest", kPrefix, digest_path);
    }
    // Both sides are lower-case hex, so a digest file written in upper case still matches.
    if (Sha256FileHex(image_path) != expected) {
      return fmt::format("{}{} does not match the digest in {}", kPrefix, executable_path,
                         digest_path);
    }
  } catch (const std::exception& e) {
    return fmt::format("{}{}", kPrefix, e.what());
  }
  return std::nullopt;
}

std::optional<std::string> CheckOwnIntegrity() {
  std::error_code ec;
  const std::string path = ExecutablePath(ec);
  if (ec) return fmt::format("{}the executable's path is unknown ({})", kPrefix, ec.message());
  // The digest file is found from the resolved path, but the content hashed is the image the
  // process was started from.
  return CheckExecutableIntegrity(path, "/proc/self/exe");
}

}  // namespace nuvsec
