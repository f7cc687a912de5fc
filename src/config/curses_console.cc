/*
 * Implements CursesConsole, which draws the TCellConsole grid onto the terminal through ncurses
 * and turns raw terminal input into ConsoleKey values. PrepareConsole must run before keys are
 * read. It creates the curses screen and the state in screen_ that Present, ColorAttributes and
 * NextKey share, and ReleaseConsole tears that state down again. Each NextKey call presents the
 * grid, reads one wide character and maps it with ExtendedCode or AltCode, or collects a bracketed
 * paste onto the clipboard. Title and clipboard changes bypass curses as raw escape sequences sent
 * by WriteTerminal.
 */
#include "config/curses_console.h"

#include <curses.h>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>
#include <unistd.h>
#include <wchar.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/utf8_text.h"


namespace nuvsec {
namespace {

// Key codes given to the bracketed-paste markers; far above the codes terminfo assigns.
constexpr int kPasteStart = 0x6000;
constexpr int kPasteEnd = 0x6001;
// Cap in bytes on collected paste text. NextKey checks it before each append, so the text can
// exceed it by at most one UTF-8 character; characters past the cap are still read and discarded
// until the end marker.
constexpr std::size_t kMaxPaste = 1 << 20;

// Palette index (0..7, PC order) to the curses colour number.
constexpr std::array<short, 8> kCursesColor = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,
                                               COLOR_CYAN,  COLOR_RED,     COLOR_MAGENTA,
                                               COLOR_YELLOW, COLOR_WHITE};

// BIOS extended codes of the cursor block by modifier: plain (also Shift), Ctrl, Alt.
struct CursorKeyCodes {
  const char* name;  // terminfo base name of the modified forms
  int curses_key;
  int plain, ctrl, alt;
};
// ExtendedCode searches this table in two ways: by curses_key for unmodified keys, and by name for
// the modified forms that keyname reports.
constexpr CursorKeyCodes kCursorKeys[] = {
    {"kUP", KEY_UP, 72, 141, 152},      {"kDN", KEY_DOWN, 80, 145, 160},
    {"kLFT", KEY_LEFT, 75, 115, 155},   {"kRIT", KEY_RIGHT, 77, 116, 157},
    {"kHOM", KEY_HOME, 71, 119, 151},   {"kEND", KEY_END, 79, 117, 159},
    {"kPRV", KEY_PPAGE, 73, 132, 153},  {"kNXT", KEY_NPAGE, 81, 118, 161},
    {"kDC", KEY_DC, 83, 147, 163},      {"kIC", KEY_IC, 82, 146, 162},
};

// F1..F12: plain, Shift, Ctrl, Alt.
constexpr int kFunctionKeys[4][12] = {
    {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 133, 134},
    {84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 135, 136},
    {94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 137, 138},
    {104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 139, 140},
};

// Maps a curses key code to the BIOS extended code; nothing for keys the table lacks.
std::optional<int> ExtendedCode(int key) {
  for (const auto& row : kCursorKeys) {
    if (key == row.curses_key) return row.plain;
  }
  switch (key) {
    case KEY_SLEFT: return 75;
    case KEY_SRIGHT: return 77;
    case KEY_SR: return 72;
    case KEY_SF: return 80;
    case KEY_SHOME: return 71;
    case KEY_SEND: return 79;
    case KEY_SPREVIOUS: return 73;
    case KEY_SNEXT: return 81;
    case KEY_SDC: return 83;
    case KEY_SIC: return 82;
    case KEY_BTAB: return 15;
    case KEY_A1: return 71;
    case KEY_A3: return 73;
    case KEY_B2: return 76;
    case KEY_C1: return 79;
    case KEY_C3: return 81;
    default: break;
  }
  // F1..F48 fold the modified function keys onto the rows of kFunctionKeys. For example, F14 gives
  // index 13 and group 1, which is the Shift row's second entry. Group 3 has no row of its own and
  // uses the Ctrl row.
  if (key >= KEY_F(1) && key <= KEY_F(48)) {
    const int index = key - KEY_F(1);
    const int group = index / 12;  // xterm: F13.. Shift, F25.. Ctrl, F37.. Ctrl+Shift
    return kFunctionKeys[group == 3 ? 2 : group][index % 12];
  }
  // F49..F60 are read from the Alt row.
  if (key >= KEY_F(49) && key <= KEY_F(60)) return kFunctionKeys[3][key - KEY_F(49)];
  // Modified cursor keys that terminfo names by suffix: 2 Shift, 3 Alt, 4 Shift+Alt, 5 Ctrl,
  // 6 Ctrl+Shift, 7 Ctrl+Alt, 8 all three. Alt wins over Ctrl, Ctrl over Shift.
  const char* name = keyname(key);
  if (name == nullptr) return std::nullopt;
  const std::string_view text(name);
  if (text.size() < 2) return std::nullopt;
  const char suffix = text.back();
  if (suffix < '2' || suffix > '8') return std::nullopt;
  // For example, keyname "kUP5" splits into base "kUP" and suffix '5', which returns that row's
  // ctrl code.
  const std::string_view base = text.substr(0, text.size() - 1);
  for (const auto& row : kCursorKeys) {
    if (base != row.name) continue;
    if (suffix == '3' || suffix == '4' || suffix == '7' || suffix == '8') return row.alt;
    if (suffix == '5' || suffix == '6') return row.ctrl;
    return row.plain;
  }
  return std::nullopt;
}

// BIOS codes of Alt with a letter, digit, "-" or "="; nothing for other characters.
std::optional<int> AltCode(wint_t ch) {
  static constexpr std::string_view kTopRow = "qwertyuiop";   // 16..25
  static constexpr std::string_view kHomeRow = "asdfghjkl";   // 30..38
  static constexpr std::string_view kBottomRow = "zxcvbnm";   // 44..50
  static constexpr std::string_view kDigits = "1234567890-=";  // 120..131
  // Upper case is folded, so Alt with a capital letter gives the same code. For example, 'W'
  // becomes 'w', position 1 of the top row, giving 17.
  if (ch >= 'A' && ch <= 'Z') ch = ch - 'A' + 'a';
  // Anything outside ASCII is rejected before the narrowing cast to char.
  if (ch > 127) return std::nullopt;
  const char c = static_cast<char>(ch);
  if (auto pos = kTopRow.find(c); pos != std::string_view::npos) return 16 + int(pos);
  if (auto pos = kHomeRow.find(c); pos != std::string_view::npos) return 30 + int(pos);
  if (auto pos = kBottomRow.find(c); pos != std::string_view::npos) return 44 + int(pos);
  if (auto pos = kDigits.find(c); pos != std::string_view::npos) return 120 + int(pos);
  return std::nullopt;
}

// Standard base64 with '=' padding, used for the OSC 52 copy. A trailing pair such as "ab" packs
// into v = 0x616200 and yields "YWI="; a single trailing byte yields two digits and two '='.
std::string Base64(std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// UTF-8 text to the terminal's encoding, for bytes that bypass curses (the title). Characters
// the terminal cannot show become "?"; control characters are dropped so a title cannot end
// the escape sequence it travels in.
std::string ToTerminalEncoding(std::string_view utf8) {
  std::string clean;
  for (char32_t ch : DecodeUtf8(utf8)) {
    // Only printable characters are kept: C0 controls, DEL and the C1 range 0x80..0x9F are
    // dropped.
    if (ch >= 32 && ch != 127 && !(ch >= 0x80 && ch < 0xA0)) AppendUtf8(clean, ch);
  }
  const char* codeset = nl_langinfo(CODESET);
  if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0) return clean;
  iconv_t cd = iconv_open(codeset, "UTF-8");
  // Without a converter for the locale's codeset, every non-ASCII character becomes '?'.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::string ascii;
    for (char32_t ch : DecodeUtf8(clean)) ascii += ch < 128 ? static_cast<char>(ch) : '?';
    return ascii;
  }
  std::string out;
  // Four output bytes per input byte plus slack is the first try. When that is not enough, iconv
  // stops with E2BIG, the converted part is kept, and the loop runs again reusing the buffer.
  std::vector<char> buffer(clean.size() * 4 + 16);
  char* in = clean.data();
  std::size_t in_left = clean.size();
  while (in_left > 0) {
    char* dest = buffer.data();
    std::size_t dest_left = buffer.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dest, &dest_left);
    out.append(buffer.data(), dest - buffer.data());
    // On any other failure, in points at the character that could not be converted. Its lead byte
    // and continuation bytes are skipped together, so one '?' replaces one character.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // Skip the whole character that cannot be converted.
      std::size_t skip = 1;
      while (skip < in_left && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
      in += skip;
      in_left -= skip;
      out += '?';
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// State of a prepared terminal: the curses screen, the byte the terminal sends as erase, the
// colour mode chosen during preparation, and which colour pairs have been initialised, indexed by
// pair number.
struct CursesConsole::Screen {
  SCREEN* screen = nullptr;
  int erase_char = 127;
  enum { kMono, kColor8, kColor16 } colors = kMono;
  std::vector<bool> pair_ready;
};

CursesConsole::CursesConsole() : TCellConsole(80, 25) {}

CursesConsole::~CursesConsole() { ReleaseConsole(); }

void CursesConsole::PrepareConsole() {
  // Preparing twice does nothing; the existing screen is kept.
  if (screen_) return;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    throw std::runtime_error("Cannot open the terminal");
  }
  // The locale is set before newterm so that ncurses handles wide characters in the terminal's
  // encoding.
  std::setlocale(LC_CTYPE, "");
  auto state = std::make_unique<Screen>();
  // Output still buffered in stdout is flushed so it reaches the terminal before curses takes
  // over.
  std::fflush(stdout);
  state->screen = newterm(nullptr, stdout, stdin);
  if (state->screen == nullptr) throw std::runtime_error("Cannot open the terminal");
  set_term(state->screen);
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  // A short Esc delay keeps a lone Esc quick while letting curses assemble escape sequences;
  // NextKey depends on this to tell Esc apart from Alt+key.
  set_escdelay(25);
  define_key("\x1b[200~", kPasteStart);
  define_key("\x1b[201~", kPasteEnd);
  const char erase = erasechar();
  // Only an erase byte of ^H makes 8 the Backspace; any other erase setting counts as DEL.
  state->erase_char = erase == 8 ? 8 : 127;
  if (has_colors() && start_color() == OK) {
    // Sixteen colours need 16*16 pairs plus pair 0, which is 257; eight colours need 8*8 plus 1,
    // which is 65.
    if (COLORS >= 16 && COLOR_PAIRS >= 257) {
      state->colors = Screen::kColor16;
    } else if (COLORS >= 8 && COLOR_PAIRS >= 65) {
      state->colors = Screen::kColor8;
    }
    // Sized for the largest pair number of either mode; in mono mode it is allocated but never
    // read.
    state->pair_ready.assign(257, false);
  }
  // screen_ is set before the title is sent, because TitleChanged writes nothing while screen_ is
  // empty.
  screen_ = std::move(state);
  int rows = 0, cols = 0;
  getmaxyx(stdscr, rows, cols);
  SetVisibleSize(cols, rows);
  ResetGrid(0x07);
  // As the header describes, this turns bracketed paste on and pushes the current title.
  WriteTerminal("\x1b[?2004h\x1b[22;0t");
  if (!Title().empty()) TitleChanged();
}

void CursesConsole::ReleaseConsole() noexcept {
  if (!screen_) return;
  // The cursor is shown again, and endwin restores the terminal modes before the raw bytes that
  // turn bracketed paste off and pop the title. The curses screen is deleted last.
  curs_set(1);
  endwin();
  WriteTerminal("\x1b[?2004l\x1b[23;0t");
  delscreen(screen_->screen);
  screen_.reset();
}

// Writes straight to the file descriptor. Flushing stdout first keeps these bytes after anything
// curses has buffered there.
void CursesConsole::WriteTerminal(const std::string& bytes) {
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    // Interrupted writes are retried, and partial writes continue from where they stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that cannot take it loses the title or the copy
    done += static_cast<std::size_t>(n);
  }
}

