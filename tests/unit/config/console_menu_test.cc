// The console layer's grid and the settings menu on the in-memory console: layout and colours,
// the key tables of each setting type, validation, navigation, wrapping of long values, scrolling
// and the terminal being given back on every way out.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/console_menu.h"
#include "config/memory_console.h"
#include "config/registry_key.h"
#include "config/registry_store.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using test::TempDir;

constexpr int kUp = 72, kDown = 80, kLeft = 75, kRight = 77, kHome = 71, kEnd = 79, kPgUp = 73,
              kPgDn = 81, kDel = 83, kF1 = 59;
constexpr int kTab = 9, kEnter = 13, kEsc = 27, kBackspace = 8, kCtrlBackspace = 127, kCtrlC = 3;

// Text of menu-area row `row` (1-based), from menu column 1, trailing blanks removed.
std::string AreaRow(const MemoryConsole& console, int row) {
  std::string text = console.RowText(row - 1).substr(2);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}
// Colours of the cell at menu column x, row y.
std::pair<int, int> AreaColors(const MemoryConsole& console, int x, int y) {
  const auto attr = console.Cell(x + 1, y - 1).attr;
  return {attr & 0x0F, attr >> 4};  // {text, background}
}

// A menu with one setting of every type in a first category and a long string in a second:
//   row 2 "Cat", 3 Name, 4 Number, 5 Flag, 6 Mode, 8 "Second", 9 Other; buttons on 12..14.
struct SmallMenu {
  std::string name;
  int number = 0;
  bool flag = true;
  int mode = 0;
  std::string other;
  TConsoleMenu menu;
  bool closed_by_button = false;

  SmallMenu() {
    menu.SetLabelWidth(20);
    TCMenuCategory* cat = menu.AddCategory("Cat");
    cat->AddStr(&name, "Name", "abc", 8);
    cat->AddInt(&number, "Number", 5, 1, 100);
    cat->AddBln(&flag, "Flag", false);
    cat->AddLst(&mode, "Mode", {"Zero", "One", "Two"}, 0);
    TCMenuCategory* second = menu.AddCategory("Second");
    second->AddStr(&other, "Other", "", 80);
    menu.AddRestoreButton("Restore");
    menu.AddButton("Done", [this] { return closed_by_button = true; });
    menu.AddCloseButton("Close");
  }
};

