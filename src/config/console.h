// The text console that the settings menu draws on and reads keys from.
//
// Coordinates follow a classic PC text console: a screen buffer of cells, a visible view on it,
// and an output window inside the buffer to which cursor positions and clearing are relative.
// Positions given to the operations are 1-based and relative to the window; positions read
// back (CursorColumn, CursorRow) are 0-based buffer cells. Colours are palette indexes 0..15
// (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 light grey, 8..15 their bright
// forms, 15 white). Text is UTF-8 everywhere; an implementation converts at the terminal.
//
// Keys: ReadKeyCode returns a character's code point, or 0 followed (on the next call) by the
// IBM PC BIOS extended code of a key without a character (72 Up, 80 Down, 75 Left, 77 Right,
// 71 Home, 79 End, 73 PgUp, 81 PgDn, 83 Del, ...). Backspace is 8, Ctrl+Backspace 127, Enter 13,
// Tab 9, Esc 27, Ctrl+C 3, and a paste arrives as Ctrl+V (22) with its text on the clipboard.
//
// Not thread-safe: one thread (the menu's) uses a console.
#pragma once

#include <string>
#include <string_view>

namespace nuvsec {

class TConsole {
 public:
  virtual ~TConsole() = default;

  // Takes the terminal for full-screen output and raw key input, then reads its state.
  virtual void PrepareConsole() = 0;
  // Gives the terminal back as it was. Never throws; safe to call when not prepared.
  virtual void ReleaseConsole() noexcept = 0;

  // Window := whole buffer; records the buffer size and the visible size.
  virtual void ReadConsoleState() = 0;

  virtual int TextColor() const = 0;
  virtual int BackgroundColor() const = 0;
  virtual void SetTextColor(int color) = 0;
  virtual void SetBackgroundColor(int color) = 0;

  // Moves to column x, row y of the window (1-based); nothing when that cell is outside it.
  virtual void MoveCursor(int x, int y) = 0;
  virtual int CursorColumn() const = 0;
  virtual int CursorRow() const = 0;

  virtual void ClearWindow() = 0;     // blanks the window, cursor to (1, 1)
  virtual void ClearToLineEnd() = 0;  // blanks from the cursor to the window's right edge
  virtual void InsertRow() = 0;       // cursor row and below move down; bottom row is lost
  virtual void DeleteRow() = 0;       // rows below the cursor move up; bottom row blanks

  // 1-based inclusive buffer coordinates; an invalid window resets it to the whole buffer.
  virtual void SetOutputWindow(int x1, int y1, int x2, int y2) = 0;

  virtual void ShowCursor() = 0;
  virtual void HideCursor() = 0;

  virtual int ReadKeyCode() = 0;
  // Frequencies below 37 Hz are ignored.
  virtual void PlayTone(int frequency, int milliseconds) = 0;

  virtual int ScreenWidth() const = 0;
  virtual int ScreenHeight() const = 0;
  virtual int VisibleWidth() const = 0;
  virtual int VisibleHeight() const = 0;
  virtual void SetBufferSize(int width, int height) = 0;  // grows only
  virtual void SetWindowSize(int width, int height) = 0;  // shows the buffer from its top left

  virtual void SetWindowTitle(std::string_view title) = 0;

  // Two rows kept at the bottom of the terminal, below the view of the buffer and in place
  // while it scrolls: a status line and a key help. Both empty removes them; while they are
  // shown, VisibleHeight is the height of the view above them.
  virtual void SetFooter(std::string_view status, std::string_view help) = 0;

  // Writes at the cursor in the current colours, laid out inside the window: wraps at its right
  // edge, CR returns to its left edge, LF moves down and scrolls the window at its bottom.
  virtual void Write(std::string_view text) = 0;

  // The empty text when there is none; setting an empty text does nothing.
  virtual std::string ClipboardGetText() = 0;
  virtual void ClipboardSetText(std::string_view text) = 0;
};

// Prepares a console and releases it on every way out of the scope, exceptions included.
class ConsoleSession {
 public:
  explicit ConsoleSession(TConsole& console) : console_(console) { console_.PrepareConsole(); }
  ~ConsoleSession() { console_.ReleaseConsole(); }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

 private:
  TConsole& console_;
};

}  // namespace nuvsec
