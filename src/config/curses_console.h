// The console on the process's terminal, through ncurses (wide-character build).
//
// The cell grid of TCellConsole is drawn onto the terminal before every key read; the view
// follows the cursor, so a menu taller or wider than the terminal scrolls. Keys come raw (Ctrl+C
// is 3) and are translated to the extended BIOS codes: arrows, Home, End, PgUp, PgDn, Ins, Del and
// the function keys from terminfo, with their Ctrl and Alt forms; the terminal's own erase key is
// Backspace (8) and the other of DEL/^H is Ctrl+Backspace (127). Bracketed paste is turned on
// and a paste arrives as Ctrl+V with the pasted text on the clipboard. Copying also sends the
// text to the terminal's clipboard with OSC 52; the title is set with OSC 2 (the previous title
// is pushed and popped where the terminal keeps a title stack). The terminal's encoding comes
// from the locale: ncurses converts cell text, iconv converts the title.
//
// Colours: 16 where the terminal has them; with 8, bright foregrounds are drawn bold and bright
// backgrounds as their dark forms; without colours, a non-white background is drawn reversed.
//
// Not thread-safe. One instance at a time may be prepared.
#pragma once

#include <memory>
#include <string>

#include "config/cell_console.h"

namespace nuvsec {

class CursesConsole : public TCellConsole {
 public:
  CursesConsole();
  ~CursesConsole() override;
  CursesConsole(const CursesConsole&) = delete;
  CursesConsole& operator=(const CursesConsole&) = delete;

  // Throws std::runtime_error "Cannot open the terminal" when there is no usable terminal.
  // Reading keys throws std::runtime_error "The terminal was closed" once the terminal is gone.
  void PrepareConsole() override;
  void ReleaseConsole() noexcept override;

 protected:
  ConsoleKey NextKey() override;
  void Beep(int frequency, int milliseconds) override;
  void TitleChanged() override;
  void ClipboardChanged() override;

 private:
  struct Screen;

  void Present();
  void WriteTerminal(const std::string& bytes);  // raw bytes, after the curses output
  int ColorAttributes(std::uint8_t attr);
  void ReadFailed();  // throws once the terminal has failed kMaxFailedReads reads in a row

  static constexpr int kMaxFailedReads = 100;

  std::unique_ptr<Screen> screen_;  // set while prepared
  int failed_reads_ = 0;
};

}  // namespace nuvsec
