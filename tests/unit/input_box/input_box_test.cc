// Editing, scrolling and the messages sent to the page, on boxes as the frame
// makes them. The sender seam captures what would join the outgoing queue.
#include "input_box/input_box.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/keys.h"

namespace vantle::input_box {
namespace {

using screen::KeyEvent;

// Carries no character, so it exercises the handler by key code alone; a zero mod stands for no
// modifier held.
KeyEvent key(int code, int mod = 0) { return {.key = code, .ch = 0, .mod = mod}; }
// The character travels in ch while the code is only the marker kKeyRune, the pair the handler
// expects for ordinary typing.
KeyEvent rune(char32_t c) { return {.key = screen::kKeyRune, .ch = c, .mod = 0}; }

// Fixture for tests that drive the input box through its free functions. The active box and the
// URL bar box are global to the module, so each test starts and ends with a reset, and what one
// test leaves focused cannot reach the next.
class InputBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetForTests();
    // The lambda captures the fixture, so it must not stay installed once the test is over;
    // TearDown takes it out for that reason.
    setSender([this](std::string m) { sent.push_back(std::move(m)); });
  }
  void TearDown() override {
    setSender(nullptr);
    resetForTests();
  }

  // Builds a page box, fills in its fields directly and gives it the focus. The id is fixed, which
  // is why expected messages name box-1. Calling it again in a loop starts a fresh, empty box that
  // replaces the active one, so text from an earlier case does not carry over.
  std::shared_ptr<InputBox> focusedBox(std::int64_t width, std::string tag = "INPUT",
                                       std::string type = "text", std::int64_t height = 1) {
    auto box = newInputBox("box-1");
    box->X = 3;
    box->Y = 4;
    box->Width = width;
    box->Height = height;
    box->TagName = std::move(tag);
    box->Type = std::move(type);
    box->FgColour = {10, 20, 30};
    // Set apart from setActiveInputBox because the two are separate states: after Enter in a
    // single-line box this flag is false while the box still receives keys.
    box->isActive = true;
    setActiveInputBox(box);
    return box;
  }

  // No box is named here: the key goes to whichever box is active at that moment, or to none.
  void press(const KeyEvent& ev) { handleInputBoxInput(ev, ctx); }
  // Sends one key event per code point, not per byte, so typing "ab" makes two edits and two
  // messages.
  void type(std::string_view utf8) {
    for (char32_t c : decodeUTF8(utf8)) press(rune(c));
  }
  // Calling back() on an empty vector is undefined, so an empty string stands for "nothing sent"
  // and a comparison simply fails.
  std::string lastSent() const { return sent.empty() ? "" : sent.back(); }

  std::vector<std::string> sent;
  int pageRedraws = 0, urlBarRedraws = 0;
  bool newEmptyTab = false;
  // Passed to the handler again on each press, so a test may change newEmptyTabExists between two
  // keys. The callbacks only count, which lets tests tell a redraw of the page from one of the URL
  // bar.
  EditContext ctx{.newEmptyTabExists = false,
                  .renderURLBar = [this] { ++urlBarRedraws; },
                  .renderCurrentTabWindow = [this] { ++pageRedraws; }};
};

// The visible part of the box as UTF-8, including the blank kept for a cursor at the end of the
// text; hence the trailing space in many expected strings.
std::string shown(InputBox& box) { return encodeUTF8(box.textToDisplay()); }

TEST_F(InputBoxTest, EveryChangeSendsTheWholeText) {
  auto box = focusedBox(20);
  type("ab");
  // ASSERT rather than EXPECT, since the next lines index into the vector.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(/tab_command,/input_box,{"id":"box-1","text":"a"})");
  EXPECT_EQ(sent[1], R"(/tab_command,/input_box,{"id":"box-1","text":"ab"})");
  press(key(screen::kKeyBackspace2));
  EXPECT_EQ(lastSent(), R"(/tab_command,/input_box,{"id":"box-1","text":"a"})");
  // Two typed characters and one Backspace, each redrawing the page window once. The URL bar is
  // left alone because the edited box is not the URL bar's.
  EXPECT_EQ(pageRedraws, 3);
  EXPECT_EQ(urlBarRedraws, 0);
}

