// TConsoleMenu: a full-screen settings form on a TConsole. Categories with typed settings,
// followed by a column of buttons; the user moves with the arrows, PgUp, PgDn and Tab, edits
// values in place and runs buttons with Enter. The menu is also the schema of the settings
// store: one subkey per category named by its caption, one value per setting named by its label.
//
// Ownership: the menu owns its items. Bound fields must outlive the menu. The console given to
// Execute must outlive the call; Execute prepares it and releases it on every way out,
// exceptions included.
//
// Layout (menu area = buffer columns 3..width-4, rows 1..height-1, 1-based): an item's row is
// 1 + 2 per category before it + 1 per setting before it; a category's caption is drawn on the
// row after its own; button i is on row RowCount + i + 3. Rows that the active setting inserts
// (edit area, open choices) push the items after it down.
//
// Not thread-safe: one thread builds, loads, saves and runs a menu.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/menu_items.h"
#include "config/registry_store.h"

namespace nuvsec {

class TConsole;

class TConsoleMenu {
 public:
  // Colours (palette indexes) of the menu.
  static constexpr int kNormalText = 0;
  static constexpr int kNormalBackground = 15;
  static constexpr int kCategoryText = 2;
  static constexpr int kEditText = 0;
  static constexpr int kEditBackground = 7;
  static constexpr int kButtonColor = 4;
  static constexpr int kWhite = 15;
  // The beep of a value that cannot be left.
  static constexpr int kInvalidToneHz = 6000;
  static constexpr int kInvalidToneMs = 200;
  // Narrowest value column: a narrower terminal gets a wider buffer that scrolls sideways.
  static constexpr int kMinValueWidth = 10;

  TConsoleMenu();
  ~TConsoleMenu();
  TConsoleMenu(const TConsoleMenu&) = delete;
  TConsoleMenu& operator=(const TConsoleMenu&) = delete;

  // The console window title, set when Execute takes the terminal.
  void SetTitle(std::string title) { title_ = std::move(title); }
  const std::string& Title() const { return title_; }

  TCMenuCategory* AddCategory(std::string caption);
  TCMenuButton* AddButton(std::string caption, TCMenuButton::Action action);
  TCMenuButton* AddCloseButton(std::string caption);    // closes without saving
  TCMenuButton* AddSaveButton(std::string caption);     // saves, then closes
  TCMenuButton* AddRestoreButton(std::string caption);  // restores defaults, stays open

  // Where LoadFromRegistry and SaveToRegistry work: `key` below HKEY_LOCAL_MACHINE in `store`.
  // Both do nothing until this has been called.
  void SetRegistryLocation(TRegistryStore store, std::string key);
  bool LocationSet() const { return store_.has_value(); }

  // Reads the store once; for each category subkey that exists, each setting whose value exists
  // takes the stored value. A value of the wrong kind raises ERegistryException naming it.
  void LoadFromRegistry();
  // Writes every setting of every category in one atomic write of the store.
  void SaveToRegistry();
  // Writes only the settings `selected` accepts, in one atomic write onto the store as it is on
  // disk at that moment; every other stored value stays as it is there.
  void SaveToRegistry(const std::function<bool(const TCMenuSetting&)>& selected);
  // Every setting takes its default (and is redrawn while the menu runs); nothing is written.
  void RestoreDefaults();

  // Runs the menu until Esc or a button action that returns true. Exceptions of button actions
  // propagate after the terminal has been restored.
  void Execute(TConsole& console);

  // Shows a message (for example a button action's output) on the rows below the buttons.
  void ShowMessage(std::string_view text);

  // The footer of the running menu: a one-line key help at the bottom of the terminal and a
  // status line above it, which says why a value cannot be left (empty: nothing to say).
  void SetKeyHelp(std::string text) { key_help_ = std::move(text); }
  const std::string& KeyHelp() const { return key_help_; }
  void ShowStatus(std::string_view text);
  // The status of a number outside its range, a printf format with the minimum and maximum.
  void SetRangeHint(std::string format) { range_hint_ = std::move(format); }
  const std::string& RangeHint() const { return range_hint_; }
  // Whether the last Execute ended by saving (the save button).
  bool Saved() const { return saved_; }

  void SetLabelWidth(int width) { label_width_ = width; }
  int LabelWidth() const { return label_width_; }
  int ValueWidth() const { return value_width_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int RowCount() const { return row_count_; }
  int ButtonCount() const { return button_count_; }
  int CategoryCount() const { return category_count_; }
  bool Done() const { return done_; }
  TCMenuBaseItem* Active() const { return active_; }
  TCMenuCategory* FirstCategory() const { return first_category_; }
  TCMenuButton* FirstButton() const { return first_button_; }
  TCMenuButton* LastButton() const { return last_button_; }
  TCMenuBaseItem* FirstItem() const { return first_item_; }

  // For items: the console of the running menu (nullptr when not running), rows and moves.
  TConsole* Console() const { return console_; }
  bool Running() const { return console_ != nullptr; }
  int RowOf(const TCMenuBaseItem* item) const;
  // Beeps for a value that cannot be left.
  void InvalidBeep();
  // Redraws every item after `item`.
  void DrawItemsAfter(const TCMenuBaseItem* item);
  // Restricts output to `x1..x2`, `y1..y2` of the menu area (1-based, inclusive).
  void SetAreaWindow(int x1, int y1, int x2, int y2);
  void ResetAreaWindow();
  // Whether column x, row y lies in the menu area of the running menu.
  bool InArea(int x, int y) const;
  // Row insertion and deletion at row y of the menu area; nothing outside it.
  void InsertRowAt(int y);
  void DeleteRowAt(int y);
  void SetDone(bool done) { done_ = done; }
  // Links a new setting of `category` after its last one (used by the category's Add*).
  void AddSetting(TCMenuCategory* category, std::unique_ptr<TCMenuSetting> setting);

 private:
  void InsertAfter(TCMenuBaseItem* after, std::unique_ptr<TCMenuBaseItem> item);
  void Select(TCMenuBaseItem* item);
  void SelectNext();
  void SelectPrev();
  TCMenuBaseItem* FirstSettingItem() const;
  void Loop();

  // const after construction of the items
  std::vector<std::unique_ptr<TCMenuBaseItem>> items_;
  TCMenuBaseItem* first_item_ = nullptr;
  TCMenuBaseItem* last_item_ = nullptr;
  TCMenuCategory* first_category_ = nullptr;
  TCMenuCategory* last_category_ = nullptr;
  TCMenuButton* first_button_ = nullptr;
  TCMenuButton* last_button_ = nullptr;
  int row_count_ = 0;
  int button_count_ = 0;
  int category_count_ = 0;
  std::string title_;
  std::string key_help_ =
      "Arrows/Tab: move  Enter: choose  PgUp/PgDn: first/last  Ctrl+V: paste  Esc: close";
  std::string range_hint_ = "Allowed values: %d to %d";
  std::optional<TRegistryStore> store_;
  std::string key_;

  // layout, recomputed by Execute
  int label_width_ = 30;
  int value_width_ = 45;
  int width_ = 80;
  int height_ = 25;

  // run state
  TConsole* console_ = nullptr;
  TCMenuBaseItem* active_ = nullptr;
  bool done_ = false;
  bool saved_ = false;
};

}  // namespace nuvsec
