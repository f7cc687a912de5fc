/*
 * Runs the settings menu on a TConsole. The items form a doubly linked list owned through items_.
 * Categories come before the buttons, each followed by its settings, and settings are also chained
 * per category. Screen rows are derived from list order, and the active setting's extra rows push
 * later items down. Execute sizes the buffer, draws everything, selects an item and runs Loop.
 * Settings load from and save to a registry store under key_, one key per category.
 */
#include "config/console_menu.h"

#include <algorithm>
#include <utility>

#include "base/utf8_text.h"
#include "config/console.h"
#include "config/registry_errors.h"
#include "config/registry_key.h"

namespace nuvsec {

TConsoleMenu::TConsoleMenu() = default;
TConsoleMenu::~TConsoleMenu() = default;

// items_ only owns the items; their order lives in prev_ and next_. A null after inserts at the
// head, and inserting with no successor makes the item last_item_.
void TConsoleMenu::InsertAfter(TCMenuBaseItem* after, std::unique_ptr<TCMenuBaseItem> item) {
  TCMenuBaseItem* raw = item.get();
  items_.push_back(std::move(item));
  TCMenuBaseItem* next = after != nullptr ? after->next_ : first_item_;
  raw->prev_ = after;
  raw->next_ = next;
  if (after != nullptr) {
    after->next_ = raw;
  } else {
    first_item_ = raw;
  }
  if (next != nullptr) {
    next->prev_ = raw;
  } else {
    last_item_ = raw;
  }
}

TCMenuCategory* TConsoleMenu::AddCategory(std::string caption) {
  auto item = std::make_unique<TCMenuCategory>(this, std::move(caption));
  TCMenuCategory* category = item.get();
  // Categories always come before the buttons.
  InsertAfter(first_button_ != nullptr ? first_button_->prev_ : last_item_, std::move(item));
  category->prev_category_ = last_category_;
  if (last_category_ != nullptr) {
    last_category_->next_category_ = category;
  } else {
    first_category_ = category;
  }
  last_category_ = category;
  row_count_ += 2;
  ++category_count_;
  return category;
}

void TConsoleMenu::AddSetting(TCMenuCategory* category, std::unique_ptr<TCMenuSetting> setting) {
  TCMenuSetting* raw = setting.get();
  // A setting goes after its category's last setting, or right after the category when it has
  // none, so settings stay grouped under it.
  TCMenuBaseItem* after = category->last_setting_ != nullptr
                              ? static_cast<TCMenuBaseItem*>(category->last_setting_)
                              : category;
  InsertAfter(after, std::move(setting));
  raw->prev_setting_ = category->last_setting_;
  if (category->last_setting_ != nullptr) {
    category->last_setting_->next_setting_ = raw;
  } else {
    category->first_setting_ = raw;
  }
  category->last_setting_ = raw;
  ++row_count_;
}

TCMenuButton* TConsoleMenu::AddButton(std::string caption, TCMenuButton::Action action) {
  auto item =
      std::make_unique<TCMenuButton>(this, std::move(caption), button_count_, std::move(action));
  TCMenuButton* button = item.get();
  InsertAfter(last_item_, std::move(item));
  if (first_button_ == nullptr) first_button_ = button;
  last_button_ = button;
  ++button_count_;
  return button;
}

TCMenuButton* TConsoleMenu::AddCloseButton(std::string caption) {
  return AddButton(std::move(caption), [] { return true; });
}

TCMenuButton* TConsoleMenu::AddSaveButton(std::string caption) {
  // A store that cannot be written keeps the menu open with the error shown, so no edit is lost.
  return AddButton(std::move(caption), [this] {
    try {
      SaveToRegistry();
    } catch (const ERegistryException& error) {
      ShowMessage(error.what());
      InvalidBeep();
      return false;
    }
    // saved_ records a successful save during this Execute, which clears it on entry.
    saved_ = true;
    return true;
  });
}

TCMenuButton* TConsoleMenu::AddRestoreButton(std::string caption) {
  return AddButton(std::move(caption), [this] {
    // Returns false after restoring; this action calls no save, so nothing is written to the
    // store.
    RestoreDefaults();
    return false;
  });
}

void TConsoleMenu::SetRegistryLocation(TRegistryStore store, std::string key) {
  store_ = std::move(store);
  key_ = std::move(key);
}

void TConsoleMenu::LoadFromRegistry() {
  // Without a store nothing loads. Keys are paths made of a backslash, key_, then the category
  // caption, and each value is named by its setting's caption. A missing key or value leaves that
  // setting unchanged.
  if (!store_) return;
  const RegistryTree tree = store_->Read();
  TRegistry registry(tree);
  const std::string root = "\\" + key_;
  if (!registry.KeyExists(root)) return;
  for (TCMenuCategory* category = first_category_; category != nullptr;
       category = category->next_category_) {
    if (!registry.OpenKeyReadOnly(root + "\\" + category->Caption())) continue;
    for (TCMenuSetting* setting = category->first_setting_; setting != nullptr;
         setting = setting->next_setting_) {
      if (registry.ValueExists(setting->Caption())) setting->LoadValue(registry);
    }
  }
}

void TConsoleMenu::SaveToRegistry() {
  SaveToRegistry([](const TCMenuSetting&) { return true; });
}

// selected picks the settings to write, all inside one store_->Update on the tree. A category's
// key is opened only if at least one of its settings is selected, and a failed open skips that
// category.
void TConsoleMenu::SaveToRegistry(const std::function<bool(const TCMenuSetting&)>& selected) {
  if (!store_) return;
  const std::string root = "\\" + key_;
  store_->Update([&](RegistryTree& tree) {
    TRegistry registry(tree);
    for (TCMenuCategory* category = first_category_; category != nullptr;
         category = category->next_category_) {
      bool any = false;
      // This pass stops at the first selected setting; it only decides whether to open the key.
      for (TCMenuSetting* setting = category->first_setting_; setting != nullptr && !any;
           setting = setting->next_setting_) {
        any = selected(*setting);
      }
      if (!any || !registry.OpenKey(root + "\\" + category->Caption(), true)) continue;
      for (TCMenuSetting* setting = category->first_setting_; setting != nullptr;
           setting = setting->next_setting_) {
        if (selected(*setting)) setting->SaveValue(registry);
      }
    }
  });
}

void TConsoleMenu::RestoreDefaults() {
  // Walks on from the first setting, skipping categories; the first button ends the walk, since
  // buttons follow every setting.
  for (TCMenuBaseItem* item = FirstSettingItem(); item != nullptr; item = item->next_) {
    if (item->IsCategory()) continue;
    if (!item->IsSetting()) break;
    auto* setting = static_cast<TCMenuSetting*>(item);
    setting->RestoreDefault();
    if (setting == active_) {
      // The active setting edits the restored value from now on.
      setting->SetEditText(DecodeUtf8(setting->GetText()));
      setting->SetCursor(static_cast<int>(setting->EditText32().size()));
    }
    // Each setting is redrawn whether or not its value changed.
    setting->Draw();
  }
}

TCMenuBaseItem* TConsoleMenu::FirstSettingItem() const {
  for (TCMenuBaseItem* item = first_item_; item != nullptr; item = item->next_) {
    if (item->IsSetting()) return item;
  }
  return nullptr;
}

int TConsoleMenu::RowOf(const TCMenuBaseItem* item) const {
  const auto* active_setting =
      active_ != nullptr && active_->IsSetting() ? static_cast<TCMenuSetting*>(active_) : nullptr;
  if (item->IsButton()) {
    const int extra = active_setting != nullptr ? active_setting->ExtraRows() : 0;
    // Buttons sit below all setting rows at row_count_ + index + 3 plus the active setting's extra
    // rows. Example: two categories with three settings give row_count_ 7, so button 0 is at row
    // 10.
    return row_count_ + static_cast<const TCMenuButton*>(item)->Index() + 3 + extra;
  }
  // Other items count from row 1, adding two rows per category and one per setting before them;
  // the first setting under the first category is at row 3.
  int row = 1;
  bool after_active = false;
  for (const TCMenuBaseItem* p = first_item_; p != nullptr && p != item; p = p->next_) {
    if (p->IsCategory()) row += 2;
    if (p->IsSetting()) row += 1;
    // The active item's own row is unaffected; only items after it move down by its extra rows.
    if (p == active_) after_active = true;
  }
  if (after_active && active_setting != nullptr) row += active_setting->ExtraRows();
  return row;
}

bool TConsoleMenu::InArea(int x, int y) const {
  if (console_ == nullptr) return false;
  // The menu area is in 1-based coordinates and excludes the last six buffer columns and the last
  // row.
  return x >= 1 && y >= 1 && x <= console_->ScreenWidth() - 6 && y <= console_->ScreenHeight() - 1;
}

void TConsoleMenu::InsertRowAt(int y) {
  // Rows outside the area are ignored, so no shift reaches the last buffer row.
  if (!InArea(1, y)) return;
  console_->SetBackgroundColor(kNormalBackground);
  console_->MoveCursor(1, y);
  console_->InsertRow();
}

void TConsoleMenu::DeleteRowAt(int y) {
  if (!InArea(1, y)) return;
  console_->SetBackgroundColor(kNormalBackground);
  console_->MoveCursor(1, y);
  console_->DeleteRow();
}

void TConsoleMenu::SetAreaWindow(int x1, int y1, int x2, int y2) {
  const int bottom = console_->ScreenHeight() - 1;
  const int right = console_->ScreenWidth() - 6;
  // Coordinates are clamped into the area, then shifted two columns right to match the margin of
  // ResetAreaWindow (columns 3 to width-4).
  console_->SetOutputWindow(std::clamp(x1, 1, right) + 2, std::clamp(y1, 1, bottom),
                            std::clamp(x2, 1, right) + 2, std::clamp(y2, 1, bottom));
}

void TConsoleMenu::ResetAreaWindow() {
  console_->SetOutputWindow(3, 1, console_->ScreenWidth() - 4, console_->ScreenHeight() - 1);
}

void TConsoleMenu::InvalidBeep() {
  if (console_ != nullptr) console_->PlayTone(kInvalidToneHz, kInvalidToneMs);
}

void TConsoleMenu::DrawItemsAfter(const TCMenuBaseItem* item) {
  for (TCMenuBaseItem* p = item->next_; p != nullptr; p = p->next_) p->Draw();
}

void TConsoleMenu::ShowMessage(std::string_view text) {
  if (console_ == nullptr) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const int extra = active_ != nullptr && active_->IsSetting()
                        ? static_cast<TCMenuSetting*>(active_)->ExtraRows()
                        : 0;
  // The last button sits at row_count_ + button_count_ + 2 + extra, so the message starts two rows
  // below it, leaving one blank row.
  const int top = row_count_ + button_count_ + 4 + extra;
  if (!InArea(1, top)) return;
  SetAreaWindow(1, top, console_->ScreenWidth() - 6, top + 2);
  console_->SetBackgroundColor(kNormalBackground);
  console_->SetTextColor(kNormalText);
  console_->ClearWindow();
  console_->Write(text);
  ResetAreaWindow();
}

void TConsoleMenu::ShowStatus(std::string_view text) {
  if (console_ != nullptr) console_->SetFooter(text, key_help_);
}

void TConsoleMenu::Select(TCMenuBaseItem* item) {
  if (item == nullptr || item == active_) return;
  // The active item may refuse to be left; then the selection stays as it is.
  if (active_ != nullptr && !active_->Leave()) return;
  ShowStatus("");
  TCMenuBaseItem* old = active_;
  // active_ is null while the old item redraws, so RowOf computes rows without its extra rows.
  active_ = nullptr;
  if (old != nullptr) old->Draw();
  // Scroll the view so that the rows around the new item are visible.
  const int row = RowOf(item);
  // Moving first two rows before or after the item, then onto it, makes PlaceCursor scroll a
  // margin into view. Example: visible height 25 and row 30 move to 32, then to 30.
  console_->MoveCursor(1, row < console_->VisibleHeight() - 3 ? row - 2 : row + 2);
  console_->MoveCursor(1, row);
  // Settings get a " >" marker at column 1 of their row.
  if (item->IsSetting()) item->WriteAt(" >", 1, kNormalBackground, kNormalText, row);
  active_ = item;
  item->Enter();
  item->Draw();
}

void TConsoleMenu::SelectNext() {
  if (active_ == nullptr) return;
  TCMenuBaseItem* item = active_->next_;
  while (item != nullptr && item->IsCategory()) item = item->next_;
  Select(item);
}

void TConsoleMenu::SelectPrev() {
  if (active_ == nullptr) return;
  TCMenuBaseItem* item = active_->prev_;
  while (item != nullptr && item->IsCategory()) item = item->prev_;
  Select(item);
}

void TConsoleMenu::Loop() {
  while (!done_) {
    const int key = console_->ReadKeyCode();
    // 0 announces an extended code. The active item sees it first; unhandled Up, Down, PgUp and
    // PgDn move the selection to the previous or next item, the first setting, or the last button.
    if (key == 0) {
      const int code = console_->ReadKeyCode();
      if (active_ != nullptr && active_->HandleKey(code, true)) continue;
      switch (code) {
        case 72:
          SelectPrev();
          break;
        case 80:
          SelectNext();
          break;
        case 73:
          Select(FirstSettingItem());
          break;
        case 81:
          Select(last_button_);
          break;
        default:
          break;
      }
    } else if (key == 9) {
      // Tab goes to the active item first; if it is not taken, the selection moves on.
      if (active_ == nullptr || !active_->HandleKey(9, false)) SelectNext();
    } else if (key == 27) {
      // Esc ends the loop whatever the active item is.
      break;
    } else if (key == 3 || key == 8 || key == 13 || key == 22 || key >= 32) {
      if (active_ != nullptr) active_->HandleKey(key, false);
    }
  }
}

void TConsoleMenu::Execute(TConsole& console) {
  ConsoleSession session(console);
  // Used by Finish if setup throws before the console's colours are read.
  int saved_text = 7;
  int saved_background = 0;
  // Runs on every way out, before the session gives the terminal back.
  struct Finish {
    TConsoleMenu* menu;
    TConsole* console;
    int* text;
    int* background;
    // Removes the footer, resets the window to the whole buffer through the all-zero call,
    // restores the entry colours and clears. It then detaches the menu from the console.
    ~Finish() {
      console->SetFooter("", "");
      console->SetOutputWindow(0, 0, 0, 0);
      console->SetTextColor(*text);
      console->SetBackgroundColor(*background);
      console->ClearWindow();
      console->ShowCursor();
      menu->console_ = nullptr;
      menu->active_ = nullptr;
    }
  } finish{this, &console, &saved_text, &saved_background};

  console.SetWindowTitle(title_);
  console.SetFooter("", key_help_);
  saved_ = false;
  console.ReadConsoleState();
  saved_text = console.TextColor();
  saved_background = console.BackgroundColor();
  // The menu is at least label width + 5 + kMinValueWidth wide even on a narrower terminal; values
  // get whatever width remains.
  width_ = std::max(console.VisibleWidth(), label_width_ + 5 + kMinValueWidth);
  height_ = console.VisibleHeight();
  value_width_ = width_ - label_width_ - 5;
  // Room for every item, the message rows below the buttons and, as before, one spare row
  // per category.
  int lines = std::max(row_count_ + category_count_ + 4, row_count_ + button_count_ + 7);
  // SetBufferSize only grows, so a larger existing buffer is kept.
  console.SetBufferSize(width_, lines);
  lines = std::max(lines, height_);
  console.SetWindowSize(width_, lines);
  // State is read again so the output window spans the enlarged buffer.
  console.ReadConsoleState();
  console.SetBackgroundColor(kNormalBackground);
  console.ClearWindow();
  // console_ is set only after the buffer is ready; the drawing helpers depend on it.
  console_ = &console;
  ResetAreaWindow();
  active_ = nullptr;
  done_ = false;
  // Every item is drawn before the first Select, which then redraws the chosen item as active;
  // with no settings, the first button is chosen.
  for (TCMenuBaseItem* item = first_item_; item != nullptr; item = item->next_) item->Draw();
  TCMenuBaseItem* first = FirstSettingItem();
  Select(first != nullptr ? first : first_button_);
  Loop();
}

}  // namespace nuvsec
