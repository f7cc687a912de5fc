// A console kept as a grid of cells (code point and colour byte) with its output window, cursor,
// colours, a view of the visible size that follows the cursor, an in-process clipboard and the
// pending half of an extended key. Every screen operation of TConsole is done here on the grid;
// a subclass only presents the grid and supplies key events, so the terminal console and the
// in-memory console of the tests share one behaviour.
//
// Not thread-safe, like TConsole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/console.h"

namespace nuvsec {

struct ConsoleCell {
  char32_t ch = U' ';
  std::uint8_t attr = 0x07;  // low 4 bits foreground, high 4 bits background
};

// One key from the terminal: a code point, or an extended BIOS code.
struct ConsoleKey {
  int code = 0;
  bool extended = false;
};

class TCellConsole : public TConsole {
 public:
  TCellConsole(int visible_width, int visible_height);

  void ReadConsoleState() override;
  int TextColor() const override { return attr_ & 0x0F; }
  int BackgroundColor() const override { return (attr_ >> 4) & 0x0F; }
  void SetTextColor(int color) override;
  void SetBackgroundColor(int color) override;
  void MoveCursor(int x, int y) override;
  int CursorColumn() const override;
  int CursorRow() const override { return cursor_row_; }
  void ClearWindow() override;
  void ClearToLineEnd() override;
  void InsertRow() override;
  void DeleteRow() override;
  void SetOutputWindow(int x1, int y1, int x2, int y2) override;
  void ShowCursor() override { cursor_visible_ = true; }
  void HideCursor() override { cursor_visible_ = false; }
  int ReadKeyCode() override;
  void PlayTone(int frequency, int milliseconds) override;
  int ScreenWidth() const override { return width_; }
  int ScreenHeight() const override { return height_; }
  int VisibleWidth() const override { return visible_width_; }
  int VisibleHeight() const override { return visible_height_; }
  void SetBufferSize(int width, int height) override;
  void SetWindowSize(int width, int height) override;
  void SetWindowTitle(std::string_view title) override;
  void SetFooter(std::string_view status, std::string_view help) override;
  void Write(std::string_view text) override;
  std::string ClipboardGetText() override { return clipboard_; }
  void ClipboardSetText(std::string_view text) override;

  // Read access to the grid, for presenting it and for tests.
  const ConsoleCell& Cell(int column, int row) const;
  std::string RowText(int row) const;  // the buffer row as UTF-8, trailing blanks kept
  int ViewLeft() const { return view_left_; }
  int ViewTop() const { return view_top_; }
  bool CursorVisible() const { return cursor_visible_; }
  const std::string& Title() const { return title_; }
  const std::string& FooterStatus() const { return footer_status_; }
  const std::string& FooterHelp() const { return footer_help_; }
  int FooterRows() const { return footer_rows_; }
  // The terminal's own height: the view plus the footer rows.
  int TerminalHeight() const { return terminal_height_; }

 protected:
  // Blocks for the next key; called with the grid up to date (Present first when needed).
  virtual ConsoleKey NextKey() = 0;
  virtual void Beep(int frequency, int milliseconds) = 0;
  virtual void TitleChanged() {}
  virtual void ClipboardChanged() {}

  // The terminal changed size: the view follows, the buffer grows to cover it.
  void SetVisibleSize(int width, int height);
  void SetClipboardFromPaste(std::string text) { clipboard_ = std::move(text); }
  // Resets grid, window, colours and view to a fresh buffer of the visible size.
  void ResetGrid(std::uint8_t attr);

 private:
  struct Rect {
    int left, top, right, bottom;  // 0-based buffer cells, inclusive
  };

  ConsoleCell& At(int column, int row) { return cells_[row * width_ + column]; }
  void Blank(int column, int row);
  void PlaceCursor(int column, int row);  // also scrolls the view to show it
  void LineFeed();
  void Put(char32_t ch);
  // The view's height: the terminal's less the footer rows, at least one row.
  void UpdateViewHeight();

  std::vector<ConsoleCell> cells_;
  int width_ = 0;
  int height_ = 0;
  int visible_width_ = 0;
  int visible_height_ = 0;  // the view's height (see UpdateViewHeight)
  int terminal_height_ = 0;
  int footer_rows_ = 0;
  std::string footer_status_;
  std::string footer_help_;
  int view_left_ = 0;
  int view_top_ = 0;
  Rect window_{};
  int cursor_column_ = 0;  // may be window_.right + 1: a wrap is pending
  int cursor_row_ = 0;
  bool cursor_visible_ = true;
  std::uint8_t attr_ = 0x07;
  int pending_key_ = -1;
  std::string clipboard_;
  std::string title_;
};

}  // namespace nuvsec
