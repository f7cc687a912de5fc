// Command-line switches of the executable.
//
// A switch is present when an argument after the program name is "-" or "/" followed by the
// switch name, compared without regard to case, and nothing else. Switches take no values;
// arguments that match no switch are ignored. Plain data, no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvsec {

// True when one of `args` (the arguments after the program name) is the switch `name`.
bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name);

struct TSwitches {
  bool any_arguments = false;
  bool svc = false;
  bool install = false;
  bool uninstall = false;
  bool debug = false;
  bool verbose = false;
  bool silent = false;
  // Requests for the usage text ("--help", "/?", "-?") and the version ("--version"); they are
  // not switches of the form above and are answered before anything runs.
  bool help = false;
  bool version = false;

  static TSwitches Parse(const std::vector<std::string>& args);
};

}  // namespace nuvsec
