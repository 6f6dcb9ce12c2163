// Drawing of the boxes: over the page's cells, and on a real screen read back
// through a terminal emulator, as the user sees it.
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cells/cells.h"
#include "input_box/input_box.h"
#include "screen/keys.h"
#include "screen/screen.h"
#include "support/vterm_terminal.h"

namespace vantle::input_box {
namespace {

using screen::KeyEvent;
using testing::TermColour;
using testing::VtermTerminal;

constexpr std::int64_t kPageWidth = 20;
constexpr std::int64_t kPageRows = 12;
constexpr cells::Colour kPageFg = screen::rgb(0, 0, 0);
constexpr cells::Colour kPageBg = screen::rgb(200, 210, 220);

KeyEvent key(int code, int mod = 0) { return {.key = code, .ch = 0, .mod = mod}; }

class DrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetForTests();
    setSender([this](std::string m) { sent.push_back(std::move(m)); });
    page.cells = cells::newCellsMap();
    page.totalWidth = kPageWidth;
    for (std::int64_t i = 0; i < kPageWidth * kPageRows; ++i) {
      page.cells->store(i, {U'.', kPageFg, kPageBg});
    }
  }
  void TearDown() override {
    setSender(nullptr);
    resetForTests();
  }

  std::shared_ptr<InputBox> focusedBox(std::int64_t x, std::int64_t y, std::int64_t width,
                                       std::string tag = "INPUT", std::string type = "text",
                                       std::int64_t height = 1) {
    auto box = newInputBox("f-1");
    box->X = x;
    box->Y = y;
    box->Width = width;
    box->Height = height;
    box->TagName = std::move(tag);
    box->Type = std::move(type);
    box->FgColour = {300, 20, 30};  // drawn as (44, 20, 30)
    box->isActive = true;
    setActiveInputBox(box);
    return box;
  }

  void press(const KeyEvent& ev) { handleInputBoxInput(ev, ctx); }
  void type(std::string_view utf8) {
    for (char32_t c : decodeUTF8(utf8)) press({.key = screen::kKeyRune, .ch = c});
  }

  // Row y of the page from column x, n cells, as text; "~" for an absent cell.
  std::string row(std::int64_t x, std::int64_t y, std::int64_t n) const {
    std::u32string out;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto c = page.cells->load(y * kPageWidth + x + i);
      out += c ? c->ch : U'~';
    }
    return encodeUTF8(out);
  }

  cells::PageView page;
  std::vector<std::string> sent;
  int redraws = 0;
  EditContext ctx{.renderURLBar = [this] { ++redraws; },
                  .renderCurrentTabWindow = [this] { ++redraws; }};
};

TEST_F(DrawTest, TextGoesOverThePageCellsInTheBoxColour) {
  auto box = focusedBox(3, 2, 8);
  type("h\u00e9");
  box->setCells(page);
  EXPECT_EQ(row(0, 2, 8), "...h\u00e9 ..");
  for (std::int64_t x = 3; x <= 5; ++x) {
    SCOPED_TRACE(x);
    const auto c = page.cells->load(2 * kPageWidth + x);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->fg, screen::rgb(44, 20, 30));
    EXPECT_EQ(c->bg, kPageBg) << "the page's background stays";
  }
  EXPECT_EQ(row(0, 1, 10), "..........") << "rows around the box untouched";
  EXPECT_EQ(row(0, 3, 10), "..........");
}

TEST_F(DrawTest, OnlyCellsThatArrivedAreDrawn) {
  auto box = focusedBox(3, 2, 8);
  type("abc");
  // Punch a hole into the page where the second character goes.
  auto holed = cells::newCellsMap();
  for (std::int64_t i = 0; i < kPageWidth * kPageRows; ++i) {
    if (i != 2 * kPageWidth + 4) holed->store(i, {U'.', kPageFg, kPageBg});
  }
  page.cells = holed;
  box->setCells(page);
  EXPECT_EQ(row(3, 2, 4), "a~c ");
}

TEST_F(DrawTest, NothingIsDrawnPastThePageEdge) {
  auto box = focusedBox(kPageWidth - 2, 2, 10);
  type("abcdef");
  box->setCells(page);
  EXPECT_EQ(row(kPageWidth - 4, 2, 4), "..ab");
  EXPECT_EQ(row(0, 3, 6), "......") << "no spill into the next page row";
}

