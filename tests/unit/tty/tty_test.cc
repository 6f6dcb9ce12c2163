// Keys, mouse and resizes: the bindings, scrolling, and what reaches the page.
#include "tty/tty.h"

#include <gtest/gtest.h>

#include "unit/ui/support/ui_fixture.h"

namespace vantle::tty {
namespace {

using screen::KeyEvent;
using screen::MouseEvent;
using testing::Meta;
using Sent = std::vector<std::string>;

// Passes hand-made key, mouse and resize events to the handlers and checks the messages sent
// towards the browser, the current tab's scroll offset and what the terminal shows. Most tests
// call letterPage() first, to have a current tab with known text. takeSent() hands over the
// messages gathered since it was last called, so a test calls it to drop those of its preparation
// before the step it checks. Two further fixtures start the UI with their own TOML settings, to
// try configured key bindings.
KeyEvent rune(char32_t c, int mod = 0) { return {.key = screen::kKeyRune, .ch = c, .mod = mod}; }
// A control key's code is also its character, so one number fills both fields: ctrl(17) is Ctrl+Q
// with key 17 and ch 17.
KeyEvent ctrl(int code) { return {.key = code, .ch = static_cast<char32_t>(code), .mod = screen::kModCtrl}; }
// For keys that carry no character, such as arrows, paging and function keys.
KeyEvent key(int code, int mod = 0) { return {.key = code, .ch = 0, .mod = mod}; }
// Offsets are kept in cell rows but reported in page pixels, two to a row: row 22 is sent as
// "/tab_command,/scroll_status,0,44".
std::string scrollStatus(std::int64_t y) { return "/tab_command,/scroll_status,0," + std::to_string(2 * y); }

// The inherited constructors let a derived suite choose the terminal size and the TOML settings.
class TtyTest : public testing::UiFixture {
 protected:
  using UiFixture::UiFixture;