// The box's kind selects only the masking and the multi-line handling: a
// box reported for any other field is edited and sent like a text field.
TEST_F(InputBoxTest, AnyKindOfFieldIsEditedAsText) {
  for (const char* type : {"checkbox", "button", "search", "", "password"}) {
    SCOPED_TRACE(type);
    sent.clear();
    auto box = focusedBox(20, "INPUT", type);
    EXPECT_FALSE(box->isMultiLine());
    // The loop variable hides the fixture's method of the same name, so the call needs this->.
    this->type("ok");
    EXPECT_EQ(lastSent(), R"(/tab_command,/input_box,{"id":"box-1","text":"ok"})");
  }
}

TEST_F(InputBoxTest, MessageTextIsEscapedJSON) {
  struct Case {
    std::string id;
    std::u32string text;
    std::string json;
  };
  const Case cases[] = {
      {"x", U"", R"({"id":"x","text":""})"},
      {"x", U"<b>&\"\\", R"({"id":"x","text":"\u003cb\u003e\u0026\"\\"})"},
      {"x", U"a\nb\tc\rd", R"({"id":"x","text":"a\nb\tc\rd"})"},
      {"x", U"\x01\x1f", R"({"id":"x","text":"\u0001\u001f"})"},
      {"x", U"\u00e9\u00df\u65e5\U0001F600", "{\"id\":\"x\",\"text\":\"\u00e9\u00df\u65e5\U0001F600\"}"},
      {"x", U"\u2028", R"({"id":"x","text":"\u2028"})"},
      {"<id>", U"", R"({"id":"\u003cid\u003e","text":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(inputBoxJSON(c.id, c.text), c.json);
  }
}

TEST_F(InputBoxTest, MultibyteCharactersTypeAndDeleteWhole) {
  auto box = focusedBox(20);
  type("\u00e9\u00df\u65e5\u672c");
  EXPECT_EQ(box->text, U"\u00e9\u00df\u65e5\u672c");
  // The cursor counts code points: these four characters take 2 + 2 + 3 + 3 = 10 bytes in UTF-8,
  // yet the cursor is at 4.
  EXPECT_EQ(box->textCursor, 4);
  EXPECT_EQ(lastSent(), "/tab_command,/input_box,{\"id\":\"box-1\",\"text\":\"\u00e9\u00df\u65e5\u672c\"}");
  press(key(screen::kKeyBackspace));
  EXPECT_EQ(box->text, U"\u00e9\u00df\u65e5");
  EXPECT_EQ(lastSent(), "/tab_command,/input_box,{\"id\":\"box-1\",\"text\":\"\u00e9\u00df\u65e5\"}");
  // In the middle: Left twice, then a new character and a deletion there.
  press(key(screen::kKeyLeft));
  // The cursor was at 3 after the deletion, so it is now at 1. The new character goes in at index
  // 1 and leaves the cursor at 2, and the two Backspaces then remove it and the character before
  // it.
  press(key(screen::kKeyLeft));
  type("\u00fc");
  EXPECT_EQ(box->text, U"\u00e9\u00fc\u00df\u65e5");
  press(key(screen::kKeyBackspace));
  press(key(screen::kKeyBackspace));
  EXPECT_EQ(box->text, U"\u00df\u65e5");
  EXPECT_EQ(box->textCursor, 0);
  EXPECT_EQ(shown(*box), "\u00df\u65e5 ");
}

TEST_F(InputBoxTest, CursorStaysInsideTheText) {
  auto box = focusedBox(20);
  press(key(screen::kKeyLeft));
  EXPECT_EQ(box->textCursor, 0);
  press(key(screen::kKeyBackspace));
  EXPECT_TRUE(sent.empty()) << "Backspace at the start sends nothing";
  type("ab");
  press(key(screen::kKeyRight));
  press(key(screen::kKeyRight));
  // The largest cursor value is the text's length, one past the last character, so the second
  // Right has no effect.
  EXPECT_EQ(box->textCursor, 2);
  press(key(screen::kKeyLeft));
  press(key(screen::kKeyLeft));
  press(key(screen::kKeyLeft));
  EXPECT_EQ(box->textCursor, 0);
  EXPECT_EQ(sent.size(), 2u) << "moving sends nothing";
}

