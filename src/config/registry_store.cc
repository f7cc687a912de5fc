/*
 * Implements TRegistryStore's file handling with POSIX calls. ReadText loads the whole file or
 * reports that it is absent. Update holds an exclusive flock on a sibling lock file across the
 * read, parse, change, serialize and write, so for every process using that lock the read and the
 * write act as one step. Writes go through WriteAtomically, which renames a temporary file over
 * the target only once it is fully written and synced. Failures of the checked system calls become
 * ERegistryException through RaiseFileError, and FileDescriptor closes descriptors on each way
 * out, exceptions included.
 */
#include "config/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace nuvsec {

namespace {

// Used only when NUVSEC_REGISTRY is unset or empty.
constexpr const char* kDefaultPath = "/etc/nuvsec/registry.reg";

// The one place where errno of the store's file operations becomes a message.
[[noreturn]] void RaiseFileError(std::string_view action, std::string_view path, int error) {
  // The error code is taken by the caller right after the failing call, so the text describes that
  // failure and not a later one.
  throw ERegistryException(
      fmt::format("Cannot {} registry file {}: {}", action, path, std::strerror(error)));
}

// Examples: "/etc/nuvsec/registry.reg" gives "/etc/nuvsec", "/registry.reg" gives "/", and
// "registry.reg" gives ".".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the folder and its missing parents; new folders get mode 0700.
void MakeFolders(const std::string& folder, std::string_view file) {
  struct stat st;
  // Any existing entry ends the recursion; a stat failure other than ENOENT is reported at once.
  if (stat(folder.c_str(), &st) == 0) return;
  if (errno != ENOENT) RaiseFileError("create the folder of the", file, errno);
  std::string parent = DirectoryOf(folder);
  // Parents are made first; DirectoryOf returns "/" for "/" and "." for ".", which stops the
  // recursion.
  if (parent != folder) MakeFolders(parent, file);
  // EEXIST is accepted because another process may create the same folder between the stat and the
  // mkdir.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    RaiseFileError("create the folder of the", file, errno);
  }
}

// Owns one descriptor; release gives it up without closing it, so the caller can close it and
// check the result.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reads the whole file; nothing when it does not exist.
std::optional<std::string> ReadText(const std::string& path) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file means no tree; any other open failure is an error, so an unreadable file
    // is never taken for an empty one.
    if (errno == ENOENT) return std::nullopt;
    RaiseFileError("read", path, errno);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // Interrupted reads are retried, and short reads just continue until read returns 0 at the
      // end of the file.
      if (errno == EINTR) continue;
      RaiseFileError("read", path, errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    // write may take fewer bytes than asked; the written prefix is dropped and the rest retried.
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Temporary file, fsync, rename over the target, fsync of the folder.
void WriteAtomically(const std::string& path, std::string_view text) {
  // mkostemp replaces the six X's in place, so temp must be mutable; the file lands in the
  // target's folder, which keeps the rename within one file system.
  std::string temp = path + ".XXXXXX";
  FileDescriptor fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) RaiseFileError("write", path, errno);
  try {
    // Set before any data is written, so the contents are never readable by the group or others.
    if (fchmod(fd.get(), 0600) != 0) RaiseFileError("write", path, errno);
    WriteAll(fd.get(), text, path);
    if (fsync(fd.get()) != 0) RaiseFileError("write", path, errno);
    // Closed explicitly and checked because some write errors show only at close; release keeps
    // the destructor from closing it again.
    if (close(fd.release()) != 0) RaiseFileError("write", path, errno);
    if (rename(temp.c_str(), path.c_str()) != 0) RaiseFileError("write", path, errno);
  } catch (...) {
    // Any failure before the rename removes the temporary file, so no stray copies pile up.
    unlink(temp.c_str());
    throw;
  }
  // Syncing the folder makes the rename itself durable; a failure here is reported although the
  // new file is already in place.
  FileDescriptor folder(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || fsync(folder.get()) != 0) RaiseFileError("write", path, errno);
}

}  // namespace

TRegistryStore::TRegistryStore() : path_(DefaultPath()) {}

TRegistryStore::TRegistryStore(std::string path) : path_(std::move(path)) {}

std::string TRegistryStore::DefaultPath() {
  const char* env = std::getenv("NUVSEC_REGISTRY");
  // An empty variable counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return kDefaultPath;
}

RegistryTree TRegistryStore::Read() const {
  std::optional<std::string> text = ReadText(path_);
  // A missing file reads as an empty tree that holds only the root.
  if (!text) return RegistryTree();
  return RegistryTree::Parse(*text, path_);
}

bool TRegistryStore::ReadableByOthers() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return false;
  // Only the group and other read bits count; a failing stat gives false.
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

void TRegistryStore::Update(const std::function<void(RegistryTree&)>& change) const {
  MakeFolders(DirectoryOf(path_), path_);
  std::string lock_path = path_ + ".lock";
  // A link planted at the lock's path would make the lock create or open another file.
  FileDescriptor lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) RaiseFileError("lock", path_, errno);
  // Blocks until other holders close their lock descriptors; a signal interrupting the wait just
  // retries it.
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) RaiseFileError("lock", path_, errno);
  }
  // The lock is released when `lock` closes, on every path out of here.
  std::optional<std::string> old_text = ReadText(path_);
  // Parsed under the lock, so the change applies to what the last writer left; a parse error
  // propagates before change runs.
  RegistryTree tree = old_text ? RegistryTree::Parse(*old_text, path_) : RegistryTree();
  change(tree);
  std::string new_text = tree.Serialize();
  // Unchanged text is not rewritten, and a tree that is still empty for a missing file serializes
  // to "" and creates no file.
  if (old_text && *old_text == new_text) return;
  if (!old_text && new_text.empty()) return;
  WriteAtomically(path_, new_text);
}

}  // namespace nuvsec
