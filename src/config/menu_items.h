// The items of the console settings menu: categories, typed settings bound to a field, and
// buttons. TConsoleMenu owns every item and links them in display order; an item draws itself
// through its menu's console and reads keys given to it by the menu's loop.
//
// A setting is bound to a field of its owner's object (a raw pointer: the field must outlive the
// menu). Text is UTF-8 and lengths count code points. While a setting is active, its value is
// edited in EditText and reaches the field when the setting is left (strings, integers) or at
// once (booleans, lists).
//
// Values as loaded are kept: a stored string longer than its maximum, an integer outside its
// range or a list index outside its choices stays in the field until the user changes it. The
// menu shows such an integer as it is, and a list index without a choice as "<index>"; opening
// that list starts at its first choice, and leaving the setting without picking one keeps the
// stored index. So a store is never rewritten behind the user's back and the menu never needs a
// valid index to draw.
//
// Not thread-safe: used by the menu's thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvsec {

class TConsoleMenu;
class TRegistry;
class TCMenuCategory;

class TCMenuBaseItem {
 public:
  TCMenuBaseItem(TConsoleMenu* menu, std::string caption);
  virtual ~TCMenuBaseItem() = default;
  TCMenuBaseItem(const TCMenuBaseItem&) = delete;
  TCMenuBaseItem& operator=(const TCMenuBaseItem&) = delete;

  virtual void SetCaption(std::string caption) { caption_ = std::move(caption); }
  // Sets the colours, moves to column x of row y of the menu area and writes the text.
  void WriteAt(std::string_view text, int x, int background, int foreground, int y);
  virtual void Draw() = 0;
  virtual void Enter() {}
  virtual bool Leave() { return true; }
  // True when the item used the key; otherwise the menu may navigate with it.
  virtual bool HandleKey(int key, bool extended) = 0;

  virtual bool IsCategory() const { return false; }
  virtual bool IsSetting() const { return false; }
  virtual bool IsButton() const { return false; }

  const std::string& Caption() const { return caption_; }
  TConsoleMenu* Menu() const { return menu_; }
  TCMenuBaseItem* Next() const { return next_; }
  TCMenuBaseItem* Prev() const { return prev_; }

 protected:
  int Row() const;  // the item's row in the menu area

 private:
  friend class TConsoleMenu;

  TConsoleMenu* const menu_;
  std::string caption_;
  TCMenuBaseItem* next_ = nullptr;
  TCMenuBaseItem* prev_ = nullptr;
};

class TCMenuSetting : public TCMenuBaseItem {
 public:
  TCMenuSetting(TConsoleMenu* menu, TCMenuCategory* category, std::string caption,
                bool show_colon);

  void Draw() override;
  void Enter() override;
  bool Leave() override;
  // The key table of string and integer settings; booleans and lists have their own.
  bool HandleKey(int key, bool extended) override;
  bool IsSetting() const override { return true; }

  virtual void SetCursor(int position) { cursor_pos_ = position; }
  virtual std::string GetText() const = 0;
  virtual void SetText(std::string_view text) = 0;
  virtual bool IsCharValid(char32_t ch) const = 0;
  virtual void SaveValue(TRegistry& registry) const = 0;
  virtual void LoadValue(TRegistry& registry) = 0;
  virtual void RestoreDefault() = 0;
  virtual bool Validate(std::string_view text) const = 0;
  // Why a text that Validate refuses cannot be kept, for the menu's status line.
  virtual std::string InvalidReason() const { return {}; }
  // The field of the settings record this setting edits.
  virtual const void* Field() const = 0;

  TCMenuCategory* Category() const { return category_; }
  TCMenuSetting* NextSetting() const { return next_setting_; }
  TCMenuSetting* PrevSetting() const { return prev_setting_; }
  std::string EditText() const;
  int CursorPos() const { return cursor_pos_; }
  bool ShowColon() const { return show_colon_; }

  // Rows below the setting's own row that it has inserted while active (edit area, choices).
  virtual int ExtraRows() const { return area_rows_ - 1; }

 protected:
  void DrawEditArea();
  void SetEditText(std::u32string text) { edit_text_ = std::move(text); }
  const std::u32string& EditText32() const { return edit_text_; }
  int AreaRows() const { return area_rows_; }

 private:
  friend class TConsoleMenu;

  void Paste();

  TCMenuCategory* const category_;
  const bool show_colon_;
  TCMenuSetting* next_setting_ = nullptr;
  TCMenuSetting* prev_setting_ = nullptr;
  std::u32string edit_text_;
  int cursor_pos_ = 0;
  int area_rows_ = 1;  // rows of the edit area while active
};

class TCMenuSettingStr : public TCMenuSetting {
 public:
  TCMenuSettingStr(TConsoleMenu* menu, TCMenuCategory* category, std::string* field,
                   std::string caption, std::string default_value, int max_length);
  std::string GetText() const override { return *field_; }
  void SetText(std::string_view text) override;
  bool IsCharValid(char32_t ch) const override;
  void SaveValue(TRegistry& registry) const override;
  void LoadValue(TRegistry& registry) override;
  void RestoreDefault() override { *field_ = default_; }
  bool Validate(std::string_view text) const override;
  int MaxLength() const { return max_length_; }

