/*
 * Checks command-line switch parsing. A switch matches an argument that is a single "/" or "-"
 * followed by exactly its name, in any letter case. TSwitches::Parse sets one flag per known
 * switch, and sets any_arguments whenever the list is not empty. Help and version are recognised
 * only in their own fixed spellings.
 */
#include "host/switches.h"

#include <gtest/gtest.h>

namespace nuvsec {
namespace {

TEST(SwitchesTest, MatchesPrefixedNameWithoutRegardToCase) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* switch_name;
    bool present;
  };
  // The name after the prefix must match whole: "--svc", "\svc", "/svcx", "/sv" and "/svc=1" all
  // fail for SVC.
  const Row rows[] = {
      {"slash lower", {"/svc"}, "SVC", true},
      {"dash upper", {"-SVC"}, "SVC", true},
      {"mixed case", {"/Svc"}, "SVC", true},
      {"among others", {"foo", "/debug", "bar"}, "DEBUG", true},
      {"no prefix", {"svc"}, "SVC", false},
      {"double dash", {"--svc"}, "SVC", false},
      {"longer name", {"/svcx"}, "SVC", false},
      {"prefix of name", {"/sv"}, "SVC", false},
      {"value attached", {"/svc=1"}, "SVC", false},
      {"other slash", {"\\svc"}, "SVC", false},
      {"empty argument", {""}, "SVC", false},
      {"lone slash", {"/"}, "SVC", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindCmdLineSwitch(row.args, row.switch_name), row.present);
  }
}

TEST(SwitchesTest, ParseFillsEveryFlag) {
  auto s = TSwitches::Parse({"/install", "-UNINSTALL", "/Debug", "/verbose", "/silent", "/svc"});
  EXPECT_TRUE(s.any_arguments);
  EXPECT_TRUE(s.install && s.uninstall && s.debug && s.verbose && s.silent && s.svc);

  auto unrelated = TSwitches::Parse({"/foo"});
  EXPECT_TRUE(unrelated.any_arguments);
  EXPECT_FALSE(unrelated.svc || unrelated.install || unrelated.uninstall || unrelated.debug);

  // An unknown argument such as "/foo" still sets any_arguments; only an empty list leaves it
  // false.
  EXPECT_FALSE(TSwitches::Parse({}).any_arguments);
}

TEST(SwitchesTest, HelpAndVersionRequests) {
  struct Row {
    std::vector<std::string> args;
    bool help;
    bool version;
  };
  // Help is recognised only as "--help", "/?" or "-?", and version only as "--version", both
  // case-sensitive. Help is found even when it follows another switch.
  const Row rows[] = {
      {{"--help"}, true, false},     {{"/?"}, true, false},         {{"-?"}, true, false},
      {{"/svc", "--help"}, true, false}, {{"--version"}, false, true}, {{"/help"}, false, false},
      {{"-help"}, false, false},     {{"--HELP"}, false, false},    {{"/version"}, false, false},
  };
  for (const auto& row : rows) {
    // The last argument labels the trace, because that is the one each row varies.
    SCOPED_TRACE(row.args.back());
    const TSwitches s = TSwitches::Parse(row.args);
    EXPECT_EQ(s.help, row.help);
    EXPECT_EQ(s.version, row.version);
  }
}

}  // namespace
}  // namespace nuvsec
