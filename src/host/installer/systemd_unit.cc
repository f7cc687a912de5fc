/*
 * Builds the paths and text of a service's systemd unit and puts the unit and its start link on
 * disk. Every path helper reads UnitDirectory again, so the unit file, the wants link and the
 * reload check all follow NUVSEC_SYSTEMD_DIR as it is at the time of the call.
 * CreateFileExclusively writes the unit through a temporary file and a hard link, EnableUnit then
 * places the symlink through a rename, and ReloadSystemdIfRunning asks systemd to read it.
 * Failures leave through RaiseLastOSError with the errno of the call that failed.
 */
#include "host/installer/systemd_unit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/os_error.h"

extern char** environ;

namespace nuvsec {

namespace {

constexpr const char* kDefaultUnitDirectory = "/etc/systemd/system";

// "/etc/a.service" gives "/etc", "/a" gives "/" so the root is kept, and a bare "a" gives ".".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Syncing the folder makes a new or changed name in it durable; errno is saved before close so
// that close cannot overwrite the fsync error.
void SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  int rc = fsync(fd);
  int error = errno;
  close(fd);
  if (rc != 0) RaiseLastOSError(error);
}

}  // namespace

std::string UnitDirectory() {
  const char* env = std::getenv("NUVSEC_SYSTEMD_DIR");
  // An empty variable counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return kDefaultUnitDirectory;
}

std::string UnitFilePath(std::string_view service_name) {
  return fmt::format("{}/{}.service", UnitDirectory(), service_name);
}

std::string UnitWantsLinkPath(std::string_view service_name) {
  return fmt::format("{}/multi-user.target.wants/{}.service", UnitDirectory(), service_name);
}

// Example: "/opt/a b/x%1" becomes "\"/opt/a b/x%%1\" /SVC": the % is doubled and the space adds
// the quotes.
std::string UnitExecStart(const std::string& executable_path) {
  std::string escaped;
  for (char c : executable_path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) RaiseLastOSError(EINVAL);
    // systemd expands % specifiers and $ variables and reads backslash escapes and quotes.
    switch (c) {
      case '%': escaped += "%%"; break;
      case '$': escaped += "$$"; break;
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      default: escaped += c;
    }
  }
  // The quotes are added after escaping, so a quote inside the path is already written as \".
  if (executable_path.find(' ') != std::string::npos) escaped = "\"" + escaped + "\"";
  return escaped + " /SVC";
}

// Timeout example: 180000 ms gives (180000 + 999) / 1000 = 180 s, 1500 ms gives 2 s, and 0 ms
// gives 0, which std::max raises to 1.
std::string UnitFileText(const ServiceInstallIdentity& identity,
                         const std::string& executable_path) {
  // The stop time-out is the pre-shutdown time-out, in whole seconds, rounded up.
  int timeout_seconds = std::max(1, (identity.pre_shutdown_timeout_ms + 999) / 1000);
  // The description goes onto a "#" line, and a CR or LF in it would end that line and let the
  // rest be read as unit content.
  std::string description;
  for (char c : identity.description) description += (c == '\n' || c == '\r') ? ' ' : c;
  std::string display_name;
  // Example: "A%B" becomes "A%%B".
  for (char c : identity.display_name) {
    if (c == '%') {
      display_name += "%%";  // systemd expands % specifiers in Description=
    } else {
      display_name += (c == '\n' || c == '\r') ? ' ' : c;
    }
  }
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "# {}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "TimeoutStopSec={}\n"
      "# No recovery actions: a failed service is not restarted.\n"
      "Restart=no\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      display_name, description, UnitExecStart(executable_path), timeout_seconds);
}

void CreateFileExclusively(const std::string& path, std::string_view text) {
  std::string temp = path + ".XXXXXX";
  // The temporary file lies in the target's folder because a hard link cannot cross file systems;
  // mkostemp creates it with mode 0600, hence the fchmod.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  // Each caller passes errno before close and unlink run, so the reported error is the one of the
  // failed call.
  auto fail = [&](int error) {
    close(fd);
    unlink(temp.c_str());
    RaiseLastOSError(error);
  };
  if (fchmod(fd, 0644) != 0) fail(errno);
  // write may write only part of the text; the written prefix is dropped and the rest is written
  // again, and EINTR retries.
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The data is flushed before the link, so the final name never shows an incomplete file.
  if (fsync(fd) != 0) fail(errno);
  close(fd);
  // link() never replaces an existing name, so an installed unit is never overwritten.
  int rc = link(temp.c_str(), path.c_str());
  int error = errno;
  // The temporary name goes in both cases: after a successful link the data stays reachable under
  // `path`.
  unlink(temp.c_str());
  // The message names the file, so "File exists" tells the operator which one is in the way.
  if (rc != 0) throw EOSError(error, OSErrorFromErrno(error).what() + std::string(": ") + path);
  SyncDirectory(DirectoryOf(path));
}

void EnableUnit(std::string_view service_name) {
  std::string link_path = UnitWantsLinkPath(service_name);
  std::string wants = DirectoryOf(link_path);
  // An existing wants folder is fine.
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) RaiseLastOSError();
  // A link left over from an earlier installation is replaced in one step.
  std::string temp = link_path + ".new";
  // symlink fails when its name exists, so a ".new" left by an interrupted run is removed first;
  // the rename then replaces any old link in one step.
  unlink(temp.c_str());
  if (symlink(UnitFilePath(service_name).c_str(), temp.c_str()) != 0) RaiseLastOSError();
  if (rename(temp.c_str(), link_path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    RaiseLastOSError(error);
  }
}

void RemoveFileIfPresent(const std::string& path) {
  // Only a missing file is ignored.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) RaiseLastOSError();
}

void ReloadSystemdIfRunning() {
  struct stat st;
  // The folder /run/systemd/system exists only when systemd is the running init.
  if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // A unit in another folder is not one systemd reads, so no reload is asked for.
  if (UnitDirectory() != kDefaultUnitDirectory) return;
  const char* argv[] = {"systemctl", "daemon-reload", nullptr};
  pid_t pid = 0;
  // A failed spawn returns quietly, and the child's exit status is never examined.
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return;
  }
  int status = 0;
  // waitpid is repeated on EINTR so the child is reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace nuvsec
