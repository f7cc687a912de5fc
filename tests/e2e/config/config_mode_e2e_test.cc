// Config mode in a real terminal: NuvSyncTav started without arguments inside a private tmux
// server shows the settings menu; keys typed and text pasted through tmux edit it, "Salvesta ja
// sulge" writes the store, Esc leaves it untouched, and the terminal is given back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/registry_key.h"
#include "config/registry_store.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::ReadFile;
using test::TempDir;

constexpr const char* kKey = "\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV";

std::string FindTmux() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
    const std::string candidate = dir + "/tmux";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// A tmux server of its own (unique socket, no user configuration) running the executable in a
// 100 x 40 pane; killed with everything in it when the test ends.
class TmuxMenu {
 public:
  // `exec_program`: the pane runs the executable itself (its pid in the file "pid"), so closing
  // the pane hangs up on it directly.
  TmuxMenu(const std::string& tmux, const TempDir& dir, bool exec_program = false)
      : tmux_(tmux),
        socket_("nuvsec-config-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter_++)),
        exit_file_(dir.File("exit-code")) {
    const std::string run = "env NUVSEC_REGISTRY='" + dir.File("registry.reg") +
                            "' NUVSEC_SYSTEMD_DIR='" + dir.path() + "' NUVSEC_EVENTLOG='" +
                            dir.File("eventlog") + "' LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=tmux-256color '" +
                            test::BinDir() + "/NuvSyncTav'";
    const std::string command =
        exec_program ? "echo $$ > '" + dir.File("pid") + "'; exec " + run
                     : run + "; echo $? > '" + exit_file_ + "'; sleep 600";
    const auto result = Tmux({"new-session", "-d", "-x", "100", "-y", "40", command});
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  ~TmuxMenu() { Tmux({"kill-server"}); }

  test::ProcessResult Tmux(std::vector<std::string> args) const {
    std::vector<std::string> all = {"-L", socket_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.args = all;
    options.unset_env = {"TMUX"};
    return test::Run(tmux_, options, 10s);
  }
  std::string Screen() const { return Tmux({"capture-pane", "-p"}).out; }
  bool WaitForScreen(const std::string& text) const {
    return Eventually([&] { return Screen().find(text) != std::string::npos; }, 10s);
  }
  void Keys(std::vector<std::string> keys) const {
    keys.insert(keys.begin(), "send-keys");
    Tmux(keys);
  }
  void Type(const std::string& literal) const { Tmux({"send-keys", "-l", literal}); }
  // Pastes as the terminal does: bracketed, since the menu asked for it.
  void Paste(const std::string& text) const {
    Tmux({"set-buffer", text});
    Tmux({"paste-buffer", "-p"});
  }
  // The executable's exit code once it has ended, or -1.
  int WaitForExit() const {
    if (!Eventually([&] { return !ReadFile(exit_file_).empty(); }, 10s)) return -1;
    return std::atoi(ReadFile(exit_file_).c_str());
  }
  bool AlternateScreenOn() const {
    return Tmux({"display-message", "-p", "#{alternate_on}"}).out == "1\n";
  }

 private:
  static inline std::atomic<int> counter_{0};
  const std::string tmux_;
  const std::string socket_;
  const std::string exit_file_;
};

class ConfigModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = FindTmux();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed";
  }
  std::string tmux_;
  TempDir dir_;
};

TEST_F(ConfigModeTest, InstallButtonShowsTheResultAndFollowsTheInstalledState) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
  TmuxMenu menu(tmux_, dir_);
  ASSERT_TRUE(menu.WaitForScreen(" >Serveri aadress:")) << menu.Screen();
  // PgDn goes to "Sulge (ESC)"; three buttons above it is the install button.
  menu.Keys({"NPage", "Up", "Up", "Up"});
  ASSERT_TRUE(menu.WaitForScreen("Paigalda teenus")) << menu.Screen();
  menu.Keys({"Enter"});
  ASSERT_TRUE(menu.WaitForScreen("Service installed successfully")) << menu.Screen();
  EXPECT_TRUE(menu.WaitForScreen("Eemalda teenus")) << menu.Screen();
  EXPECT_TRUE(std::filesystem::exists(dir_.File("NuvSyncTav.service")));
  menu.Keys({"Enter"});
  ASSERT_TRUE(menu.WaitForScreen("Service uninstalled successfully")) << menu.Screen();
  EXPECT_TRUE(menu.WaitForScreen("Paigalda teenus")) << menu.Screen();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("NuvSyncTav.service")));
  menu.Keys({"Escape"});
  EXPECT_EQ(menu.WaitForExit(), 0) << menu.Screen();
}