TEST(CellConsoleTest, WindowRelativeCursorClearingAndRows) {
  MemoryConsole console(20, 6);
  console.PrepareConsole();
  console.Write("aaaaaaaaaaaaaaaaaaaa");
  for (int i = 0; i < 5; ++i) console.Write(std::string(20, static_cast<char>('b' + i)));
  console.SetOutputWindow(3, 2, 6, 5);  // columns 2..5, rows 1..4 (0-based)
  console.MoveCursor(2, 1);
  EXPECT_EQ(console.CursorColumn(), 3);
  EXPECT_EQ(console.CursorRow(), 1);
  console.MoveCursor(5, 1);  // outside the window: nothing
  EXPECT_EQ(console.CursorColumn(), 3);
  console.InsertRow();  // window rows 1..4 from the cursor row move down inside columns 2..5
  EXPECT_EQ(console.RowText(1), "bb    bbbbbbbbbbbbbb");
  EXPECT_EQ(console.RowText(2), "ccbbbbcccccccccccccc");
  EXPECT_EQ(console.RowText(4), "eeddddeeeeeeeeeeeeee");
  console.DeleteRow();
  EXPECT_EQ(console.RowText(1), "bbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(console.RowText(4), "ee    eeeeeeeeeeeeee");
  console.MoveCursor(3, 2);
  console.ClearToLineEnd();
  EXPECT_EQ(console.RowText(2), "cccc  cccccccccccccc");
  // Writing wraps at the window's right edge and scrolls the window at its bottom.
  console.ClearWindow();
  console.Write("12345678901234567");
  EXPECT_EQ(console.RowText(1), "bb5678bbbbbbbbbbbbbb");
  EXPECT_EQ(console.RowText(4), "ee7   eeeeeeeeeeeeee");
  EXPECT_EQ(console.RowText(0), "aaaaaaaaaaaaaaaaaaaa");
  // An invalid window is the whole buffer.
  console.SetOutputWindow(0, 0, 0, 0);
  console.MoveCursor(20, 6);
  EXPECT_EQ(console.CursorColumn(), 19);
  EXPECT_EQ(console.CursorRow(), 5);
}

TEST(CellConsoleTest, ExtendedKeyArrivesAsZeroThenItsCode) {
  MemoryConsole console(20, 5);
  console.Extended(kUp).Key('x');
  EXPECT_EQ(console.ReadKeyCode(), 0);
  EXPECT_EQ(console.ReadKeyCode(), kUp);
  EXPECT_EQ(console.ReadKeyCode(), 'x');
  EXPECT_THROW(console.ReadKeyCode(), std::runtime_error);
  console.PlayTone(30, 100);  // below 37 Hz: ignored
  console.PlayTone(800, 100);
  EXPECT_EQ(console.Tones(), (std::vector<std::pair<int, int>>{{800, 100}}));
}

TEST(ConsoleMenuTest, LayoutAndColours) {
  SmallMenu m;
  MemoryConsole console(60, 30);
  m.other = "this value is longer than the value column of the menu";
  console.Action([&] {
    EXPECT_EQ(AreaRow(console, 1), "");
    EXPECT_EQ(AreaRow(console, 2), "Cat");
    EXPECT_EQ(AreaColors(console, 1, 2), std::make_pair(2, 15));  // green on white
    // The first setting is selected: marker, value in the edit colours from column 20.
    EXPECT_EQ(AreaRow(console, 3), " >Name:            abc");
    EXPECT_EQ(AreaColors(console, 3, 3), std::make_pair(0, 15));
    EXPECT_EQ(AreaColors(console, 20, 3), std::make_pair(0, 7));
    EXPECT_EQ(AreaColors(console, 20 + 34, 3), std::make_pair(0, 7));  // the whole value width
    EXPECT_EQ(AreaRow(console, 4), "  Number:          5");
    EXPECT_EQ(AreaColors(console, 20, 4), std::make_pair(0, 15));
    EXPECT_EQ(AreaRow(console, 5), "  Flag             [ ]");
    EXPECT_EQ(AreaRow(console, 6), "  Mode             Zero");
    EXPECT_EQ(AreaRow(console, 8), "Second");
    // An inactive value is cut to the value width (60 - 20 - 5 = 35).
    EXPECT_EQ(AreaRow(console, 9), "  Other:           " + m.other.substr(0, 35));
    EXPECT_EQ(AreaRow(console, 12), "Restore");
    EXPECT_EQ(AreaColors(console, 1, 12), std::make_pair(4, 15));  // red on white
    EXPECT_EQ(AreaRow(console, 14), "Close");
    EXPECT_EQ(console.Title(), "Menu title");
  });
  console.Extended(kPgDn).Action([&] {
    EXPECT_EQ(AreaRow(console, 3), "  Name:            abc");
    EXPECT_EQ(AreaColors(console, 1, 14), std::make_pair(15, 4));  // white on red
    EXPECT_EQ(AreaColors(console, 1, 13), std::make_pair(4, 15));
  });
  console.Key(kEsc);
  m.menu.SetTitle("Menu title");
  m.menu.Execute(console);
  EXPECT_EQ(m.menu.ValueWidth(), 35);
  EXPECT_EQ(console.PendingKeys(), 0u);
}

struct KeyCase {
  const char* name;
  std::function<void(MemoryConsole&)> keys;
  std::string expected;
};

TEST(ConsoleMenuTest, StringKeyTable) {
  const KeyCase cases[] = {
      {"typing appends at the cursor", [](MemoryConsole& c) { c.Text("de"); }, "abcde"},
      {"home then type", [](MemoryConsole& c) { c.Extended(kHome).Text("x"); }, "xabc"},
      {"left and backspace", [](MemoryConsole& c) { c.Extended(kLeft).Key(kBackspace); }, "ac"},
      {"home and del", [](MemoryConsole& c) { c.Extended(kHome).Extended(kDel); }, "bc"},
      {"del at the end", [](MemoryConsole& c) { c.Extended(kDel); }, "abc"},
      {"backspace at 0", [](MemoryConsole& c) { c.Extended(kHome).Key(kBackspace); }, "abc"},
      {"left stops at 0",
       [](MemoryConsole& c) { c.Extended(kHome).Extended(kLeft).Text("x"); }, "xabc"},
      {"right stops at the end", [](MemoryConsole& c) { c.Extended(kRight).Text("x"); }, "abcx"},
      {"end", [](MemoryConsole& c) { c.Extended(kHome).Extended(kEnd).Text("z"); }, "abcz"},
      {"ctrl+backspace clears", [](MemoryConsole& c) { c.Key(kCtrlBackspace).Text("q"); }, "q"},
      {"other extended keys do nothing", [](MemoryConsole& c) { c.Extended(kF1).Text("x"); },
       "abcx"},
      {"enter does nothing", [](MemoryConsole& c) { c.Key(kEnter); }, "abc"},
      {"control characters are not typed", [](MemoryConsole& c) { c.Key(1).Key(0x85); }, "abc"},
      {"maximum length stops typing", [](MemoryConsole& c) { c.Text("defghijk"); }, "abcdefgh"},
      {"length counts characters", [](MemoryConsole& c) { c.Text("õšžäöüÕŠ"); }, "abcõšžäö"},
      {"paste replaces the text", [](MemoryConsole& c) { c.Paste("hello"); }, "hello"},
      {"paste drops characters not accepted", [](MemoryConsole& c) { c.Paste("a\tb\r\nc"); },
       "abc"},
      {"paste one below the maximum is kept whole", [](MemoryConsole& c) { c.Paste("1234567"); },
       "1234567"},
      // A paste is trimmed from its end while it is at or above the maximum length.
      {"paste of the maximum length keeps maximum - 1",
       [](MemoryConsole& c) { c.Paste("12345678"); }, "1234567"},
      {"longer paste keeps maximum - 1", [](MemoryConsole& c) { c.Paste("123456789ab"); },
       "1234567"},
      {"long paste also loses its control characters",
       [](MemoryConsole& c) { c.Paste("12\t345678x"); }, "123456"},
      {"typing after a paste inserts at its end",
       [](MemoryConsole& c) { c.Paste("12").Text("3"); }, "123"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    SmallMenu m;
    MemoryConsole console(60, 30);
    row.keys(console);
    console.Key(kTab).Key(kEsc);
    m.menu.Execute(console);
    EXPECT_EQ(m.name, row.expected);
    EXPECT_EQ(console.PendingKeys(), 0u);
    EXPECT_TRUE(console.Tones().empty());
  }
}

TEST(ConsoleMenuTest, CtrlCCopiesTheEditText) {
  SmallMenu m;
  MemoryConsole console(60, 30);
  console.Text("dé").Key(kCtrlC).Key(kCtrlBackspace).Key(kCtrlC).Key(kEsc);
  m.menu.Execute(console);
  EXPECT_EQ(console.ClipboardGetText(), "abcdé");  // the empty text does not replace it
  EXPECT_EQ(m.name, "abc");  // Esc drops the text being typed
}

TEST(ConsoleMenuTest, IntegerKeysAndValidation) {
  const KeyCase cases[] = {
      {"digits append", [](MemoryConsole& c) { c.Text("0"); }, "50"},
      {"only digits are typed", [](MemoryConsole& c) { c.Text("a-1 "); }, "51"},
      {"a minus sign cannot be typed", [](MemoryConsole& c) { c.Key(kCtrlBackspace).Text("-7"); },
       "7"},
      {"paste keeps the digits", [](MemoryConsole& c) { c.Paste("x4-2"); }, "42"},
      {"maximum accepted", [](MemoryConsole& c) { c.Key(kCtrlBackspace).Text("100"); }, "100"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    SmallMenu m;
    MemoryConsole console(60, 30);
    console.Extended(kDown);
    row.keys(console);
    console.Key(kTab).Key(kEsc);
    m.menu.Execute(console);
    EXPECT_EQ(std::to_string(m.number), row.expected);
    EXPECT_TRUE(console.Tones().empty());
  }
}

TEST(ConsoleMenuTest, InvalidIntegerBeepsAndStays) {
  const KeyCase cases[] = {
      {"empty", [](MemoryConsole& c) { c.Key(kCtrlBackspace); }, ""},
      {"above the maximum", [](MemoryConsole& c) { c.Key(kCtrlBackspace).Text("101"); }, "101"},
      {"below the minimum", [](MemoryConsole& c) { c.Key(kCtrlBackspace).Text("0"); }, "0"},
      {"beyond 32 bits", [](MemoryConsole& c) { c.Key(kCtrlBackspace).Text("99999999999"); },
       "99999999999"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    SmallMenu m;
    MemoryConsole console(60, 30);
    console.Extended(kDown);
    row.keys(console);
    // Neither Tab, Down nor PgDn leaves the setting; the text stays as typed.
    console.Key(kTab).Extended(kDown).Extended(kPgDn).Action([&] {
      EXPECT_EQ(m.menu.Active()->Caption(), "Number");
      EXPECT_EQ(static_cast<TCMenuSetting*>(m.menu.Active())->EditText(), row.expected);
      std::string shown = " >Number:          " + row.expected;
      while (shown.back() == ' ') shown.pop_back();
      EXPECT_EQ(AreaRow(console, 4), shown);
    });
    // The status line above the key help says the range until the setting is left.
    console.Action([&] {
      EXPECT_EQ(console.FooterStatus(), "Allowed values: 1 to 100");
      EXPECT_EQ(console.FooterHelp(), m.menu.KeyHelp());
    });
    console.Key(kCtrlBackspace).Text("9").Key(kTab).Action([&] {
      EXPECT_EQ(console.FooterStatus(), "");
      EXPECT_EQ(console.FooterRows(), 2);
    });
    console.Key(kEsc);
    m.menu.Execute(console);
    EXPECT_EQ(console.Tones(), (std::vector<std::pair<int, int>>(3, {6000, 200})));
    EXPECT_EQ(m.number, 9);
    EXPECT_EQ(console.FooterRows(), 0);  // the terminal is given back without it
  }
}

TEST(ConsoleMenuTest, BooleanKeys) {
  SmallMenu m;
  MemoryConsole console(60, 30);
  console.Extended(kDown).Extended(kDown);
  console.Key(' ').Action([&] {
    EXPECT_TRUE(m.flag);  // at once, not on leaving
    EXPECT_EQ(AreaRow(console, 5), " >Flag             [X]");
  });
  console.Key('x').Key('X').Key(kEnter).Action([&] { EXPECT_FALSE(m.flag); });
  console.Key('y').Key(kCtrlBackspace).Action([&] { EXPECT_FALSE(m.flag); });  // not handled
  console.Extended(kDown).Action([&] { EXPECT_EQ(m.menu.Active()->Caption(), "Mode"); });
  console.Key(kEsc);
  m.menu.Execute(console);
}

TEST(ConsoleMenuTest, ListOpensChoosesAndCloses) {
  SmallMenu m;
  MemoryConsole console(60, 30);
  for (int i = 0; i < 3; ++i) console.Extended(kDown);
  console.Key(kEnter).Action([&] {
    // Three choice rows are inserted below the setting; the items below move down.
    EXPECT_EQ(AreaRow(console, 7), "                   >Zero");
    EXPECT_EQ(AreaColors(console, 20, 7), std::make_pair(0, 7));
    EXPECT_EQ(AreaRow(console, 8), "                    One");
    EXPECT_EQ(AreaRow(console, 9), "                    Two");
    EXPECT_EQ(AreaRow(console, 11), "Second");
    EXPECT_EQ(AreaRow(console, 15), "Restore");
  });
  // Up at the first choice does not wrap; PgDn is swallowed while open.
  console.Extended(kUp).Extended(kDown).Extended(kDown).Extended(kDown).Extended(kUp);
  console.Extended(kPgDn).Action([&] {
    EXPECT_EQ(AreaRow(console, 7), "                    Zero");
    EXPECT_EQ(AreaRow(console, 8), "                   >One");
    EXPECT_EQ(m.mode, 0);
  });
  console.Key(kEnter).Action([&] {
    EXPECT_EQ(m.mode, 1);
    EXPECT_EQ(AreaRow(console, 6), " >Mode             One");
    EXPECT_EQ(AreaRow(console, 8), "Second");
    EXPECT_EQ(AreaRow(console, 12), "Restore");
    EXPECT_EQ(AreaRow(console, 15), "");
  });
  // Tab on an open list closes it, keeps the value and moves on.
  console.Key(kEnter).Extended(kDown).Key(kTab).Action([&] {
    EXPECT_EQ(m.mode, 1);
    EXPECT_EQ(m.menu.Active()->Caption(), "Other");
    EXPECT_EQ(AreaRow(console, 6), "  Mode             One");
    EXPECT_EQ(AreaRow(console, 7), "");
    EXPECT_EQ(AreaRow(console, 8), "Second");
    EXPECT_EQ(AreaRow(console, 12), "Restore");
  });
  console.Key(kEsc);
  m.menu.Execute(console);
}

TEST(ConsoleMenuTest, NavigationSkipsCategoriesAndStopsAtTheEnds) {
  SmallMenu m;
  MemoryConsole console(60, 30);
  const auto active = [&](const char* caption) {
    console.Action([&m, caption] { EXPECT_EQ(m.menu.Active()->Caption(), caption); });
  };
  console.Extended(kUp);
  active("Name");  // nothing before the first setting
  for (int i = 0; i < 4; ++i) console.Extended(kDown);
  active("Other");  // the second category's header is skipped
  console.Extended(kUp);
  active("Mode");
  console.Key(kTab);
  active("Other");
  console.Extended(kDown);
  active("Restore");
  console.Extended(kUp);
  active("Other");
  console.Extended(kPgDn);
  active("Close");
  console.Extended(kDown).Key(kTab);
  active("Close");  // nothing after the last button
  console.Extended(kPgUp);
  active("Name");
  console.Key(kEnter);  // Enter on a string setting does nothing
  active("Name");
  console.Extended(kPgDn).Extended(kUp).Key(kEnter);  // runs "Done", which ends the menu
  m.menu.Execute(console);
  EXPECT_TRUE(m.closed_by_button);
  EXPECT_TRUE(m.menu.Done());
}

TEST(ConsoleMenuTest, LongValueWrapsAndMovesTheRowsBelow) {
  SmallMenu m;
  m.other = std::string(35, 'a') + std::string(35, 'b') + "cc";  // 72 > 2 x 35
  MemoryConsole console(60, 30);
  for (int i = 0; i < 4; ++i) console.Extended(kDown);
  console.Action([&] {
    EXPECT_EQ(AreaRow(console, 9), " >Other:           " + std::string(35, 'a'));
    EXPECT_EQ(AreaRow(console, 10), std::string(19, ' ') + std::string(35, 'b'));
    EXPECT_EQ(AreaRow(console, 11), std::string(19, ' ') + "cc");
    EXPECT_EQ(AreaColors(console, 54, 11), std::make_pair(0, 7));
    EXPECT_EQ(AreaRow(console, 14), "Restore");  // moved down by two rows
    EXPECT_EQ(console.CursorRow(), 10);          // after "cc" on the third row (0-based 10)
    EXPECT_EQ(console.CursorColumn(), 2 + 19 + 2);
  });
  // Deleting down to 70 characters (= 2 x 35) still needs a third row for the cursor; typing
  // more grows the area when needed.
  console.Key(kBackspace).Key(kBackspace).Action([&] {
    EXPECT_EQ(AreaRow(console, 11), "");
    EXPECT_EQ(console.CursorRow(), 10);
    EXPECT_EQ(AreaRow(console, 14), "Restore");
  });
  console.Key(kTab).Action([&] {
    EXPECT_EQ(m.other, std::string(35, 'a') + std::string(35, 'b'));
    EXPECT_EQ(AreaRow(console, 9), "  Other:           " + std::string(35, 'a'));
    EXPECT_EQ(AreaRow(console, 10), "");
    EXPECT_EQ(AreaRow(console, 12), "Restore");  // back in place
    EXPECT_EQ(AreaRow(console, 14), "Close");
  });
  console.Key(kEsc);
  m.menu.Execute(console);
}

TEST(ConsoleMenuTest, TypingPastTheAreaGrowsIt) {
  SmallMenu m;
  MemoryConsole console(60, 30);
  for (int i = 0; i < 4; ++i) console.Extended(kDown);
  console.Text(std::string(36, 'z')).Action([&] {
    EXPECT_EQ(AreaRow(console, 10), std::string(19, ' ') + "z");
    EXPECT_EQ(AreaRow(console, 13), "Restore");
  });
  console.Key(kTab).Action([&] { EXPECT_EQ(AreaRow(console, 12), "Restore"); });
  console.Key(kEsc);
  m.menu.Execute(console);
  EXPECT_EQ(m.other, std::string(36, 'z'));
}

TEST(ConsoleMenuTest, RestoreDefaultsResetsScreenAndFields) {
  SmallMenu m;
  MemoryConsole console(60, 30);
  console.Text("x").Key(kTab).Text("7").Key(kTab).Key(' ').Extended(kDown).Key(kEnter);
  console.Extended(kDown).Key(kEnter).Action([&] {
    EXPECT_EQ(m.name, "abcx");
    EXPECT_EQ(m.number, 57);
    EXPECT_TRUE(m.flag);
    EXPECT_EQ(m.mode, 1);
  });
  console.Extended(kPgDn).Extended(kUp).Extended(kUp).Key(kEnter).Action([&] {
    EXPECT_EQ(m.name, "abc");
    EXPECT_EQ(m.number, 5);
    EXPECT_FALSE(m.flag);
    EXPECT_EQ(m.mode, 0);
    EXPECT_EQ(AreaRow(console, 3), "  Name:            abc");
    EXPECT_EQ(AreaRow(console, 4), "  Number:          5");
    EXPECT_EQ(AreaRow(console, 5), "  Flag             [ ]");
    EXPECT_EQ(AreaRow(console, 6), "  Mode             Zero");
    EXPECT_EQ(m.menu.Active()->Caption(), "Restore");  // the menu stays open
  });
  console.Key(kEsc);
  m.menu.Execute(console);
}

TEST(ConsoleMenuTest, SmallTerminalScrollsToTheActiveItem) {
  SmallMenu m;
  // Narrower than label + value, and its 8 rows above the footer are fewer than the menu's.
  MemoryConsole console(24, 10);
  const auto cursor_in_view = [&] {
    const int column = console.CursorColumn() - console.ViewLeft();
    const int row = console.CursorRow() - console.ViewTop();
    EXPECT_TRUE(column >= 0 && column < console.VisibleWidth()) << column;
    EXPECT_TRUE(row >= 0 && row < console.VisibleHeight()) << row;
  };
  console.Action([&] {
    EXPECT_EQ(m.menu.ValueWidth(), TConsoleMenu::kMinValueWidth);
    EXPECT_EQ(console.ScreenWidth(), 20 + 5 + TConsoleMenu::kMinValueWidth);
    EXPECT_EQ(console.ViewTop(), 0);
    EXPECT_GT(console.ViewLeft(), 0);  // the cursor after "abc" is right of the terminal
    cursor_in_view();
  });
  console.Extended(kPgDn).Action([&] {
    EXPECT_EQ(console.CursorRow(), 13);  // the last button's row, 0-based
    EXPECT_GT(console.ViewTop(), 0);
    cursor_in_view();
  });
  console.Extended(kPgUp).Action([&] {
    EXPECT_EQ(console.ViewTop(), 0);
    cursor_in_view();
  });
  console.Key(kEsc);
  m.menu.Execute(console);
  EXPECT_EQ(console.PendingKeys(), 0u);
}

TEST(ConsoleMenuTest, TerminalIsGivenBackOnEveryWayOut) {
  {
    SmallMenu m;
    MemoryConsole console(60, 30);
    console.Key(kEsc);
    m.menu.Execute(console);
    EXPECT_EQ(console.ReleaseCount(), 1);
    EXPECT_FALSE(console.Prepared());
    EXPECT_FALSE(m.menu.Running());
    // The screen is cleared in the colours the console had.
    EXPECT_EQ(console.RowText(1), std::string(60, ' '));
    EXPECT_EQ(console.Cell(0, 0).attr, 0x07);
  }
  {
    TConsoleMenu menu;
    int value = 0;
    menu.AddCategory("C")->AddInt(&value, "V", 1, 0, 9);
    menu.AddButton("Fail", []() -> bool { throw std::runtime_error("action failed"); });
    MemoryConsole console(60, 30);
    console.Extended(kPgDn).Key(kEnter);
    EXPECT_THROW(menu.Execute(console), std::runtime_error);
    EXPECT_EQ(console.ReleaseCount(), 1);
    EXPECT_FALSE(console.Prepared());
    EXPECT_FALSE(menu.Running());
  }
}

TEST(ConsoleMenuTest, LoadAndSaveUseOneSubkeyPerCategory) {
  TempDir dir;
  TRegistryStore store(dir.File("registry.reg"));
  SmallMenu m;
  m.menu.LoadFromRegistry();  // no location yet: nothing happens, nothing is read
  m.menu.SaveToRegistry();
  EXPECT_EQ(test::ReadFile(store.path()), "");
  m.menu.SetRegistryLocation(store, "Software\\Test");
  m.name = "näide";
  m.number = 77;
  m.flag = true;
  m.mode = 2;
  m.other = "o";
  m.menu.SaveToRegistry();

  SmallMenu loaded;
  loaded.menu.SetRegistryLocation(store, "Software\\Test");
  loaded.menu.LoadFromRegistry();
  EXPECT_EQ(loaded.name, "näide");
  EXPECT_EQ(loaded.number, 77);
  EXPECT_TRUE(loaded.flag);
  EXPECT_EQ(loaded.mode, 2);
  EXPECT_EQ(loaded.other, "o");

  const RegistryTree tree = store.Read();
  TRegistry reg(tree);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Test\\Cat"));
  EXPECT_EQ(reg.GetDataType("Name"), RegistryKind::kString);
  EXPECT_EQ(reg.GetDataType("Number"), RegistryKind::kDword);
  EXPECT_EQ(reg.ReadInteger("Flag"), 1);
  EXPECT_EQ(reg.ReadInteger("Mode"), 2);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Test\\Second"));
  EXPECT_EQ(reg.ReadString("Other"), "o");
}

// The key help sits in the terminal's bottom row, below the view, while the menu scrolls.
TEST(ConsoleMenuTest, KeyHelpStaysAtTheBottomWhileTheViewScrolls) {
  SmallMenu m;
  m.menu.SetKeyHelp("keys: here");
  MemoryConsole console(60, 10);
  console.Action([&] {
    EXPECT_EQ(console.FooterHelp(), "keys: here");
    EXPECT_EQ(console.FooterStatus(), "");
    EXPECT_EQ(console.TerminalHeight(), 10);
    EXPECT_EQ(console.VisibleHeight(), 8);
    EXPECT_EQ(m.menu.Height(), 8);
  });
  console.Extended(kPgDn).Action([&] {
    // The last button (row 14 of the menu) is in the view above the footer.
    const int row = console.CursorRow() - console.ViewTop();
    EXPECT_GT(console.ViewTop(), 0);
    EXPECT_TRUE(row >= 0 && row < 8) << row;
    EXPECT_EQ(console.FooterHelp(), "keys: here");
  });
  console.Key(kEsc);
  m.menu.Execute(console);
  EXPECT_EQ(console.VisibleHeight(), 10);
}

TEST(ConsoleMenuTest, SavedTellsWhetherTheSaveButtonEndedTheMenu) {
  TempDir dir;
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save);
    SmallMenu m;
    m.menu.AddSaveButton("Save");
    m.menu.SetRegistryLocation(TRegistryStore(dir.File("registry.reg")), "Software\\Test");
    MemoryConsole console(60, 30);
    if (save) {
      console.Extended(kPgDn).Key(kEnter);
    } else {
      console.Key(kEsc);
    }
    m.menu.Execute(console);
    EXPECT_EQ(m.menu.Saved(), save);
  }
}

TEST(ConsoleMenuTest, SaveButtonThatCannotWriteKeepsTheMenuOpen) {
  TempDir dir;
  test::WriteFile(dir.File("registry.reg"), "this is not a store\n");
  SmallMenu m;
  m.menu.AddSaveButton("Save");
  m.menu.SetRegistryLocation(TRegistryStore(dir.File("registry.reg")), "Software\\Test");
  MemoryConsole console(60, 30);
  console.Text("d").Extended(kPgDn).Key(kEnter).Action([&] {
    EXPECT_FALSE(m.menu.Done());
    EXPECT_EQ(console.Tones().size(), 1u);
    std::string message;  // rows 17..19, as wrapped in the 54 columns of the menu area
    for (int row = 17; row <= 19; ++row) message += console.RowText(row - 1).substr(2, 54);
    EXPECT_NE(message.find("registry.reg:1:"), std::string::npos) << message;
  });
  console.Key(kEsc);
  m.menu.Execute(console);
  EXPECT_EQ(test::ReadFile(dir.File("registry.reg")), "this is not a store\n");
  EXPECT_EQ(m.name, "abcd");  // the edit is still there for another attempt
}

}  // namespace
}  // namespace nuvsec