  // Tab 1, current, showing a page of `rows` cell rows whose row r reads
  // as the letter 'A' + r % 26 across.
  void letterPage(std::int64_t rows, const std::vector<testing::Box>& boxes = {}) {
    // The tab must be registered before its frame comes, since frames for an unknown tab are
    // ignored.
    tabState(1, true, "Page", "http://x/");
    // The frame covers the whole page, so the sub size equals the total size. Heights are in
    // pixels: 100 rows make 200.
    const Meta m{.id = 1, .sub_width = 80, .sub_height = 2 * rows, .total_width = 80, .total_height = 2 * rows};
    std::vector<std::string> text;
    for (std::int64_t r = 0; r < rows; ++r)
      for (int c = 0; c < 80; ++c) text.push_back(std::string(1, static_cast<char>('A' + r % 26)));
    frameText(testing::textFrameJSON(m, text, std::vector<std::array<int, 3>>(text.size(), {9, 9, 9}), boxes));
    // Drops what the preparation sent, so a test sees only the messages of its own events.
    takeSent();
  }
  // Needs a current tab; the pointer is not checked here.
  std::int64_t yScroll() const { return tab::registry().CurrentTab->frame.yScroll; }
  // The tab bar and the URL bar take rows 0 and 1, so row 2 shows the page row at the scroll
  // offset.
  std::string topRow() const { return term.cell(0, 2).text; }
};

TEST_F(TtyTest, ScrollingAPageOf100RowsIn80x24) {
  letterPage(100);
  struct Step {
    const char* name;
    KeyEvent ev;
    std::int64_t expected;
  };
  // The steps build on each other. The window is 24 - 2 = 22 rows, which is also the page step,
  // and the limit is 100 - 22 = 78: page down from 66 would reach 88 and stops at 78. Up and Down
  // move two rows.
  const Step steps[] = {
      {"page down", key(screen::kKeyPgDn), 22}, {"page down", key(screen::kKeyPgDn), 44},
      {"page down", key(screen::kKeyPgDn), 66}, {"page down to the limit", key(screen::kKeyPgDn), 78},
      {"down at the limit", key(screen::kKeyDown), 78}, {"up", key(screen::kKeyUp), 76},
      {"up with shift", key(screen::kKeyUp, screen::kModShift), 74}, {"page up", key(screen::kKeyPgUp), 52},
      {"other key", rune(U'z'), 52}, {"page up", key(screen::kKeyPgUp), 30},
      {"page up", key(screen::kKeyPgUp), 8}, {"page up to the top", key(screen::kKeyPgUp), 0},
      {"up at the top", key(screen::kKeyUp), 0}, {"down", key(screen::kKeyDown), 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    handleUserKeyPress(s.ev);
    EXPECT_EQ(yScroll(), s.expected);
    const Sent sent = takeSent();
    // An ASSERT, because the lines below index both messages. The scroll position follows the key
    // even when nothing moved.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "/stdin," + keyEventJSON(s.ev));
    EXPECT_EQ(sent[1], scrollStatus(s.expected));
    // The top letter proves that the drawing followed the offset: at 76 it is 'Y', since 76 % 26
    // is 24.
    EXPECT_EQ(topRow(), std::string(1, static_cast<char>('A' + s.expected % 26))) << term.dump();
  }
}

TEST_F(TtyTest, ScrollingEdges) {
  struct Case {
    const char* name;
    std::int64_t rows, start;
    KeyEvent ev;
    std::int64_t expected;
  };
  // The limit is the page's rows less 22 and never below 0. A page of 23 rows can scroll by 1, so
  // Down's two rows are cut to one, and Up from 1 stops at 0 rather than -1.
  const Case cases[] = {
      {"short page: down", 10, 0, key(screen::kKeyDown), 0},
      {"short page: page down", 10, 0, key(screen::kKeyPgDn), 0},
      {"short page: page up", 10, 0, key(screen::kKeyPgUp), 0},
      {"up at 1", 100, 1, key(screen::kKeyUp), 0},
      {"exactly a window", 22, 0, key(screen::kKeyDown), 0},
      {"one row more than a window", 23, 0, key(screen::kKeyDown), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // States update a known tab in place, so without the reset a case would begin with the tab and
    // frame of the one before.
    tab::resetRegistry();
    letterPage(c.rows);
    tab::registry().CurrentTab->frame.yScroll = c.start;
    handleUserKeyPress(c.ev);
    EXPECT_EQ(yScroll(), c.expected);
    EXPECT_EQ(takeSent().back(), scrollStatus(c.expected));
  }
}

TEST_F(TtyTest, KeyEventPayloads) {
  struct Case {
    const char* name;
    KeyEvent ev;
    const char* json;
  };
  // Control codes get modifier 2 even when the event came without it, but Tab, Enter and Esc,
  // which are control codes too, keep 0. Keys such as Up and F1 send NUL as their character,
  // whatever `ch` holds. A lone surrogate becomes the replacement character.
  const Case cases[] = {
      {"letter", rune(U'a'), R"({"char":"a","key":256,"mod":0})"},
      {"Enter", {.key = 13, .ch = 13, .mod = 0}, R"({"char":"\r","key":13,"mod":0})"},
      {"Alt+Enter", {.key = 13, .ch = 13, .mod = 4}, R"({"char":"\r","key":13,"mod":4})"},
      {"Ctrl+A", ctrl(1), R"({"char":"\u0001","key":1,"mod":2})"},
      {"Ctrl+A without its modifier", {.key = 1, .ch = 1, .mod = 0}, R"({"char":"\u0001","key":1,"mod":2})"},
      {"Ctrl+Space", {.key = 0, .ch = 0, .mod = 0}, R"({"char":"\u0000","key":0,"mod":2})"},
      {"Tab", {.key = 9, .ch = 9, .mod = 0}, R"({"char":"\t","key":9,"mod":0})"},
      {"Esc", {.key = 27, .ch = 27, .mod = 0}, R"({"char":"\u001b","key":27,"mod":0})"},
      {"Backspace DEL", {.key = 127, .ch = 127, .mod = 0}, "{\"char\":\"\x7f\",\"key\":127,\"mod\":0}"},
      {"Up carries no character", {.key = 257, .ch = U'x', .mod = 1}, R"({"char":"\u0000","key":257,"mod":1})"},
      {"F1", key(279), R"({"char":"\u0000","key":279,"mod":0})"},
      {"quote", rune(U'"'), R"({"char":"\"","key":256,"mod":0})"},
      {"backslash", rune(U'\\'), R"({"char":"\\","key":256,"mod":0})"},
      {"angle bracket", rune(U'<'), R"({"char":"\u003c","key":256,"mod":0})"},
      {"ampersand", rune(U'&'), R"({"char":"\u0026","key":256,"mod":0})"},
      {"comma", rune(U','), R"({"char":",","key":256,"mod":0})"},
      {"non-ASCII", rune(U'é', 4), R"({"char":"é","key":256,"mod":4})"},
      {"not a scalar value", rune(0xd800), R"({"char":"�","key":256,"mod":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyEventJSON(c.ev), c.json);
  }
  // The row may be negative: a click on the tab bar of an unscrolled page is two rows above the
  // page's first.
  EXPECT_EQ(mouseEventJSON(1, 10, -2, 4), R"({"button":1,"modifiers":4,"mouse_x":10,"mouse_y":-2})");
}

TEST_F(TtyTest, BeforeAnyTabOnlyCtrlQDoesAnything) {
  // Ctrl+L, Ctrl+T, page down and F1 all act once a tab exists. Here there is no current tab, so
  // each handler must cope with a null CurrentTab.
  for (const KeyEvent& ev : {rune(U'a'), ctrl(12), ctrl(20), key(screen::kKeyPgDn), key(279)}) {
    handleUserKeyPress(ev);
  }
  handleMouseEvent({.x = 3, .y = 4, .buttons = 1});
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(quits, 0);
  // Ctrl+T made no placeholder tab either.
  EXPECT_EQ(tab::registry().Tabs.size(), 0u);
  handleUserKeyPress(ctrl(17));
  EXPECT_EQ(quits, 1);
}

TEST_F(TtyTest, CtrlQQuitsFirst) {
  letterPage(30);
  handleUserKeyPress(ctrl(17));
  EXPECT_EQ(quits, 1);
  // Unlike Backspace or F1 in the table below, Ctrl+Q is not passed on to the page as well.
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(TtyTest, BindingsAndWhatTheyTellTheBrowser) {
  const std::string helpTab = "/new_tab," + std::string(kHelpAddress);
  struct Case {
    const char* name;
    KeyEvent ev;
    Sent expected;
  };
  const Case cases[] = {
      {"Backspace goes back", {.key = 8, .ch = 8, .mod = 0},
       {"/tab_command,/history_back", "/stdin," + keyEventJSON({.key = 8, .ch = 8}), scrollStatus(0)}},
      {"DEL goes back", {.key = 127, .ch = 127, .mod = 0},
       {"/tab_command,/history_back", "/stdin," + keyEventJSON({.key = 127, .ch = 127}), scrollStatus(0)}},
      {"Ctrl+U asks for the source", ctrl(21),
       {"/new_tab,view-source:http://x/", "/stdin," + keyEventJSON(ctrl(21)), scrollStatus(0)}},
      {"F1 opens the help page", key(279), {helpTab, "/stdin," + keyEventJSON(key(279)), scrollStatus(0)}},
      {"Shift+F1 is only forwarded", key(279, 1), {"/stdin," + keyEventJSON(key(279, 1)), scrollStatus(0)}},
      {"Alt+p is only forwarded", rune(U'p', 4), {"/stdin," + keyEventJSON(rune(U'p', 4)), scrollStatus(0)}},
      {"next tab (Ctrl+\\) with one tab", ctrl(28),
       {"/switch_to_tab,1", "/stdin," + keyEventJSON(ctrl(28)), scrollStatus(0)}},
      {"Ctrl+\\ with Alt is no binding", {.key = 28, .ch = 28, .mod = 6},
       {"/stdin," + keyEventJSON({.key = 28, .ch = 28, .mod = 6}), scrollStatus(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tab::resetRegistry();
    letterPage(30);
    handleUserKeyPress(c.ev);
    EXPECT_EQ(takeSent(), c.expected);
  }
}

TEST_F(TtyTest, AltMTogglesMonochrome) {
  letterPage(30);
  handleUserKeyPress(rune(U'm', screen::kModAlt));
  EXPECT_TRUE(ui::monochromeMode());
  // The page's text colour (9, 9, 9) gives way to palette colour 15.
  EXPECT_EQ(term.cell(0, 2).fg, testing::TermColour::indexed(15));
  EXPECT_EQ(takeSent().front(), "/stdin," + keyEventJSON(rune(U'm', 4)));
  handleUserKeyPress(rune(U'm', screen::kModAlt | screen::kModShift));  // not Alt+m exactly
  EXPECT_TRUE(ui::monochromeMode());
  handleUserKeyPress(rune(U'm', screen::kModAlt));
  EXPECT_FALSE(ui::monochromeMode());
}

TEST_F(TtyTest, CtrlLTogglesTheURLBar) {
  letterPage(30);
  handleUserKeyPress(ctrl(12));
  EXPECT_TRUE(input_box::urlBarHasFocus());
  EXPECT_TRUE(takeSent().empty());  // the key went to the URL bar box only
  EXPECT_EQ(term.rowText(1), "http://x/");
  EXPECT_TRUE(term.cell(0, 1).reverse);
  // Typing replaces the selected address; the page's field gets nothing.
  handleUserKeyPress(rune(U'q'));
  EXPECT_EQ(input_box::urlBarBox()->text, U"q");
  EXPECT_EQ(takeSent(), (Sent{R"(/tab_command,/input_box,{"id":"","text":"q"})"}));
  handleUserKeyPress(ctrl(12));
  EXPECT_FALSE(input_box::urlBarHasFocus());
  // With the bar closed again no box has the focus, so this second Ctrl+L takes the ordinary way
  // to the page, while the first one stopped at the bar.
  EXPECT_EQ(takeSent(), (Sent{"/stdin," + keyEventJSON(ctrl(12)), scrollStatus(0)}));
}

TEST_F(TtyTest, URLBarEnterLoadsOrOpens) {
  letterPage(30);
  handleUserKeyPress(ctrl(12));
  handleUserKeyPress(rune(U'x'));
  // Drops the message about the typed x, so that Enter's own message is compared alone.
  takeSent();
  handleUserKeyPress({.key = 13, .ch = 13});
  EXPECT_EQ(takeSent(), (Sent{"/url_bar,x"}));
  EXPECT_FALSE(input_box::urlBarHasFocus());

  handleUserKeyPress(ctrl(20));  // new empty tab, URL bar focused and empty
  EXPECT_TRUE(input_box::urlBarHasFocus());
  EXPECT_EQ(input_box::urlBarBox()->text, U"");
  EXPECT_EQ(tab::registry().CurrentTab->ID, tab::kNewEmptyTabID);
  handleUserKeyPress(rune(U'y'));
  takeSent();
  handleUserKeyPress({.key = 13, .ch = 13});
  // The same Enter sends /new_tab here and /url_bar above, because the current tab is the
  // placeholder, which the browser has not been told about.
  EXPECT_EQ(takeSent(), (Sent{"/new_tab,y"}));
  // Ctrl+U does nothing while the placeholder exists.
  handleUserKeyPress(ctrl(21));
  EXPECT_EQ(takeSent(), (Sent{"/stdin," + keyEventJSON(ctrl(21)), scrollStatus(0)}));
}

TEST_F(TtyTest, CtrlWClosesAndTheKeyReachesTheNextTab) {
  letterPage(30);
  tabState(2, false, "Second");
  handleUserKeyPress(ctrl(23));
  // The tab is closed before the key is forwarded, so tab 2 is already current when the key and
  // the scroll position are sent.
  EXPECT_EQ(takeSent(), (Sent{"/remove_tab,1", "/switch_to_tab,2", "/stdin," + keyEventJSON(ctrl(23)), scrollStatus(0)}));
  EXPECT_EQ(tab::registry().CurrentTab->ID, 2);
  // Closing the only tab asks to quit instead of removing it.
  handleUserKeyPress(ctrl(23));  // the last tab
  EXPECT_EQ(quits, 1);
}

class ConfiguredNextTabTest : public TtyTest {
 protected:
  ConfiguredNextTabTest() : TtyTest(80, 24, "[tty.keys]\nnext-tab = [\"\\u0014\", \"20\", \"2\"]\n") {}
};

TEST_F(ConfiguredNextTabTest, CtrlTOpensANewTabThenMovesOn) {
  letterPage(30);
  // One press runs both bindings: the first match does not stop the later one from being tried.
  handleUserKeyPress(ctrl(20));
  // The new empty tab was made current, then the next tab (wrapping to 1).
  EXPECT_EQ(tab::registry().TabsOrder, (std::vector<std::int64_t>{1, tab::kNewEmptyTabID}));
  EXPECT_EQ(tab::registry().CurrentTab->ID, 1);
  // Making the placeholder sends the browser nothing, so the switch is the first message.
  EXPECT_EQ(takeSent().front(), "/switch_to_tab,1");
}

// `toml` is the configuration the fixture starts with, and `matches` says whether `ev` then counts
// as the next-tab key.
struct BindingCase {
  const char* name;
  const char* toml;
  KeyEvent ev;
  bool matches;
};

class IsKeyTest : public testing::UiFixture, public ::testing::WithParamInterface<BindingCase> {
 protected:
  // GetParam() can be used this early because GoogleTest sets the parameter before it constructs
  // the test object.
  IsKeyTest() : UiFixture(80, 24, GetParam().toml) {}
};

// The table shows the rules: a list with fewer than three strings or an empty character matches
// nothing here, strings after the third are ignored, and a key code that is not decimal counts as
// 0, so "x28" matches key 0 and not 28.
TEST_P(IsKeyTest, Matches) { EXPECT_EQ(isKey("tty.keys.next-tab", GetParam().ev), GetParam().matches); }

INSTANTIATE_TEST_SUITE_P(
    Bindings, IsKeyTest,
    ::testing::Values(
        BindingCase{"default", "", ctrl(28), true},
        BindingCase{"default, other modifier", "", {.key = 28, .ch = 28, .mod = 0}, false},
        BindingCase{"two strings", "[tty.keys]\nnext-tab = [\"\\u001c\", \"28\"]\n", ctrl(28), false},
        BindingCase{"empty character", "[tty.keys]\nnext-tab = [\"\", \"28\", \"2\"]\n", ctrl(28), false},
        BindingCase{"empty list", "[tty.keys]\nnext-tab = []\n", ctrl(28), false},
        BindingCase{"letter with Alt", "[tty.keys]\nnext-tab = [\"n\", \"256\", \"4\"]\n", rune(U'n', 4), true},
        BindingCase{"code not decimal counts as 0", "[tty.keys]\nnext-tab = [\"\\u001c\", \"x28\", \"2\"]\n",
                    {.key = 0, .ch = 28, .mod = 2}, true},
        BindingCase{"extra strings ignored", "[tty.keys]\nnext-tab = [\"\\u001c\", \"28\", \"2\", \"9\"]\n",
                    ctrl(28), true}),
    [](const auto& info) {
      std::string n;
      // GoogleTest allows only letters, digits and underscores in these names, so "two strings"
      // becomes "two_strings". The cast is needed because isalnum() is undefined for negative char
      // values.
      for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST_F(TtyTest, MouseEvents) {
  letterPage(100, {testing::Box{.id = "box", .x = 8, .y = 20, .width = 5, .height = 2}});  // page (8..12, 10)
  // Screen rows turn into page rows as y - 2 + yScroll: row 5 becomes 5 - 2 + 7 = 10, the row of
  // the box, and the tab bar's row 0 becomes 5.
  tab::registry().CurrentTab->frame.yScroll = 7;
  struct Case {
    const char* name;
    MouseEvent ev;
    std::string forwarded;
    bool boxActive;
    std::int64_t yScrollAfter;
  };
  // The order matters: the first click activates the box, motion leaves it active, and column 13,
  // just past its last column 12, ends that. The right button then lands on the box while none is
  // active, which shows that it activates nothing.
  const Case cases[] = {
      {"left click on a box", {.x = 10, .y = 5, .buttons = 1}, R"({"button":1,"modifiers":0,"mouse_x":10,"mouse_y":10})", true, 7},
      {"motion", {.x = 11, .y = 5, .buttons = 0}, R"({"button":0,"modifiers":0,"mouse_x":11,"mouse_y":10})", true, 7},
      {"click beside it", {.x = 13, .y = 5, .buttons = 1, .mod = 1}, R"({"button":1,"modifiers":1,"mouse_x":13,"mouse_y":10})", false, 7},
      {"click on the tab bar", {.x = 0, .y = 0, .buttons = 1}, R"({"button":1,"modifiers":0,"mouse_x":0,"mouse_y":5})", false, 7},
      {"right button", {.x = 10, .y = 5, .buttons = 4}, R"({"button":4,"modifiers":0,"mouse_x":10,"mouse_y":10})", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handleMouseEvent(c.ev);
    EXPECT_EQ(takeSent(), (Sent{"/stdin," + c.forwarded}));
    EXPECT_EQ(input_box::activeInputBox() != nullptr, c.boxActive);
    EXPECT_EQ(yScroll(), c.yScrollAfter);
  }
}

TEST_F(TtyTest, WheelScrollsOneRow) {
  letterPage(30);  // limit 8
  struct Case {
    int buttons;
    std::int64_t expected;
  };
  // 512 scrolls down and 256 up, one row each, and the last event stays at the top.
  const Case cases[] = {{512, 1}, {512, 2}, {256, 1}, {256, 0}, {256, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons);
    // The forwarded row is worked out from the offset before the wheel moved it. In the second
    // event `before` is 1, so mouse_y is 4 + 1 = 5, while the reported scroll is already 2 rows,
    // or 4 pixels. The scroll message comes first here, the reverse of keys.
    const std::int64_t before = yScroll();
    handleEvent(MouseEvent{.x = 4, .y = 6, .buttons = c.buttons});
    EXPECT_EQ(yScroll(), c.expected);
    EXPECT_EQ(takeSent(), (Sent{scrollStatus(c.expected), "/stdin," + mouseEventJSON(c.buttons, 4, 4 + before, 0)}));
    EXPECT_EQ(topRow(), std::string(1, static_cast<char>('A' + c.expected)));
  }
}

TEST_F(TtyTest, TextareaEnterStaysLocal) {
  letterPage(30, {testing::Box{.id = "ta", .x = 0, .y = 10, .width = 20, .height = 6, .tag_name = "TEXTAREA", .type = ""}});
  // The box starts at pixel 10, which is page row 5, and screen row 7 is 7 - 2 = 5, its first row.
  handleMouseEvent({.x = 1, .y = 7, .buttons = 1});
  ASSERT_NE(input_box::activeInputBox(), nullptr);
  takeSent();
  handleUserKeyPress(rune(U'h'));
  EXPECT_EQ(takeSent(), (Sent{"/stdin," + keyEventJSON(rune(U'h')), R"(/tab_command,/input_box,{"id":"ta","text":"h"})"}));
  handleUserKeyPress({.key = 13, .ch = 13});
  // Enter adds a line break to the box and is not sent to the page as a key.
  EXPECT_EQ(takeSent(), (Sent{R"(/tab_command,/input_box,{"id":"ta","text":"h\n"})"}));
  handleUserKeyPress({.key = 13, .ch = 13, .mod = 4});
  EXPECT_EQ(takeSent(), (Sent{"/stdin," + keyEventJSON({.key = 13, .ch = 13, .mod = 4})}));
  // Alt+Enter, by contrast, goes to the page and empties the box.
  EXPECT_EQ(input_box::activeInputBox()->text, U"");
  // Backspace edits the box instead of going back in history.
  handleUserKeyPress({.key = 127, .ch = 127});
  // The box is already empty, so no new text is reported; only the key goes out, with no
  // /history_back.
  EXPECT_EQ(takeSent(), (Sent{"/stdin," + keyEventJSON({.key = 127, .ch = 127})}));
}

TEST_F(TtyTest, PastedTextIsNeverABinding) {
  letterPage(30);
  // Pasted control characters and binding keys: no quit, no new tab, no Enter.
  for (const KeyEvent& ev : {KeyEvent{.key = 17, .ch = 17, .mod = 2, .pasted = true},
                             KeyEvent{.key = 20, .ch = 20, .mod = 2, .pasted = true},
                             KeyEvent{.key = 13, .ch = 13, .mod = 0, .pasted = true}}) {
    handleUserKeyPress(ev);
  }
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(tab::registry().Tabs.size(), 1u);
  // With no box active, pasted control characters are dropped altogether, not even forwarded as
  // keys.
  EXPECT_TRUE(takeSent().empty());
  handleUserKeyPress({.key = 256, .ch = U'm', .mod = 4, .pasted = true});
  EXPECT_FALSE(ui::monochromeMode());
  // A pasted character loses its modifier: the m came with Alt and is forwarded with mod 0.
  EXPECT_EQ(takeSent(), (Sent{"/stdin," + keyEventJSON(rune(U'm'))}));

  // Into the URL bar: typed there, not sent to the page as keys.
  handleUserKeyPress(ctrl(12));
  for (char32_t c : std::u32string(U"a,b\r")) handleUserKeyPress({.key = 256, .ch = c, .pasted = true});
  // The pasted carriage return did not act as Enter, which would have loaded the address and
  // closed the bar.
  EXPECT_TRUE(input_box::urlBarHasFocus());
  const Sent sent = takeSent();
  // rfind() with position 0 matches only at the start of the string, so this rejects messages that
  // begin with /stdin.
  for (const auto& m : sent) EXPECT_EQ(m.rfind("/stdin", 0), std::string::npos) << m;
  EXPECT_EQ(input_box::urlBarBox()->text.substr(0, 3), U"a,b");
}

TEST_F(TtyTest, ResizeReportsTheNewSize) {
  letterPage(30);
  term.resize(100, 30);
  // The terminal model and the Screen are both brought to the new size by hand before the event is
  // handled, so that the repaint fits them.
  screen.resize(100, 30);
  handleEvent(screen::ResizeEvent{100, 30});
  EXPECT_EQ(takeSent(), (Sent{"/tty_size,100,30"}));
  EXPECT_EQ(input_box::urlBarBox()->Width, 100);
  EXPECT_EQ(term.rowText(0).substr(0, 4), "Page");  // repainted from the buffer
  // The scroll limit follows the new window height: 30 - 28 = 2.
  handleUserKeyPress(key(screen::kKeyPgDn));
  // A page step would be 28 rows now, but the limit cuts it to 2.
  EXPECT_EQ(yScroll(), 2);
}

}  // namespace
}  // namespace vantle::tty