TEST_F(DrawTest, PasswordsShowCirclesAndTheCursorBlank) {
  struct Case {
    std::int64_t width;
    std::string typed;
    std::string shown;
  };
  const Case cases[] = {
      {20, "abc", "\u25cf\u25cf\u25cf ."},
      {20, "", " ."},
      {20, "\u65e5\u00e9", "\u25cf\u25cf ."},
      // Scrolled: four characters and the cursor's blank, which stays a blank.
      {5, "abcdefgh", "\u25cf\u25cf\u25cf\u25cf ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + " in width " + std::to_string(c.width));
    SetUp();
    auto box = focusedBox(2, 5, c.width, "INPUT", "password");
    type(c.typed);
    box->setCells(page);
    const auto n = static_cast<std::int64_t>(decodeUTF8(c.shown).size());
    EXPECT_EQ(row(2, 5, n), c.shown);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), R"(/tab_command,/input_box,{"id":"f-1","text":"abcdefgh"})")
      << "the page gets the real text";
}

TEST_F(DrawTest, TextAreaWrapsAndShowsHeightPlusOneLines) {
  auto box = focusedBox(1, 1, 6, "TEXTAREA", "", 2);
  type("aaa bbb ccc ddd eee");
  box->setCells(page);
  // 'aaa ' / 'bbb ' / 'ccc ' / 'ddd ' / 'eee ': the cursor on the last line
  // scrolls two lines away; three lines from there are drawn.
  EXPECT_EQ(box->yScroll, 2);
  EXPECT_EQ(row(0, 1, 8), ".ccc  ..") << "the line break lands as a blank";
  EXPECT_EQ(row(0, 2, 8), ".ddd  ..");
  EXPECT_EQ(row(0, 3, 8), ".eee ...");
  EXPECT_EQ(row(0, 4, 8), "........");
}

TEST_F(DrawTest, WhileTheURLBarHasTheFocusATextAreaIsOneRow) {
  auto box = focusedBox(1, 1, 10, "TEXTAREA", "", 3);
  type("ab");
  press(key(screen::kKeyEnter));
  type("cd");
  box->setCells(page);
  EXPECT_EQ(row(0, 1, 6), ".ab ..");
  EXPECT_EQ(row(0, 2, 6), ".cd ..");
  focusURLBar("x");
  box->setCells(page);
  EXPECT_EQ(row(0, 1, 8), ".ab cd .");
  EXPECT_EQ(row(0, 2, 6), ".   ..") << "the second line's cells are blanked, not left stale";
}