TEST_F(ConfigModeTest, TypedAndPastedValuesAreSavedWithSaveAndClose) {
  TmuxMenu menu(tmux_, dir_);
  ASSERT_TRUE(menu.WaitForScreen(" >Serveri aadress:")) << menu.Screen();
  EXPECT_TRUE(menu.AlternateScreenOn());
  // Pordinumber: erase "3050" with the terminal's Backspace and type a new port.
  menu.Keys({"Down", "BSpace", "BSpace", "BSpace", "BSpace"});
  menu.Type("3051");
  ASSERT_TRUE(menu.WaitForScreen(" >Pordinumber:                               3051"))
      << menu.Screen();
  // Kool (eight settings further): a paste replaces the value; typed text is UTF-8.
  menu.Keys({"Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down"});
  ASSERT_TRUE(menu.WaitForScreen(" >Kool:")) << menu.Screen();
  menu.Paste("Tõrva Gümnaasium");
  menu.Type("õ");
  ASSERT_TRUE(menu.WaitForScreen("Tõrva Gümnaasiumõ")) << menu.Screen();
  // PgDn goes to "Sulge (ESC)"; the button above it saves and closes.
  menu.Keys({"NPage", "Up", "Enter"});
  ASSERT_EQ(menu.WaitForExit(), 0) << menu.Screen();
  EXPECT_FALSE(menu.AlternateScreenOn());  // the terminal is given back
  // The restored terminal says that the settings were saved, and where.
  EXPECT_TRUE(menu.WaitForScreen("Seaded salvestatud: " + dir_.File("registry.reg")))
      << menu.Screen();

  const RegistryTree tree = TRegistryStore(dir_.File("registry.reg")).Read();
  TRegistry reg(tree);
  ASSERT_TRUE(reg.OpenKeyReadOnly(std::string(kKey) + "\\Andmebaas"));
  EXPECT_EQ(reg.ReadInteger("Pordinumber"), 3051);
  EXPECT_EQ(reg.ReadString("Serveri aadress"), "127.0.0.1");
  ASSERT_TRUE(reg.OpenKeyReadOnly(std::string(kKey) + "\\TAV Server"));
  EXPECT_EQ(reg.ReadString("Kool"), "Tõrva Gümnaasiumõ");
  ASSERT_TRUE(reg.OpenKeyReadOnly(std::string(kKey) + "\\Muu"));
  EXPECT_EQ(reg.ReadInteger("Täieliku sünki intervall"), 23);
}

TEST_F(ConfigModeTest, EditingKeysCopyAndEscLeavesWithoutWriting) {
  TmuxMenu menu(tmux_, dir_);
  // Copies made with OSC 52 become tmux paste buffers.
  menu.Tmux({"set-option", "-s", "set-clipboard", "on"});
  ASSERT_TRUE(menu.WaitForScreen(" >Serveri aadress:")) << menu.Screen();
  EXPECT_EQ(menu.Tmux({"display-message", "-p", "#{pane_title}"}).out,
            "Nuvsec TAV liidese seaded\n");
  menu.Type("changed");
  ASSERT_TRUE(menu.WaitForScreen("127.0.0.1changed")) << menu.Screen();
  // Home, Del, End, Left, Backspace; F1 and PgUp change nothing here.
  menu.Keys({"Home", "DC", "F1", "End", "Left", "BSpace", "PPage"});
  ASSERT_TRUE(menu.WaitForScreen(" >Serveri aadress:                           27.0.0.1changd"))
      << menu.Screen();
  // Ctrl+C copies (the terminal is raw: it does not interrupt the program).
  menu.Keys({"C-c"});
  ASSERT_TRUE(Eventually([&] {
    return menu.Tmux({"show-buffer"}).out == "27.0.0.1changd";
  }, 10s)) << menu.Tmux({"show-buffer"}).out;
  menu.Keys({"Escape"});
  ASSERT_EQ(menu.WaitForExit(), 0) << menu.Screen();
  EXPECT_FALSE(menu.AlternateScreenOn());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("registry.reg")));
  EXPECT_EQ(menu.Screen().find("Seaded salvestatud"), std::string::npos);
}

TEST_F(ConfigModeTest, InvalidPortBeepsAndStays) {
  TmuxMenu menu(tmux_, dir_);
  ASSERT_TRUE(menu.WaitForScreen(" >Serveri aadress:")) << menu.Screen();
  menu.Keys({"Down", "BSpace", "BSpace", "BSpace", "BSpace"});
  menu.Type("99999");
  menu.Keys({"Down", "Tab"});
  ASSERT_TRUE(menu.WaitForScreen(" >Pordinumber:                               99999"))
      << menu.Screen();
  // The status line says the range; the key help stays in the bottom row.
  ASSERT_TRUE(menu.WaitForScreen("Lubatud väärtused: 1 kuni 65535")) << menu.Screen();
  const std::string screen = menu.Screen();
  const std::size_t last_line = screen.rfind('\n', screen.size() - 2);
  EXPECT_EQ(screen.substr(last_line + 1),
            "Nooled/Tab: liigu  Enter: vali  PgUp/PgDn: algus/lõpp  Ctrl+V: kleebi  Esc: sulge\n")
      << screen;
  menu.Keys({"Escape"});
  ASSERT_EQ(menu.WaitForExit(), 0) << menu.Screen();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("registry.reg")));
}

TEST_F(ConfigModeTest, ClosedTerminalEndsTheMenu) {
  TmuxMenu menu(tmux_, dir_, /*exec_program=*/true);
  ASSERT_TRUE(menu.WaitForScreen(" >Serveri aadress:")) << menu.Screen();
  const pid_t pid = std::atoi(ReadFile(dir_.File("pid")).c_str());
  ASSERT_GT(pid, 0);
  menu.Tmux({"kill-server"});
  // The program ends (it must neither hang nor spin on a terminal that is gone).
  // Ended: gone, or a zombie that nobody has reaped yet.
  const auto gone = [pid] {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  };
  const bool ended = Eventually(gone, 10s);
  if (!ended) ::kill(pid, SIGKILL);  // leave nothing spinning behind
  EXPECT_TRUE(ended);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("registry.reg")));
}

}  // namespace
}  // namespace nuvsec
