// nuvsec-debugview: listens on the debug channel of a NuvSyncTav process and prints each line
// with its time, process and thread, until Ctrl+C or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/debug_pipe.h"
#include "debug_viewer.h"

namespace {

// Set from the signal handler and polled by TDebugViewer::Run. Because it is an atomic, the
// handler's store is seen by the loop, which checks it at least every 200 ms.
std::atomic<bool> g_stop{false};

// Only sets the flag, so Run returns normally. The viewer then goes out of scope and its
// destructor removes the socket file.
void OnStopSignal(int) { g_stop = true; }

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: nuvsec-debugview [--name EXECUTABLE] [--dir FOLDER]\n"
               "Prints the diagnostic lines a NuvSyncTav process started with /DEBUG sends.\n"
               "  --name EXECUTABLE  executable file name of the writer (default NuvSyncTav)\n"
               "  --dir FOLDER       folder of the socket (default $NUVSEC_DEBUG_PIPE_DIR or /tmp)\n"
               "  --help             this text\n"
               "The socket is FOLDER/DebugPipe<EXECUTABLE>; it is removed at exit.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "NuvSyncTav";
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    // An option given as the last argument, with no value after it, falls through to the error
    // below and exits with 2.
    if ((arg == "--name" || arg == "--dir") && i + 1 < argc) {
      (arg == "--name" ? name : dir) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "nuvsec-debugview: unknown or incomplete argument \"%s\"\n", arg.c_str());
    PrintUsage(stderr);
    return 2;
  }
  // The name becomes part of the socket's file name, so an empty name or one containing a folder
  // separator is refused.
  if (name.empty() || name.find('/') != std::string::npos) {
    std::fprintf(stderr, "nuvsec-debugview: --name takes a file name without folders\n");
    return 2;
  }
  // The usage text names this environment variable as the folder's default. Setting it here routes
  // --dir into SocketPath.
  if (!dir.empty()) setenv("NUVSEC_DEBUG_PIPE_DIR", dir.c_str(), 1);
  const std::string path = nuvsec::TDebugPipe::SocketPath(name);

  // SIGINT and SIGTERM only set the stop flag instead of ending the process, so the socket file is
  // still cleaned up. With SIGPIPE ignored, a write to a closed stdout pipe fails instead of
  // ending the process.
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    nuvsec::TDebugViewer viewer(path);
    std::fprintf(stdout, "nuvsec-debugview: listening on %s\n", path.c_str());
    std::fflush(stdout);
    // Each line is flushed at once so that output piped into another program appears as it
    // arrives.
    viewer.Run(g_stop, [](const nuvsec::TDebugLine& line) {
      std::fprintf(stdout, "%s\n", nuvsec::FormatDebugLine(line).c_str());
      std::fflush(stdout);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nuvsec-debugview: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  return 0;
}