// What the box wrote before and no longer covers is blanked; cells it never
// wrote keep the page's content.
TEST_F(DrawTest, NoStaleCharactersAfterDeleting) {
  struct Case {
    const char* name;
    std::string tag;
    std::vector<KeyEvent> edit;
    std::string row1, row2;
  };
  const KeyEvent bs = key(screen::kKeyBackspace2);
  const Case cases[] = {
      {"delete the last characters", "INPUT", {bs, bs, bs, bs, bs, bs}, ".       ", "........"},
      {"delete a line break", "TEXTAREA", {bs}, ".abcde .", ".    ..."},
      {"clear with Alt+Enter", "TEXTAREA", {key(screen::kKeyEnter, screen::kModAlt)}, ".   ....",
       ".    ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto box = focusedBox(1, 1, 12, c.tag, "", 3);
    type("abcde");
    if (c.tag == "TEXTAREA") {
      for (int i = 0; i < 3; ++i) press(key(screen::kKeyLeft));
      press(key(screen::kKeyEnter));  // 'ab' / 'cde '
    } else {
      type("f");
    }
    box->setCells(page);
    for (const auto& ev : c.edit) press(ev);
    box->setCells(page);
    EXPECT_EQ(row(0, 1, 8), c.row1);
    EXPECT_EQ(row(0, 2, 8), c.row2);
  }
}

TEST_F(DrawTest, AMovedBoxLeavesItsOldPlaceToThePage) {
  auto box = focusedBox(1, 1, 8);
  type("abc");
  box->setCells(page);
  // The page scrolled inside itself and the next text frame puts the field
  // one row lower; the frame has already rebuilt the cells.
  for (std::int64_t x = 0; x < kPageWidth; ++x) page.cells->store(kPageWidth + x, {U'p', kPageFg, kPageBg});
  box->Y = 2;
  box->setCells(page);
  EXPECT_EQ(row(0, 1, 6), "pppppp");
  EXPECT_EQ(row(0, 2, 6), ".abc .");
}

TEST_F(DrawTest, CursorCoordinates) {
  cells::PageView scrolled = page;
  scrolled.yScroll = 3;
  scrolled.xScroll = 1;
  auto single = focusedBox(4, 6, 10);
  type("abc");
  EXPECT_EQ(single->getCoordsOfCursor(scrolled), (std::pair<std::int64_t, std::int64_t>{6, 5}));
  auto area = focusedBox(4, 6, 10, "TEXTAREA", "", 4);
  type("ab");
  press(key(screen::kKeyEnter));
  type("c");
  EXPECT_EQ(area->getCoordsOfCursor(scrolled), (std::pair<std::int64_t, std::int64_t>{4, 6}));
  // The URL bar's coordinates are the screen's.
  focusURLBar("abcd");
  EXPECT_EQ(urlBarBox()->getCoordsOfCursor(scrolled), (std::pair<std::int64_t, std::int64_t>{4, 1}));
}

// Geometry is whatever the page sends. Far-off boxes draw nothing; none of
// them crashes or spills over the page.
TEST_F(DrawTest, NonsenseGeometryIsSurvived) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t x, y, width, height;
    bool drawsNothing;
  };
  const Case cases[] = {
      {kMax, 0, 10, 1, true},   {kMin, 0, 10, 1, true},  {0, kMax, 10, 1, true},
      {0, kMin, 10, 1, true},   {kPageWidth, 0, 10, 1, true}, {0, kPageRows, 10, 1, true},
      {0, 0, kMax, kMax, false}, {0, 0, kMin, kMin, false}, {0, 0, 0, 0, false},
      {kMax, kMax, kMax, kMax, true}, {kMin, kMin, kMin, kMin, true},
  };
  VtermTerminal term(20, 8);
  screen::Screen scr(20, 8, [&](std::string_view b) { term.feed(b); });
  for (const auto& c : cases) {
    for (const char* tag : {"INPUT", "TEXTAREA"}) {
      SCOPED_TRACE(std::string(tag) + " at " + std::to_string(c.x) + "," + std::to_string(c.y) + " size " +
                   std::to_string(c.width) + "x" + std::to_string(c.height));
      SetUp();
      auto box = focusedBox(c.x, c.y, c.width, tag, "", c.height);
      type("ab cd");
      press(key(screen::kKeyEnter));
      type("\u00e9");
      press(key(screen::kKeyUp));
      box->setCells(page);
      box->renderCursor(scr, page);
      scr.show();
      (void)box->getCoordsOfCursor(page);
      if (c.drawsNothing) {
        for (std::int64_t y = 0; y < kPageRows; ++y) ASSERT_EQ(row(0, y, kPageWidth), std::string(kPageWidth, '.')) << y;
      }
      box->resetCells(page);
    }
  }
}

// Whatever is typed, a box writes only inside its own footprint: one row of
// Width cells for a single-line box; for a text area Height + 1 rows of up
// to Width characters and the blank of the line break after them.
TEST_F(DrawTest, RandomEditsNeverWriteOutsideTheBox) {
  std::mt19937 rng(11);
  const KeyEvent keys[] = {
      {.key = screen::kKeyRune, .ch = U'a'}, {.key = screen::kKeyRune, .ch = U' '},
      {.key = screen::kKeyRune, .ch = U'\u00e9'}, key(screen::kKeyEnter), key(screen::kKeyEnter, screen::kModAlt),
      key(screen::kKeyBackspace2), key(screen::kKeyUp), key(screen::kKeyDown), key(screen::kKeyLeft),
      key(screen::kKeyRight)};
  for (int round = 0; round < 60; ++round) {
    SetUp();
    const std::int64_t x = rng() % 8, y = rng() % 6, width = 1 + rng() % 8, height = rng() % 4;
    const char* tag = round % 2 ? "TEXTAREA" : "INPUT";
    SCOPED_TRACE(std::string(tag) + " at " + std::to_string(x) + "," + std::to_string(y) + " size " +
                 std::to_string(width) + "x" + std::to_string(height));
    auto box = focusedBox(x, y, width, tag, round % 3 ? "" : "password", height);
    const bool multi = box->isMultiLine();
    const std::int64_t right = multi ? x + width : x + width - 1;  // last column it may write
    const std::int64_t bottom = multi ? y + height : y;
    for (int i = 0; i < 80; ++i) {
      press(keys[rng() % std::size(keys)]);
      if (i % 7 == 0) focusURLBar("u");  // and back: the text area drawn on one row in between
      box->setCells(page);
      if (i % 7 == 0) {
        unfocusURLBar();
        setActiveInputBox(box);
      }
      for (std::int64_t r = 0; r < kPageRows; ++r) {
        for (std::int64_t c = 0; c < kPageWidth; ++c) {
          if (r >= y && r <= bottom && c >= x && c <= right) continue;
          ASSERT_EQ(page.cells->load(r * kPageWidth + c)->ch, U'.') << "cell " << c << "," << r;
        }
      }
    }
  }
}