// Maps a cell attribute (low nibble foreground, high nibble background) to a colour pair,
// initialising each pair on first use. For 0x1F, the 16-colour mode uses pair 1*16+15+1 = 32 with
// foreground COLOR_WHITE+8. The 8-colour mode drops the bright bits and uses pair 1*8+7+1 = 16.
// Mono mode gets pair 0.
int CursesConsole::ColorAttributes(std::uint8_t attr) {
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x0F;
  switch (screen_->colors) {
    case Screen::kColor16: {
      const int pair = bg * 16 + fg + 1;
      if (!screen_->pair_ready[pair]) {
        init_pair(pair, static_cast<short>(kCursesColor[fg & 7] + (fg & 8)),
                  static_cast<short>(kCursesColor[bg & 7] + (bg & 8)));
        screen_->pair_ready[pair] = true;
      }
      return pair;
    }
    case Screen::kColor8: {
      const int pair = (bg & 7) * 8 + (fg & 7) + 1;
      if (!screen_->pair_ready[pair]) {
        init_pair(pair, kCursesColor[fg & 7], kCursesColor[bg & 7]);
        screen_->pair_ready[pair] = true;
      }
      return pair;
    }
    case Screen::kMono:
      break;
  }
  return 0;
}

void CursesConsole::Present() {
  int rows = 0, cols = 0;
  getmaxyx(stdscr, rows, cols);
  // The visible size follows the terminal, so a resize takes effect on the next Present.
  if (rows != TerminalHeight() || cols != VisibleWidth()) SetVisibleSize(cols, rows);
  // The footer rows are drawn in the terminal rows left below the grid's view.
  const int view_rows = std::min(rows, VisibleHeight());
  for (int r = 0; r < view_rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const ConsoleCell& cell = Cell(ViewLeft() + c, ViewTop() + r);
      const int pair = ColorAttributes(cell.attr);
      attr_t attrs = A_NORMAL;
      if (screen_->colors == Screen::kColor8 && (cell.attr & 0x08)) attrs |= A_BOLD;
      if (screen_->colors == Screen::kMono && ((cell.attr >> 4) & 0x0F) != 15) {
        attrs |= A_REVERSE;
      }
      // A character that is not one cell wide would shift the row; it is shown as "?".
      wchar_t text[2] = {static_cast<wchar_t>(cell.ch), L'\0'};
      if (wcwidth(text[0]) != 1) text[0] = L'?';
      cchar_t out;
      setcchar(&out, text, attrs, static_cast<short>(pair), nullptr);
      mvwadd_wch(stdscr, r, c, &out);
    }
  }
  // The footer: the status line white on red when it says something, the key help white on
  // blue.
  const std::string* footer[] = {&FooterStatus(), &FooterHelp()};
  for (int i = 0; i < FooterRows() && view_rows + i < rows; ++i) {
    const std::u32string text = DecodeUtf8(*footer[i]);
    // The help line uses 0x1F. The status line uses 0x4F when it has text and 0xF0 when it is
    // empty.
    const std::uint8_t attr = i == 1 ? 0x1F : text.empty() ? 0xF0 : 0x4F;
    const int pair = ColorAttributes(attr);
    attr_t attrs = A_NORMAL;
    if (screen_->colors == Screen::kColor8 && (attr & 0x08)) attrs |= A_BOLD;
    if (screen_->colors == Screen::kMono && ((attr >> 4) & 0x0F) != 15) attrs |= A_REVERSE;
    for (int c = 0; c < cols; ++c) {
      wchar_t ch[2] = {c < static_cast<int>(text.size()) ? static_cast<wchar_t>(text[c]) : L' ',
                       L'\0'};
      if (wcwidth(ch[0]) != 1) ch[0] = L'?';
      cchar_t out;
      setcchar(&out, ch, attrs, static_cast<short>(pair), nullptr);
      mvwadd_wch(stdscr, view_rows + i, c, &out);
    }
  }
  // The cursor is moved only when it lies inside the view; otherwise it is hidden.
  const int cursor_r = CursorRow() - ViewTop();
  const int cursor_c = CursorColumn() - ViewLeft();
  const bool shown = CursorVisible() && cursor_r >= 0 && cursor_r < view_rows && cursor_c >= 0 &&
                     cursor_c < cols;
  if (shown) wmove(stdscr, cursor_r, cursor_c);
  curs_set(shown ? 1 : 0);
  wrefresh(stdscr);
}

