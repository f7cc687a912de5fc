/*
 * Captures what a function writes to descriptor 1 by pointing it at a temporary file during the
 * call, then reading the file back after the descriptor is restored.
 */
#include "config/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace nuvsec {
namespace {

// Restores descriptor 1 on every way out.
class Redirect {
 public:
  explicit Redirect(std::FILE* file) {
    // Flushing first sends text buffered before the call to the real output, not the file.
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // On a failed dup2 the saved descriptor is closed and saved_ reset, so the destructor does
    // nothing.
    if (saved_ >= 0 && ::dup2(::fileno(file), STDOUT_FILENO) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
  }
  ~Redirect() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

std::string CaptureStdout(const std::function<void()>& function) {
  std::FILE* file = std::tmpfile();
  // Without a temporary file the function still runs, uncaptured, and the result is empty.
  if (file == nullptr) {
    function();
    return {};
  }
  struct Closer {
    std::FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{file};
  {
    // The inner scope restores descriptor 1 before reading, even when function throws.
    Redirect redirect(file);
    function();
  }
  std::string text;
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

}  // namespace nuvsec