  const void* Field() const override { return field_; }
 private:
  std::string* const field_;
  const std::string default_;
  const int max_length_;
};

class TCMenuSettingInt : public TCMenuSetting {
 public:
  TCMenuSettingInt(TConsoleMenu* menu, TCMenuCategory* category, int* field, std::string caption,
                   int default_value, int minimum, int maximum);
  std::string GetText() const override { return std::to_string(*field_); }
  void SetText(std::string_view text) override;
  bool IsCharValid(char32_t ch) const override { return ch >= U'0' && ch <= U'9'; }
  void SaveValue(TRegistry& registry) const override;
  void LoadValue(TRegistry& registry) override;
  void RestoreDefault() override { *field_ = default_; }
  bool Validate(std::string_view text) const override;
  int Minimum() const { return minimum_; }
  int Maximum() const { return maximum_; }
  std::string InvalidReason() const override;

  const void* Field() const override { return field_; }
 private:
  bool Parse(std::string_view text, int& value) const;

  int* const field_;
  const int default_;
  const int minimum_;
  const int maximum_;
};

class TCMenuSettingBln : public TCMenuSetting {
 public:
  TCMenuSettingBln(TConsoleMenu* menu, TCMenuCategory* category, bool* field, std::string caption,
                   bool default_value);
  bool HandleKey(int key, bool extended) override;
  void SetCursor(int) override;
  std::string GetText() const override { return *field_ ? "[X]" : "[ ]"; }
  void SetText(std::string_view) override {}
  bool IsCharValid(char32_t) const override { return false; }
  void SaveValue(TRegistry& registry) const override;
  void LoadValue(TRegistry& registry) override;
  void RestoreDefault() override { *field_ = default_; }
  bool Validate(std::string_view) const override { return false; }

  const void* Field() const override { return field_; }
 private:
  bool* const field_;
  const bool default_;
};

class TCMenuSettingLst : public TCMenuSetting {
 public:
  TCMenuSettingLst(TConsoleMenu* menu, TCMenuCategory* category, int* field, std::string caption,
                   std::vector<std::string> choices, int default_value);
  void Enter() override;
  bool Leave() override;
  bool HandleKey(int key, bool extended) override;
  std::string GetText() const override;
  void SetText(std::string_view) override {}
  bool IsCharValid(char32_t) const override { return false; }
  void SaveValue(TRegistry& registry) const override;
  void LoadValue(TRegistry& registry) override;
  void RestoreDefault() override { *field_ = default_; }
  bool Validate(std::string_view) const override { return false; }
  int ExtraRows() const override;

  bool Expanded() const { return expanded_; }
  int Highlight() const { return highlight_; }
  const std::vector<std::string>& Choices() const { return choices_; }

  const void* Field() const override { return field_; }
 private:
  void Open();
  void Close(bool take_highlight);
  void DrawChoice(int index);

  int* const field_;
  const std::vector<std::string> choices_;
  const int default_;
  bool expanded_ = false;
  int highlight_ = 0;
};

class TCMenuCategory : public TCMenuBaseItem {
 public:
  TCMenuCategory(TConsoleMenu* menu, std::string caption);
  void Draw() override;
  bool HandleKey(int, bool) override { return false; }
  bool IsCategory() const override { return true; }

  // Each appends a setting, sets the field to the default at once and returns the setting.
  TCMenuSettingStr* AddStr(std::string* field, std::string label, std::string default_value,
                           int max_length);
  TCMenuSettingInt* AddInt(int* field, std::string label, int default_value, int minimum,
                           int maximum);
  TCMenuSettingBln* AddBln(bool* field, std::string label, bool default_value);
  TCMenuSettingLst* AddLst(int* field, std::string label, std::vector<std::string> choices,
                           int default_value);

  TCMenuCategory* NextCategory() const { return next_category_; }
  TCMenuCategory* PrevCategory() const { return prev_category_; }
  TCMenuSetting* FirstSetting() const { return first_setting_; }
  TCMenuSetting* LastSetting() const { return last_setting_; }

 private:
  friend class TConsoleMenu;

  TCMenuCategory* next_category_ = nullptr;
  TCMenuCategory* prev_category_ = nullptr;
  TCMenuSetting* first_setting_ = nullptr;
  TCMenuSetting* last_setting_ = nullptr;
};

class TCMenuButton : public TCMenuBaseItem {
 public:
  using Action = std::function<bool()>;  // true ends the menu

  TCMenuButton(TConsoleMenu* menu, std::string caption, int index, Action action);
  void SetCaption(std::string caption) override;
  void Draw() override;
  void Enter() override;
  bool HandleKey(int key, bool extended) override;
  bool IsButton() const override { return true; }
  int Index() const { return index_; }

 private:
  const int index_;
  const Action action_;
};

}  // namespace nuvsec
