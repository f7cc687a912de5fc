/*
 * Implements the menu items: drawing, editing keys, value conversion and storage for string,
 * integer, boolean and list settings, plus category headers and buttons. On Enter a setting copies
 * its field's text into a code-point buffer, which HandleKey then edits. On Leave the buffer is
 * validated and written back, while booleans and lists write the field directly from their key
 * handlers. Edit areas and open lists insert rows into the menu below the setting and delete them
 * on Leave or Close, so the menu's layout follows ExtraRows. Drawing goes through the menu's
 * console and is skipped when the menu is not running or a row lies outside its area.
 */
#include "config/menu_items.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>

#include "base/utf8_text.h"
#include "config/console.h"
#include "config/console_menu.h"
#include "config/registry_key.h"

namespace nuvsec {
namespace {

// Printable code points: the C0 and C1 controls and DEL are not text.
bool IsPrintable(char32_t ch) {
  // Surrogates and values past 0x10FFFF are refused too, so only code points that UTF-8 can encode
  // reach the edit text. For example, 0x9F is a C1 control and is refused, while 0xA0 is accepted.
  return ch >= 32 && ch != 127 && !(ch >= 0x80 && ch < 0xA0) && !(ch >= 0xD800 && ch <= 0xDFFF) &&
         ch <= 0x10FFFF;
}

// Pads with spaces to `columns` code points.
std::string PadTo(std::string text, int columns) {
  // Counts code points, not bytes, so a label with multibyte characters still ends in the same
  // column. Text already at or past `columns` is returned unchanged.
  for (int n = static_cast<int>(CodePointCount(text)); n < columns; ++n) text += ' ';
  return text;
}

}  // namespace

// ---- TCMenuBaseItem ----

TCMenuBaseItem::TCMenuBaseItem(TConsoleMenu* menu, std::string caption)
    : menu_(menu), caption_(std::move(caption)) {}

void TCMenuBaseItem::WriteAt(std::string_view text, int x, int background, int foreground,
                             int y) {
  TConsole* console = menu_->Console();
  // Nothing is written without a console or outside the menu area, so items may call Draw whatever
  // their row.
  if (console == nullptr || !menu_->InArea(x, y)) return;
  console->SetBackgroundColor(background);
  console->SetTextColor(foreground);
  console->MoveCursor(x, y);
  console->Write(text);
}

// The row is asked of the menu each time rather than stored, because rows shift as settings insert
// and delete edit and choice rows.
int TCMenuBaseItem::Row() const { return menu_->RowOf(this); }

// ---- TCMenuSetting ----

TCMenuSetting::TCMenuSetting(TConsoleMenu* menu, TCMenuCategory* category, std::string caption,
                             bool show_colon)
    : TCMenuBaseItem(menu, std::move(caption)), category_(category), show_colon_(show_colon) {}

std::string TCMenuSetting::EditText() const { return EncodeUtf8(edit_text_); }

void TCMenuSetting::Draw() {
  TConsoleMenu* menu = Menu();
  if (!menu->Running()) return;
  const int row = Row();
  const bool active = menu->Active() == this;
  // Marker, label and colon end before the value column.
  std::string label = Caption() + (show_colon_ ? ":" : "");
  // The two-column marker plus a label cut to LabelWidth - 3 fill LabelWidth - 1 columns from
  // column 1. With LabelWidth 30, the label keeps 27 code points and the value starts at column
  // 30. max stops a narrow column from giving a negative count.
  label = CutToCodePoints(label, std::max(0, menu->LabelWidth() - 3));
  WriteAt(PadTo((active ? " >" : "  ") + label, menu->LabelWidth() - 1), 1,
          TConsoleMenu::kNormalBackground, TConsoleMenu::kNormalText, row);
  if (active) {
    DrawEditArea();
    return;
  }
  // An inactive setting shows the field's value cut to the value width; a longer value is not
  // wrapped.
  WriteAt(CutToCodePoints(GetText(), menu->ValueWidth()), menu->LabelWidth(),
          TConsoleMenu::kNormalBackground, TConsoleMenu::kNormalText, row);
  // Clears whatever a longer text drawn earlier left on the rest of the line.
  if (menu->InArea(menu->LabelWidth(), row)) menu->Console()->ClearToLineEnd();
}

void TCMenuSetting::DrawEditArea() {
  TConsoleMenu* menu = Menu();
  TConsole* console = menu->Console();
  const int width = menu->ValueWidth();
  const int row = Row();
  // The area grows when the text outgrows it; it shrinks only when the setting is left.
  const int needed = static_cast<int>(edit_text_.size()) / width + 1;
  // Each new row is inserted below the area's current last row, pushing the following items down.
  while (area_rows_ < needed) {
    menu->InsertRowAt(row + area_rows_);
    ++area_rows_;
  }
  // Rows are inserted even when the area is not visible, so the layout stays right; only the
  // painting is skipped.
  if (!menu->InArea(menu->LabelWidth(), row)) return;
  // Confines output to the edit area, so Write wraps inside the value column and ClearWindow wipes
  // only the area. ResetAreaWindow at the end undoes it.
  menu->SetAreaWindow(menu->LabelWidth(), row, menu->LabelWidth() + width - 1,
                      row + area_rows_ - 1);
  console->SetBackgroundColor(TConsoleMenu::kEditBackground);
  console->SetTextColor(TConsoleMenu::kEditText);
  console->ClearWindow();
  console->Write(EditText());
  // Coordinates are 1-based inside the window: position 25 with width 20 gives column 6, row 2.
  console->MoveCursor(cursor_pos_ % width + 1, cursor_pos_ / width + 1);
  menu->ResetAreaWindow();
}

void TCMenuSetting::Enter() {
  TConsoleMenu* menu = Menu();
  // The cursor is shown for text editing; the list and button Enter hide it again.
  if (menu->Running()) menu->Console()->ShowCursor();
  const std::string text = GetText();
  // Sizes the area from the stored value before editing, so a long value shows in full at once. It
  // counts code points, as DrawEditArea does.
  const int rows = static_cast<int>(CodePointCount(text)) / menu->ValueWidth() + 1;
  // Starts again from one row, since Leave deleted the rows of the previous activation.
  area_rows_ = 1;
  while (area_rows_ < rows) {
    menu->InsertRowAt(Row() + area_rows_);
    ++area_rows_;
  }
  edit_text_ = DecodeUtf8(text);
  // The cursor starts after the last character. SetCursor is virtual, so a boolean setting places
  // it at 1 instead.
  SetCursor(static_cast<int>(edit_text_.size()));
}

bool TCMenuSetting::Leave() {
  const std::string text = EditText();
  // An unchanged text is neither validated nor written back, so a stored value outside the limits
  // survives a visit to the setting.
  if (text != GetText()) {
    if (!Validate(text)) {
      Menu()->InvalidBeep();
      Menu()->ShowStatus(InvalidReason());
      // Returning false leaves the edit buffer and the extra rows as they are.
      return false;
    }
    SetText(text);
  }
  const int extra = area_rows_ - 1;
  // Each pass deletes the row just below the setting, because each deletion moves the next extra
  // row up into that place.
  for (int i = 0; i < extra; ++i) Menu()->DeleteRowAt(Row() + 1);
  area_rows_ = 1;
  // Items below moved up and are redrawn; with no extra rows nothing moved.
  if (extra > 0) Menu()->DrawItemsAfter(this);
  return true;
}

bool TCMenuSetting::HandleKey(int key, bool extended) {
  // The length is in code points, and cursor_pos_ stays between 0 and length.
  const int length = static_cast<int>(edit_text_.size());
  if (extended) {
    switch (key) {
      case 71:  // Home
        cursor_pos_ = 0;
        break;
      case 75:  // Left
        if (cursor_pos_ > 0) --cursor_pos_;
        break;
      case 77:  // Right
        if (cursor_pos_ < length) ++cursor_pos_;
        break;
      case 79:  // End
        cursor_pos_ = length;
        break;
      case 83:  // Del
        if (cursor_pos_ < length) edit_text_.erase(cursor_pos_, 1);
        break;
      case 72:  // Up, PgUp, Down, PgDn navigate
      case 73:
      case 80:
      case 81:
        return false;
      default:
        break;
    }
  } else {
    switch (key) {
      case 9:  // Tab navigates
        return false;
      case 3:  // Ctrl+C
        if (!edit_text_.empty() && Menu()->Running()) {
          // Copies the whole buffer, as there is no selection; an empty buffer leaves the
          // clipboard unchanged.
          Menu()->Console()->ClipboardSetText(EditText());
        }
        break;
      case 8:  // Backspace
        if (cursor_pos_ > 0) {
          // Deletes the character before the cursor; at position 0 nothing happens.
          edit_text_.erase(cursor_pos_ - 1, 1);
          --cursor_pos_;
        }
        break;
      case 22:  // Ctrl+V
        Paste();
        break;
      case 127:  // Ctrl+Backspace
        edit_text_.clear();
        cursor_pos_ = 0;
        break;
      default:
        // Any other code is inserted only if the subclass accepts it. For strings this is also
        // where the length limit holds, since IsCharValid refuses once the buffer is full.
        if (key > 0 && IsCharValid(static_cast<char32_t>(key))) {
          edit_text_.insert(edit_text_.begin() + cursor_pos_, static_cast<char32_t>(key));
          ++cursor_pos_;
        }
        break;
    }
  }
  // Every used key redraws the setting, which also grows the edit area when the text needs another
  // row.
  Draw();
  return true;
}

// The clipboard text replaces the edit text; then, from its last character to its first, each
// character the setting does not accept is deleted. The test is made while the text still has
// its length at that moment, so a string setting drops characters from the end until the text
// is shorter than its maximum: a paste at or above the maximum keeps maximum - 1 characters.
void TCMenuSetting::Paste() {
  // Without a running menu there is no console to read the clipboard from.
  if (!Menu()->Running()) return;
  edit_text_ = DecodeUtf8(Menu()->Console()->ClipboardGetText());
  // Walks backwards with an unsigned index: `i-- > 0` tests before decrementing, so index 0 is
  // visited and the loop ends without wrapping.
  for (std::size_t i = edit_text_.size(); i-- > 0;) {
    if (!IsCharValid(edit_text_[i])) edit_text_.erase(i, 1);
  }
  // The cursor goes to the end, after all kept characters.
  cursor_pos_ = static_cast<int>(edit_text_.size());
}

// ---- TCMenuSettingStr ----

TCMenuSettingStr::TCMenuSettingStr(TConsoleMenu* menu, TCMenuCategory* category,
                                   std::string* field, std::string caption,
                                   std::string default_value, int max_length)
    : TCMenuSetting(menu, category, std::move(caption), true),
      field_(field),
      default_(std::move(default_value)),
      max_length_(max_length) {}

// Cuts to the maximum in code points; a negative maximum is treated as zero and gives an empty
// value.
void TCMenuSettingStr::SetText(std::string_view text) {
  *field_ = CutToCodePoints(text, static_cast<std::size_t>(std::max(max_length_, 0)));
}

bool TCMenuSettingStr::IsCharValid(char32_t ch) const {
  // Tests the buffer length before insertion. With max_length 16, a 15-character buffer accepts
  // one more and a 16-character buffer accepts none.
  return static_cast<int>(EditText32().size()) < max_length_ && IsPrintable(ch);
}

bool TCMenuSettingStr::Validate(std::string_view text) const {
  // Accepts up to max_length code points. A loaded longer value is refused only if the user
  // changes it while it is still too long.
  return static_cast<int>(CodePointCount(text)) <= max_length_;
}

void TCMenuSettingStr::SaveValue(TRegistry& registry) const {
  // The caption is also the stored value's name, so changing a label changes which value is read
  // and written.
  registry.WriteString(Caption(), *field_);
}

void TCMenuSettingStr::LoadValue(TRegistry& registry) { *field_ = registry.ReadString(Caption()); }

// ---- TCMenuSettingInt ----

TCMenuSettingInt::TCMenuSettingInt(TConsoleMenu* menu, TCMenuCategory* category, int* field,
                                   std::string caption, int default_value, int minimum,
                                   int maximum)
    : TCMenuSetting(menu, category, std::move(caption), true),
      field_(field),
      default_(default_value),
      minimum_(minimum),
      maximum_(maximum) {}

// from_chars must consume the whole text, and out-of-range input sets ec. With range 1..65535,
// "12a", "0" and "65536" are refused and "80" passes.
bool TCMenuSettingInt::Parse(std::string_view text, int& value) const {
  // An empty buffer is refused, so an integer setting cannot be left empty.
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= minimum_ && value <= maximum_;
}

void TCMenuSettingInt::SetText(std::string_view text) {
  int value = 0;
  // A text that does not parse leaves the field unchanged; Leave calls this only after Validate
  // succeeded.
  if (Parse(text, value)) *field_ = value;
}

std::string TCMenuSettingInt::InvalidReason() const {
  // The menu's hint format receives minimum, then maximum, giving for example "Allowed values: 1
  // to 65535".
  return fmt::sprintf(Menu()->RangeHint(), minimum_, maximum_);
}

bool TCMenuSettingInt::Validate(std::string_view text) const {
  int value = 0;
  return Parse(text, value);
}

void TCMenuSettingInt::SaveValue(TRegistry& registry) const {
  registry.WriteInteger(Caption(), *field_);
}

void TCMenuSettingInt::LoadValue(TRegistry& registry) { *field_ = registry.ReadInteger(Caption()); }

// ---- TCMenuSettingBln ----

TCMenuSettingBln::TCMenuSettingBln(TConsoleMenu* menu, TCMenuCategory* category, bool* field,
                                   std::string caption, bool default_value)
    : TCMenuSetting(menu, category, std::move(caption), false),
      field_(field),
      default_(default_value) {}

// Ignores the requested position and always uses 1, which falls inside the brackets of "[X]".
void TCMenuSettingBln::SetCursor(int) { TCMenuSetting::SetCursor(1); }

bool TCMenuSettingBln::HandleKey(int key, bool extended) {
  // Enter, space, X and x toggle. Every other key, including every extended key, goes back to the
  // menu.
  if (extended || !(key == 13 || key == ' ' || key == 'X' || key == 'x')) return false;
  *field_ = !*field_;
  SetEditText(DecodeUtf8(GetText()));
  Draw();
  return true;
}

void TCMenuSettingBln::SaveValue(TRegistry& registry) const {
  registry.WriteBool(Caption(), *field_);
}

void TCMenuSettingBln::LoadValue(TRegistry& registry) { *field_ = registry.ReadBool(Caption()); }

// ---- TCMenuSettingLst ----

TCMenuSettingLst::TCMenuSettingLst(TConsoleMenu* menu, TCMenuCategory* category, int* field,
                                   std::string caption, std::vector<std::string> choices,
                                   int default_value)
    : TCMenuSetting(menu, category, std::move(caption), false),
      field_(field),
      choices_(std::move(choices)),
      default_(default_value) {}

std::string TCMenuSettingLst::GetText() const {
  // An index outside the choices is shown as "<index>", such as "<7>" with three choices, and
  // stays in the field.
  if (*field_ >= 0 && *field_ < static_cast<int>(choices_.size())) return choices_[*field_];
  return "<" + std::to_string(*field_) + ">";
}

int TCMenuSettingLst::ExtraRows() const {
  // Open choices count as extra rows besides the edit area.
  return TCMenuSetting::ExtraRows() + (expanded_ ? static_cast<int>(choices_.size()) : 0);
}

void TCMenuSettingLst::Enter() {
  TCMenuSetting::Enter();
  // A list shows no text cursor, so the one the base Enter showed is hidden again.
  if (Menu()->Running()) Menu()->Console()->HideCursor();
}

bool TCMenuSettingLst::Leave() {
  // Closing without taking the highlight keeps the field and removes the choice rows before the
  // base deletes its edit rows.
  if (expanded_) Close(false);
  return TCMenuSetting::Leave();
}

void TCMenuSettingLst::DrawChoice(int index) {
  TConsoleMenu* menu = Menu();
  // Choices start below the edit area: with one area row, choice 0 is on the row after the
  // setting.
  const int y = Row() + AreaRows() + index;
  const bool highlighted = index == highlight_;
  const std::string text = (highlighted ? ">" : " ") + choices_[index];
  WriteAt(CutToCodePoints(text, menu->ValueWidth()), menu->LabelWidth(),
          highlighted ? TConsoleMenu::kEditBackground : TConsoleMenu::kNormalBackground,
          highlighted ? TConsoleMenu::kEditText : TConsoleMenu::kNormalText, y);
  if (menu->InArea(menu->LabelWidth(), y)) menu->Console()->ClearToLineEnd();
}

void TCMenuSettingLst::Open() {
  const int count = static_cast<int>(choices_.size());
  // The field itself changes only when Enter closes the list.
  highlight_ = *field_ >= 0 && *field_ < count ? *field_ : 0;
  // Each row is inserted at the same place below the edit area, so the choice rows stack up in
  // order.
  for (int i = 0; i < count; ++i) Menu()->InsertRowAt(Row() + AreaRows());
  expanded_ = true;
  for (int i = 0; i < count; ++i) DrawChoice(i);
}

void TCMenuSettingLst::Close(bool take_highlight) {
  // Deletes at the same position each time, as the rows below move up.
  for (std::size_t i = 0; i < choices_.size(); ++i) Menu()->DeleteRowAt(Row() + AreaRows());
  expanded_ = false;
  if (take_highlight) *field_ = highlight_;
  // Refills the buffer from the field, so Leave sees no change and skips Validate, which always
  // refuses for lists.
  SetEditText(DecodeUtf8(GetText()));
  Draw();
  // Items below moved up by the deleted rows and are redrawn.
  Menu()->DrawItemsAfter(this);
}

bool TCMenuSettingLst::HandleKey(int key, bool extended) {
  if (!expanded_) {
    // A closed list opens only on Enter and only with at least one choice; other keys go to the
    // menu.
    if (extended || key != 13 || choices_.empty()) return false;
    Open();
    return true;
  }
  if (extended) {
    const int old = highlight_;
    // 72 and 80 are Up and Down, as in the base key table. The highlight stops at the ends instead
    // of wrapping.
    if (key == 72 && highlight_ > 0) --highlight_;
    if (key == 80 && highlight_ + 1 < static_cast<int>(choices_.size())) ++highlight_;
    if (old != highlight_) {
      DrawChoice(old);
      DrawChoice(highlight_);
    }
    // Every extended key is used while the list is open, so arrows and page keys cannot move the
    // menu away from it.
    return true;
  }
  if (key == 13) {
    Close(true);
    return true;
  }
  if (key == 9) {
    // Tab leaves an open list: it closes first and keeps the value it had.
    Close(false);
    return false;
  }
  // Other plain keys are swallowed while the list is open.
  return true;
}

void TCMenuSettingLst::SaveValue(TRegistry& registry) const {
  // Stores the index as it is, including one outside the choices.
  registry.WriteInteger(Caption(), *field_);
}

void TCMenuSettingLst::LoadValue(TRegistry& registry) { *field_ = registry.ReadInteger(Caption()); }

// ---- TCMenuCategory ----

TCMenuCategory::TCMenuCategory(TConsoleMenu* menu, std::string caption)
    : TCMenuBaseItem(menu, std::move(caption)) {}

void TCMenuCategory::Draw() {
  TConsoleMenu* menu = Menu();
  if (!menu->Running()) return;
  const int row = Row();
  // A category takes two rows: a cleared separator row, then the caption below it in category
  // colour.
  if (menu->InArea(1, row)) {
    menu->Console()->SetBackgroundColor(TConsoleMenu::kNormalBackground);
    menu->Console()->MoveCursor(1, row);
    menu->Console()->ClearToLineEnd();
  }
  WriteAt(Caption(), 1, TConsoleMenu::kNormalBackground, TConsoleMenu::kCategoryText, row + 1);
  if (menu->InArea(1, row + 1)) menu->Console()->ClearToLineEnd();
}

TCMenuSettingStr* TCMenuCategory::AddStr(std::string* field, std::string label,
                                         std::string default_value, int max_length) {
  *field = default_value;
  auto item = std::make_unique<TCMenuSettingStr>(Menu(), this, field, std::move(label),
                                                 std::move(default_value), max_length);
  auto* setting = item.get();
  // The menu takes ownership; the returned pointer refers to the item the menu now holds.
  Menu()->AddSetting(this, std::move(item));
  return setting;
}

TCMenuSettingInt* TCMenuCategory::AddInt(int* field, std::string label, int default_value,
                                         int minimum, int maximum) {
  *field = default_value;
  auto item = std::make_unique<TCMenuSettingInt>(Menu(), this, field, std::move(label),
                                                 default_value, minimum, maximum);
  auto* setting = item.get();
  Menu()->AddSetting(this, std::move(item));
  return setting;
}

TCMenuSettingBln* TCMenuCategory::AddBln(bool* field, std::string label, bool default_value) {
  *field = default_value;
  auto item =
      std::make_unique<TCMenuSettingBln>(Menu(), this, field, std::move(label), default_value);
  auto* setting = item.get();
  Menu()->AddSetting(this, std::move(item));
  return setting;
}

TCMenuSettingLst* TCMenuCategory::AddLst(int* field, std::string label,
                                         std::vector<std::string> choices, int default_value) {
  *field = default_value;
  auto item = std::make_unique<TCMenuSettingLst>(Menu(), this, field, std::move(label),
                                                 std::move(choices), default_value);
  auto* setting = item.get();
  Menu()->AddSetting(this, std::move(item));
  return setting;
}

// ---- TCMenuButton ----

TCMenuButton::TCMenuButton(TConsoleMenu* menu, std::string caption, int index, Action action)
    : TCMenuBaseItem(menu, std::move(caption)), index_(index), action_(std::move(action)) {}

void TCMenuButton::SetCaption(std::string caption) {
  // With the same caption there is nothing to erase or redraw.
  if (caption == Caption()) return;
  if (!Caption().empty()) {
    // Overwrites the old caption with spaces in white on white, so a shorter new caption leaves
    // none of the old text behind.
    WriteAt(std::string(CodePointCount(Caption()), ' '), 1, TConsoleMenu::kWhite,
            TConsoleMenu::kWhite, Row());
  }
  TCMenuBaseItem::SetCaption(std::move(caption));
  Draw();
}

void TCMenuButton::Draw() {
  if (!Menu()->Running()) return;
  const bool active = Menu()->Active() == this;
  // The active button is drawn with its colours swapped.
  WriteAt(Caption(), 1, active ? TConsoleMenu::kButtonColor : TConsoleMenu::kWhite,
          active ? TConsoleMenu::kWhite : TConsoleMenu::kButtonColor, Row());
}

void TCMenuButton::Enter() {
  if (Menu()->Running()) Menu()->Console()->HideCursor();
}

bool TCMenuButton::HandleKey(int key, bool extended) {
  if (extended || key != 13) return false;
  // A button without an action never ends the menu. Otherwise its result decides: the install
  // button returns false and the menu stays open.
  Menu()->SetDone(action_ ? action_() : false);
  return true;
}

}  // namespace nuvsec