TEST_F(InputBoxTest, OtherKeysChangeNothing) {
  auto box = focusedBox(20);
  type("abc");
  const int keys[] = {screen::kKeyHome, screen::kKeyEnd, screen::kKeyDelete, screen::kKeyTab,
                      screen::kKeyEsc,  screen::kKeyPgUp, screen::keyF(1),   17, 0};
  // Home would show up as a moved cursor and Delete or Tab as changed text; the message count
  // after the loop confirms that none of these keys sent anything either.
  for (int k : keys) {
    SCOPED_TRACE(k);
    press(key(k));
    EXPECT_EQ(box->text, U"abc");
    EXPECT_EQ(box->textCursor, 3);
  }
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(InputBoxTest, CharactersWithCommandModifiersAreNotText) {
  auto box = focusedBox(20);
  struct Case {
    int mod;
    bool inserted;
  };
  // Shift alone still gives text, but it does not rescue a character that also has Alt held, so
  // the handler has to look at the single modifier bits.
  const Case cases[] = {{0, true},
                        {screen::kModShift, true},
                        {screen::kModAlt, false},
                        {screen::kModCtrl, false},
                        {screen::kModMeta, false},
                        {screen::kModAlt | screen::kModShift, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mod);
    box->text.clear();
    // The box is shared by all cases, and clearing the text directly does not move the cursor.
    // Left at 1 over an empty text, it would break the rule that the cursor lies within the text.
    box->textCursor = 0;
    press({.key = screen::kKeyRune, .ch = U'm', .mod = c.mod});
    EXPECT_EQ(box->text, c.inserted ? U"m" : U"");
  }
}

TEST_F(InputBoxTest, CharactersThatAreNotTextAreNotInserted) {
  auto box = focusedBox(20);
  // Both ends of the surrogate range, two values beyond U+10FFFF, and control characters from
  // below 0x20, at 0x7F and from the 0x80 to 0x9F block.
  const char32_t bad[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF, 0x01, 0x1B, 0x7F, 0x9B};
  for (char32_t c : bad) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    press(rune(c));
    EXPECT_TRUE(box->text.empty());
  }
  EXPECT_TRUE(sent.empty());
}