// --- on a real screen, read back through libvterm ---------------------------

class ScreenTest : public DrawTest {
 protected:
  static constexpr int kW = 30, kH = 10;
  VtermTerminal term{kW, kH};
  screen::Screen scr{kW, kH, [this](std::string_view b) { term.feed(b); }};

  // The page window as the program draws it: the page's cells from the
  // tab's scroll, the boxes over them, then the active box's cursor.
  void drawPageWindow(InputBox& box) {
    box.setCells(page);
    for (int y = 0; y < kH - cells::headerRows; ++y) {
      for (int x = 0; x < kW; ++x) {
        const std::int64_t col = x + page.xScroll;
        std::optional<cells::Cell> c;
        if (col < kPageWidth) c = page.cells->load((y + page.yScroll) * kPageWidth + col);
        if (!c) c = cells::Cell{U'#', kPageFg, kPageBg};
        scr.setCell(x, y + cells::headerRows, c->ch, cells::screenMarks(c->marks), {.fg = c->fg, .bg = c->bg});
      }
    }
    if (activeInputBox()) activeInputBox()->renderCursor(scr, page);
    scr.show();
  }
};

TEST_F(ScreenTest, AFocusedFieldShowsTheTypedTextAndAReversedCursor) {
  page.yScroll = 1;
  auto box = focusedBox(2, 3, 10);  // screen row 3 - 1 + 2 = 4
  type("h\u00e9llo");
  drawPageWindow(*box);
  EXPECT_EQ(term.rowText(4), "..h\u00e9llo ............##########") << term.dump();
  for (int x = 2; x <= 7; ++x) {
    SCOPED_TRACE(x);
    const auto cell = term.cell(x, 4);
    EXPECT_EQ(cell.bg, TermColour::rgb(200, 210, 220)) << "over the page's background";
    EXPECT_EQ(cell.reverse, x == 7) << "only the cursor cell after the text is reversed";
    if (x < 7) EXPECT_EQ(cell.fg, TermColour::rgb(44, 20, 30));
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "/tab_command,/input_box,{\"id\":\"f-1\",\"text\":\"h\u00e9llo\"}");

  // Left twice: the cursor is drawn on the 'l' and the blank is plain again.
  press(key(screen::kKeyLeft));
  press(key(screen::kKeyLeft));
  drawPageWindow(*box);
  EXPECT_TRUE(term.cell(5, 4).reverse);
  EXPECT_FALSE(term.cell(7, 4).reverse);
  EXPECT_EQ(term.cell(5, 4).text, "l");
}

// A wide character takes two columns of the box and of the page; typed
// between other text it overwrites nothing, and the cursor lands on the
// column where the next character starts.
TEST_F(ScreenTest, WideCharactersInAField) {
  auto box = focusedBox(2, 3, 12);  // screen row 5
  type("\u4e2da\ud55cb");
  drawPageWindow(*box);
  struct Case {
    int x;
    const char* text;
    int width;
    bool reverse;
  };
  const Case typed[] = {
      {1, ".", 1, false},       {2, "\u4e2d", 2, false}, {4, "a", 1, false}, {5, "\ud55c", 2, false},
      {7, "b", 1, false},       {8, " ", 1, true},       {9, ".", 1, false},
  };
  for (const auto& c : typed) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(term.cell(c.x, 5).text, c.text) << term.dump();
    EXPECT_EQ(term.cell(c.x, 5).width, c.width);
    EXPECT_EQ(term.cell(c.x, 5).reverse, c.reverse);
  }
  // Left twice: the cursor is the wide character's cell; a third character
  // typed there goes before it, and the text after moves on.
  press(key(screen::kKeyLeft));
  press(key(screen::kKeyLeft));
  drawPageWindow(*box);
  EXPECT_TRUE(term.cell(5, 5).reverse);
  EXPECT_FALSE(term.cell(8, 5).reverse);
  type("\uff21");
  drawPageWindow(*box);
  EXPECT_EQ(term.cell(5, 5).text, "\uff21");
  EXPECT_EQ(term.cell(7, 5).text, "\ud55c");
  EXPECT_TRUE(term.cell(7, 5).reverse);
  EXPECT_EQ(term.cell(9, 5).text, "b");
  EXPECT_EQ(term.cell(10, 5).text, " ");
  EXPECT_EQ(term.cell(11, 5).text, ".");
  EXPECT_EQ(sent.back(), "/tab_command,/input_box,{\"id\":\"f-1\",\"text\":\"\u4e2da\uff21\ud55cb\"}");
}