// A blocking read fails only when interrupted or when the terminal is gone (hang-up, closed
// pty); a run of failures means the latter, and the menu must end instead of spinning.
void CursesConsole::ReadFailed() {
  // The count is reset here and on every successful read, so only consecutive failures reach the
  // limit.
  if (++failed_reads_ >= kMaxFailedReads) {
    failed_reads_ = 0;
    throw std::runtime_error("The terminal was closed");
  }
}

ConsoleKey CursesConsole::NextKey() {
  for (;;) {
    // Drawing before each read puts every change made since the last key on screen before the user
    // types.
    Present();
    wint_t ch = 0;
    const int rc = wget_wch(stdscr, &ch);
    if (rc == ERR) {
      ReadFailed();
      continue;
    }
    failed_reads_ = 0;
    if (rc == KEY_CODE_YES) {
      // A resize only restarts the loop; Present at its top picks up the new size.
      if (ch == KEY_RESIZE) continue;
      if (ch == KEY_BACKSPACE) return {8, false};
      if (ch == KEY_ENTER) return {13, false};
      if (ch == kPasteStart) {
        std::string text;
        for (;;) {
          wint_t next = 0;
          const int prc = wget_wch(stdscr, &next);
          // A failed read during a paste counts toward the same limit, so a terminal lost
          // mid-paste still ends the read.
          if (prc == ERR) {
            ReadFailed();
            continue;
          }
          failed_reads_ = 0;
          if (prc == KEY_CODE_YES) {
            if (next == kPasteEnd) break;
            continue;
          }
          // A carriage return in pasted text is stored as a newline.
          if (text.size() < kMaxPaste) AppendUtf8(text, next == '\r' ? U'\n' : char32_t(next));
        }
        SetClipboardFromPaste(std::move(text));
        // The paste is handed over as a Ctrl+V key, with the text already on the clipboard.
        return {22, false};
      }
      // Curses keys without a BIOS code are ignored, and the read starts over.
      if (const auto code = ExtendedCode(static_cast<int>(ch))) return {*code, true};
      continue;
    }
    if (ch == 27) {
      // Alt+key arrives as Esc immediately followed by the key.
      nodelay(stdscr, TRUE);
      wint_t next = 0;
      const int next_rc = wget_wch(stdscr, &next);
      nodelay(stdscr, FALSE);
      if (next_rc == OK) {
        if (const auto code = AltCode(next)) return {*code, true};
        continue;
      }
      if (next_rc == KEY_CODE_YES) {
        // Esc followed by a cursor key is taken as Alt with that key; other curses keys after Esc
        // are ignored.
        for (const auto& row : kCursorKeys) {
          if (static_cast<int>(next) == row.curses_key) return {row.alt, true};
        }
        continue;
      }
      return {27, false};
    }
    if (ch == 8 || ch == 127) {
      // Whichever of 8 and 127 the terminal uses as erase becomes Backspace (8); the other one
      // becomes 127.
      return {static_cast<int>(ch) == screen_->erase_char ? 8 : 127, false};
    }
    return {static_cast<int>(ch), false};
  }
}

// Frequency and length are ignored; the terminal's own bell is rung.
void CursesConsole::Beep(int, int) {
  if (screen_) beep();
}

void CursesConsole::TitleChanged() {
  // ToTerminalEncoding removes control characters, so no BEL or ESC from the title can end the OSC
  // sequence early.
  if (screen_) WriteTerminal("\x1b]2;" + ToTerminalEncoding(Title()) + "\x07");
}

void CursesConsole::ClipboardChanged() {
  // The clipboard text is base64 encoded, so none of its bytes can end the OSC 52 sequence.
  if (screen_) WriteTerminal("\x1b]52;c;" + Base64(ClipboardGetText()) + "\x07");
}

}  // namespace nuvsec