// Width 10, typing at the end: nine characters and the cursor's blank fit;
// each further character scrolls by one; Backspace scrolls back.
TEST_F(InputBoxTest, SingleLineScrollsUnderTheCursor) {
  auto box = focusedBox(10);
  struct Step {
    std::string keys;  // characters to type, or "<" for one Backspace
    int xScroll;
    std::string shown;
  };
  // The steps build on each other. After "j" the cursor is at 10 and would fall in column 10, one
  // past the last, so the scroll becomes 1 and the cursor sits in column 9. After "k" the cursor
  // is at 11 and the scroll 2.
  const Step steps[] = {
      {"abcdefgh", 0, "abcdefgh "},
      {"i", 0, "abcdefghi "},
      {"j", 1, "bcdefghij "},
      {"k", 2, "cdefghijk "},
      {"<", 1, "bcdefghij "},
      {"<", 0, "abcdefghi "},
      {"<", 0, "abcdefgh "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("after '" + s.keys + "'");
    if (s.keys == "<") {
      press(key(screen::kKeyBackspace2));
    } else {
      type(s.keys);
    }
    EXPECT_EQ(box->xScroll, s.xScroll);
    EXPECT_EQ(shown(*box), s.shown);
    const int column = box->textCursor - box->xScroll;
    EXPECT_GE(column, 0);
    EXPECT_LT(column, 10) << "the cursor stays inside the box";
  }
}

TEST_F(InputBoxTest, SingleLineScrollFollowsTheArrows) {
  auto box = focusedBox(5);
  type("abcdefgh");  // shows "efgh "
  ASSERT_EQ(box->xScroll, 4);
  // The scroll has to come down with the cursor, from 4 to 0. With the cursor at the start the
  // view is filled by five characters and the blank at the end is out of sight.
  for (int i = 0; i < 8; ++i) press(key(screen::kKeyLeft));
  EXPECT_EQ(box->textCursor, 0);
  EXPECT_EQ(box->xScroll, 0);
  EXPECT_EQ(shown(*box), "abcde");
  for (int i = 0; i < 8; ++i) press(key(screen::kKeyRight));
  EXPECT_EQ(box->textCursor, 8);
  // Back at the end, cursor 8 less scroll 4 is column 4, the last of the five.
  EXPECT_EQ(box->textCursor - box->xScroll, 4);
  EXPECT_EQ(shown(*box), "efgh ");
}

// The URL bar shows a long address from its start when it takes the focus;
// the first key that moves the cursor brings the cursor into view at once.
TEST_F(InputBoxTest, URLBarCursorComesIntoViewFromALongAddress) {
  urlBarBox()->Width = 20;
  const std::string address = "https://example.com/a/very/long/path/to/somewhere";
  focusURLBar(address);
  const auto& box = urlBarBox();
  EXPECT_EQ(box->xScroll, 0);
  press(key(screen::kKeyLeft));
  // The address has 49 characters, all ASCII, so its byte count equals its code point count. Left
  // puts the cursor at 48, and to show it in 20 columns the scroll must go from 0 to at least 29
  // on this single key.
  EXPECT_EQ(box->textCursor, static_cast<int>(address.size()) - 1);
  EXPECT_GE(box->textCursor - box->xScroll, 0);
  EXPECT_LT(box->textCursor - box->xScroll, 20);
}

TEST_F(InputBoxTest, URLBarTypingReplacesTheSelectedAddress) {
  urlBarBox()->Width = 80;
  focusURLBar("example.org");  // 11 characters
  const auto& box = urlBarBox();
  ASSERT_EQ(activeInputBox(), box);
  EXPECT_TRUE(urlBarHasFocus());
  EXPECT_EQ(box->selectionStart, 0);
  // The end is exclusive: 0 to 11 covers the whole address, and the cursor waits at 11. A
  // selectionEnd of 0 means that nothing is selected.
  EXPECT_EQ(box->selectionEnd, 11);
  EXPECT_EQ(box->textCursor, 11);
  type("x");
  EXPECT_EQ(box->text, U"x");
  EXPECT_EQ(box->textCursor, 1);
  EXPECT_EQ(box->selectionEnd, 0);
  // Removing the selection and inserting the character count as one change; no message with an
  // empty text goes out in between.
  ASSERT_EQ(sent.size(), 1u);
  // The URL bar's box has an empty id, which is how its messages differ from those of a page box.
  EXPECT_EQ(sent[0], R"(/tab_command,/input_box,{"id":"","text":"x"})");
  EXPECT_EQ(urlBarRedraws, 1);
  EXPECT_EQ(pageRedraws, 0);
}

TEST_F(InputBoxTest, URLBarEnterOpensTheText) {
  struct Case {
    bool newEmptyTab;
    std::string message;
  };
  // The text follows the command raw, so its own comma and space arrive unescaped. Whether an
  // empty new tab exists decides only which command is used.
  const Case cases[] = {{false, "/url_bar,x, y"}, {true, "/new_tab,x, y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    sent.clear();
    focusURLBar("old");
    type("x, y");
    ctx.newEmptyTabExists = c.newEmptyTab;
    const int pageBefore = pageRedraws;
    press(key(screen::kKeyEnter));
    EXPECT_EQ(lastSent(), c.message);
    EXPECT_FALSE(urlBarHasFocus());
    // Unlike Enter in a page's single-line box, this gives up the focus altogether, and no box is
    // active afterwards.
    EXPECT_EQ(activeInputBox(), nullptr);
    EXPECT_EQ(urlBarBox()->selectionEnd, 0);
    EXPECT_EQ(pageRedraws, pageBefore + 1) << "the page window is drawn again";
  }
}

TEST_F(InputBoxTest, URLBarBackspaceOnTheSelectionEmptiesIt) {
  focusURLBar("example.org");
  press(key(screen::kKeyBackspace2));
  EXPECT_TRUE(urlBarBox()->text.empty());
  // The selection removal sends nothing; the Backspace after it has nothing
  // left to delete.
  EXPECT_TRUE(sent.empty());
  // The new character becomes the entire text, so the cursor went back to the start together with
  // the removed selection.
  type("a");
  EXPECT_EQ(lastSent(), R"(/tab_command,/input_box,{"id":"","text":"a"})");
}

TEST_F(InputBoxTest, URLBarArrowsEndTheSelection) {
  focusURLBar("abc");
  press(key(screen::kKeyLeft));
  EXPECT_EQ(urlBarBox()->selectionEnd, 0);
  // Left moved the cursor from 3 to 2 and dropped the selection, so the character goes in before
  // "c". With the selection still in place it would have replaced the whole address.
  type("x");
  EXPECT_EQ(urlBarBox()->text, U"abxc");
}

TEST_F(InputBoxTest, EnterInASingleLineBoxOnlyHidesTheCursor) {
  auto box = focusedBox(20);
  type("ab");
  press(key(screen::kKeyEnter));
  EXPECT_FALSE(box->isActive);
  // Only the flag is cleared. The box keeps the keyboard, which is why the next character is still
  // added at the end.
  EXPECT_EQ(activeInputBox(), box);
  EXPECT_EQ(box->text, U"ab");
  EXPECT_EQ(sent.size(), 2u) << "Enter sends no text";
  type("c");
  EXPECT_EQ(box->text, U"abc");
}

TEST_F(InputBoxTest, TextAreaEnterAndAltEnter) {
  for (const std::string type : {"TEXTAREA", "textbox"}) {
    SCOPED_TRACE(type);
    sent.clear();
    // Two separate ways to be multi-line: the tag TEXTAREA with any type, or the type textbox on
    // another tag such as DIV.
    auto box = type == "textbox" ? focusedBox(20, "DIV", "textbox", 5) : focusedBox(20, "TEXTAREA", "", 5);
    ASSERT_TRUE(box->isMultiLine());
    this->type("ab");
    press(key(screen::kKeyEnter));
    EXPECT_EQ(box->text, U"ab\n");
    EXPECT_EQ(lastSent(), R"(/tab_command,/input_box,{"id":"box-1","text":"ab\n"})");
    // The line feed is the last character, so the cursor stands at the start of a second, still
    // empty row.
    EXPECT_EQ(box->yCursor, 1);
    EXPECT_EQ(box->xCursor, 0);
    EXPECT_TRUE(box->isActive);
    this->type("c");
    // Counted after "c" was sent, so the later comparison covers Alt+Enter alone. It empties the
    // local text and resets cursor and scroll without a message.
    const std::size_t before = sent.size();
    press(key(screen::kKeyEnter, screen::kModAlt));
    EXPECT_TRUE(box->text.empty());
    EXPECT_EQ(box->textCursor, 0);
    EXPECT_EQ(box->yCursor, 0);
    EXPECT_EQ(box->yScroll, 0);
    EXPECT_TRUE(box->isActive);
    EXPECT_EQ(sent.size(), before) << "the page clears its own field on Alt+Enter";
  }
}

TEST_F(InputBoxTest, TextAreaUpAndDownByWrappedLines) {
  auto box = focusedBox(9, "TEXTAREA", "", 5);
  type("one two three four");  // 'one two ' / 'three ' / 'four '
  EXPECT_EQ(box->yCursor, 2);
  struct Step {
    int key;
    int textCursor, x, y;
  };
  // The three rows start at index 0, 8 and 14, and textCursor is the row's start plus x. Up from
  // 18 (row 2, x 4) gives 8 + 4 = 12, then 0 + 4 = 4, and on the first row Up does nothing. The
  // last Down comes from x 7, but the middle row has six characters, so x is cut to 5 and the
  // cursor lands on 8 + 5 = 13.
  const Step steps[] = {
      {screen::kKeyUp, 12, 4, 1},   {screen::kKeyUp, 4, 4, 0},    {screen::kKeyUp, 4, 4, 0},
      {screen::kKeyDown, 12, 4, 1}, {screen::kKeyDown, 18, 4, 2}, {screen::kKeyDown, 18, 4, 2},
      {screen::kKeyLeft, 17, 3, 2}, {screen::kKeyRight, 18, 4, 2}, {screen::kKeyRight, 18, 4, 2},
      // Onto the shorter middle line from the end of the first.
      {screen::kKeyUp, 12, 4, 1},   {screen::kKeyUp, 4, 4, 0},    {screen::kKeyRight, 5, 5, 0},
      {screen::kKeyRight, 6, 6, 0}, {screen::kKeyRight, 7, 7, 0}, {screen::kKeyDown, 13, 5, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("key " + std::to_string(s.key) + " to " + std::to_string(s.textCursor));
    press(key(s.key));
    EXPECT_EQ(box->textCursor, s.textCursor);
    EXPECT_EQ(box->xCursor, s.x);
    EXPECT_EQ(box->yCursor, s.y);
  }
}

TEST_F(InputBoxTest, TextAreaScrollsByLines) {
  auto box = focusedBox(10, "TEXTAREA", "", 2);  // shows up to 3 lines
  for (const char* line : {"1", "2", "3"}) {
    type(line);
    press(key(screen::kKeyEnter));
  }
  EXPECT_EQ(box->yCursor, 3);
  // The cursor is on the fourth row, index 3. With three rows visible the scroll is the least that
  // shows it: rows 1 to 3.
  EXPECT_EQ(box->yScroll, 1);
  press(key(screen::kKeyEnter));
  EXPECT_EQ(box->yCursor, 4);
  EXPECT_EQ(box->yScroll, 2);
  for (int i = 0; i < 4; ++i) press(key(screen::kKeyUp));
  EXPECT_EQ(box->yCursor, 0);
  EXPECT_EQ(box->yScroll, 0);
}

TEST_F(InputBoxTest, WhileTheURLBarHasTheFocusEveryBoxIsSingleLine) {
  auto area = focusedBox(10, "TEXTAREA", "", 3);
  type("ab");
  press(key(screen::kKeyEnter));
  type("cd");
  EXPECT_TRUE(area->isMultiLine());
  focusURLBar("x");
  // The answer depends on the global URL bar focus as well as on the box's own tag and type, so it
  // can change without the box being touched.
  EXPECT_FALSE(area->isMultiLine());
  EXPECT_EQ(area->textToDisplay(), U"ab\ncd ") << "one row, the line feed as one code point";
  unfocusURLBar();
  EXPECT_TRUE(area->isMultiLine());
}

TEST_F(InputBoxTest, PastedTextInserts) {
  struct Case {
    std::string tag;
    std::u32string pasted;
    std::u32string text;
  };
  // A carriage return and line feed together make one break, while either alone also makes one, so
  // what a line feed does depends on the key before it. In a single-line box a break becomes a
  // space. A tab is kept, and an escape character is dropped without the characters after it.
  const Case cases[] = {
      {"TEXTAREA", U"a\r\nb\rc\nd", U"a\nb\nc\nd"},
      {"INPUT", U"a\r\nb\tc", U"a b\tc"},
      {"INPUT", U"x\x1b[A", U"x[A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto box = focusedBox(40, c.tag, "", 5);
    for (char32_t ch : c.pasted) {
      // Mirrors how pasted text arrives: a carriage return as the Enter key, other control
      // characters under their own value, the rest as runes.
      const int code = ch == U'\r' ? screen::kKeyEnter : ch < 0x20 ? static_cast<int>(ch) : screen::kKeyRune;
      press({.key = code, .ch = ch, .mod = 0, .pasted = true});
    }
    EXPECT_EQ(box->text, c.text);
  }
}

TEST_F(InputBoxTest, PastedEnterDoesNotSubmitTheURLBar) {
  focusURLBar("");
  for (char32_t ch : std::u32string(U"a\rb")) {
    // The pasted flag is all that separates this from a typed Enter, which would open the text and
    // drop the focus. Here the break turns into a space.
    press({.key = ch == U'\r' ? screen::kKeyEnter : screen::kKeyRune, .ch = ch, .pasted = true});
  }
  EXPECT_TRUE(urlBarHasFocus());
  EXPECT_EQ(urlBarBox()->text, U"a b");
  EXPECT_EQ(lastSent(), R"(/tab_command,/input_box,{"id":"","text":"a b"})");
}

TEST_F(InputBoxTest, ABoxDroppedByItsFrameStillEdits) {
  auto box = focusedBox(20);
  // Only the test's own pointer is released. The module shares ownership of the active box, so the
  // box lives on and its messages keep their id.
  box.reset();  // the frame no longer reports it
  type("a");
  EXPECT_EQ(lastSent(), R"(/tab_command,/input_box,{"id":"box-1","text":"a"})");
}

TEST_F(InputBoxTest, NoActiveBoxIgnoresKeys) {
  type("a");
  press(key(screen::kKeyEnter));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pageRedraws, 0);
}

// Random keys on boxes of odd sizes, the page's nonsense included: the
// cursor and the scrolls stay inside the text, nothing crashes.
TEST_F(InputBoxTest, RandomKeysKeepTheBookkeepingInRange) {
  // A fixed seed gives the same key sequence on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const KeyEvent keys[] = {
      rune(U'a'), rune(U' '), rune(U'\u65e5'), key(screen::kKeyEnter), key(screen::kKeyEnter, 4),
      key(screen::kKeyBackspace), key(screen::kKeyUp), key(screen::kKeyDown), key(screen::kKeyLeft),
      key(screen::kKeyRight), {.key = 256, .ch = U'\r', .pasted = true}};
  // Negative and zero sizes leave no room even for the cursor, and 1 << 40 does not fit in 32
  // bits, so careless narrowing of a size would show up here.
  const std::int64_t widths[] = {-5, 0, 1, 2, 3, 10, 1LL << 40};
  const std::int64_t heights[] = {-1, 0, 1, 2, 1LL << 40};
  for (std::int64_t w : widths) {
    for (std::int64_t h : heights) {
      for (const char* tag : {"INPUT", "TEXTAREA"}) {
        SCOPED_TRACE(std::string(tag) + " " + std::to_string(w) + "x" + std::to_string(h));
        auto box = focusedBox(w, tag, "", h);
        // The bounds are checked after each key, not just at the end, and ASSERT stops at the
        // first break. Both len checks are inclusive because the cursor may stand after the last
        // character.
        for (int i = 0; i < 300; ++i) {
          press(keys[rng() % std::size(keys)]);
          const int len = static_cast<int>(box->text.size());
          ASSERT_GE(box->textCursor, 0);
          ASSERT_LE(box->textCursor, len);
          ASSERT_GE(box->xScroll, 0);
          ASSERT_LE(box->xScroll, len);
          ASSERT_GE(box->yScroll, 0);
          (void)box->textToDisplay();
        }
      }
    }
  }
}

// Addresses and titles come from the page as bytes of any kind.
TEST(UTF8, DecodesWhatItCanAndReplacesTheRest) {
  struct Case {
    std::string bytes;
    std::u32string text;
  };
  // The number of replacement characters matters. 0xC0 and 0xF5 can never start a sequence, so
  // they and the byte after them are replaced one by one. 0xE0, 0xED and 0xF4 can, so a complete
  // sequence that encodes a forbidden value yields a single replacement. A sequence cut short does
  // not swallow the character that interrupts it. The last case passes explicit lengths, as the
  // strings would otherwise end at the zero byte.
  const Case cases[] = {
      {"", U""},
      {"abc", U"abc"},
      {"\xc3\xa9\xc3\x9f\xe6\x97\xa5\xf0\x9f\x98\x80", U"\u00e9\u00df\u65e5\U0001F600"},
      {"\x80", U"\uFFFD"},                      // a lone continuation byte
      {"\xc3", U"\uFFFD"},                      // cut short at the end
      {"\xc3x", U"\uFFFDx"},                    // cut short by a new character
      {"\xc0\xaf", U"\uFFFD\uFFFD"},            // overlong
      {"\xe0\x80\xaf", U"\uFFFD"},              // overlong, three bytes
      {"\xed\xa0\x80", U"\uFFFD"},              // an encoded surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD"},          // beyond U+10FFFF
      {"\xf5\x80", U"\uFFFD\uFFFD"},
      {"\xff", U"\uFFFD"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decodeUTF8(c.bytes), c.text);
  }
  EXPECT_EQ(encodeUTF8(U"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
  // The encoder guards itself as well: a surrogate or a value beyond U+10FFFF is written as the
  // three bytes of U+FFFD.
  EXPECT_EQ(encodeUTF8(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(UTF8, RandomBytesDecodeToScalarValuesThatRoundTrip) {
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(rng() % 24, '\0');
    // One byte in four is ASCII and the rest are 0x80 or above, so broken, cut short and valid
    // sequences all have a chance to form within at most 23 bytes.
    for (char& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
    const std::u32string text = decodeUTF8(bytes);
    for (char32_t c : text) ASSERT_TRUE(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    // The comparison starts from the decoded text, not from the bytes: malformed input has already
    // turned into U+FFFD and cannot be recovered, but from there on encoding and decoding must
    // lose nothing.
    ASSERT_EQ(decodeUTF8(encodeUTF8(text)), text);
  }
}

}  // namespace
}  // namespace vantle::input_box