// A combining mark is drawn in its letter's cell: it takes no column, the
// text after it stays where it is, and the cursor after it is one column on.
TEST_F(ScreenTest, MarksJoinTheLetterBeforeThem) {
  auto box = focusedBox(2, 3, 12);
  type("e\u0301x\u0323y");
  drawPageWindow(*box);
  EXPECT_EQ(term.cell(2, 5).text, "e\u0301") << term.dump();
  EXPECT_EQ(term.cell(3, 5).text, "x\u0323");
  EXPECT_EQ(term.cell(4, 5).text, "y");
  EXPECT_TRUE(term.cell(5, 5).reverse);
  EXPECT_EQ(term.cell(6, 5).text, ".");
  // Backspace takes the last code point: the mark first.
  press(key(screen::kKeyLeft));
  press(key(screen::kKeyBackspace2));
  drawPageWindow(*box);
  EXPECT_EQ(term.cell(3, 5).text, "x");
  EXPECT_TRUE(term.cell(4, 5).reverse);
}

// Scrolled by columns: the view shows as many characters as fit the box,
// the cursor's cell included, and writes nothing past its right edge.
TEST_F(ScreenTest, AScrolledFieldOfWideCharactersStaysInItsBox) {
  auto box = focusedBox(2, 3, 6);
  type("\u4e2d\u6587\u5b57ab");
  drawPageWindow(*box);
  // 字 a b and the cursor's blank: 2 + 1 + 1 + 1 columns of 6.
  EXPECT_EQ(box->xScroll, 2);
  EXPECT_EQ(term.cell(2, 5).text, "\u5b57") << term.dump();
  EXPECT_EQ(term.cell(4, 5).text, "a");
  EXPECT_EQ(term.cell(5, 5).text, "b");
  EXPECT_TRUE(term.cell(6, 5).reverse);
  EXPECT_EQ(term.cell(8, 5).text, ".") << "the page after the box";
  for (int i = 0; i < 5; ++i) press(key(screen::kKeyLeft));
  drawPageWindow(*box);
  EXPECT_EQ(box->xScroll, 0);
  EXPECT_EQ(term.cell(2, 5).text, "\u4e2d");
  EXPECT_TRUE(term.cell(2, 5).reverse);
  EXPECT_EQ(term.cell(6, 5).text, "\u5b57");
  EXPECT_EQ(term.cell(8, 5).text, ".") << "字 would cross the edge with 'a'; nothing past it";
}

TEST_F(ScreenTest, TextAreaOfWideCharacters) {
  auto box = focusedBox(1, 0, 5, "TEXTAREA", "", 3);
  type("\u4e2d\u6587 \u5b57ab");
  drawPageWindow(*box);
  // '中文 ' / '字ab ': no line wider than the box's five columns.
  struct Case {
    int x, y;
    const char* text;
  };
  const Case cases[] = {
      {1, 2, "\u4e2d"}, {3, 2, "\u6587"}, {5, 2, " "}, {6, 2, " "}, {7, 2, "."},
      {1, 3, "\u5b57"}, {3, 3, "a"},      {4, 3, "b"}, {5, 3, " "}, {6, 3, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(term.cell(c.x, c.y).text, c.text) << term.dump();
  }
  EXPECT_TRUE(term.cell(5, 3).reverse);
  // Up keeps the screen column (4 in the box): after '中文', not two
  // characters in.
  press(key(screen::kKeyUp));
  drawPageWindow(*box);
  EXPECT_EQ(box->textCursor, 2);
  EXPECT_TRUE(term.cell(5, 2).reverse);
}

TEST_F(ScreenTest, TextAreaCursorOnTheSecondLine) {
  auto box = focusedBox(1, 0, 10, "TEXTAREA", "", 3);
  type("ab");
  press(key(screen::kKeyEnter));
  type("\u00e9");
  drawPageWindow(*box);
  EXPECT_EQ(term.rowText(2).substr(0, 5), ".ab .") << term.dump();
  EXPECT_EQ(term.rowText(3).substr(0, 6), ".\u00e9 ..") << term.dump();
  EXPECT_TRUE(term.cell(2, 3).reverse);
  EXPECT_FALSE(term.cell(3, 2).reverse);
  EXPECT_EQ(sent.back(), "/tab_command,/input_box,{\"id\":\"f-1\",\"text\":\"ab\\n\u00e9\"}");
}

TEST_F(ScreenTest, ACursorScrolledOutOfTheWindowMarksNothing) {
  page.yScroll = 5;
  auto box = focusedBox(0, 1, 10);  // screen row 1 - 5 + 2 = -2
  type("ab");
  scr.setCell(2, 0, U'T', {});
  scr.setCell(2, 1, U'U', {});
  drawPageWindow(*box);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) ASSERT_FALSE(term.cell(x, y).reverse) << x << "," << y << term.dump();
  }
}

