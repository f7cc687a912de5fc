/*
 * ReportCrash writes one report file per admitted failure. It rethrows the exception_ptr to get
 * the class name and message, and asks the process-wide repeat limiter whether to go on, logging
 * any held-back summaries first. It then builds the text: time, process, kernel thread id, quoted
 * context, exception and a backtrace of up to 64 frames. The text goes to a temporary file, is
 * fsynced and renamed into place, and only then is the folder pruned down to CrashReportLimit()
 * reports.
 */
#include "base/crash_reporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/exception_class_name.h"
#include "base/log_limits.h"
#include "base/process_info.h"
#include "base/service_log.h"

namespace nuvsec {
namespace {

// write may take fewer bytes than asked, so the loop resumes at the offset reached; EINTR retries,
// while an error or a zero-byte write gives up with false.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A function-local static, built on the first report and shared by every later one, so the repeat
// window spans the whole process.
TRepeatLimiter& ReportLimiter() {
  static TRepeatLimiter limiter(RepeatWindow());
  return limiter;
}

// Removes the oldest reports beyond the limit. Only files this reporter names are counted.
void PruneReports(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::pair<fs::file_time_type, fs::path>> reports;
  // An unreadable folder or an error during the listing ends the scan quietly. Leftover ".tmp"
  // files do not end in ".txt", so they are never counted or removed.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("crash-") || !name.ends_with(".txt")) continue;
    std::error_code time_error;
    const auto time = it->last_write_time(time_error);
    if (!time_error) reports.emplace_back(time, it->path());
  }
  const std::size_t limit = CrashReportLimit();
  if (reports.size() <= limit) return;
  // Pairs sort by write time first, so the oldest come first; with a limit of 100 and 103 reports,
  // entries 0, 1 and 2 are removed.
  std::sort(reports.begin(), reports.end());
  for (std::size_t i = 0; i + limit < reports.size(); ++i) fs::remove(reports[i].second, error);
}

}  // namespace

std::size_t CrashReportLimit() {
  if (const char* value = std::getenv("NUVSEC_CRASH_MAX_REPORTS"); value != nullptr) {
    char* end = nullptr;
    // The whole value must be a positive decimal number: "50" gives 50, while "50x", "0" or "-3"
    // fall through to 100.
    const long long limit = std::strtoll(value, &end, 10);
    if (end != value && *end == '\0' && limit > 0) return static_cast<std::size_t>(limit);
  }
  return 100;
}

std::string FailureClassName(const std::exception_ptr& failure) {
  try {
    // A null exception_ptr skips the rethrow and yields "unknown"; a non-std exception is
    // swallowed by the second handler.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return ExceptionClassName(e);
  } catch (...) {
  }
  return "unknown";
}

std::string FailureMessage(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "";
}

std::string CrashReportDirectory() {
  const char* configured = std::getenv("NUVSEC_CRASH_DIR");
  if (configured != nullptr && *configured != '\0') return configured;
  return ExecutableDirectory() + "/CrashReports";
}

std::string ReportCrash(const std::exception_ptr& failure, std::string_view context) noexcept {
  try {
    // Added to the file name, so two reports in the same second from one process still get
    // different names.
    static std::atomic<unsigned> sequence{0};
    const std::string class_name = FailureClassName(failure);
    const std::string message = QuoteForLog(FailureMessage(failure));
    TRepeatLimiter& limiter = ReportLimiter();
    const auto tick = TRepeatLimiter::Clock::now();
    // Summaries are taken before Admit, so the count for an ended window is logged when the next
    // report comes, whether or not that report is itself admitted.
    for (const auto& summary : limiter.TakeSummaries(tick)) {
      LogWarning("Crash report held back: " + TRepeatLimiter::SummaryText(summary));
    }
    // The limiter key is class and quoted message joined by a newline; only an exact match of both
    // counts as a repeat.
    const std::string key = class_name + "\n" + message;
    if (!limiter.Admit(key, class_name + ": " + message, tick)) return "";

    const std::string directory = CrashReportDirectory();
    ::mkdir(directory.c_str(), 0700);

    // Both stamps come from local time: the compact one names the file, the readable one with its
    // UTC offset goes in the text.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    char readable[32];
    std::strftime(readable, sizeof readable, "%Y-%m-%d %H:%M:%S %z", &local);
    const long thread_id = ::syscall(SYS_gettid);

    std::string text = fmt::format("Time: {}\nProcess: {}\nThread: {}\n", readable, ::getpid(),
                                   thread_id);
    if (!context.empty()) {
      text += QuoteForLog(context);
      if (text.back() != '\n') text += '\n';
    }
    text += fmt::format("Exception class: {}\nMessage: {}\n\nStack at the report:\n",
                        class_name, message);
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // backtrace_symbols returns one malloc'd block, freed through std::free; when it returns null
    // each frame prints as "?".
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    for (int i = 0; i < count; ++i) {
      text += fmt::format("  #{} {}\n", i, symbols ? symbols.get()[i] : "?");
    }

    const std::string path = fmt::format("{}/crash-{}-{}-{}.txt", directory, stamp, ::getpid(),
                                         sequence.fetch_add(1));
    // Writing under a ".tmp" name and renaming afterwards means a "crash-*.txt" file is either
    // complete or absent; a failed write or rename removes the temporary file.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "";
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return "";
    }
    // Pruning runs after the new report exists, so the new file counts toward the limit.
    PruneReports(directory);
    return path;
  } catch (...) {
    return "";
  }
}

}  // namespace nuvsec
