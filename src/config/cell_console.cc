/*
 * Carries out every console screen operation on an in-memory grid: cells_ is row-major, width_ by
 * height_. window_ bounds writing, clearing and row shifting. Every cursor move goes through
 * PlaceCursor, which also scrolls the view (view_left_, view_top_) so the cursor stays shown. The
 * view's height is the terminal's height less the footer rows, recomputed whenever either changes.
 * Write decodes UTF-8 and handles control characters itself before storing cells.
 */
#include "config/cell_console.h"

#include <algorithm>

#include "base/utf8_text.h"

namespace nuvsec {

// The terminal height starts equal to the view height because no footer is shown yet; ResetGrid
// then sizes the buffer to the view.
TCellConsole::TCellConsole(int visible_width, int visible_height)
    : visible_width_(std::max(visible_width, 1)),
      visible_height_(std::max(visible_height, 1)),
      terminal_height_(std::max(visible_height, 1)) {
  ResetGrid(0x07);
}

void TCellConsole::UpdateViewHeight() {
  visible_height_ = std::max(terminal_height_ - footer_rows_, 1);
}

void TCellConsole::SetFooter(std::string_view status, std::string_view help) {
  footer_status_ = std::string(status);
  footer_help_ = std::string(help);
  // A footer takes two rows whether one or both lines are set. Re-placing the cursor after the
  // height changes brings the view back around it.
  footer_rows_ = status.empty() && help.empty() ? 0 : 2;
  UpdateViewHeight();
  PlaceCursor(cursor_column_, cursor_row_);
}

void TCellConsole::ResetGrid(std::uint8_t attr) {
  attr_ = attr;
  width_ = visible_width_;
  height_ = visible_height_;
  // Every cell starts as a blank in the given colour byte.
  cells_.assign(static_cast<std::size_t>(width_) * height_, ConsoleCell{U' ', attr_});
  view_left_ = view_top_ = 0;
  window_ = {0, 0, width_ - 1, height_ - 1};
  cursor_column_ = cursor_row_ = 0;
  cursor_visible_ = true;
  // -1 means no second half of an extended key is waiting.
  pending_key_ = -1;
}

void TCellConsole::ReadConsoleState() { window_ = {0, 0, width_ - 1, height_ - 1}; }

void TCellConsole::SetTextColor(int color) {
  // Keeps the background nibble, e.g. attr 0x17 with colour 14 gives 0x1E.
  attr_ = static_cast<std::uint8_t>((attr_ & 0xF0) | (color & 0x0F));
}

void TCellConsole::SetBackgroundColor(int color) {
  attr_ = static_cast<std::uint8_t>((attr_ & 0x0F) | ((color & 0x0F) << 4));
}

void TCellConsole::PlaceCursor(int column, int row) {
  cursor_column_ = column;
  cursor_row_ = row;
  // The column may be one past the window (a pending wrap). The view follows the column clamped to
  // the last buffer column. Example: view width 80, buffer width 100, view_left_ 0, column 85
  // gives view_left_ 6.
  const int shown_column = std::min(column, width_ - 1);
  if (shown_column < view_left_) view_left_ = shown_column;
  if (shown_column >= view_left_ + visible_width_) view_left_ = shown_column - visible_width_ + 1;
  if (row < view_top_) view_top_ = row;
  if (row >= view_top_ + visible_height_) view_top_ = row - visible_height_ + 1;
  // Keeps the view inside the buffer; when the buffer is no wider than the view, view_left_ is 0.
  view_left_ = std::clamp(view_left_, 0, std::max(0, width_ - visible_width_));
  view_top_ = std::clamp(view_top_, 0, std::max(0, height_ - visible_height_));
}

void TCellConsole::MoveCursor(int x, int y) {
  // Converts 1-based window coordinates to 0-based cells, e.g. window left 2 with x 1 gives column
  // 2.
  const int column = window_.left + x - 1;
  const int row = window_.top + y - 1;
  if (column < window_.left || column > window_.right || row < window_.top ||
      row > window_.bottom) {
    return;
  }
  PlaceCursor(column, row);
}

// A pending wrap leaves cursor_column_ one past the window; readers see the right edge instead.
int TCellConsole::CursorColumn() const { return std::min(cursor_column_, window_.right); }

void TCellConsole::Blank(int column, int row) { At(column, row) = ConsoleCell{U' ', attr_}; }

void TCellConsole::ClearWindow() {
  for (int row = window_.top; row <= window_.bottom; ++row) {
    for (int column = window_.left; column <= window_.right; ++column) Blank(column, row);
  }
  PlaceCursor(window_.left, window_.top);
}

void TCellConsole::ClearToLineEnd() {
  if (cursor_row_ < window_.top || cursor_row_ > window_.bottom) return;
  // Starts at the window's left edge if the cursor is left of it; with a pending wrap nothing is
  // blanked.
  for (int column = std::max(cursor_column_, window_.left); column <= window_.right; ++column) {
    Blank(column, cursor_row_);
  }
}

void TCellConsole::InsertRow() {
  if (cursor_row_ < window_.top || cursor_row_ > window_.bottom) return;
  // Rows are copied from the bottom up so each source row is read before it is overwritten; the
  // window's bottom row is lost.
  for (int row = window_.bottom; row > cursor_row_; --row) {
    for (int column = window_.left; column <= window_.right; ++column) {
      At(column, row) = At(column, row - 1);
    }
  }
  for (int column = window_.left; column <= window_.right; ++column) Blank(column, cursor_row_);
}

void TCellConsole::DeleteRow() {
  if (cursor_row_ < window_.top || cursor_row_ > window_.bottom) return;
  // Rows are copied from the top down so each row is read before it is overwritten.
  for (int row = cursor_row_; row < window_.bottom; ++row) {
    for (int column = window_.left; column <= window_.right; ++column) {
      At(column, row) = At(column, row + 1);
    }
  }
  for (int column = window_.left; column <= window_.right; ++column) Blank(column, window_.bottom);
}

void TCellConsole::SetOutputWindow(int x1, int y1, int x2, int y2) {
  --x1, --y1, --x2, --y2;
  // After the shift to 0-based, a window needs at least two columns (x1 < x2) but may be one row
  // high. An all-zero call becomes -1 and so resets to the whole buffer.
  if (0 <= x1 && x1 < x2 && x2 < width_ && 0 <= y1 && y1 <= y2 && y2 < height_) {
    window_ = {x1, y1, x2, y2};
  } else {
    window_ = {0, 0, width_ - 1, height_ - 1};
  }
}

int TCellConsole::ReadKeyCode() {
  if (pending_key_ >= 0) {
    const int key = pending_key_;
    pending_key_ = -1;
    return key;
  }
  // An extended key returns 0 now and the low byte of its code on the next call.
  const ConsoleKey key = NextKey();
  if (key.extended) {
    pending_key_ = key.code & 0xFF;
    return 0;
  }
  return key.code;
}

void TCellConsole::PlayTone(int frequency, int milliseconds) {
  if (frequency < 37) return;
  Beep(frequency, milliseconds);
}

void TCellConsole::SetBufferSize(int width, int height) {
  // Each size is at least the current one, so a request to shrink changes nothing.
  const int new_width = std::max(width_, width);
  const int new_height = std::max(height_, height);
  if (new_width == width_ && new_height == height_) return;
  std::vector<ConsoleCell> cells(static_cast<std::size_t>(new_width) * new_height,
                                 ConsoleCell{U' ', attr_});
  for (int row = 0; row < height_; ++row) {
    // Old rows are copied at the new row stride; added cells are blanks in the current colour.
    std::copy_n(cells_.begin() + row * width_, width_, cells.begin() + row * new_width);
  }
  // A window covering the whole buffer grows with it; any smaller window keeps its cells.
  const bool whole = window_.left == 0 && window_.top == 0 && window_.right == width_ - 1 &&
                     window_.bottom == height_ - 1;
  cells_ = std::move(cells);
  width_ = new_width;
  height_ = new_height;
  if (whole) window_ = {0, 0, width_ - 1, height_ - 1};
}

void TCellConsole::SetWindowSize(int width, int height) {
  SetBufferSize(width, height);
  // The cursor is not re-placed here, so the view may not show it until the next cursor move.
  view_left_ = view_top_ = 0;
}

void TCellConsole::SetVisibleSize(int width, int height) {
  visible_width_ = std::max(width, 1);
  terminal_height_ = std::max(height, 1);
  UpdateViewHeight();
  // The buffer grows to cover the new view but never shrinks; re-placing the cursor then clamps
  // the view into range.
  SetBufferSize(visible_width_, visible_height_);
  PlaceCursor(cursor_column_, cursor_row_);
}

void TCellConsole::SetWindowTitle(std::string_view title) {
  title_ = std::string(title);
  TitleChanged();
}

void TCellConsole::ClipboardSetText(std::string_view text) {
  // An empty text leaves the clipboard as it is and sends no change notice.
  if (text.empty()) return;
  clipboard_ = std::string(text);
  ClipboardChanged();
}

void TCellConsole::LineFeed() {
  // Above the bottom row the cursor moves down to the window's left edge; at the bottom row the
  // window scrolls instead.
  if (cursor_row_ < window_.bottom) {
    PlaceCursor(window_.left, cursor_row_ + 1);
    return;
  }
  // Scroll the window's contents up by one row.
  for (int row = window_.top; row < window_.bottom; ++row) {
    for (int column = window_.left; column <= window_.right; ++column) {
      At(column, row) = At(column, row + 1);
    }
  }
  for (int column = window_.left; column <= window_.right; ++column) Blank(column, window_.bottom);
  PlaceCursor(window_.left, window_.bottom);
}

void TCellConsole::Put(char32_t ch) {
  // Wrapping is deferred: filling the last column leaves the cursor one past it, and only the next
  // character line-feeds. So a full-width line at the bottom does not scroll until more text
  // follows.
  if (cursor_column_ > window_.right) LineFeed();
  At(cursor_column_, cursor_row_) = ConsoleCell{ch, attr_};
  PlaceCursor(cursor_column_ + 1, cursor_row_);
}

void TCellConsole::Write(std::string_view text) {
  // Output starts inside the window even when the cursor was left outside it.
  if (cursor_row_ < window_.top || cursor_row_ > window_.bottom ||
      cursor_column_ < window_.left || cursor_column_ > window_.right + 1) {
    PlaceCursor(window_.left, window_.top);
  }
  for (char32_t ch : DecodeUtf8(text)) {
    switch (ch) {
      case 7:
        PlayTone(800, 200);
        break;
      case 8:
        if (cursor_column_ > window_.left) PlaceCursor(cursor_column_ - 1, cursor_row_);
        break;
      case 9: {
        // Tab stops fall every 8 columns from the window's left edge and are capped at the wrap
        // column. Offset 5 advances to offset 8, and offset 8 advances to 16.
        const int offset = cursor_column_ - window_.left;
        const int stop = std::min(window_.left + (offset / 8 + 1) * 8, window_.right + 1);
        while (cursor_column_ < stop) Put(U' ');
        break;
      }
      case 13:
        PlaceCursor(window_.left, cursor_row_);
        break;
      case 10:
        LineFeed();
        break;
      default:
        // Other C0 controls, DEL and C1 controls (0x80 to 0x9F) are dropped; U+FFFD from malformed
        // bytes is printed.
        if (ch >= 32 && ch != 127 && !(ch >= 0x80 && ch < 0xA0)) Put(ch);
        break;
    }
  }
}

const ConsoleCell& TCellConsole::Cell(int column, int row) const {
  // Cells outside the buffer read as a default blank.
  static const ConsoleCell kOutside{};
  if (column < 0 || column >= width_ || row < 0 || row >= height_) return kOutside;
  return cells_[row * width_ + column];
}

std::string TCellConsole::RowText(int row) const {
  std::string out;
  // Every column is encoded, so trailing blanks stay.
  for (int column = 0; column < width_; ++column) AppendUtf8(out, Cell(column, row).ch);
  return out;
}

}  // namespace nuvsec