TEST_F(ScreenTest, URLBarSelectionThenTyping) {
  urlBarBox()->Width = kW;
  focusURLBar("example.org");
  urlBarBox()->renderURLBox(scr);
  EXPECT_EQ(term.rowText(1), "example.org") << term.dump();
  for (int x = 0; x < 13; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(term.cell(x, 1).reverse, x < 11) << "the whole address is selected";
  }
  EXPECT_EQ(term.cell(0, 1).fg, TermColour::rgb(255, 255, 255));
  EXPECT_EQ(term.cell(0, 1).bg, TermColour::defaultColour());

  type("x");
  // The URL bar's own drawing blanks the rest of its row; here by hand.
  for (int x = 0; x < kW; ++x) scr.setCell(x, 1, U' ', {});
  urlBarBox()->renderURLBox(scr);
  EXPECT_EQ(term.rowText(1), "x");
  EXPECT_FALSE(term.cell(0, 1).reverse);
  EXPECT_TRUE(term.cell(1, 1).reverse) << "the cursor after the x";
  EXPECT_FALSE(term.cell(2, 1).reverse);
  EXPECT_EQ(sent.back(), R"(/tab_command,/input_box,{"id":"","text":"x"})");
}

TEST_F(ScreenTest, URLBarWithWideCharacters) {
  urlBarBox()->Width = kW;
  focusURLBar("http://\u4f8b\u3048.jp/");
  urlBarBox()->renderURLBox(scr);
  EXPECT_EQ(term.rowText(1), "http://\u4f8b\u3048.jp/") << term.dump();
  // The selection covers each character's cells: 7 + 2 + 2 + 4 columns.
  for (int x = 0; x < 17; ++x) EXPECT_EQ(term.cell(x, 1).reverse, x < 15) << x;
  type("\ud55c\uad6d");
  for (int x = 0; x < kW; ++x) scr.setCell(x, 1, U' ', {});
  urlBarBox()->renderURLBox(scr);
  EXPECT_EQ(term.rowText(1), "\ud55c\uad6d");
  EXPECT_FALSE(term.cell(2, 1).reverse);
  EXPECT_TRUE(term.cell(4, 1).reverse) << "the cursor after two wide characters";
}

// Scrolled back to its start, a long address shows what fits; a wide
// character that does not fit leaves its column blank, not what was there.
TEST_F(ScreenTest, URLBarScrolledOverWideCharacters) {
  urlBarBox()->Width = 6;
  focusURLBar("");
  type("a\u4e2d\u6587\u5b57");
  urlBarBox()->renderURLBox(scr);
  EXPECT_EQ(term.rowText(1), "\u6587\u5b57") << "the end and the cursor fit\n" << term.dump();
  EXPECT_TRUE(term.cell(4, 1).reverse);
  for (int i = 0; i < 4; ++i) press(key(screen::kKeyLeft));
  scr.setCell(5, 1, U'#', {});
  const int end = urlBarBox()->renderURLBox(scr);
  EXPECT_EQ(end, 5);
  EXPECT_EQ(term.rowText(1), "a\u4e2d\u6587") << term.dump();
  EXPECT_EQ(term.cell(5, 1).text, " ") << "字 does not fit: its column is blank";
  EXPECT_TRUE(term.cell(0, 1).reverse);
}

TEST_F(ScreenTest, AnInactiveBoxDrawsNoCursor) {
  auto box = focusedBox(2, 2, 10);
  type("ab");
  press(key(screen::kKeyEnter));
  drawPageWindow(*box);
  EXPECT_EQ(term.rowText(4).substr(0, 6), "..ab .");
  for (int x = 0; x < kW; ++x) ASSERT_FALSE(term.cell(x, 4).reverse) << x;
}

}  // namespace
}  // namespace vantle::input_box
