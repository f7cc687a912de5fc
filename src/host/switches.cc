/*
 * Recognises "-NAME" and "/NAME" switches, compared without regard to case, and collects the
 * program's flags in TSwitches.
 */
#include "host/switches.h"

#include <strings.h>

namespace nuvsec {

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& arg : args) {
    // The length check rejects prefixes and doubled dashes: "-debugx" and "--DEBUG" do not match
    // "DEBUG", but "/Debug" does.
    if (arg.size() != name.size() + 1) continue;
    if (arg[0] != '-' && arg[0] != '/') continue;
    if (strncasecmp(arg.c_str() + 1, std::string(name).c_str(), name.size()) == 0) return true;
  }
  return false;
}

TSwitches TSwitches::Parse(const std::vector<std::string>& args) {
  TSwitches s;
  s.any_arguments = !args.empty();
  s.svc = FindCmdLineSwitch(args, "SVC");
  s.install = FindCmdLineSwitch(args, "INSTALL");
  s.uninstall = FindCmdLineSwitch(args, "UNINSTALL");
  s.debug = FindCmdLineSwitch(args, "DEBUG");
  s.verbose = FindCmdLineSwitch(args, "VERBOSE");
  s.silent = FindCmdLineSwitch(args, "SILENT");
  for (const auto& arg : args) {
    // Unlike switches, these are compared exactly, including case.
    if (arg == "--help" || arg == "/?" || arg == "-?") s.help = true;
    if (arg == "--version") s.version = true;
  }
  return s;
}

}  // namespace nuvsec
